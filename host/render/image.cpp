/*
 * Converts between the renderer's RGB images and byte formats: decode_dib turns an uncompressed
 * bitmap resource into an Image, encode_png packs an Image into PNG bytes in memory through
 * libpng, write_png stores those bytes in a file, read_png loads a PNG file back as RGB, and
 * enlarge scales an Image up by whole-pixel replication. decode_dib reads every header field
 * through le, so each read is bounds-checked before it happens. encode_png owns the libpng
 * structures and their cleanup, and hands the actual writing to write_rows, which holds the setjmp
 * point that libpng jumps back to on failure.
 */
#include "host/render/image.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <png.h>

namespace gaugehost::render {

// The pixel count is multiplied in size_t, so the product of two large ints does not wrap in int
// arithmetic; pixels are stored row-major.
Image::Image(int width, int height, Rgb fill)
    : width_(width), height_(height),
      pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), fill) {}

namespace {
// Little-endian read of `bytes` bytes starting at `at`, walking from the highest byte down; for
// example, the pair 01 02 gives 0x0201.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    // Every header field passes through this check, so a resource shorter than its header throws
    // instead of reading past the vector.
    if (at + static_cast<size_t>(bytes) > b.size()) {
        throw std::runtime_error("bitmap resource is truncated");
    }
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | b[at + static_cast<size_t>(i)];
    }
    return v;
}
} // namespace

Image decode_dib(const std::vector<uint8_t>& bytes) {
    const uint32_t header_size = le(bytes, 0, 4);
    const auto width = static_cast<int32_t>(le(bytes, 4, 4));
    const auto height_field = static_cast<int32_t>(le(bytes, 8, 4));
    const uint32_t bits = le(bytes, 14, 2);
    const uint32_t compression = le(bytes, 16, 4);
    uint32_t colours = le(bytes, 32, 4);
    if (header_size < 40 || width <= 0 || height_field == 0 || width > 8192 ||
        height_field > 8192 || height_field < -8192) {
        throw std::runtime_error("bitmap resource has an unusable header");
    }
    // Only the layouts decoded below are accepted: palette indices of 1, 4 or 8 bits, or direct
    // colour of 24 or 32 bits.
    if (compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)) {
        throw std::runtime_error("bitmap resource is compressed or of an unsupported depth");
    }
    const bool bottom_up = height_field > 0;
    const int height = bottom_up ? height_field : -height_field;
    // A palette count of zero means a full palette for the depth, for example 16 entries at 4
    // bits; direct-colour pixels have no palette.
    if (bits <= 8 && colours == 0) {
        colours = 1u << bits;
    }
    if (bits > 8) {
        colours = 0;
    }
    if (colours > 256) {
        throw std::runtime_error("bitmap resource has an oversized palette");
    }
    const size_t palette_at = header_size;
    // The palette follows the header immediately, at 4 bytes per entry.
    const size_t pixels_at = palette_at + colours * 4u;
    // Rows are padded to whole 32-bit words; for example, width 10 at 4 bits gives (40 + 31) / 32
    // = 2 words, which is 8 bytes.
    const size_t stride = ((static_cast<size_t>(width) * bits + 31u) / 32u) * 4u;
    // Checking the whole pixel area once here means the per-pixel reads below need no bounds
    // checks; because this end also lies past the palette, palette reads stay inside the vector
    // too.
    if (pixels_at + stride * static_cast<size_t>(height) > bytes.size()) {
        throw std::runtime_error("bitmap resource is truncated");
    }
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        // Bottom-up bitmaps store their top row last, so output row 0 reads the final stored row.
        const size_t row = pixels_at + stride * static_cast<size_t>(bottom_up ? height - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            Rgb c;
            if (bits <= 8) {
                const size_t bit = static_cast<size_t>(x) * bits;
                const uint32_t byte = bytes[row + bit / 8];
                // Sub-byte pixels are packed from the most significant bit; at 4 bits, x = 2
                // shifts by 4 and takes the high nibble of byte 1, while x = 3 shifts by 0 and
                // takes the low nibble.
                const uint32_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1u);
                if (index >= colours) {
                    throw std::runtime_error("bitmap pixel lies outside its palette");
                }
                const size_t p = palette_at + index * 4u;
                // Palette entries and direct pixels are both stored in blue, green, red order.
                c = Rgb{bytes[p + 2], bytes[p + 1], bytes[p]};
            } else {
                // At 32 bits the fourth byte of each pixel is stepped over and not read.
                const size_t p = row + static_cast<size_t>(x) * (bits / 8);
                c = Rgb{bytes[p + 2], bytes[p + 1], bytes[p]};
            }
            image.set(x, y, c);
        }
    }
    return image;
}

