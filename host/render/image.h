// Pictures as gaugehost draws them: RGB pixels, decoded from a module's bitmap resources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gaugehost::render {

// The most pixels gaugehost holds in one picture, or in all of a module's bitmaps together:
// 96 MiB of colour, enough for any gauge at any useful scale.
constexpr uint64_t MAX_PICTURE_PIXELS = uint64_t{32} << 20;

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
    bool black() const { return r == 0 && g == 0 && b == 0; }
};

class Image {
  public:
    Image() = default;
    Image(int width, int height, Rgb fill = {});

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
    Rgb at(int x, int y) const { return pixels_[index(x, y)]; }
    void set(int x, int y, Rgb c) {
        if (contains(x, y)) {
            pixels_[index(x, y)] = c;
        }
    }
    const std::vector<Rgb>& pixels() const { return pixels_; }

  private:
    size_t index(int x, int y) const {
        return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
    }
    int width_ = 0;
    int height_ = 0;
    std::vector<Rgb> pixels_;
};

// A bitmap resource's bytes (BITMAPINFOHEADER, palette, pixels; 1, 4, 8, 24 or 32 bits,
// uncompressed). Throws std::runtime_error on anything else.
Image decode_dib(const std::vector<uint8_t>& bytes);

// An 8-bit RGB PNG's bytes; throws std::runtime_error when libpng cannot encode it.
std::vector<uint8_t> encode_png(const Image& image);
// Writes encode_png's bytes; throws std::runtime_error when the file cannot be written.
void write_png(const std::string& path, const Image& image);
// Reads a PNG back (for tests).
Image read_png(const std::string& path);

// Nearest-neighbour enlargement by a whole factor.
Image enlarge(const Image& image, int factor);

} // namespace gaugehost::render
