/*
 * Builds annotated copies of a picture on a dark background. overlay_areas copies the picture to
 * the top-left of a canvas that is at least MIN_LEGEND_WIDTH wide and has one legend line per
 * AreaBox. It outlines each box at the drawing scale, writes the box's record number inside its
 * corner, and writes a legend line in the box's colour. caption_below adds a single strip of text
 * under the picture. Both draw their text through label, which sizes a draw_text box from
 * LINE_HEIGHT and a 7-pixel cell per character.
 */
#include "host/render/overlay.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "host/render/text.h"

namespace gaugehost::render {

namespace {

// Boxes take these colours in turn, and the seventh box reuses the first colour.
constexpr Rgb COLOURS[] = {{255, 64, 64}, {64, 220, 64},  {80, 160, 255},
                           {255, 200, 0}, {255, 64, 255}, {0, 230, 230}};
constexpr Rgb LEGEND_BACK{24, 24, 24};
constexpr int LINE_HEIGHT = 14;
constexpr int MIN_LEGEND_WIDTH = 340;
const char* const FONT = "Liberation Mono";

// A pixel is painted when it lies within `thick` of any edge of the half-open rectangle [x0, x1)
// by [y0, y1).
void outline(Image& canvas, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int thick, Rgb c) {
    // Only what lands on the canvas is visited, whatever a module's box says.
    const int64_t left = std::max<int64_t>(x0, 0), right = std::min<int64_t>(x1, canvas.width());
    const int64_t top = std::max<int64_t>(y0, 0), bottom = std::min<int64_t>(y1, canvas.height());
    for (int64_t y = top; y < bottom; ++y) {
        for (int64_t x = left; x < right; ++x) {
            if (x < x0 + thick || x >= x1 - thick || y < y0 + thick || y >= y1 - thick) {
                canvas.set(int(x), int(y), c);
            }
        }
    }
}

// A box of chars * 7 + 4 by 13 pixels; for example, 3 characters give a box 25 pixels wide.
void label(Image& canvas, int x, int y, int chars, Rgb fore, const std::string& text) {
    draw_text(canvas,
              TextBox{x, y, chars * 7 + 4, LINE_HEIGHT - 1, fore, LEGEND_BACK, FONT, chars, 0},
              text);
}

} // namespace

Image overlay_areas(const Image& picture, int scale, const std::vector<AreaBox>& areas) {
    const int width = std::max(picture.width(), MIN_LEGEND_WIDTH);
    // For example, three areas give 3 * 14 + 4 = 46 legend rows; with no areas there is no legend
    // at all.
    const int legend = LINE_HEIGHT * int(areas.size()) + (areas.empty() ? 0 : 4);
    Image out(width, picture.height() + legend, LEGEND_BACK);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            out.set(x, y, picture.at(x, y));
        }
    }
    // The outline thickens with the scale: scale 4 gives 2 pixels, and scale 1 still gives 1.
    const int thick = std::max(1, scale / 2);
    for (size_t i = 0; i < areas.size(); ++i) {
        const AreaBox& a = areas[i];
        const Rgb c = COLOURS[i % std::size(COLOURS)];
        // AreaBox coordinates are gauge pixels, so they are multiplied by the scale to land on the
        // drawn picture.
        const int64_t x0 = a.x * scale, y0 = a.y * scale;
        const int64_t x1 = (a.x + a.w) * scale, y1 = (a.y + a.h) * scale;
        // The far edges are cut at the picture's edge, so an outline never runs into the legend or
        // into the widened area; a box that overhangs the picture gets its outline drawn along
        // that edge.
        outline(out, x0, y0, std::min<int64_t>(x1, picture.width()),
                std::min<int64_t>(y1, picture.height()), thick, c);
        const std::string number = std::to_string(a.record);
        // A record number is written only when the box's top-left corner lies on the picture.
        if (x0 >= 0 && y0 >= 0 && x0 < picture.width() && y0 < picture.height()) {
            label(out, int(x0) + thick, int(y0) + thick, int(number.size()), c, number);
        }
        char line[64];
        // %-3d pads the record number to three columns, so record 5 at 10,20 of size 30x8 gives "5
        // box 10,20 30x8 "; snprintf cuts the line at 63 characters.
        std::snprintf(line, sizeof line, "%-3d box %lld,%lld %lldx%lld ", a.record,
                      static_cast<long long>(a.x), static_cast<long long>(a.y),
                      static_cast<long long>(a.w), static_cast<long long>(a.h));
        const std::string text = line + a.said;
        label(out, 2, picture.height() + 2 + LINE_HEIGHT * int(i), int(text.size()), c, text);
    }
    return out;
}

Image caption_below(const Image& picture, const std::string& text) {
    Image out(picture.width(), picture.height() + LINE_HEIGHT + 2, LEGEND_BACK);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            out.set(x, y, picture.at(x, y));
        }
    }
    // Text is cut to whole 7-pixel cells that fit with a margin; a picture 100 wide shows 13
    // characters, and one under 15 wide shows none.
    const int room = std::max(0, (picture.width() - 8) / 7);
    const std::string shown = text.substr(0, size_t(room));
    if (!shown.empty()) {
        label(out, 2, picture.height() + 1, int(shown.size()), Rgb{200, 200, 200}, shown);
    }
    return out;
}

} // namespace gaugehost::render
