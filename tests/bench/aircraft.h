// Where the receivers' benchmarks put the aircraft: positions in the simulator's own units.
#pragma once

namespace bench {

struct Aircraft {
    double latitude, longitude, heading;
};
// One minute of arc of latitude and of longitude, in the simulator's units.
constexpr double LAT_MINUTE = 1852.175925925926;
constexpr double LON_MINUTE = 198841.07852 * 65536.0;

} // namespace bench
