#include "host/commands/bench.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/driver/frame_driver.h"

namespace gaugehost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BATCHES = 21;

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

// A module that breaks its contract has no figures: the bench stops at the frame that broke
// it and reports as run does. The logs of calls are dropped each frame, so that memory stays
// flat however many frames are timed.
void drive_frame(Session& s) {
    s.forget_calls();
    run_frame(s);
    if (!s.violations().empty()) {
        throw ModuleBroke(summary_line(s.violations()));
    }
}

// Runs part of the bench on s; a violation it finds is reported with those before it.
template <class Part> void checked(Session& s, Part part) {
    try {
        part();
    } catch (const ModuleBroke&) {
        throw ModuleBroke(summary_line(s.violations()));
    }
    if (!s.violations().empty()) {
        throw ModuleBroke(summary_line(s.violations()));
    }
}

} // namespace

BenchFigures bench_module(const std::string& path, const HostOptions& options, int frames,
                          int cycles) {
    BenchFigures f;
    const PeFile pe = read_pe(path);
    {
        // The machine counts every instruction it runs, at no cost worth measuring: the
        // first frame gives the count, the frames after it the time.
        Session s(pe, options);
        f.counted = s.guest().counts_instructions();
        checked(s, [&] {
            start_gauge(s, options.install_value);
            const uint64_t before = s.guest().instructions();
            drive_frame(s);
            f.frame_instructions = s.guest().instructions() - before;
            for (int i = 0; i < 100; ++i) {
                drive_frame(s);
            }
            // The frames are timed in batches and the median batch gives the figure: on a
            // machine shared with other work, a batch that waited for the processor shows
            // the wait, not the frame.
            const int batches = std::min(frames, BATCHES);
            std::vector<double> frame_us, own_us;
            for (int b = 0; b < batches; ++b) {
                const int n = frames / batches + (b < frames % batches ? 1 : 0);
                const auto t0 = Clock::now();
                const std::optional<uint64_t> own0 = s.guest().own_nanoseconds();
                for (int i = 0; i < n; ++i) {
                    drive_frame(s);
                }
                frame_us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n);
                if (own0) {
                    own_us.push_back(double(*s.guest().own_nanoseconds() - *own0) / 1000.0 / n);
                }
            }
            f.frame_microseconds = median(frame_us);
            if (!own_us.empty()) {
                f.frame_own_microseconds = median(own_us);
            }
            stop_gauge(s);
        });
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) {
        Session s(pe, options);
        checked(s, [&] {
            start_gauge(s, options.install_value);
            drive_frame(s);
            stop_gauge(s);
        });
        f.cycle_instructions = s.guest().instructions();
    }
    f.cycle_milliseconds =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / cycles;
    return f;
}

} // namespace gaugehost
