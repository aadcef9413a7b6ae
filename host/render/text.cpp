/*
 * Draws one line of text into a box on an Image using FreeType monochrome glyphs. match_font turns
 * a font name into a font file through fontconfig. A process-wide Fonts cache keeps one FreeType
 * library, one face per font file and one lookup per name. pixel_size chooses a glyph size that
 * fits the box, and draw_text fills the box's on-canvas part with the background, measures the
 * text, places it according to the DRAW_TEXT flags, and sets foreground pixels clipped to that
 * same part.
 */
#include "host/render/text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "frame/contract.h"

namespace gaugehost::render {

namespace {

// Key of the face cache; ordering by path and then by index keeps the faces of one collection file
// apart.
struct FontFile {
    std::string path;
    int index = 0;
    bool operator<(const FontFile& o) const {
        return path < o.path || (path == o.path && index < o.index);
    }
};

// "Courier New Bold" names a family and a weight; fontconfig wants them apart.
FontFile match_font(const std::string& font_name) {
    std::istringstream words(font_name);
    std::vector<std::string> family;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
    // Style words may appear anywhere in the name, and the remaining words are rejoined with
    // single spaces; "Courier New Bold" gives family "Courier New" at bold weight, while "Bold"
    // alone leaves no family and falls back to "monospace".
    for (std::string w; words >> w;) {
        if (w == "Bold") {
            weight = FC_WEIGHT_BOLD;
        } else if (w == "Italic" || w == "Oblique") {
            slant = FC_SLANT_ITALIC;
        } else if (w != "Regular") {
            family.push_back(w);
        }
    }
    std::string family_name;
    for (const auto& w : family) {
        family_name += (family_name.empty() ? "" : " ") + w;
    }
    if (!FcInit()) {
        throw std::runtime_error("fontconfig cannot start");
    }
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(
        pattern, FC_FAMILY,
        reinterpret_cast<const FcChar8*>(family_name.empty() ? "monospace" : family_name.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, weight);
    FcPatternAddInteger(pattern, FC_SLANT, slant);
    // Configuration substitution and then default substitution fill in the properties a match
    // needs; fontconfig expects both before FcFontMatch.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    FontFile file;
    FcChar8* path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
        // The string points into `match`, so it is copied before `match` is destroyed below.
        file.path = reinterpret_cast<const char*>(path);
        // The face index within a collection file; if the match has none, the call leaves `index`
        // at 0.
        FcPatternGetInteger(match, FC_INDEX, 0, &file.index);
    }
    if (match != nullptr) {
        FcPatternDestroy(match);
    }
    if (file.path.empty()) {
        throw std::runtime_error("no font matches \"" + font_name + "\"");
    }
    return file;
}

class Fonts {
  public:
    // by_name_ holds the same handles as faces_, so each face is released once, through faces_,
    // and before the library that owns it.
    ~Fonts() {
        for (auto& [file, face] : faces_) {
            FT_Done_Face(face);
        }
        if (library_ != nullptr) {
            FT_Done_FreeType(library_);
        }
    }
    // A name seen before skips fontconfig entirely. Different names that match the same file share
    // one face through faces_. The library is started on the first miss.
    FT_Face face(const std::string& font_name) {
        auto named = by_name_.find(font_name);
        if (named != by_name_.end()) {
            return named->second;
        }
        if (library_ == nullptr && FT_Init_FreeType(&library_) != 0) {
            throw std::runtime_error("FreeType cannot start");
        }
        const FontFile file = match_font(font_name);
        auto& face = faces_[file];
        if (face == nullptr && FT_New_Face(library_, file.path.c_str(), file.index, &face) != 0) {
            throw std::runtime_error("cannot open font " + file.path);
        }
        return by_name_[font_name] = face;
    }

