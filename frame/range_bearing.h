// Flat-earth range and bearing from the aircraft to a catalogue waypoint. Chosen values are
// held in single precision and the rest computed in double; the roundings are part of the
// results, which must be the same bit for bit in every build.
#pragma once

#include <cstdint>

// The rule that fixes the sign of east_nm after the longitude wrap.
enum class EastSignRule {
    Hemisphere, // negate when the waypoint is west and the aircraft's longitude is eastern
    WrapCase,   // negate when the waypoint is past 10800 minutes and so was the raw difference
    NoSign,     // never (only the range is wanted)
};

struct RangeBearing {
    float north_nm;
    float east_nm;
    float range_nm;
    double bearing_deg;
};

struct Separation {
    float north_nm;
    float east_nm;
};

// Catalogue latitude (metres along the meridian) to minutes of arc.
float latitude_minutes_from_catalogue(int32_t stored_latitude);
// Simulator variable 0x47 to minutes of arc.
float latitude_minutes_from_sim(double value);
// Catalogue longitude (2^32 to the circle, west negative) to minutes east, 0 up to 21600.
float longitude_minutes_from_catalogue(int32_t stored_longitude);
// Simulator variable 0x48 (65536 times finer than the catalogue) to minutes east.
float longitude_minutes_from_sim(double value);

Separation flat_earth_separation(int32_t waypoint_latitude, int32_t waypoint_longitude,
                                 double aircraft_latitude, double aircraft_longitude,
                                 EastSignRule rule);
float separation_range(float north_nm, float east_nm);
// Degrees clockwise from north, from -90 up to 270.
double separation_bearing(float north_nm, float east_nm);
