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

Picture dial_face();
Picture dial_needle();

} // namespace gaugeart
