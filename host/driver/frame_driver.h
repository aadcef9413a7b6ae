// The panel host's protocol around one gauge, in the order the panel host follows it: load
// (start-up code, linkage, query, install, initialize), frames, and unload.
#pragma once

#include <cstdint>
#include <vector>

#include "host/panel/session.h"

namespace gaugehost {

// Attaches the module and installs its gauge with `install_value`.
void start_gauge(Session& s, uint32_t install_value);
// One frame: update, every element's callback in tree order, draw. Returns the callbacks'
// results.
std::vector<ElementResult> run_frame(Session& s);
// Kills the gauge if it is still installed, then unloads the module.
void stop_gauge(Session& s);

} // namespace gaugehost
