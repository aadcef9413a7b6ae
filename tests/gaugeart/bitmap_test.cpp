// The Windows bitmap file form of the pictures: header facts, row order and padding, and
// reading a file back.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "gaugeart/bitmap.h"
#include "gaugeart/pictures.h"

namespace gaugeart {
namespace {

uint32_t u16(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | uint32_t(b[at + 1]) << 8;
}
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return u16(b, at) | u16(b, at + 2) << 16;
}
int32_t s32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<int32_t>(u32(b, at));
}

constexpr size_t kPixelOffset = 14 + 40 + 256 * 4;

TEST(Bitmap, EveryPictureIsAnUncompressed8BitBottomUpBitmapThatReadsBack) {
    for (const auto& art : all_artwork()) {
        SCOPED_TRACE(art.gauge + "/" + std::to_string(art.resource_id));
        const Picture picture = art.draw();
        const auto bytes = bmp_bytes(picture);
        const uint32_t stride = (static_cast<uint32_t>(picture.width()) + 3u) & ~3u;

        ASSERT_GE(bytes.size(), kPixelOffset);
        EXPECT_EQ(bytes[0], 'B');
        EXPECT_EQ(bytes[1], 'M');
        EXPECT_EQ(u32(bytes, 2), bytes.size());
        EXPECT_EQ(u32(bytes, 10), kPixelOffset);
        EXPECT_EQ(u32(bytes, 14), 40u); // BITMAPINFOHEADER
        EXPECT_EQ(s32(bytes, 18), picture.width());
        EXPECT_EQ(s32(bytes, 22), picture.height()); // positive: bottom-up
        EXPECT_EQ(u16(bytes, 26), 1u);               // planes
        EXPECT_EQ(u16(bytes, 28), 8u);               // bits per pixel
        EXPECT_EQ(u32(bytes, 30), 0u);               // BI_RGB
        EXPECT_EQ(u32(bytes, 34), stride * static_cast<uint32_t>(picture.height()));
        EXPECT_EQ(bytes.size(), kPixelOffset + stride * static_cast<uint32_t>(picture.height()));
        // Palette entry 0 is pure black, the colour that the panel treats as see-through.
        EXPECT_EQ(u32(bytes, 54), 0u);

        const Picture back = picture_from_bmp(bytes);
        ASSERT_EQ(back.width(), picture.width());
        ASSERT_EQ(back.height(), picture.height());
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                ASSERT_EQ(back.at(x, y), picture.at(x, y)) << "at " << x << "," << y;
            }
        }
    }
}

// A round trip cannot tell a writer and reader that are wrong the same way, so pin the bytes
// of a picture whose rows differ and whose width needs padding.
TEST(Bitmap, StoresTheBottomRowFirstAndPadsRowsToFourBytes) {
    Picture p(3, 2);
    const Rgb red{255, 0, 0};
    const Rgb blue{0, 0, 255};
    p.set(0, 0, red);  // top row: red, black, black
    p.set(2, 1, blue); // bottom row: black, black, blue
    const auto bytes = bmp_bytes(p);
    const uint8_t r = p.colour(red);
    const uint8_t b = p.colour(blue);
    const std::vector<uint8_t> rows(bytes.begin() + kPixelOffset, bytes.end());
    EXPECT_EQ(rows, (std::vector<uint8_t>{0, 0, b, 0, r, 0, 0, 0}));
    // Palette entries are stored blue, green, red, 0.
    EXPECT_EQ(u32(bytes, 54 + 4u * r), 0x00FF0000u);
    EXPECT_EQ(u32(bytes, 54 + 4u * b), 0x000000FFu);
}

TEST(Bitmap, ReaderRefusesFilesItWouldMisread) {
    const auto good = bmp_bytes(Picture(5, 5));
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"24 bits per pixel", 28, 24},
        {"RLE8 compressed", 30, 1},
        {"zero width", 18, 0},
        {"top-down (negative height)", 22, static_cast<uint32_t>(-5)},
        {"huge width", 18, 1u << 20},
        {"palette over 256 colours", 46, 257},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = good;
        bad[c.at] = static_cast<uint8_t>(c.value);
        bad[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
        if (c.at != 28) { // bits per pixel is a 16-bit field; the next one is compression
            bad[c.at + 2] = static_cast<uint8_t>(c.value >> 16);
            bad[c.at + 3] = static_cast<uint8_t>(c.value >> 24);
        }
        EXPECT_THROW(picture_from_bmp(bad), std::runtime_error);
    }
    const std::vector<uint8_t> truncated(good.begin(), good.end() - 20); // rows missing
    EXPECT_THROW(picture_from_bmp(truncated), std::exception);
    EXPECT_THROW(picture_from_bmp({'B', 'M'}), std::runtime_error);
}

} // namespace
} // namespace gaugeart
