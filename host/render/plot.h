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

// A value axis chosen before the plot library sees it, so that the library never searches:
// a window around the data (a constant, or data that varies by less than a billionth of its
// size, gets room of its own) and a tick of 1, 2 or 5 times a power of ten that cuts the
// window into a handful of steps. Whatever the data (NaN, infinite, near the largest double,
// a unit in the last place wide), the window is finite and not empty.
struct Axis {
    double from, to, tick;
};
Axis value_axis(double lo, double hi);

// The most panels one plot draws: series past them are left out, which the caller names.
constexpr size_t MAX_PANELS = 8;

// Throws std::runtime_error when there is nothing to plot.
Image plot_series(const std::vector<double>& times, const std::vector<Series>& series,
                  const std::string& time_label);

} // namespace gaugehost::render
