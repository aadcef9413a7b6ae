// A picture of a running gauge: the element tree as the module's records and callbacks left
// it after a frame, drawn the way the panel host draws it.
#pragma once

#include <vector>

#include "host/panel/session.h"
#include "host/render/scene.h"

namespace gaugehost {

// The module's bitmap resources, decoded; throws BadInput for one that cannot be drawn.
std::map<int, render::Image> module_bitmaps(const Session& session);

// The tree with each element's values: a callback's result where it has one (from `results`,
// the last frame's), otherwise its slot's value; texts from the host's buffers.
render::Scene capture_scene(const Session& session, const std::vector<ElementResult>& results);

render::Image draw_gauge(const Session& session, const std::vector<ElementResult>& results,
                         int scale = 1);

} // namespace gaugehost
