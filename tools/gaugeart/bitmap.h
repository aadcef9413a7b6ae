// 8-bit palettised pictures and their Windows bitmap file form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gaugeart {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// A picture of palette indexes, row 0 at the top. Palette entry 0 is pure black.
class Picture {
  public:
    Picture(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<Rgb>& palette() const { return palette_; }
    const std::vector<uint8_t>& indexes() const { return pixels_; }

    // Index of a colour, added to the palette on first use (at most 256 colours).
    uint8_t colour(Rgb rgb);
    void set(int x, int y, Rgb rgb);
    Rgb at(int x, int y) const;
    void fill_rect(int x0, int y0, int x1, int y1, Rgb rgb); // inclusive corners

  private:
    int width_;
    int height_;
    std::vector<Rgb> palette_;
    std::vector<uint8_t> pixels_;
};

// The bytes of an uncompressed 8-bit BITMAPFILEHEADER + BITMAPINFOHEADER file, bottom-up.
std::vector<uint8_t> bmp_bytes(const Picture& picture);
// Reads back a file of that form (for tests).
Picture picture_from_bmp(const std::vector<uint8_t>& bytes);

} // namespace gaugeart
