// The aircraft in flight: one frame's motion along its heading, shared by run scripts and
// the served page.
//
// The motion is a step on the flat earth the receivers measure on (a minute of latitude is a
// nautical mile; a minute of longitude is the cosine of the latitude times one), not on a
// great circle: a frame at 18 per second moves a few thousandths of a mile, where the two
// agree to far below a receiver's last digit, and on the receivers' own plane a straight
// flight toward a waypoint keeps its bearing and passes over the waypoint exactly.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

namespace gaugehost {

constexpr double FRAMES_PER_SECOND = 18.0;

struct Flight {
    double knots = 0;     // ground speed, 0 to MAX_KNOTS
    double turn_rate = 0; // degrees per second, clockwise positive
};
constexpr double MAX_KNOTS = 20000.0;
constexpr double MAX_TURN_RATE = 360.0;

// Checks a flight's speed and turn rate; throws BadInput saying which is out of range.
Flight checked_flight(double knots, double turn_rate);

// Moves the aircraft in the simulator variables (latitude, longitude, heading) by one frame:
// along its heading, then turned by a frame's share of the turn rate. Over a pole it comes
// down the other side, heading the opposite way. A position or heading that is not a finite
// number stays where it is: nothing can be flown from it.
void fly_frame(std::map<uint32_t, double>& vars, const Flight& flight);

// A script's fly step: {"knots": K, "seconds": S, "turn": DEG_PER_S (optional)}, flown at
// 18 frames per second (at least one frame, at most 100000). Throws BadInput saying what is
// wrong.
struct FlightStep {
    Flight flight;
    uint64_t frames = 0;
};
FlightStep flight_step(const nlohmann::json& step);

// The aircraft as a page or a report shows it: degrees of latitude, longitude and heading.
nlohmann::ordered_json aircraft_json(const std::map<uint32_t, double>& vars);

} // namespace gaugehost
