// A fixed waypoint catalogue: three parallel constant arrays, indexed 0 to N-1.
#pragma once

#include <cstdint>

// Names are exactly Width characters, space padded, with no terminator inside the width.
template <int N, int Width> struct WaypointCatalogue {
    int32_t latitudes[N];
    int32_t longitudes[N];
    char names[N][Width];
};
