/*
 * Moves the aircraft held in the simulator variables one frame at a time, converts between their
 * latitude and longitude units and degrees, and parses a script's fly step. flight_step turns the
 * step into a checked Flight and a frame count. fly_frame is called once per frame with that
 * Flight. aircraft_json reports the result in degrees.
 */
#include "host/script/flight.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "host/panel/session.h"
#include "host/script/step_json.h"

namespace gaugehost {

namespace {

// 90 degrees of latitude are 10001750 units.
constexpr double LATITUDE_UNITS_PER_DEGREE = 10001750.0 / 90.0;
// With a turn of 2^48 units, 180 degrees are 2^47.
constexpr double LONGITUDE_UNITS_PER_DEGREE = 281474976710656.0 / 360.0; // 2^48 a turn
constexpr double SECONDS_PER_HOUR = 3600.0;
constexpr double MINUTES_PER_DEGREE = 60.0;
constexpr uint64_t MAX_FRAMES = 100000;

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

// A variable that was never set reads as 0.
double get(const std::map<uint32_t, double>& vars, uint32_t id) {
    const auto it = vars.find(id);
    return it == vars.end() ? 0.0 : it->second;
}

// A heading brought within one turn, 0 up to 360.
double one_turn(double heading) {
    // fmod keeps the sign, so -30 becomes 330 and 725 becomes 5.
    double h = std::fmod(heading, 360.0);
    if (h < 0) {
        h += 360.0;
    }
    // A tiny negative heading plus 360 can round to 360.0 itself, which is taken as 0.
    return h >= 360.0 ? 0.0 : h;
}

} // namespace

Flight checked_flight(double knots, double turn_rate) {
    // The negated form also rejects NaN.
    if (!(knots >= 0 && knots <= MAX_KNOTS)) {
        throw BadInput("knots must be from 0 to " + std::to_string(int(MAX_KNOTS)));
    }
    if (!(std::fabs(turn_rate) <= MAX_TURN_RATE)) {
        throw BadInput("turn must be from -360 to 360 degrees per second");
    }
    return Flight{knots, turn_rate};
}

void fly_frame(std::map<uint32_t, double>& vars, const Flight& flight) {
    double heading = get(vars, units::HEADING);
    // The aircraft neither moves nor turns.
    if (!std::isfinite(heading)) {
        return;
    }
    double lat = get(vars, units::LATITUDE) / LATITUDE_UNITS_PER_DEGREE;
    double lon = get(vars, units::LONGITUDE) / LONGITUDE_UNITS_PER_DEGREE;
    // With 0 knots or an unreadable position, only the heading turns.
    if (std::isfinite(lat) && std::isfinite(lon) && flight.knots > 0) {
        // Nautical miles per frame: 360 knots gives 0.1 / 18, about 0.0056.
        const double miles = flight.knots / SECONDS_PER_HOUR / FRAMES_PER_SECOND;
        // Heading 0 is north and 90 is east.
        const double north = miles * std::cos(radians(heading));
        const double east = miles * std::sin(radians(heading));
        // Uses the latitude before this frame's move.
        const double cos_lat = std::cos(radians(lat));
        lat += north / MINUTES_PER_DEGREE;
        // At the pole itself no easting means anything; elsewhere a mile east is more degrees
        // of longitude the nearer the pole.
        if (cos_lat > 1e-9) {
            lon += east / MINUTES_PER_DEGREE / cos_lat;
        }
        if (lat > 90.0 || lat < -90.0) {
            // 90.001 becomes 89.999 on the far side, and longitude and heading turn half a turn.
            lat = (lat > 0 ? 180.0 : -180.0) - lat;
            lon += 180.0;
            heading += 180.0;
        }
        vars[units::LATITUDE] = units::latitude_from_degrees(lat);
        vars[units::LONGITUDE] = units::longitude_from_degrees(lon);
    }
    // Turns after moving; 3 degrees per second is 1/6 degree per frame.
    vars[units::HEADING] = one_turn(heading + flight.turn_rate / FRAMES_PER_SECOND);
}

FlightStep flight_step(const nlohmann::json& step) {
    if (!step.is_object()) {
        throw BadInput("fly takes {\"knots\", \"seconds\", \"turn\"}");
    }
    for (auto it = step.begin(); it != step.end(); ++it) {
        if (it.key() != "knots" && it.key() != "seconds" && it.key() != "turn") {
            throw BadInput("fly has unknown \"" + it.key() + "\" (knots, seconds, turn)");
        }
        if (!it.value().is_number()) {
            throw BadInput("fly " + it.key() + " must be a number");
        }
    }
    if (!step.contains("knots") || !step.contains("seconds")) {
        throw BadInput("fly needs knots and seconds");
    }
    FlightStep out;
    out.flight = checked_flight(step["knots"].get<double>(),
                                step.contains("turn") ? step["turn"].get<double>() : 0.0);
    const double seconds = step["seconds"].get<double>();
    // 2.5 seconds gives 45 frames; 0.01 seconds rounds to 0, raised to 1 below.
    const double frames = std::round(seconds * FRAMES_PER_SECOND);
    // Also rejects NaN.
    if (!(seconds > 0 && frames <= double(MAX_FRAMES))) {
        // In the script's own unit: the most seconds that round to MAX_FRAMES frames.
        const double most = (double(MAX_FRAMES) + 0.5) / FRAMES_PER_SECOND;
        char limit[32];
        // Rounds down to two decimals: 5555.58, which at 18 a second is 100000.44, still 100000
        // frames.
        std::snprintf(limit, sizeof limit, "%.2f", std::floor(most * 100) / 100);
        throw BadInput(std::string("fly seconds must be above 0 and at most ") + limit + " (" +
                       std::to_string(MAX_FRAMES) + " frames at " +
                       std::to_string(int(FRAMES_PER_SECOND)) + " a second)");
    }
    out.frames = std::max<uint64_t>(1, uint64_t(frames));
    return out;
}

nlohmann::ordered_json aircraft_json(const std::map<uint32_t, double>& vars) {
    double lon = get(vars, units::LONGITUDE) / LONGITUDE_UNITS_PER_DEGREE;
    // 350 degrees becomes -10; latitude and heading are reported unchanged.
    if (lon > 180.0) {
        lon -= 360.0; // east positive, as a user types it
    }
    return {{"lat_deg", json_number(get(vars, units::LATITUDE) / LATITUDE_UNITS_PER_DEGREE)},
            {"lon_deg", json_number(lon)},
            {"heading", json_number(get(vars, units::HEADING))}};
}

} // namespace gaugehost
