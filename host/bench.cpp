/*
 * Measures a module in three separate runs from one parsed file: instruction counts in a counting
 * run, the average time per frame after a warm-up, and the average time of a whole load-to-kill
 * cycle. Every run keeps the same call order: attach, linkage, query, install, initialize; then
 * update, frame and draw for each frame; then kill, linkage teardown and detach.
 */
#include "host/bench.h"

#include <chrono>

namespace gaugehost {

namespace {

using Clock = std::chrono::steady_clock;

void drive_frame(Session& s) {
    s.call_lifecycle("update");
    s.frame();
    s.call_lifecycle("draw");
}

void start(Session& s) {
    s.attach();
    s.linkage_init();
    s.call_lifecycle("query");
    s.call_lifecycle("install");
    s.call_lifecycle("initialize");
}

void stop(Session& s) {
    s.call_lifecycle("kill");
    s.linkage_deinit();
    s.detach();
}

} // namespace

BenchFigures bench_module(const std::string& path, const HostOptions& options, int frames,
                          int cycles) {
    BenchFigures f;
    const PeFile pe = read_pe(path);
    {
        // Instruction counts come from a separate run: counting slows every instruction.
        Session s(pe, options);
        s.guest().set_counting(true);
        start(s);
        const uint64_t before = s.guest().instructions();
        drive_frame(s);
        f.frame_instructions = s.guest().instructions() - before;
        stop(s);
        // Read after stop, so this total covers start, one frame and stop together.
        f.cycle_instructions = s.guest().instructions();
    }
    {
        Session s(pe, options);
        start(s);
        // A hundred untimed frames come first, so the timed average leaves out the first frames.
        for (int i = 0; i < 100; ++i) {
            drive_frame(s);
        }
        const auto t0 = Clock::now();
        for (int i = 0; i < frames; ++i) {
            drive_frame(s);
        }
        f.frame_microseconds =
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / frames;
        stop(s);
    }
    // Each cycle builds a new Session from the already parsed pe, so reading the file stays
    // outside the timing.
    const auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) {
        Session s(pe, options);
        start(s);
        drive_frame(s);
        stop(s);
    }
    f.cycle_milliseconds =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / cycles;
    return f;
}

} // namespace gaugehost
