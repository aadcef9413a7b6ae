// The receiver's built-in waypoints: 100 airfields and marks, each a latitude, a longitude and
// a ten-character name. Constant module data; nothing is read or converted at load time.
#pragma once

#include "frame/catalogue.h"

namespace ranvel {

constexpr int CATALOGUE_SIZE = 100;
constexpr int NAME_WIDTH = 10;

using Catalogue = WaypointCatalogue<CATALOGUE_SIZE, NAME_WIDTH>;

extern const Catalogue catalogue;

} // namespace ranvel
