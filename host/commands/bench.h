// Host throughput: guest instructions and wall time of one frame, and of a whole
// load-install-frame-kill cycle.
#pragma once

#include <cstdint>
#include <string>

#include "host/panel/session.h"

namespace gaugehost {

struct BenchFigures {
    uint64_t frame_instructions = 0;
    double frame_microseconds = 0;
    uint64_t cycle_instructions = 0;
    double cycle_milliseconds = 0;
    bool counted = true; // false: the machine cannot count instructions (the real CPU)
    // On the real CPU: the module's own time in a frame, without the pipe and the host's
    // routines (frame_microseconds includes both).
    std::optional<double> frame_own_microseconds;
};

BenchFigures bench_module(const std::string& path, const HostOptions& options, int frames,
                          int cycles);

} // namespace gaugehost
