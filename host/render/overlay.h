// The mouse areas drawn over a gauge's picture: each child box outlined in its own colour
// and numbered, and a legend below the picture with each box's cursor and mouse flags; and a
// caption below a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/render/image.h"

namespace gaugehost::render {

struct AreaBox {
    int record = 0;     // its record number in the mouse list
    int64_t x, y, w, h; // gauge pixels
    int32_t cursor = 0;
    uint32_t mouse_flags = 0;
    std::string said; // the cursor and the events, as the legend names them
};

// `picture` is the gauge drawn at `scale`; the result is the picture with the boxes over it
// and the legend added below (the picture widened where the legend needs it).
Image overlay_areas(const Image& picture, int scale, const std::vector<AreaBox>& areas);

// The picture with a line of text in a strip below it ("step 3, 1.50 s"), cut to the
// picture's width.
Image caption_below(const Image& picture, const std::string& text);

} // namespace gaugehost::render
