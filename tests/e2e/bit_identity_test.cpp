// The same inputs give the same bits in the real module and in the native build: every
// callback result compared with memcmp, every text compared whole. ostrel's marker carries
// the single-precision east and north separations times a power of two, so its values show
// the arithmetic's last bit; ranvel's pointer and range texts show where it is truncated
// and rounded.
//
// Each receiver flies a table of flights: step to a waypoint with the gauge's own buttons,
// fly a set of positions, and compare every frame with the native build. Some flights follow
// a route over real country under the host's usual floating-point state; others visit every
// corner of the arithmetic round chosen waypoints, under each floating-point state a host may
// leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/driver/frame_driver.h"
#include "host/machine/fpu.h"
#include "ostrel/catalogue.h"
#include "quarn.dial1/dial.h"
#include "ranvel/catalogue.h"
#include "tests/e2e/twin.h"

namespace {

using e2e::Aircraft;
using e2e::Twin;
using gaugehost::ElementResult;

constexpr double UNITS_PER_LATITUDE_MINUTE = 1852.175925925926;
constexpr double UNITS_PER_LONGITUDE_MINUTE = 198841.07851851852 * 65536.0;
constexpr double FULL_CIRCLE = 281474976710656.0; // 2^48: 360 degrees of longitude
constexpr double HALF_CIRCLE = FULL_CIRCLE / 2;   // the hemisphere test's boundary
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr int RANDOM_PER_WAYPOINT = 40;

double eastwards(double longitude) {
    return std::fmod(std::fmod(longitude, FULL_CIRCLE) + FULL_CIRCLE, FULL_CIRCLE);
}

// What the module must match: the native build as it is, or, where the C library's cos and
// sin differ from the x87's (angles beyond about 1e12 radians, headings beyond about 1e14
// degrees), the native build computing with the module's own run-time maths on this
// machine's x87: what a real CPU shows.
struct Input {
    Aircraft aircraft;
    std::string what;
    e2e::NativeMaths oracle = e2e::NativeMaths::Library;
};

// Positions that reach every turn of the arithmetic for one waypoint: the waypoint itself
// (range 0, bearing 90), an hour of arc each way, the other side of the earth (a longitude
// difference of 10800 minutes, which is not wrapped), the wraps either way round, the
// hemisphere boundary, and deterministic pseudo-random positions near and far.
std::vector<Input> inputs_for(int32_t stored_latitude, int32_t stored_longitude,
                              std::mt19937& random) {
    // The waypoint's own position in the simulator's units.
    const double lat = static_cast<float>(stored_latitude);
    const double lon =
        eastwards(static_cast<double>(static_cast<float>(stored_longitude)) * 65536.0);
    const double hour_lat = 60 * UNITS_PER_LATITUDE_MINUTE;
    const double hour_lon = 60 * UNITS_PER_LONGITUDE_MINUTE;
    const double headings[] = {0.0, 90.0, 180.0, 270.0, 359.9, 45.5, -30.0, 400.0};
    std::vector<Input> inputs = {
        {{lat, lon, 0.0}, "at the waypoint"},
        {{lat, lon, 100.0}, "at the waypoint, heading 100"},
        {{lat - hour_lat, lon, 0.0}, "60' south of it"},
        {{lat + hour_lat, lon, 90.0}, "60' north of it"},
        {{lat, eastwards(lon + hour_lon), 180.0}, "60' east of it"},
        {{lat, eastwards(lon - hour_lon), 270.0}, "60' west of it"},
        {{lat, eastwards(lon + HALF_CIRCLE), 0.0}, "half round the earth"},
        {{lat, eastwards(lon + HALF_CIRCLE + hour_lon), 0.0}, "half round and an hour east"},
        {{lat, eastwards(lon + HALF_CIRCLE - hour_lon), 90.0}, "half round and an hour west"},
        {{3000 * UNITS_PER_LATITUDE_MINUTE, lon, 0.0}, "3000' north, same meridian"},
        {{3000 * UNITS_PER_LATITUDE_MINUTE, 60 * UNITS_PER_LONGITUDE_MINUTE, 0.0},
         "3000' north, 1 degree east"},
        {{3000 * UNITS_PER_LATITUDE_MINUTE, 21480 * UNITS_PER_LONGITUDE_MINUTE, 90.0},
         "3000' north, 2 degrees west"},
        {{0.0, 10200 * UNITS_PER_LONGITUDE_MINUTE, 90.0}, "equator, 170 degrees east"},
        {{0.0, 11400 * UNITS_PER_LONGITUDE_MINUTE, 90.0}, "equator, 170 degrees west"},
        {{lat, HALF_CIRCLE, 90.0}, "on the hemisphere boundary"},
        {{lat, HALF_CIRCLE - 1.0, 90.0}, "just east of the boundary"},
        {{0.0, 0.0, 0.0}, "at the origin"},
        {{-lat, lon, 0.0}, "mirrored south of the equator"},
    };
    // mt19937's sequence is fixed by the standard; the distributions' algorithms are not.
    auto unit = [&random] { return static_cast<double>(random()) / 4294967296.0; };
    for (int i = 0; i < RANDOM_PER_WAYPOINT; ++i) {
        Aircraft a;
        if (i % 2 == 0) { // within three degrees
            a.latitude = lat + (unit() - 0.5) * 360 * hour_lat;
            a.longitude = eastwards(lon + (unit() - 0.5) * 360 * hour_lon);
        } else { // anywhere short of the poles
            a.latitude = (unit() - 0.5) * 178 * hour_lat;
            a.longitude = unit() * FULL_CIRCLE;
        }
        a.heading = i < static_cast<int>(std::size(headings)) ? headings[i] : 360 * unit();
        inputs.push_back({a, "random #" + std::to_string(i)});
    }
    return inputs;
}

// Values no simulator gives, which the module must still handle as the native build does;
// headings from 9e15 degrees up as the native build with the x87's maths does. The x87
// reduces ostrel's angles (up to 2^63 radians) with its own 66-bit pi, and beyond by
// partial remainders of its 2 pi, where the C library reduces them exactly; ranvel's
// remainder by 360 is exact on both.
const std::vector<Input> IMPOSSIBLE = {
    {{NaN, 0.0, 0.0}, "latitude NaN"},
    {{0.0, NaN, 0.0}, "longitude NaN"},
    {{Inf, 0.0, 0.0}, "latitude infinite"},
    {{0.0, -Inf, 0.0}, "longitude -infinite"},
    {{1e300, 0.0, 0.0}, "latitude 1e300"},
    {{0.0, 1e300, 0.0}, "longitude 1e300"},
    {{0.0, -1.0, 0.0}, "longitude just below 0"},
    {{0.0, 0.0, NaN}, "heading NaN"},
    {{0.0, 0.0, -Inf}, "heading -infinite"},
    {{0.0, 0.0, 5e9}, "heading 5e9"},
    {{0.0, 0.0, 9e15}, "heading 9e15", e2e::NativeMaths::ModuleX87},
    {{0.0, 0.0, 1e16}, "heading 1e16", e2e::NativeMaths::ModuleX87},
    {{0.0, 0.0, -1e17}, "heading -1e17", e2e::NativeMaths::ModuleX87},
    {{0.0, 0.0, 6e20}, "heading 6e20: beyond 2^63 radians", e2e::NativeMaths::ModuleX87},
    {{0.0, 0.0, 1e300}, "heading 1e300", e2e::NativeMaths::ModuleX87},
};

std::string describe(const Input& in, int waypoint) {
    return "waypoint " + std::to_string(waypoint) + ", " + in.what + " (" +
           std::to_string(in.aircraft.latitude) + ", " + std::to_string(in.aircraft.longitude) +
           ", " + std::to_string(in.aircraft.heading) + ")";
}

// The floating-point state the host leaves before every call: a renderer may leave single
// precision, other code rounding toward zero. The results must not depend on it.
struct FpuState {
    gaugehost::Precision precision;
    gaugehost::Rounding rounding;
    std::string name;
};

std::ostream& operator<<(std::ostream& out, const FpuState& s) {
    return out << s.name;
}

std::vector<FpuState> every_fpu_state() {
    using gaugehost::Precision;
    using gaugehost::Rounding;
    std::vector<FpuState> states;
    for (const auto& [p, p_name] :
         {std::pair{Precision::Single, "24"}, std::pair{Precision::Double, "53"},
          std::pair{Precision::Extended, "64"}}) {
        for (const auto& [r, r_name] :
             {std::pair{Rounding::Nearest, "nearest"}, std::pair{Rounding::Down, "down"},
              std::pair{Rounding::Up, "up"}, std::pair{Rounding::Zero, "zero"}}) {
            states.push_back({p, r, std::string("precision") + p_name + "_" + r_name});
        }
    }
    return states;
}

// Every run is held to the instruction set of the panel host's oldest machines.
gaugehost::HostOptions options_for(const std::optional<FpuState>& fpu) {
    gaugehost::HostOptions o;
    o.cpu = gaugehost::Cpu::Pentium;
    if (fpu) {
        o.x87_control = gaugehost::x87_control_word(fpu->precision, fpu->rounding);
    }
    return o;
}

// A gauge pixel inside a button, and the mouse record (counted from 0) whose handler it
// reaches.
struct Button {
    int x, y, area;
};

// A receiver as the flights drive it: its catalogue, where its buttons are, and the element
// whose first callback value is the selected index.
struct Receiver {
    const char* gauge;
    const e2e::NativeGauge* native;
    int catalogue_size;
    const int32_t* latitudes;
    const int32_t* longitudes;
    int index_element;
    Button power, next, previous;
    std::optional<Button> forward_ten; // the first entry again past the last
};

// Tree order: the face, then the pointer and the name, range and number readouts.
constexpr int RANVEL_POINTER = 1, RANVEL_NAME = 2;
const Receiver RANVEL = {"ranvel",
                         &e2e::NATIVE_RANVEL,
                         ranvel::CATALOGUE_SIZE,
                         ranvel::catalogue.latitudes,
                         ranvel::catalogue.longitudes,
                         RANVEL_NAME,
                         {10, 85, 2},
                         {90, 88, 4},
                         {75, 88, 3},
                         Button{60, 10, 5}};

// Tree order: face, map picture, marker, overlay, then the name, range and number readouts.
constexpr int OSTREL_MARKER = 2, OSTREL_NAME = 4, OSTREL_RANGE = 5;
constexpr int OSTREL_BUTTON_ROW = 160;
const Receiver OSTREL = {"ostrel",
                         &e2e::NATIVE_OSTREL,
                         ostrel::CATALOGUE_SIZE,
                         ostrel::catalogue.latitudes,
                         ostrel::catalogue.longitudes,
                         OSTREL_NAME,
                         {10, OSTREL_BUTTON_ROW, 2},
                         {90, OSTREL_BUTTON_ROW, 4},
                         {75, OSTREL_BUTTON_ROW, 3},
                         std::nullopt};

// A straight line between two places, flown in twelve positions at every waypoint, the
// heading swinging round the compass and never whole.
struct Route {
    double from_lat, from_lon, to_lat, to_lon;
    double heading_per_position, heading_per_waypoint;
};

struct Flight {
    std::string name;
    const Receiver* receiver;
    std::vector<int> waypoints;        // in turn, each reached the shorter way round
    std::vector<int> power_pressed_at; // on arriving at these waypoints
    std::optional<Route> route;        // none: every corner of the arithmetic (inputs_for)
    uint32_t seed;                     // of the corners' pseudo-random positions
    // The marker scales by what the range readout set in the frame before: a second frame
    // at a position shows the settled scale.
    int frames_per_position;
    std::optional<FpuState> fpu; // none: the host's usual state
    // What the last frame of the module must show, if anything.
    void (*at_the_end)(const std::vector<ElementResult>& frame);
};

std::ostream& operator<<(std::ostream& out, const Flight& f) {
    return out << f.name;
}

constexpr int ROUTE_POSITIONS = 12;

std::vector<Input> positions(const Flight& f, int waypoint, std::mt19937& random) {
    std::vector<Input> inputs;
    if (f.route) {
        const Route& r = *f.route;
        for (int k = 0; k < ROUTE_POSITIONS; ++k) {
            const double t = k / double{ROUTE_POSITIONS - 1};
            inputs.push_back(
                {e2e::aircraft_at(r.from_lat + t * (r.to_lat - r.from_lat),
                                  r.from_lon + t * (r.to_lon - r.from_lon),
                                  r.heading_per_position * k + r.heading_per_waypoint * waypoint),
                 "position " + std::to_string(k)});
        }
        return inputs;
    }
    const Receiver& g = *f.receiver;
    inputs = inputs_for(g.latitudes[waypoint], g.longitudes[waypoint], random);
    inputs.insert(inputs.end(), IMPOSSIBLE.begin(), IMPOSSIBLE.end());
    return inputs;
}

std::vector<Flight> every_flight() {
    std::vector<Flight> flights = {
        // From Cherbourg to Lille, six waypoints in turn: near ones, one across the Channel,
        // the equator's origin, a ship in the Pacific and a Florida mark. On from 7, off
        // again for the last.
        {.name = "RanvelOverNorthernFrance",
         .receiver = &RANVEL,
         .waypoints = {0, 7, 17, 44, 80, 99},
         .power_pressed_at = {7, 99},
         .route = Route{49.65, -1.62, 50.57, 3.09, 37.5, 0.25},
         .seed = 0,
         .frames_per_position = 1,
         .fpu = std::nullopt,
         .at_the_end =
             [](const std::vector<ElementResult>& frame) {
                 EXPECT_TRUE(frame.at(RANVEL_POINTER).hidden);
                 EXPECT_EQ(frame.at(RANVEL_NAME).text, "XXXXXXXXXX");
             }},
        // From Karachi to Islamabad: the airfields along the way, one far in the north, and
        // the Atlantic ones west of Greenwich; off for the first, on from 14.
        {.name = "OstrelOverPakistan",
         .receiver = &OSTREL,
         .waypoints = {0, 14, 20, 11, 49, 46, 3},
         .power_pressed_at = {14},
         .route = Route{24.86, 67.01, 33.68, 73.05, 31.5, 0.5},
         .seed = 0,
         .frames_per_position = 2,
         .fpu = std::nullopt,
         .at_the_end =
             [](const std::vector<ElementResult>& frame) {
                 EXPECT_EQ(frame.at(OSTREL_MARKER).values.size(), 2u);
                 ASSERT_TRUE(frame.at(OSTREL_RANGE).text);
                 EXPECT_EQ(frame.at(OSTREL_RANGE).text->size(), 8u);
             }},
    };
    // The corners of the arithmetic, powered on from the start, under every FPU state.
    struct Corners {
        std::string name;
        const Receiver* receiver;
        std::vector<int> waypoints;
        uint32_t seed;
        int frames_per_position;
    };
    const Corners corners[] = {
        // East and west of Greenwich, the origin itself, Florida and the Pacific.
        {"RanvelCorners", &RANVEL, {0, 3, 13, 44, 77, 81, 82, 99}, 1998, 1},
        // Pakistan, the two west of Greenwich, and the far ones in Europe.
        {"OstrelCorners", &OSTREL, {0, 14, 20, 40, 46, 48, 49}, 2026, 2},
    };
    for (const FpuState& fpu : every_fpu_state()) {
        for (const Corners& c : corners) {
            flights.push_back({c.name + "_" + fpu.name,
                               c.receiver,
                               c.waypoints,
                               {0},
                               std::nullopt,
                               c.seed,
                               c.frames_per_position,
                               fpu,
                               nullptr});
        }
    }
    return flights;
}

// Presses a button: its own handler runs, and tells the host first and alone.
void press(Twin& twin, const Button& b) {
    const auto& calls = twin.guest().service_calls();
    const size_t before = calls.size();
    EXPECT_EQ(twin.click(b.x, b.y), b.area) << "click at " << b.x << ", " << b.y;
    ASSERT_EQ(calls.size(), before + 1) << "click at " << b.x << ", " << b.y;
    EXPECT_EQ(calls.back().service, "event_trigger");
    EXPECT_EQ(calls.back().args, (std::vector<uint32_t>{0x10000, 0}));
}

// Steps the selection from `now` to `target` the shorter way round, by tens where the
// receiver can.
void step_to(Twin& twin, const Receiver& g, int& now, int target) {
    const int n = g.catalogue_size;
    while (now != target) {
        const int ahead = (target - now + n) % n;
        if (ahead > n / 2) {
            press(twin, g.previous);
            now = (now + n - 1) % n;
        } else if (g.forward_ten && ahead >= 10) {
            press(twin, *g.forward_ten);
            now = now + 10 < n ? now + 10 : 0;
        } else {
            press(twin, g.next);
            now = (now + 1) % n;
        }
    }
}

class Flights : public testing::TestWithParam<Flight> {};

TEST_P(Flights, EveryFrameMatchesTheNativeBuild) {
    const Flight& f = GetParam();
    const Receiver& g = *f.receiver;
    Twin twin(g.gauge, *g.native, options_for(f.fpu));
    std::mt19937 random(f.seed);
    std::vector<ElementResult> last;
    int now = 0;
    for (const int w : f.waypoints) {
        step_to(twin, g, now, w);
        if (std::count(f.power_pressed_at.begin(), f.power_pressed_at.end(), w) != 0) {
            press(twin, g.power);
        }
        for (const Input& in : positions(f, w, random)) {
            twin.fly(in.aircraft);
            for (int frame = 0; frame < f.frames_per_position; ++frame) {
                const auto frames = twin.frames(in.oracle);
                ASSERT_EQ(frames.guest.at(g.index_element).values.at(0).second, w)
                    << describe(in, w);
                EXPECT_EQ(frames.differences(), "") << describe(in, w) << ", frame " << frame;
                last = frames.guest;
            }
        }
    }
    if (f.at_the_end != nullptr) {
        f.at_the_end(last);
    }
    EXPECT_TRUE(twin.guest().violations().empty())
        << twin.guest().violations().kept().front().message;
}

INSTANTIATE_TEST_SUITE_P(BothReceivers, Flights, testing::ValuesIn(every_flight()),
                         [](const auto& flight) { return flight.param.name; });

// The dial's needle value for the variable's corners (signed zeros, the smallest subnormals,
// whose quotient an x87 register would hold beyond double's range, the largest values) and
// pseudo-random ones, against the native callback.
class BitIdentity : public testing::TestWithParam<FpuState> {};

TEST_P(BitIdentity, DialNeedleMatchesTheNativeBuild) {
    gaugehost::Session s(e2e::gau_path("quarn.dial1"), options_for(GetParam()));
    gaugehost::start_gauge(s);
    std::vector<double> values = {0.0,     -0.0,    5e-324,  -5e-324, 2.2e-308, 1700.0,
                                  68000.0, 68001.0, 1e308,   -1e308,  Inf,      -Inf,
                                  NaN,     65450.0, 33999.9, 0.1};
    std::mt19937 random(98);
    for (int i = 0; i < 200; ++i) {
        values.push_back(static_cast<double>(random()) / 4294967296.0 * 80000.0 - 5000.0);
    }
    for (const double v : values) {
        s.vars[0x98] = v;
        const double guest = gaugehost::run_frame(s).at(1).values.at(0).second;
        ModuleVar slot{0x98, {}, v, {}};
        const double native = quarn_dial1::boost_callback(&slot);
        EXPECT_EQ(std::memcmp(&guest, &native, sizeof guest), 0)
            << "variable " << v << ": " << guest << " against " << native;
    }
    EXPECT_TRUE(s.violations().empty()) << s.violations().kept().front().message;
}

INSTANTIATE_TEST_SUITE_P(EveryFpuState, BitIdentity, testing::ValuesIn(every_fpu_state()),
                         [](const auto& state) { return state.param.name; });

} // namespace
