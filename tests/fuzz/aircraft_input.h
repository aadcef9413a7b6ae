// The aircraft as a receiver sees it, set from fuzz input: the host's answers to the
// variable lookup and the range readout's own two slots.
#pragma once

#include <cmath>

#include "frame/elements.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/recording_services.h"

namespace fuzz {

constexpr double LATITUDE_LIMIT = 10001750.0;       // 90 degrees
constexpr double LONGITUDE_END = 281474976710656.0; // 2^48: the whole circle eastwards
constexpr double UNITS_PER_MILE = 1852.175925925926;

enum class AircraftOp : uint8_t {
    LOOKUP_LATITUDE,
    LOOKUP_LONGITUDE,
    LOOKUP_HEADING,
    SLOT_LATITUDE,
    SLOT_LONGITUDE,
    FLY,  // anywhere on the earth, any compass heading
    NEAR, // close to the selected waypoint, where the receiver shows most detail
    COUNT
};

// Latitude within the poles; longitude counted eastwards to 2^48, or signed with the west
// negative, as a host may give it.
inline bool on_earth(double latitude, double longitude) {
    return std::fabs(latitude) <= LATITUDE_LIMIT && longitude >= -LONGITUDE_END / 2 &&
           longitude < LONGITUDE_END;
}

// How close NEAR comes: miles of latitude and catalogue units of longitude either way.
struct Nearness {
    double miles;
    double longitude_units;
};

inline void move_aircraft(AircraftOp op, Reader& in, test_support::RecordingServices& host,
                          StringElement& range_readout, int32_t waypoint_latitude,
                          int32_t waypoint_longitude, Nearness near) {
    switch (op) {
    case AircraftOp::LOOKUP_LATITUDE:
        host.latitude = in.any_double();
        break;
    case AircraftOp::LOOKUP_LONGITUDE:
        host.longitude = in.any_double();
        break;
    case AircraftOp::LOOKUP_HEADING:
        host.heading = in.any_double();
        break;
    case AircraftOp::SLOT_LATITUDE:
        range_readout.source_vars[0].var_value = in.any_double();
        break;
    case AircraftOp::SLOT_LONGITUDE:
        range_readout.source_vars[1].var_value = in.any_double();
        break;
    case AircraftOp::FLY:
        host.latitude = in.between(-LATITUDE_LIMIT, LATITUDE_LIMIT);
        host.longitude = in.between(0.0, LONGITUDE_END - 65536.0);
        host.heading = in.between(0.0, 360.0);
        range_readout.source_vars[0].var_value = in.between(-LATITUDE_LIMIT, LATITUDE_LIMIT);
        range_readout.source_vars[1].var_value =
            in.between(-LONGITUDE_END / 2, LONGITUDE_END - 65536.0);
        break;
    case AircraftOp::NEAR: {
        const double latitude =
            waypoint_latitude + in.between(-near.miles, near.miles) * UNITS_PER_MILE;
        double longitude = (static_cast<double>(waypoint_longitude) +
                            in.between(-near.longitude_units, near.longitude_units)) *
                           65536.0;
        if (longitude < 0.0) {
            longitude += LONGITUDE_END;
        }
        host.latitude = range_readout.source_vars[0].var_value = latitude;
        host.longitude = range_readout.source_vars[1].var_value = longitude;
        host.heading = in.between(0.0, 360.0);
        break;
    }
    case AircraftOp::COUNT:
        break;
    }
}

} // namespace fuzz