namespace {
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
} // namespace

namespace {

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng reports a failure by jumping back to the setjmp of the call that failed; nothing
// between the two has a destructor to skip.
bool write_rows(png_structp png, png_infop info, const Image& image) {
    // A nonzero return means libpng hit an error during one of the calls below and jumped back
    // here.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()),
                 static_cast<png_uint_32>(image.height()), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // The row pointer arithmetic below treats the pixel vector as packed r, g, b bytes, which is
    // exactly what PNG_COLOR_TYPE_RGB at 8 bits expects.
    static_assert(sizeof(Rgb) == 3);
    const auto* pixels = reinterpret_cast<const uint8_t*>(image.pixels().data());
    for (int y = 0; y < image.height(); ++y) {
        // Row y starts width * 3 bytes after row y - 1 in the row-major pixel vector.
        png_write_row(png,
                      pixels + static_cast<size_t>(y) * static_cast<size_t>(image.width()) * 3);
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

std::vector<uint8_t> encode_png(const Image& image) {
    std::vector<uint8_t> bytes;
    // With no error handlers of its own, libpng uses its default handling, which reports failure
    // by jumping to the jmpbuf set up in write_rows.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        throw std::runtime_error("cannot encode a PNG: out of memory");
    }
    png_infop info = png_create_info_struct(png);
    // Cleanup holds references, so it destroys whatever the pointers hold when it runs; it is
    // declared before the info check so the write struct is released on that throw as well.
    struct Cleanup {
        png_structp& png;
        png_infop& info;
        ~Cleanup() { png_destroy_write_struct(&png, &info); }
    } cleanup{png, info};
    if (info == nullptr) {
        throw std::runtime_error("cannot encode a PNG: out of memory");
    }
    // Output goes to append_png_bytes with `bytes` as its target, so the PNG is built in memory;
    // no flush callback is given.
    png_set_write_fn(png, &bytes, append_png_bytes, nullptr);
    // Fast settings: a gauge redrawn every frame is encoded every frame. The Up filter turns
    // the repeated rows of an enlarged picture into zeros, which the fastest level packs well.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    if (!write_rows(png, info, image)) {
        throw std::runtime_error("cannot encode a PNG");
    }
    return bytes;
}

void write_png(const std::string& path, const Image& image) {
    const std::vector<uint8_t> bytes = encode_png(image);
    // If fwrite or fflush fails, the File still owns the stream and closes it during the throw.
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    // What stdio still buffers fails only when flushed or closed: a full disk is found here.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
        std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

// Setting the format after begin_read and before finish_read makes libpng convert any input PNG to
// 8-bit RGB; a row stride of 0 means packed rows of width * 3 bytes.
Image read_png(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        throw std::runtime_error("cannot read " + path + ": " + png.message);
    }
    png.format = PNG_FORMAT_RGB;
    Image image(static_cast<int>(png.width), static_cast<int>(png.height));
    // A separate buffer is filled because Image exposes its pixels only as const; they are then
    // copied in one by one.
    std::vector<Rgb> pixels(image.pixels().size());
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        throw std::runtime_error("cannot read " + path + ": " + png.message);
    }
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.set(x, y, pixels[static_cast<size_t>(y * image.width() + x)]);
        }
    }
    return image;
}

// A factor of 1 or less returns an unchanged copy. Otherwise each output pixel takes the source
// pixel at its coordinates divided by the factor; with factor 3, output x = 7 reads source x = 2.
Image enlarge(const Image& image, int factor) {
    if (factor <= 1) {
        return image;
    }
    Image out(image.width() * factor, image.height() * factor);
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            out.set(x, y, image.at(x / factor, y / factor));
        }
    }
    return out;
}

} // namespace gaugehost::render
