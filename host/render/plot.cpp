#include "host/render/plot.h"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace gaugehost::render {

namespace {

constexpr int WIDTH = 800;
constexpr int PANEL_HEIGHT = 180;
constexpr int MAX_PANELS = 8;

// The stretches of a series with a value at every time, drawn as separate lines.
void draw_lines(const std::vector<double>& times, const std::vector<double>& values) {
    size_t i = 0;
    while (i < values.size()) {
        while (i < values.size() && !std::isfinite(values[i])) {
            ++i;
        }
        size_t j = i;
        while (j < values.size() && std::isfinite(values[j])) {
            ++j;
        }
        if (j - i == 1) {
            plpoin(1, &times[i], &values[i], 1);
        } else if (j > i) {
            plline(PLINT(j - i), &times[i], &values[i]);
        }
        i = j;
    }
}

} // namespace

Image plot_series(const std::vector<double>& times, const std::vector<Series>& series,
                  const std::string& time_label) {
    if (series.empty() || times.empty()) {
        throw std::runtime_error("nothing to plot: no value changed over the run");
    }
    const size_t panels = std::min<size_t>(series.size(), MAX_PANELS);
    const int height = PANEL_HEIGHT * int(panels);
    std::vector<uint8_t> rgb(size_t(WIDTH) * size_t(height) * 3, 255);
    // PLplot keeps one plot's state in the process: one plot at a time, from start to end.
    plsdev("mem");
    plscol0(0, 255, 255, 255);
    plscol0(1, 0, 0, 0);
    plscol0(2, 0, 90, 200);
    plsmem(WIDTH, height, rgb.data());
    plinit();
    plssub(1, PLINT(panels));
    const double t0 = times.front(), t1 = std::max(times.back(), times.front() + 1e-3);
    for (size_t p = 0; p < panels; ++p) {
        const auto& values = series[p].values;
        double lo = INFINITY, hi = -INFINITY;
        for (double v : values) {
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        if (!(lo <= hi)) {
            lo = 0;
            hi = 1;
        }
        const double pad = hi > lo ? (hi - lo) * 0.05 : 1.0;
        pladv(0);
        plvsta();
        plwind(t0, t1, lo - pad, hi + pad);
        plcol0(1);
        plbox("bcnst", 0, 0, "bcnstv", 0, 0);
        pllab(time_label.c_str(), "", series[p].name.c_str());
        plcol0(2);
        draw_lines(times, values);
    }
    plend();
    Image out(WIDTH, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            const uint8_t* px = &rgb[(size_t(y) * WIDTH + size_t(x)) * 3];
            out.set(x, y, {px[0], px[1], px[2]});
        }
    }
    return out;
}

} // namespace gaugehost::render
