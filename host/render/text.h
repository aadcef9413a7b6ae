// Readout text, drawn with FreeType in the font that a string element names.
#pragma once

#include <string>

#include "host/render/image.h"

namespace gaugehost::render {

struct TextBox {
    int x, y, width, height;
    Rgb fore, back;
    std::string font_name; // e.g. "Courier New Bold": a family, optionally a weight/style
    int char_count;        // the text's fixed width, used to size the font to the box
    unsigned draw_text_flags;
};

// Fills the box with the back colour and draws the text in it, laid out by the DrawText
// flags (left, centre or right; top, vertical centre or bottom; one line), clipped to it.
void draw_text(Image& canvas, const TextBox& box, const std::string& text);

// The font file that fontconfig matches for a name (for tests and `inspect`).
std::string matched_font_file(const std::string& font_name);

} // namespace gaugehost::render
