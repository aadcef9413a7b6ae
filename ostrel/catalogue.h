// The ostrel receiver's fixed catalogue of 50 waypoints, names twelve characters wide.
#pragma once

#include "frame/catalogue.h"

namespace ostrel {

constexpr int CATALOGUE_SIZE = 50;
constexpr int NAME_WIDTH = 12;

using OstrelCatalogue = WaypointCatalogue<CATALOGUE_SIZE, NAME_WIDTH>;

extern const OstrelCatalogue catalogue;

} // namespace ostrel
