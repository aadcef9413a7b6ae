// The gauges' pictures, drawn by code so that the build makes them the same every time.
#pragma once

#include <string>
#include <vector>

#include "gaugeart/bitmap.h"

namespace gaugeart {

struct Artwork {
    std::string gauge; // directory: the module's name
    int resource_id;
    Picture (*draw)();
};

// Every bitmap of every module, by module and resource identifier.
const std::vector<Artwork>& all_artwork();

// quarn.dial1
Picture dial_face();   // 4096, 302 x 302
Picture dial_needle(); // 8192, 130 x 21, pivot (13, 10), tip (129, 10)

// ranvel
Picture ranvel_face();    // 4096, 100 x 100
Picture ranvel_pointer(); // 12288, 256 x 256
Picture ranvel_bar();     // 8192, 19 x 3
Picture ranvel_ring();    // 12291, 43 x 43

// ostrel
Picture ostrel_face();      // 4096, 139 x 169
Picture ostrel_lit_map();   // 12288, 129 x 129
Picture ostrel_marker();    // 8192, 5 x 5
Picture ostrel_unlit_map(); // 16384, 129 x 129
Picture ostrel_blank();     // 16387, 2 x 2

} // namespace gaugeart
