// Flat-earth separation, range and bearing: exact float32 and float64 results of worked cases.
#include <gtest/gtest.h>

#include <cstdint>

#include "frame/range_bearing.h"

namespace {

// Simulator values for a position given in minutes of arc.
double sim_latitude(double minutes) {
    return minutes * 1852.175925925926;
}
// Counted eastwards from 0 to 2^32 (times 65536), as the host delivers it.
double sim_longitude(double minutes_east) {
    return minutes_east * 198841.07852 * 65536.0;
}

constexpr EastSignRule all_rules[] = {EastSignRule::Hemisphere, EastSignRule::WrapCase,
                                      EastSignRule::NoSign};

// 3000 minutes north (50 degrees) as the nearest stored latitude.
constexpr int32_t STORED_3000_MINUTES = 5556528;
constexpr int32_t STORED_2_DEGREES_WEST = -23860929;
constexpr int32_t STORED_1_DEGREE_EAST = 11930465;
constexpr int32_t STORED_170_DEGREES_WEST = -2028179001;
constexpr int32_t STORED_170_DEGREES_EAST = 2028179001;

// The mean cosine at 50 degrees times 180 minutes, as float32. Printed to nine digits it is
// 115.701775; the next float32 up (115.70178 to eight digits) is not what the roundings give.
constexpr float EAST_180_MINUTES_AT_50_DEGREES = 115.70177459716797f;
// 57.2957795130823 lies three units in the last place below 180/pi, so the cardinal
// directions other than east come out a hair short.
constexpr double DUE_NORTH = 2.8421709430404007e-14;
constexpr double DUE_SOUTH = 179.99999999999997;
constexpr double DUE_WEST = -89.999999999999943;

TEST(FlatEarth, CoincidentPointsGiveZeroRangeAndBearing90) {
    struct Point {
        int32_t lat, lon;
    };
    for (const Point p : {Point{0, 0}, Point{5574475, 21230262}}) {
        for (const EastSignRule rule : all_rules) {
            const Separation s = flat_earth_separation(p.lat, p.lon, p.lat,
                                                       static_cast<double>(p.lon) * 65536.0, rule);
            EXPECT_EQ(s.north_nm, 0.0f);
            EXPECT_EQ(s.east_nm, 0.0f);
            EXPECT_EQ(separation_range(s.north_nm, s.east_nm), 0.0f);
            EXPECT_EQ(separation_bearing(s.north_nm, s.east_nm), 90.0);
        }
    }
}

TEST(FlatEarth, LatitudesAreHeldInSinglePrecision) {
    // 3059.9998 minutes is held to 1/4096 of a minute: the separation is not 60.
    const Separation north =
        flat_earth_separation(5667658, 0, sim_latitude(3000.0), 0.0, EastSignRule::Hemisphere);
    EXPECT_EQ(north.north_nm, 59.999755859375f);
    EXPECT_EQ(north.east_nm, 0.0f);
    EXPECT_EQ(separation_range(north.north_nm, north.east_nm), 59.999755859375f);
    EXPECT_EQ(separation_bearing(north.north_nm, north.east_nm), DUE_NORTH);

    const Separation south = flat_earth_separation(
        STORED_3000_MINUTES - 111131, 0, sim_latitude(3000.0), 0.0, EastSignRule::Hemisphere);
    EXPECT_EQ(south.north_nm, -60.0f);
    EXPECT_EQ(separation_bearing(south.north_nm, south.east_nm), DUE_SOUTH);
}

TEST(FlatEarth, WaypointWestOfAircraftAcrossPrimeMeridian) {
    // 2 degrees west (21480 minutes east) against 1 degree east: 21420 wraps to 180.
    for (const EastSignRule rule : {EastSignRule::Hemisphere, EastSignRule::WrapCase}) {
        const Separation s = flat_earth_separation(STORED_3000_MINUTES, STORED_2_DEGREES_WEST,
                                                   sim_latitude(3000.0), sim_longitude(60.0), rule);
        EXPECT_EQ(s.north_nm, 0.0f);
        EXPECT_EQ(s.east_nm, -EAST_180_MINUTES_AT_50_DEGREES);
        EXPECT_EQ(separation_range(s.north_nm, s.east_nm), EAST_180_MINUTES_AT_50_DEGREES);
        EXPECT_EQ(separation_bearing(s.north_nm, s.east_nm), DUE_WEST);
    }
    // Only the range is wanted: no sign.
    EXPECT_EQ(flat_earth_separation(STORED_3000_MINUTES, STORED_2_DEGREES_WEST,
                                    sim_latitude(3000.0), sim_longitude(60.0), EastSignRule::NoSign)
                  .east_nm,
              EAST_180_MINUTES_AT_50_DEGREES);
}

TEST(FlatEarth, WaypointEastOfAircraftAcrossPrimeMeridian) {
    // 1 degree east against 2 degrees west (above 2^31): -21420 wraps to +180.
    for (const EastSignRule rule : all_rules) {
        const Separation s =
            flat_earth_separation(STORED_3000_MINUTES, STORED_1_DEGREE_EAST, sim_latitude(3000.0),
                                  sim_longitude(21480.0), rule);
        EXPECT_EQ(s.east_nm, EAST_180_MINUTES_AT_50_DEGREES);
        EXPECT_EQ(separation_bearing(s.north_nm, s.east_nm), 90.0);
    }
}

TEST(FlatEarth, SignRulesDisagreeOnlyAcrossTheDateLine) {
    struct Case {
        int32_t waypoint_lon;
        double aircraft_minutes_east;
        EastSignRule rule;
        float east_nm;
        double bearing;
    };
    // On the equator, so the mean cosine is 1 and east_nm is the difference in minutes.
    const Case cases[] = {
        {STORED_170_DEGREES_WEST, 170 * 60.0, EastSignRule::Hemisphere, -1200.0f, DUE_WEST},
        {STORED_170_DEGREES_WEST, 170 * 60.0, EastSignRule::WrapCase, 1200.0f, 90.0},
        {STORED_170_DEGREES_EAST, 190 * 60.0, EastSignRule::Hemisphere, -1200.0f, DUE_WEST},
        {STORED_170_DEGREES_EAST, 190 * 60.0, EastSignRule::WrapCase, -1200.0f, DUE_WEST},
    };
    for (const Case& c : cases) {
        const Separation s = flat_earth_separation(0, c.waypoint_lon, 0.0,
                                                   sim_longitude(c.aircraft_minutes_east), c.rule);
        EXPECT_EQ(s.north_nm, 0.0f);
        EXPECT_EQ(s.east_nm, c.east_nm) << c.waypoint_lon << " rule " << static_cast<int>(c.rule);
        EXPECT_EQ(separation_bearing(s.north_nm, s.east_nm), c.bearing);
    }
}

TEST(FlatEarth, ExactHalfCircleDifferencesAreNotWrapped) {
    // -10800: waypoint on the prime meridian, aircraft on the 180-degree meridian.
    EXPECT_EQ(
        flat_earth_separation(0, 0, 0.0, sim_longitude(10800.0), EastSignRule::NoSign).east_nm,
        -10800.0f);
    // +10800: waypoint at 180 degrees (stored -2^31, 10800 minutes east), aircraft at 0; the
    // WrapCase test is strict too, so nothing is negated.
    EXPECT_EQ(flat_earth_separation(0, INT32_MIN, 0.0, 0.0, EastSignRule::WrapCase).east_nm,
              10800.0f);
}

TEST(FlatEarth, UnitConversions) {
    EXPECT_EQ(latitude_minutes_from_catalogue(5667658), 3059.999755859375f);
    EXPECT_EQ(latitude_minutes_from_sim(sim_latitude(3000.0)), 3000.0f);
    // 2 degrees west is counted eastwards round the circle.
    EXPECT_EQ(longitude_minutes_from_catalogue(STORED_2_DEGREES_WEST), 21480.0f);
    EXPECT_EQ(longitude_minutes_from_sim(sim_longitude(60.0)), 60.0f);
    EXPECT_EQ(longitude_minutes_from_sim(sim_longitude(21480.0)), 21480.0f);
}

} // namespace
