// The click player's WAV parser on any bytes at their real size, then the whole player on
// the same bytes as the module's "KLICK" resource: whatever the image claims, nothing is
// read outside it, a parse that succeeds names chunks that lie inside it, and what reaches
// the sound buffer is exactly the data chunk.
#include <cstring>

#include "frame/native/resources.h"
#include "frame/native/sound_recorder.h"
#include "ostrel/sound_player.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/sound/wave_builder.h"
#include "tests/support/sound_reset.h"

namespace {

using namespace ostrel;

uint32_t u32_at(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A successful parse names a "fmt " body of at least 14 bytes and a "data" body of the
// returned length, both whole inside the image and inside its RIFF size.
void check_parse(const uint8_t* image, size_t size, const WaveData& wave) {
    FUZZ_CHECK(size >= 12 && std::memcmp(image, "RIFF", 4) == 0 &&
                   std::memcmp(image + 8, "WAVE", 4) == 0,
               "accepted an image that is no RIFF WAVE");
    const uint64_t end = std::min<uint64_t>(size, 8 + uint64_t{u32_at(image + 4)});
    const auto inside = [&](const uint8_t* body, uint64_t length) {
        return body >= image + 20 && uint64_t(body - image) + length <= end;
    };
    FUZZ_CHECK(wave.format != nullptr && inside(wave.format, SOUND_FORMAT_MIN_BYTES),
               "format body outside the image");
    FUZZ_CHECK(std::memcmp(wave.format - 8, "fmt ", 4) == 0, "format is no \"fmt \" body");
    const uint32_t format_length = u32_at(wave.format - 4);
    FUZZ_CHECK(format_length >= SOUND_FORMAT_MIN_BYTES && inside(wave.format, format_length),
               "format chunk too short or past the end");
    FUZZ_CHECK(wave.samples != nullptr && inside(wave.samples, wave.length),
               "samples outside the image");
    FUZZ_CHECK(std::memcmp(wave.samples - 8, "data", 4) == 0 &&
                   u32_at(wave.samples - 4) == wave.length,
               "samples are not a \"data\" chunk's body and length");
}

const HMODULE kModule = native_resources::fake_handle<HMODULE>(0x10000000);
constexpr const char* kPath = "C:\\FS98\\GAUGES\\ostrel.gau";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    WaveData wave{};
    const bool parsed = sound_parse_wave(data, static_cast<uint32_t>(size), wave);
    if (parsed) {
        check_parse(data, size, wave);
    }
    const fuzz::Bytes samples =
        parsed ? fuzz::Bytes(wave.samples, wave.samples + wave.length) : fuzz::Bytes{};

    // The same bytes as the module's resource, through install, three presses and kill.
    soundtest::reset_click_player();
    sounds_loaded = 0;
    click_slot = 0;
    native_sound::reset();
    native_resources::reset();
    native_resources::add_module(kModule, kPath);
    native_resources::add_resource(kModule, "KLICK", "WAV", fuzz::Bytes(data, data + size));
    module_instance = kModule;

    start_click_player();
    if (!parsed) {
        // An unreadable sound takes the slot and leaves it silent.
        FUZZ_CHECK(click_slot == 1 && sounds_loaded == 1 && sound_slots[0] == nullptr,
                   "an unparsable click must leave slot 1 empty");
        FUZZ_CHECK(sound_play(click_slot, 0) == 0, "an empty slot played");
    } else if (wave.length == 0) {
        FUZZ_CHECK(click_slot == 0, "a click without samples got a slot");
    } else {
        FUZZ_CHECK(click_slot == 1 && sound_slots[0] != nullptr, "a good click got no buffer");
        FUZZ_CHECK(native_sound::buffer_contents(1) == samples,
                   "the buffer does not hold exactly the data chunk");
        for (int press = 0; press < 3; ++press) {
            FUZZ_CHECK(sound_play(click_slot, 0) == 1, "the click did not play");
        }
    }
    release_click_player();
    soundtest::reset_click_player();
    FUZZ_CHECK(native_sound::live_buffers() == 0 && native_sound::live_devices() == 0,
               "a buffer or device outlived the player");
    return 0;
}

std::vector<fuzz::Bytes> fuzz::seeds() {
    using sound_test::click_format;
    using sound_test::click_samples;
    using sound_test::WaveBuilder;
    return {
        sound_test::klick_image(),
        // Data before format, an odd unknown chunk, a second data chunk.
        WaveBuilder()
            .chunk("data", click_samples())
            .chunk("LIST", {1, 2, 3})
            .chunk("fmt ", click_format())
            .chunk("data", {9, 9})
            .image(),
        // A format one byte short, and an empty data chunk followed by a real one.
        WaveBuilder().chunk("fmt ", fuzz::Bytes(13, 1)).chunk("data", click_samples()).image(),
        WaveBuilder()
            .chunk("data", {})
            .chunk("fmt ", click_format())
            .chunk("data", click_samples())
            .image(),
        // Lengths that claim more than the image holds.
        WaveBuilder()
            .chunk("fmt ", click_format())
            .chunk("data", click_samples(), 0xFFFFFFF0u)
            .image(),
        sound_test::klick_builder().image(0xFFFFFFFFu),
    };
}
