// A run's frames as data: every frame of every step as one CSV row (time, aircraft, each
// element's text, value and hidden flag), and a picture of what changed against time.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/panel/session.h"
#include "host/render/plot.h"

namespace gaugehost {

class Trace {
  public:
    // Writes rows to `csv_path` (none when empty) and keeps series for plot() when `plotting`.
    Trace(const std::string& csv_path, bool plotting);
    // One frame: the step it belongs to, the aircraft and the callbacks' results.
    void add(size_t step, const std::map<uint32_t, double>& vars,
             const std::vector<ElementResult>& frame);
    // Flushes the rows; throws BadInput when they could not all be written.
    void finish();
    // Series against time, as a picture (none when nothing is to be drawn, or no frame
    // ran): those `chosen` by name, in their order, whatever they did, or else all that
    // changed, the gauge's first. Series past the panels a plot has are named below it, and in
    // `left_out`; a chosen name the run has no series of is bad input naming the choices.
    struct Plot {
        std::optional<render::Image> picture;
        std::vector<std::string> left_out;
    };
    Plot plot(const std::vector<std::string>& chosen = {}) const;

  private:
    struct Column {
        std::string name;
        int element;
        std::string field; // "hidden", "text" or a callback's name
    };
    void start(const std::vector<ElementResult>& frame);
    void keep(const std::vector<double>& row);

    std::ofstream csv_;
    std::string csv_path_;
    bool plotting_;
    uint64_t frames_ = 0;
    std::vector<Column> columns_;
    // Kept for the plot: one time and one row of numbers every `stride_` frames, the stride
    // doubled whenever the rows reach their bound, so that any run plots in bounded memory.
    std::vector<double> times_;
    std::vector<std::vector<double>> rows_;
    uint64_t stride_ = 1;
};

} // namespace gaugehost
