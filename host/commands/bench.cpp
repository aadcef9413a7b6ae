#include "host/commands/bench.h"

#include <chrono>

#include "host/driver/frame_driver.h"

namespace gaugehost {

namespace {

using Clock = std::chrono::steady_clock;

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
            const auto t0 = Clock::now();
            const std::optional<uint64_t> own0 = s.guest().own_nanoseconds();
            for (int i = 0; i < frames; ++i) {
                drive_frame(s);
            }
            f.frame_microseconds =
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / frames;
            if (own0) {
                f.frame_own_microseconds =
                    double(*s.guest().own_nanoseconds() - *own0) / 1000.0 / frames;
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
