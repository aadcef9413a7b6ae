// Series against time drawn as a picture: one panel for each series, stacked, sharing the
// time axis (PLplot, into memory).
#pragma once

#include <string>
#include <vector>

#include "host/render/image.h"

namespace gaugehost::render {

struct Series {
    std::string name;
    std::vector<double> values; // one for each time; NaN: no value there (a gap)
};

// Throws std::runtime_error when there is nothing to plot.
Image plot_series(const std::vector<double>& times, const std::vector<Series>& series,
                  const std::string& time_label);

} // namespace gaugehost::render
