// The panel host's protocol around one gauge, and the only place it is written: every
// command and every test that drives a module goes through these.
//   start     start-up code (process attach), linkage_init, query, install, initialize;
//   frame     update, every element's callbacks in tree order, draw;
//   click     the handler of the mouse area under a point;
//   generate  the gauge's generate routine with the host's value;
//   stop      kill (if installed), linkage_deinit, process detach.
#pragma once

#include <cstdint>
#include <vector>

#include "host/panel/session.h"

namespace gaugehost {

// Attaches the module and installs its gauge with `install_value`.
void start_gauge(Session& s, uint32_t install_value = 0);
// One frame. Returns the callbacks' results.
std::vector<ElementResult> run_frame(Session& s);
ClickResult click_gauge(Session& s, int x, int y);
void generate_gauge(Session& s, uint32_t value);
// Kills the gauge if it is still installed, then unloads the module.
void stop_gauge(Session& s);

} // namespace gaugehost
