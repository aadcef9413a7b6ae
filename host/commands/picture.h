// A picture of a running gauge: the element tree as the module's records and callbacks left
// it after a frame, drawn the way the panel host draws it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/panel/session.h"
#include "host/render/overlay.h"
#include "host/render/scene.h"

namespace gaugehost {

// The module's bitmap resources, decoded; throws BadInput for one that cannot be drawn.
std::map<int, render::Image> module_bitmaps(const Session& session);

// The tree with each element's values: a callback's result where it has one (from `results`,
// the last frame's), otherwise its slot's value; texts from the host's buffers.
render::Scene capture_scene(const Session& session, const std::vector<ElementResult>& results);

render::Image draw_gauge(const Session& session, const std::vector<ElementResult>& results,
                         int scale = 1);

// The gauge's mouse child areas, as the overlay draws them.
std::vector<render::AreaBox> area_boxes(const Session& session);
// `picture` (the gauge drawn at `scale`) with the mouse child areas over it and their legend.
render::Image draw_areas(const Session& session, const render::Image& picture, int scale);

// The gauge's size in pixels: its face's bitmap (0 x 0 where it has none).
std::pair<int, int> gauge_size(const Session& session);
// What a click at x, y hit, in one line: the area whose handler ran, or that it hit no area
// or fell outside the gauge.
std::string describe_click(const Session& session, int x, int y, const ClickResult& click);

} // namespace gaugehost
