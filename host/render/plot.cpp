#include "host/render/plot.h"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace gaugehost::render {

namespace {

constexpr int WIDTH = 800;
constexpr int PANEL_HEIGHT = 180;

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

// PLplot left to choose an axis itself searches without end on data only a few units in the
// last place wide, and overflows on data near the largest double: the axes are chosen here.
double tick_for(double from, double to) {
    const double rough = (to / 2 - from / 2) / 2.5; // about five ticks
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    return rough / power < 1.5 ? power : rough / power < 3.5 ? 2 * power : 5 * power;
}

// The run's times as they are, at least a millisecond of them.
Axis time_axis(double first, double last) {
    Axis a{first, std::max(last, first + 1e-3), 0};
    a.tick = tick_for(a.from, a.to);
    return a;
}

} // namespace

Axis value_axis(double lo, double hi) {
    if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0;
        hi = 1;
    }
    // Beyond a quarter of the largest double the data is drawn cut off at the window's edge,
    // so that neither the window nor its ticks can overflow.
    const double limit = std::numeric_limits<double>::max() / 4;
    lo = std::clamp(lo, -limit, limit);
    hi = std::clamp(hi, -limit, limit);
    const double middle = lo / 2 + hi / 2, half = hi / 2 - lo / 2;
    const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
    // Data that varies by less than a billionth of its size is drawn as the constant it is.
    const double room = half > magnitude * 0.5e-9 ? half * 1.1 : std::max(1.0, magnitude * 0.05);
    Axis a{middle - room, middle + room, 0};
    a.tick = tick_for(a.from, a.to);
    return a;
}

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
    const Axis time = time_axis(times.front(), times.back());
    for (size_t p = 0; p < panels; ++p) {
        const auto& values = series[p].values;
        double lo = INFINITY, hi = -INFINITY;
        for (double v : values) {
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        const Axis value = value_axis(lo, hi);
        pladv(0);
        plvsta();
        plwind(time.from, time.to, value.from, value.to);
        plcol0(1);
        plbox("bcnst", time.tick, 0, "bcnstv", value.tick, 0);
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
