// What a gauge looks like after a frame, as the renderer needs it: the element tree with
// each element's values from its callbacks, and the module's bitmaps by resource id.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "frame/contract.h"
#include "host/render/image.h"

namespace gaugehost::render {

struct ScalePoint {
    int x, y;
    double value;
};

struct SceneElement {
    int type = ELEMENT_STATIC_IMAGE; // element_type
    int resource_id = -1;
    int position_x = 0, position_y = 0;
    int offset_x = 0, offset_y = 0;
    uint32_t image_flags = 0;

    // Needle: the value its callback gave and the scale table that turns it into a direction.
    double value = 0.0; // also the icon's picture number
    std::vector<ScalePoint> scale;
    // Slider, and a sprite's movement.
    double x_value = 0.0, y_value = 0.0, x_scale = 0.0, y_scale = 0.0;
    // Icon.
    int picture_count = 0;
    // Sprite: rotation in degrees times rotation_scale, anticlockwise positive.
    double rotation = 0.0, rotation_scale = 0.0;
    float texture_scale_x = 1.0f, texture_scale_y = 1.0f;
    // String.
    std::string text;
    int box_width = 0, box_height = 0;
    uint32_t fore_colour = 0, back_colour = 0; // COLORREF 0x00BBGGRR
    std::string font_name;
    uint32_t draw_text_flags = 0;
    int char_count = 0;

    std::vector<SceneElement> children;
};

struct Scene {
    SceneElement root;
    std::map<int, Image> bitmaps;
};

// The direction, in degrees clockwise from straight up, that a needle's scale gives for a
// value, seen from its pivot: interpolated between rows, held at the ends.
double needle_direction(const std::vector<ScalePoint>& scale, int pivot_x, int pivot_y,
                        double value);

// Draws the scene the way the panel host does: the root's bitmap sets the size; each
// element that is not hidden is drawn, children after and over their parent.
Image render_scene(const Scene& scene);

} // namespace gaugehost::render
