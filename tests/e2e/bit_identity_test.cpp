// The same inputs give the same bits in the real module and in the native build: every
// callback result compared with memcmp, every text compared whole. ostrel's marker carries
// the single-precision east and north separations times a power of two, so its values show
// the arithmetic's last bit; ranvel's pointer and range texts show where it is truncated
// and rounded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

constexpr double UNITS_PER_LATITUDE_MINUTE = 1852.175925925926;
constexpr double UNITS_PER_LONGITUDE_MINUTE = 198841.07851851852 * 65536.0;
constexpr double FULL_CIRCLE = 281474976710656.0; // 2^48: 360 degrees of longitude
constexpr double HALF_CIRCLE = FULL_CIRCLE / 2;   // the hemisphere test's boundary
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr int RANDOM_PER_WAYPOINT = 40;
constexpr int BUTTON_ROW_OSTREL = 160;

double eastwards(double longitude) {
    return std::fmod(std::fmod(longitude, FULL_CIRCLE) + FULL_CIRCLE, FULL_CIRCLE);
}

struct Input {
    Aircraft aircraft;
    std::string what;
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

// Values no simulator gives, which the module must still handle as the native build does.
// Headings stop at 2^53 degrees: beyond, the module's remainder and cosine are the x87
// instructions, whose reduction of such angles the emulator does in double precision.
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
    {{0.0, 0.0, 9e15}, "heading 9e15"},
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

class BitIdentity : public testing::TestWithParam<FpuState> {
  protected:
    static gaugehost::HostOptions options() {
        gaugehost::HostOptions o;
        o.cpu = gaugehost::Cpu::Pentium;
        o.x87_control = gaugehost::x87_control_word(GetParam().precision, GetParam().rounding);
        return o;
    }
};

TEST_P(BitIdentity, RanvelPointerAndTextsMatchTheNativeBuild) {
    Twin twin("ranvel", e2e::NATIVE_RANVEL, options());
    std::mt19937 random(1998);
    ASSERT_TRUE(twin.click(10, 85)); // power on
    int now = 0;
    // East and west of Greenwich, the origin itself, Florida and the Pacific.
    for (const int w : {0, 3, 13, 44, 77, 81, 82, 99}) {
        for (; w - now >= 10; now += 10) {
            ASSERT_TRUE(twin.click(60, 10)); // forward ten
        }
        for (; now < w; ++now) {
            ASSERT_TRUE(twin.click(90, 88)); // next
        }
        std::vector<Input> inputs =
            inputs_for(ranvel::catalogue.latitudes[w], ranvel::catalogue.longitudes[w], random);
        inputs.insert(inputs.end(), IMPOSSIBLE.begin(), IMPOSSIBLE.end());
        for (const Input& in : inputs) {
            twin.fly(in.aircraft);
            const auto f = twin.frames();
            ASSERT_EQ(f.guest.at(2).values.at(0).second, w);
            EXPECT_EQ(f.differences(), "") << describe(in, w);
        }
    }
    EXPECT_TRUE(twin.guest().violations().empty())
        << twin.guest().violations().kept().front().message;
}

TEST_P(BitIdentity, OstrelMarkerAndTextsMatchTheNativeBuild) {
    Twin twin("ostrel", e2e::NATIVE_OSTREL, options());
    std::mt19937 random(2026);
    ASSERT_TRUE(twin.click(10, BUTTON_ROW_OSTREL)); // power on
    int now = 0;
    // Pakistan, the two west of Greenwich, and the far ones in Europe.
    for (const int w : {0, 14, 20, 40, 46, 48, 49}) {
        for (; now < w; ++now) {
            ASSERT_TRUE(twin.click(90, BUTTON_ROW_OSTREL)); // next
        }
        std::vector<Input> inputs =
            inputs_for(ostrel::catalogue.latitudes[w], ostrel::catalogue.longitudes[w], random);
        inputs.insert(inputs.end(), IMPOSSIBLE.begin(), IMPOSSIBLE.end());
        for (const Input& in : inputs) {
            twin.fly(in.aircraft);
            // The first frame scales the marker by the scale of the input before; the
            // second by this input's own.
            for (int frame = 0; frame < 2; ++frame) {
                const auto f = twin.frames();
                ASSERT_EQ(f.guest.at(4).values.at(0).second, w);
                EXPECT_EQ(f.differences(), "") << describe(in, w) << ", frame " << frame;
            }
        }
    }
    EXPECT_TRUE(twin.guest().violations().empty())
        << twin.guest().violations().kept().front().message;
}

// The dial's needle value for the variable's corners (signed zeros, the smallest subnormals,
// whose quotient an x87 register would hold beyond double's range, the largest values) and
// pseudo-random ones, against the native callback.
TEST_P(BitIdentity, DialNeedleMatchesTheNativeBuild) {
    gaugehost::Session s(e2e::gau_path("quarn.dial1"), options());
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
