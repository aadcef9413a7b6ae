// Cost of one ostrel frame (its six callbacks) beside the floor of the library calls it
// cannot avoid (the cosines and sines, the square root and the text formatting), measured
// in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "frame/win32.h"
#include "ostrel/catalogue.h"
#include "ostrel/receiver.h"
#include "tests/bench/aircraft.h"

namespace {

using namespace bench;

// Over Pakistan, within a few hundred miles of Lahore, at several headings.
const Aircraft aircraft[8] = {
    {1890 * LAT_MINUTE, 4463 * LON_MINUTE, 10.0},  {1850 * LAT_MINUTE, 4400 * LON_MINUTE, 95.0},
    {1700 * LAT_MINUTE, 4300 * LON_MINUTE, 200.0}, {2000 * LAT_MINUTE, 4500 * LON_MINUTE, 270.0},
    {1600 * LAT_MINUTE, 4100 * LON_MINUTE, 359.0}, {1880 * LAT_MINUTE, 4460 * LON_MINUTE, 45.0},
    {1950 * LAT_MINUTE, 4550 * LON_MINUTE, 135.0}, {1750 * LAT_MINUTE, 4200 * LON_MINUTE, 315.0},
};
constexpr int WAYPOINT = 16; // Lahore

void BM_OstrelFrame(benchmark::State& state) {
    QuietHost host(ostrel::import_table, ostrel::name_readout, ostrel::range_readout,
                   ostrel::number_readout);
    ostrel::overlay.source_var.var_value = 1.0;
    ostrel::name_readout.source_vars[0].var_value = WAYPOINT;
    unsigned k = 0;
    for (auto _ : state) {
        host.fly_to(aircraft[k++ & 7u]);
        benchmark::DoNotOptimize(ostrel::overlay_callback(&ostrel::overlay.source_var));
        benchmark::DoNotOptimize(ostrel::marker_x_callback(nullptr));
        benchmark::DoNotOptimize(ostrel::marker_y_callback(nullptr));
        benchmark::DoNotOptimize(ostrel::range_callback(0));
        benchmark::DoNotOptimize(ostrel::name_callback(0));
        benchmark::DoNotOptimize(ostrel::number_callback(0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OstrelFrame);

// A value the compiler must take as unknown, so that the floor's repeated cosines of the
// same latitude are each computed, as the frame's callbacks (which share nothing) must.
double opaque(double x) {
    benchmark::DoNotOptimize(x);
    return x;
}

// The floor of a frame: per marker value two latitude cosines and the heading's cosine and
// sine; for the range two cosines and a square root; then the three texts.
void BM_OstrelFrameFloor(benchmark::State& state) {
    char name[13], range[9], number[4];
    constexpr double to_rad = 1.0 / (LAT_MINUTE * 60.0) * 0.017453292519943295;
    const double waypoint_rad = ostrel::catalogue.latitudes[WAYPOINT] * to_rad;
    unsigned k = 0;
    for (auto _ : state) {
        const Aircraft& a = aircraft[k++ & 7u];
        const double aircraft_rad = a.latitude * to_rad;
        const double h = a.heading * 0.017453292;
        for (int marker = 0; marker < 2; ++marker) {
            benchmark::DoNotOptimize(std::cos(opaque(aircraft_rad)));
            benchmark::DoNotOptimize(std::cos(opaque(waypoint_rad)));
            benchmark::DoNotOptimize(std::cos(opaque(h)));
            benchmark::DoNotOptimize(std::sin(opaque(h)));
        }
        benchmark::DoNotOptimize(std::cos(opaque(aircraft_rad)));
        benchmark::DoNotOptimize(std::cos(opaque(waypoint_rad)));
        const double north = (ostrel::catalogue.latitudes[WAYPOINT] - a.latitude) / LAT_MINUTE;
        const double r = std::sqrt(north * north + 100.0);
        wsprintfA(range, "%5d NM", static_cast<int>(r));
        std::memcpy(name, ostrel::catalogue.names[WAYPOINT], 12);
        name[12] = '\0';
        wsprintfA(number, "W%2d", WAYPOINT + 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_OstrelFrameFloor);

} // namespace