  private:
    FT_Library library_ = nullptr;
    std::map<FontFile, FT_Face> faces_;
    std::map<std::string, FT_Face> by_name_;
};

// A function-local static: created on first use and torn down at process exit, so faces stay open
// between calls.
Fonts& fonts() {
    static Fonts instance;
    return instance;
}

constexpr double MAX_PIXEL_SIZE = 1024.0;

// The largest whole pixel size at which char_count monospaced cells fit the box.
FT_UInt pixel_size(FT_Face face, const TextBox& box) {
    // Faces that report no maximum advance are assumed to be 0.6 em wide per cell.
    const double advance_em =
        face->max_advance_width > 0 ? double(face->max_advance_width) / face->units_per_EM : 0.6;
    const double line_em = double(face->ascender - face->descender) / face->units_per_EM;
    const int cells = std::max(box.char_count, 1);
    const double by_width = box.width / (cells * advance_em);
    const double by_height = box.height / line_em;
    // No glyph larger than any gauge face: a box of any claimed size renders in bounded work.
    const double fit = std::min(by_width, by_height);
    // Sizes are truncated to whole pixels and held between 6 and 1024; at the 6-pixel floor the
    // text can exceed the box and is clipped when drawn.
    return static_cast<FT_UInt>(fit >= 6.0 ? std::min(fit, MAX_PIXEL_SIZE) : 6.0);
}

} // namespace

std::string matched_font_file(const std::string& font_name) {
    return match_font(font_name).path;
}

void draw_text(Image& canvas, const TextBox& box, const std::string& text) {
    // The box comes from 32-bit record fields: its edges are held in 64 bits, and only the
    // part of it on the canvas is filled, however large it claims to be.
    const int64_t right = int64_t{box.x} + box.width, bottom = int64_t{box.y} + box.height;
    const int64_t x_from = std::max<int64_t>(box.x, 0);
    const int64_t x_to = std::min<int64_t>(right, canvas.width());
    const int64_t y_from = std::max<int64_t>(box.y, 0);
    const int64_t y_to = std::min<int64_t>(bottom, canvas.height());
    for (int64_t y = y_from; y < y_to; ++y) {
        for (int64_t x = x_from; x < x_to; ++x) {
            canvas.set(static_cast<int>(x), static_cast<int>(y), box.back);
        }
    }
    // Returning here, before any font lookup, means a box entirely off the canvas never needs its
    // font matched.
    if (x_from >= x_to || y_from >= y_to) {
        return; // nothing of the box is on the canvas
    }
    FT_Face face = fonts().face(box.font_name);
    // The size is set on every call because one face is shared by boxes of different sizes.
    FT_Set_Pixel_Sizes(face, 0, pixel_size(face, box));
    const auto& metrics = face->size->metrics;
    long width = 0;
    // A measuring pass: advances are in 26.6 fixed point, so >> 6 gives whole pixels; a character
    // that fails to load adds nothing here and is skipped when drawing.
    for (unsigned char c : text) {
        if (FT_Load_Char(face, c, FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) == 0) {
            width += face->glyph->advance.x >> 6;
        }
    }
    const long ascender = metrics.ascender >> 6;
    const long line = (metrics.ascender - metrics.descender) >> 6;
    int64_t pen_x = box.x;
    // Centring splits the spare width; a box 70 wide with text 40 wide starts the pen 15 pixels
    // in. A width wider than the box gives a negative offset.
    if (box.draw_text_flags & DRAW_TEXT_CENTER) {
        pen_x = box.x + (int64_t{box.width} - width) / 2;
    } else if (box.draw_text_flags & DRAW_TEXT_RIGHT) {
        pen_x = right - width;
    }
    int64_t top = box.y;
    if (box.draw_text_flags & DRAW_TEXT_VCENTER) {
        top = box.y + (int64_t{box.height} - line) / 2;
    } else if (box.draw_text_flags & DRAW_TEXT_BOTTOM) {
        top = bottom - line;
    }
    // Glyph bitmaps are placed relative to the baseline: bitmap_top is the distance from the
    // baseline up to the bitmap's top row.
    const int64_t baseline = top + ascender;
    for (unsigned char c : text) {
        if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) {
            continue;
        }
        const FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& bitmap = g->bitmap;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            for (unsigned col = 0; col < bitmap.width; ++col) {
                // A monochrome bitmap holds one bit per pixel, with the most significant bit
                // leftmost and `pitch` bytes per row.
                const unsigned char byte =
                    bitmap.buffer[static_cast<long>(row) * bitmap.pitch + col / 8];
                if (!(byte & (0x80 >> (col % 8)))) {
                    continue;
                }
                const int64_t x = pen_x + g->bitmap_left + col;
                const int64_t y = baseline - g->bitmap_top + row;
                // The same clip as the fill above, so text never spills past its box or off the
                // canvas.
                if (x >= x_from && x < x_to && y >= y_from && y < y_to) {
                    canvas.set(static_cast<int>(x), static_cast<int>(y), box.fore);
                }
            }
        }
        pen_x += g->advance.x >> 6;
    }
}

} // namespace gaugehost::render
