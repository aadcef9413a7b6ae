// Cost of the flat-earth arithmetic and of one ranvel frame, each beside the floor of the
// library calls it cannot avoid (the cosines, arc tangent, square root and text formatting),
// measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "frame/range_bearing.h"
#include "frame/win32.h"
#include "ranvel/gauge.h"
#include "tests/bench/aircraft.h"

namespace {

using namespace bench;

// Aircraft positions over Europe and the Atlantic, cycled so nothing is computed once.
const Aircraft aircraft[8] = {
    {3000 * LAT_MINUTE, 60 * LON_MINUTE, 10.0},     {3100 * LAT_MINUTE, 21480 * LON_MINUTE, 95.0},
    {2900 * LAT_MINUTE, 300 * LON_MINUTE, 200.0},   {3200 * LAT_MINUTE, 21000 * LON_MINUTE, 270.0},
    {1800 * LAT_MINUTE, 16800 * LON_MINUTE, 359.0}, {3050 * LAT_MINUTE, 120 * LON_MINUTE, 45.0},
    {3150 * LAT_MINUTE, 21590 * LON_MINUTE, 135.0}, {2950 * LAT_MINUTE, 500 * LON_MINUTE, 315.0},
};
constexpr int32_t waypoint_lat = 5701294, waypoint_lon = 351949; // Biggin Hill

// The floor's inputs: the very arguments the arithmetic hands to cos, atan2 and sqrt for each
// aircraft position, computed before timing (the cost of cos and atan2 depends on them).
struct Floor {
    double waypoint_rad, aircraft_rad, north, east;
};
const Floor* floor_inputs() {
    static Floor inputs[8];
    constexpr double to_rad = double{0.017453292f} / 60.0;
    for (int k = 0; k < 8; ++k) {
        const Separation s = flat_earth_separation(waypoint_lat, waypoint_lon, aircraft[k].latitude,
                                                   aircraft[k].longitude, EastSignRule::Hemisphere);
        inputs[k] = {latitude_minutes_from_catalogue(waypoint_lat) * to_rad,
                     latitude_minutes_from_sim(aircraft[k].latitude) * to_rad, s.north_nm,
                     s.east_nm};
    }
    return inputs;
}

void BM_FlatEarthRangeBearing(benchmark::State& state) {
    unsigned k = 0;
    for (auto _ : state) {
        const Aircraft& a = aircraft[k++ & 7u];
        const Separation s = flat_earth_separation(waypoint_lat, waypoint_lon, a.latitude,
                                                   a.longitude, EastSignRule::Hemisphere);
        benchmark::DoNotOptimize(separation_range(s.north_nm, s.east_nm));
        benchmark::DoNotOptimize(separation_bearing(s.north_nm, s.east_nm));
    }
}
BENCHMARK(BM_FlatEarthRangeBearing);

// What a bearing cannot do without: the two latitudes' cosines and an arc tangent.
void bearing_floor(const Floor& f) {
    benchmark::DoNotOptimize(std::cos(f.aircraft_rad));
    benchmark::DoNotOptimize(std::cos(f.waypoint_rad));
    benchmark::DoNotOptimize(std::atan2(f.north, f.east));
}

// The floor: two cosines, one arc tangent and one square root on values of the same kind.
void BM_FlatEarthLibmFloor(benchmark::State& state) {
    const Floor* inputs = floor_inputs();
    unsigned k = 0;
    for (auto _ : state) {
        const Floor& f = inputs[k++ & 7u];
        bearing_floor(f);
        benchmark::DoNotOptimize(std::sqrt(f.north * f.north + f.east * f.east));
    }
}
BENCHMARK(BM_FlatEarthLibmFloor);

void BM_RanvelFrame(benchmark::State& state) {
    QuietHost host(ranvel::import_table, ranvel::name_readout, ranvel::range_readout,
                   ranvel::number_readout);
    ranvel::power_state = 1;
    ranvel::selected_index() = 7.0;
    unsigned k = 0;
    for (auto _ : state) {
        host.fly_to(aircraft[k++ & 7u]);
        benchmark::DoNotOptimize(ranvel::bearing_callback(nullptr));
        benchmark::DoNotOptimize(ranvel::name_callback(0));
        benchmark::DoNotOptimize(ranvel::range_callback(0));
        benchmark::DoNotOptimize(ranvel::number_callback(0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RanvelFrame);

// The floor of a frame: four cosines, an arc tangent, a square root and the three texts.
void BM_RanvelFrameFloor(benchmark::State& state) {
    char name[11], range[6], number[4];
    const char* entry = "BIGGINHILL";
    const Floor* inputs = floor_inputs();
    unsigned k = 0;
    for (auto _ : state) {
        const Floor& f = inputs[k++ & 7u];
        bearing_floor(f);
        benchmark::DoNotOptimize(std::cos(f.aircraft_rad));
        benchmark::DoNotOptimize(std::cos(f.waypoint_rad));
        const double r = std::sqrt(f.north * f.north + f.east * f.east);
        wsprintfA(range, "%5d", static_cast<int>(r));
        wsprintfA(name, "%.10s", entry);
        wsprintfA(number, "%3d", 8);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RanvelFrameFloor);

} // namespace
