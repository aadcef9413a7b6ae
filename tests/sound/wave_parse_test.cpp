// The chunk walk over RIFF images: what it finds, and that it never reads outside them.
#include <gtest/gtest.h>

#include "ostrel/sound_player.h"
#include "tests/sound/wave_builder.h"

namespace {

using sound_test::click_format;
using sound_test::click_samples;
using sound_test::WaveBuilder;

// Filler chunk bodies; the parser only checks their lengths.
std::vector<uint8_t> bytes(size_t n, uint8_t v = 0x55) {
    return std::vector<uint8_t>(n, v);
}

// The 76 bytes are 12 of header, fmt 8 + 18, fact 8 + 4, and data 8 + 17 + 1 pad. The data body
// thus starts at 12 + 26 + 12 + 8 = 58.
TEST(WaveParse, KlickHasItsFormatAtTwentyAndSeventeenSamplesAtFiftyEight) {
    const std::vector<uint8_t> image = sound_test::klick_image();
    ASSERT_EQ(image.size(), 76u);
    ostrel::WaveData wave;
    ASSERT_TRUE(ostrel::sound_parse_wave(image.data(), 76, wave));
    EXPECT_EQ(wave.format - image.data(), 20);
    EXPECT_EQ(wave.samples - image.data(), 58);
    EXPECT_EQ(wave.length, 17u); // the pad byte is no sample
}

// format_at, data_at and length are compared only when parses is true.
struct ParseCase {
    const char* what;
    std::vector<uint8_t> image;
    bool parses;
    size_t format_at = 0;
    size_t data_at = 0;
    uint32_t length = 0;
};

std::vector<ParseCase> parse_cases() {
    std::vector<ParseCase> cases;
    {
        WaveBuilder w;
        // Chunk order does not matter: the data chunk comes first here and fmt second.
        w.chunk("data", click_samples()).chunk("fmt ", click_format());
        cases.push_back(
            {"data before fmt", w.image(), true, w.body_offset(1), w.body_offset(0), 17});
    }
    {
        WaveBuilder w;
        // LIST (3 bytes) and fmt (15 bytes) each carry a pad byte. A walk that ignored padding
        // would land one byte off at the next chunk header.
        w.chunk("LIST", bytes(3)).chunk("fmt ", bytes(15)).chunk("data", bytes(5));
        cases.push_back({"odd chunks and their pad bytes", w.image(), true, w.body_offset(1),
                         w.body_offset(2), 5});
    }
    {
        WaveBuilder w;
        w.chunk("fmt ", bytes(14)).chunk("data", bytes(4));
        cases.push_back(
            {"fmt of 14 bytes", w.image(), true, w.body_offset(0), w.body_offset(1), 4});
    }
    {
        WaveBuilder w;
        // Thirteen bytes is one short of the 14-byte fmt that the previous case shows is the
        // smallest accepted.
        w.chunk("fmt ", bytes(13)).chunk("data", bytes(4));
        cases.push_back({"fmt of 13 bytes", w.image(), false});
    }
    {
        // The form tag after the RIFF size must be "WAVE".
        WaveBuilder w("AVI ");
        w.chunk("fmt ", click_format()).chunk("data", bytes(4));
        cases.push_back({"a RIFF that is no WAVE", w.image(), false});
    }
    {
        WaveBuilder w;
        // A zero-length data chunk does not end the search; the later 6-byte one supplies the
        // samples.
        w.chunk("data", {}).chunk("fmt ", click_format()).chunk("data", bytes(6));
        cases.push_back({"an empty data chunk is replaced by the next", w.image(), true,
                         w.body_offset(1), w.body_offset(2), 6});
    }
    {
        WaveBuilder w;
        w.chunk("data", {}).chunk("fmt ", click_format());
        cases.push_back({"only an empty data chunk before fmt", w.image(), false});
    }
    {
        WaveBuilder w;
        w.chunk("fmt ", click_format()).chunk("fact", {1, 0, 0, 0});
        cases.push_back({"no data chunk", w.image(), false});
    }
    {
        WaveBuilder w;
        // A declared length of 1000 against 4 real bytes must be rejected, not trusted.
        w.chunk("fmt ", click_format()).chunk("data", bytes(4), 1000);
        cases.push_back({"data length past the end", w.image(), false});
    }
    {
        WaveBuilder w;
        w.chunk("fmt ", bytes(16), 0xFFFFFFF0u).chunk("data", bytes(4));
        cases.push_back({"fmt length past the end", w.image(), false});
    }
    {
        // 12 + 8 + 0xFFFFFFF8 wraps a 32-bit offset round to 12: the walk must not loop.
        WaveBuilder w;
        w.chunk("JUNK", bytes(4), 0xFFFFFFF8u)
            .chunk("fmt ", click_format())
            .chunk("data", bytes(4));
        // With the RIFF size at its maximum, only the wrap check can stop the loop.
        cases.push_back({"a skipped length near 2^32", w.image(0xFFFFFFFFu), false});
    }
    {
        WaveBuilder w;
        w.chunk("fmt ", click_format()).chunk("data", bytes(40));
        std::vector<uint8_t> image = w.image(0xFFFFFFFFu);
        // Only the length passed to the parser now bounds the read, because the RIFF size claims
        // far more.
        image.resize(image.size() - 20); // the resource is shorter than the RIFF claims
        cases.push_back({"samples cut off by the resource's end", image, false});
    }
    {
        WaveBuilder w;
        // The RIFF size 4 + 8 + 18 counts "WAVE" and the fmt chunk's header and body, ending
        // exactly where the data header starts.
        w.chunk("fmt ", click_format()).chunk("data", bytes(8));
        // The RIFF size ends the walk before the data chunk, though the bytes follow.
        cases.push_back({"data beyond the RIFF size", w.image(4 + 8 + 18), false});
    }
    // Eight bytes hold the RIFF id and size but no form tag.
    cases.push_back({"shorter than a RIFF header", {'R', 'I', 'F', 'F', 4, 0, 0, 0}, false});
    return cases;
}

TEST(WaveParse, FindsTheFormatAndSamplesOrFails) {
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.what);
        // An exact-size heap copy: the sanitizer build sees any read past its end.
        std::vector<uint8_t> image = c.image;
        ostrel::WaveData wave;
        const bool parsed =
            ostrel::sound_parse_wave(image.data(), static_cast<uint32_t>(image.size()), wave);
        // ASSERT returns from the test, so a wrong verdict skips the cases after it.
        ASSERT_EQ(parsed, c.parses);
        if (c.parses) {
            EXPECT_EQ(static_cast<size_t>(wave.format - image.data()), c.format_at);
            EXPECT_EQ(static_cast<size_t>(wave.samples - image.data()), c.data_at);
            EXPECT_EQ(wave.length, c.length);
        }
    }
}

} // namespace
