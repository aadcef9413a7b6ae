/*
 * Draws palettised pictures and converts them to and from 8-bit Windows bitmap bytes. A Picture
 * keeps one palette index per pixel, row-major with row 0 at the top; every pixel starts at index
 * 0, the black entry the constructor places first. Colours reach the palette only through
 * colour(), which set() calls, so the palette lists colours in order of first use. bmp_bytes()
 * always writes 256 palette entries, black past the used ones, and rows bottom-up, each padded to
 * four bytes. picture_from_bmp() reads only that layout and rebuilds the picture through set(), so
 * its palette order follows the pixel scan rather than the file.
 */
#include "gaugeart/bitmap.h"

#include <stdexcept>

namespace gaugeart {

Picture::Picture(int width, int height)
    : width_(width), height_(height), palette_{Rgb{0, 0, 0}},
      pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), 0) {}

// Linear search, so each call costs up to 256 comparisons.
uint8_t Picture::colour(Rgb rgb) {
    for (size_t i = 0; i < palette_.size(); ++i) {
        if (palette_[i] == rgb) {
            return static_cast<uint8_t>(i);
        }
    }
    // A uint8_t index reaches only 255, so a 257th distinct colour cannot be stored.
    if (palette_.size() == 256) {
        throw std::runtime_error("picture uses more than 256 colours");
    }
    palette_.push_back(rgb);
    return static_cast<uint8_t>(palette_.size() - 1);
}

void Picture::set(int x, int y, Rgb rgb) {
    // Out-of-range pixels are dropped silently, which lets shapes run past the picture's edges.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return;
    }
    pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)] =
        colour(rgb);
}

// Unlike set(), this has no bounds check, so x and y must lie inside the picture.
Rgb Picture::at(int x, int y) const {
    return palette_[pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) +
                            static_cast<size_t>(x)]];
}

// Both corners are inclusive; x1 < x0 or y1 < y0 draws nothing.
void Picture::fill_rect(int x0, int y0, int x1, int y1, Rgb rgb) {
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            set(x, y, rgb);
        }
    }
}

namespace {
// Little-endian, as the bitmap format requires; bits above 16 are dropped.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
uint32_t get16(const std::vector<uint8_t>& in, size_t at) {
    // Guards reads of header fields before any index is used.
    if (at + 2 > in.size()) {
        throw std::runtime_error("bitmap truncated");
    }
    return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8;
}
uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
    if (at + 4 > in.size()) {
        throw std::runtime_error("bitmap truncated");
    }
    return uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
           uint32_t(in[at + 3]) << 24;
}
} // namespace

std::vector<uint8_t> bmp_bytes(const Picture& picture) {
    const uint32_t width = static_cast<uint32_t>(picture.width());
    const uint32_t height = static_cast<uint32_t>(picture.height());
    // Rows pad to a multiple of 4 bytes: width 5 gives 8, width 302 gives 304.
    const uint32_t stride = (width + 3u) & ~3u;
    const uint32_t colours = 256;
    // A 14-byte file header, a 40-byte info header and 256 four-byte entries put pixels at 1078.
    const uint32_t pixel_offset = 14 + 40 + colours * 4;
    const uint32_t image_size = stride * height;
    std::vector<uint8_t> out;
    out.reserve(pixel_offset + image_size);
    out.push_back('B');
    out.push_back('M');
    put32(out, pixel_offset + image_size);
    put32(out, 0);
    put32(out, pixel_offset);
    put32(out, 40); // BITMAPINFOHEADER
    put32(out, width);
    put32(out, height); // positive: bottom-up rows
    put16(out, 1);
    put16(out, 8);
    put32(out, 0); // BI_RGB
    put32(out, image_size);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, colours);
    put32(out, 0);
    for (uint32_t i = 0; i < colours; ++i) {
        // Unused entries are written as black so the palette is always 256 entries long.
        const Rgb c = i < picture.palette().size() ? picture.palette()[i] : Rgb{0, 0, 0};
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        out.push_back(0);
    }
    // Counts height-1 down to 0, writing the bottom row first; height 0 writes no rows.
    for (uint32_t row = height; row-- > 0;) {
        const auto* line = &picture.indexes()[row * width];
        out.insert(out.end(), line, line + width);
        out.insert(out.end(), stride - width, 0);
    }
    return out;
}

Picture picture_from_bmp(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') {
        throw std::runtime_error("not a bitmap");
    }
    const uint32_t pixel_offset = get32(bytes, 10);
    // Only the form bmp_bytes() writes: 8 bits, uncompressed, bottom-up, of a sane size.
    if (get32(bytes, 14) != 40 || get16(bytes, 28) != 8 || get32(bytes, 30) != 0) {
        throw std::runtime_error("not an uncompressed 8-bit bitmap");
    }
    const uint32_t raw_width = get32(bytes, 18);
    const uint32_t raw_height = get32(bytes, 22);
    constexpr uint32_t kMaxSide = 4096;
    if (raw_width == 0 || raw_height == 0 || raw_width > kMaxSide || raw_height > kMaxSide) {
        throw std::runtime_error("bitmap size out of range");
    }
    const int width = static_cast<int>(raw_width);
    const int height = static_cast<int>(raw_height);
    // A colour count of 0 means a full 256-entry palette.
    const uint32_t colours = get32(bytes, 46) ? get32(bytes, 46) : 256;
    if (colours > 256) {
        throw std::runtime_error("bitmap palette too large");
    }
    Picture picture(width, height);
    const size_t stride = (static_cast<size_t>(width) + 3u) & ~size_t{3};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // File row height-1-y holds picture row y: with height 21, y = 0 reads file row 20.
            const size_t at = pixel_offset + static_cast<size_t>(height - 1 - y) * stride +
                              static_cast<size_t>(x);
            const uint32_t index = bytes.at(at);
            if (index >= colours) {
                throw std::runtime_error("pixel outside the palette");
            }
            // Assumes the palette follows the 40-byte header at offset 54; at() throws
            // std::out_of_range on truncated data.
            const size_t p = 54 + index * 4;
            picture.set(x, y, Rgb{bytes.at(p + 2), bytes.at(p + 1), bytes.at(p)});
        }
    }
    return picture;
}

} // namespace gaugeart
