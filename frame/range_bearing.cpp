#include "frame/range_bearing.h"

#include "frame/fpu.h"

#include <bit>
#include <cmath>
#include <limits>

// Out-of-range double-to-float conversions give infinities, as IEEE 754 defines them.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

// Every constant with exactly the value and precision the results are defined by.
constexpr double MINUTES_PER_DEGREE = 60.0;
constexpr double LATITUDE_UNITS_PER_SIXTIETH = 30.8695987654321;
constexpr double LONGITUDE_FIRST_DIVISOR = 0.6;
constexpr double LONGITUDE_UNITS_PER_HUNDREDTH = 3314.01797530864;
constexpr double SIM_LONGITUDE_SCALE = 65536.0;
constexpr float HUNDREDTHS_IN_CIRCLE = 2160000.0f;
constexpr float HUNDREDTHS_PER_MINUTE = 100.0f;
constexpr float DEGREES_TO_RADIANS = 0.017453292f; // pi/180 as a float32: bits 0x3C8EFA35
constexpr float HALF_CIRCLE_MINUTES = 10800.0f;
constexpr float CIRCLE_MINUTES = 21600.0f;
constexpr float TWO = 2.0f;
constexpr double EASTERN_LIMIT = 2147483648.0;
// Three units in the last place below 180/pi; the bearings are defined with this value.
constexpr double RADIANS_TO_DEGREES = 57.2957795130823;
constexpr double QUARTER_CIRCLE = 90.0;
static_assert(std::bit_cast<uint32_t>(DEGREES_TO_RADIANS) == 0x3C8EFA35u);
static_assert(std::bit_cast<uint64_t>(RADIANS_TO_DEGREES) == 0x404CA5DC1A63C1F5u);

// One rounding to single precision; everything between two of them stays in double.
inline float f32(double value) {
    return fpu::round_f32(value);
}

float latitude_minutes(double value) {
    return f32(value / MINUTES_PER_DEGREE / LATITUDE_UNITS_PER_SIXTIETH);
}

float cosine_of_minutes(float minutes) {
    return f32(std::cos(double{minutes} / MINUTES_PER_DEGREE * double{DEGREES_TO_RADIANS}));
}

// Catalogue longitude in hundredths of a minute, signed.
float catalogue_hundredths(int32_t stored) {
    return f32(double{static_cast<float>(stored)} / LONGITUDE_FIRST_DIVISOR /
               LONGITUDE_UNITS_PER_HUNDREDTH);
}

// Counted eastwards round the whole circle.
float eastward_hundredths(float hundredths) {
    return hundredths < 0.0f ? f32(double{hundredths} + double{HUNDREDTHS_IN_CIRCLE}) : hundredths;
}

float sim_hundredths(double value) {
    return f32(value / SIM_LONGITUDE_SCALE / LONGITUDE_FIRST_DIVISOR /
               LONGITUDE_UNITS_PER_HUNDREDTH);
}

float hundredths_to_minutes(float hundredths) {
    return f32(double{hundredths} / double{HUNDREDTHS_PER_MINUTE});
}

} // namespace

float latitude_minutes_from_catalogue(int32_t stored_latitude) {
    return latitude_minutes(double{static_cast<float>(stored_latitude)});
}

float latitude_minutes_from_sim(double value) {
    return latitude_minutes(value);
}

float longitude_minutes_from_catalogue(int32_t stored_longitude) {
    return hundredths_to_minutes(eastward_hundredths(catalogue_hundredths(stored_longitude)));
}

float longitude_minutes_from_sim(double value) {
    return hundredths_to_minutes(sim_hundredths(value));
}

Separation flat_earth_separation(int32_t waypoint_latitude, int32_t waypoint_longitude,
                                 double aircraft_latitude, double aircraft_longitude,
                                 EastSignRule rule) {
    // All four conversions before either cosine: their division chains are independent and
    // overlap, where a cosine call between them would make each wait for the last.
    const float lat_wp = latitude_minutes_from_catalogue(waypoint_latitude);
    const float lat_ac = latitude_minutes_from_sim(aircraft_latitude);
    const float lon_wp = longitude_minutes_from_catalogue(waypoint_longitude);
    const float lon_ac = longitude_minutes_from_sim(aircraft_longitude);
    const float cos_wp = cosine_of_minutes(lat_wp);
    const float cos_ac = cosine_of_minutes(lat_ac);

    const float north_nm = f32(double{lat_wp} - double{lat_ac});

    float d = f32(double{lon_wp} - double{lon_ac});
    const bool wrapped_west = lon_wp > HALF_CIRCLE_MINUTES && d > HALF_CIRCLE_MINUTES;
    if (d < -HALF_CIRCLE_MINUTES) {
        d = f32(double{d} + double{CIRCLE_MINUTES});
    }
    // The shorter way round, with the sign of the longer one: the sign rule repairs it.
    if (d > HALF_CIRCLE_MINUTES) {
        d = f32(double{CIRCLE_MINUTES} - double{d});
    }
    float east_nm = f32((double{cos_wp} + double{cos_ac}) / double{TWO} * double{d});

    bool negate = false;
    switch (rule) {
    case EastSignRule::Hemisphere:
        negate = waypoint_longitude < 0 && aircraft_longitude / SIM_LONGITUDE_SCALE < EASTERN_LIMIT;
        break;
    case EastSignRule::WrapCase:
        negate = wrapped_west;
        break;
    case EastSignRule::NoSign:
        break;
    }
    if (negate) {
        east_nm = -east_nm;
    }
    return Separation{north_nm, east_nm};
}

float separation_range(float north_nm, float east_nm) {
    const double n = north_nm;
    const double e = east_nm;
    return f32(std::sqrt(n * n + e * e));
}

double separation_bearing(float north_nm, float east_nm) {
    return QUARTER_CIRCLE - std::atan2(double{north_nm}, double{east_nm}) * RADIANS_TO_DEGREES;
}
