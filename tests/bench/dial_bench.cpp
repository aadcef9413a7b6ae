// Cost of one quarn.dial1 frame (its one callback, called through the needle's record as the
// host calls it) beside its floor: the same division and clamp written in line.
#include <benchmark/benchmark.h>

#include "quarn.dial1/dial.h"

namespace {

// Boost readings across the dial and beyond both ends, cycled so nothing is computed once.
constexpr double readings[8] = {-500.0, 0.0, 6800.0, 20400.0, 34000.0, 61200.0, 68000.0, 90000.0};

void BM_DialFrame(benchmark::State& state) {
    auto* const callback = quarn_dial1::needle.value_callback;
    ModuleVar& slot = quarn_dial1::needle.source_var;
    unsigned k = 0;
    for (auto _ : state) {
        slot.var_value = readings[k++ & 7u];
        benchmark::DoNotOptimize(callback(&slot));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DialFrame);

void BM_DialFrameFloor(benchmark::State& state) {
    unsigned k = 0;
    for (auto _ : state) {
        double v = readings[k++ & 7u];
        benchmark::DoNotOptimize(v);
        v /= 1700.0;
        benchmark::DoNotOptimize(v > 40.0 ? 40.0 : v < 0.0 ? 0.0 : v);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DialFrameFloor);

} // namespace
