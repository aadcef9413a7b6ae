// The built ostrel.gau driven through gaugehost: the DirectSound calls of its click, its
// buttons with and without a sound device, and the click it plays (its flights against the
// native build are in bit_identity_test.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "frame/range_bearing.h"
#include "host/driver/frame_driver.h"
#include "host/process/emulated_process.h"
#include "ostrel/catalogue.h"
#include "tests/e2e/twin.h"

namespace {

using e2e::Twin;
using gaugehost::HostOptions;
using gaugehost::Session;
using gaugehost::SoundCall;

// Tree order: face, map picture, marker, overlay, then the three readouts.
constexpr int MARKER = 2, OVERLAY = 3, NAME = 4, NUMBER = 6;
constexpr int POWER_AREA = 2, PREVIOUS_AREA = 3, NEXT_AREA = 4;
constexpr int BUTTON_ROW = 160;
constexpr int POWER_X = 10, PREVIOUS_X = 75, NEXT_X = 90;

const std::vector<uint8_t> KLICK_SAMPLES = {0x82, 0xa0, 0xc4, 0xb0, 0x70, 0x2f, 0x34, 0x9b, 0x84,
                                            0x90, 0xd0, 0xb9, 0x86, 0x58, 0x54, 0x54, 0x5e};

// The host's services refer to their session: it stays where it was made.
std::unique_ptr<Session> started(const HostOptions& options = {}) {
    auto s = std::make_unique<Session>(e2e::gau_path("ostrel"), options);
    gaugehost::start_gauge(*s);
    return s;
}

void expect_no_violations(const Session& s) {
    EXPECT_TRUE(s.violations().empty()) << s.violations().kept().front().message;
}

// A DirectSound call as expected: an argument left empty is an address the module chose,
// which must not be null.
struct Expected {
    std::string object, method;
    std::vector<std::optional<uint32_t>> args;
    uint32_t result = gaugehost::DS_OK;
};
constexpr std::nullopt_t ADDRESS = std::nullopt;

void expect_calls(const std::vector<SoundCall>& calls, size_t from,
                  const std::vector<Expected>& expected) {
    ASSERT_EQ(calls.size(), from + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const SoundCall& got = calls[from + i];
        const Expected& want = expected[i];
        const std::string what = "call " + std::to_string(from + i) + ": " + want.object + " " +
                                 want.method + " (got " + got.object + " " + got.method + ")";
        EXPECT_EQ(got.object, want.object) << what;
        EXPECT_EQ(got.method, want.method) << what;
        EXPECT_EQ(got.result, want.result) << what;
        ASSERT_EQ(got.args.size(), want.args.size()) << what;
        for (size_t a = 0; a < want.args.size(); ++a) {
            if (want.args[a]) {
                EXPECT_EQ(got.args[a], *want.args[a]) << what << ", argument " << a;
            } else {
                EXPECT_NE(got.args[a], 0u) << what << ", argument " << a;
            }
        }
    }
}

uint32_t klick_resource(const Session& s) {
    for (const gaugehost::PeResource& r : s.pe().resources) {
        if (r.type.named && r.type.name == "WAV" && r.name.named && r.name.name == "KLICK") {
            return s.module().base + r.rva;
        }
    }
    ADD_FAILURE() << "no KLICK resource";
    return 0;
}

std::vector<Expected> click_calls(const std::string& buffer) {
    return {{buffer, "SetCurrentPosition", {0}}, {buffer, "Play", {0, 0, 0}}};
}

TEST(OstrelEndToEnd, InstallClicksAndKillMakeExactlyTheDirectSoundCalls) {
    const auto session = started();
    Session& s = *session;
    const auto& calls = emulated_process(s.process()).sound().calls();
    expect_calls(calls, 0,
                 {
                     {"DirectSoundCreate", "DirectSoundCreate", {0, ADDRESS, 0}},
                     {"device 1",
                      "SetCooperativeLevel",
                      {emulated_process(s.process()).win32().active_window(), 1}},
                     {"device 1", "CreateSoundBuffer", {ADDRESS, ADDRESS, 0}},
                     {"buffer 1", "Lock", {0, 17, ADDRESS, ADDRESS, ADDRESS, ADDRESS, 0}},
                     {"buffer 1", "Unlock", {ADDRESS, 17, 0, 0}},
                 });
    // The user's speaker setting is the whole system's: the click leaves it alone.
    ASSERT_EQ(calls.size(), 5u);
    // The description lies in the player's stack frame; nothing that ran after
    // CreateSoundBuffer reached that deep, so it is still there to read.
    const uint32_t description = calls[2].args[0];
    const uint32_t resource = klick_resource(s);
    const std::vector<uint32_t> fields = {20, 0x000100E2, 17, 0, resource + 20};
    for (uint32_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(s.guest().read32(description + 4 * i), fields[i]) << "description dword " << i;
    }

    for (const int x : {POWER_X, NEXT_X, PREVIOUS_X}) {
        const size_t before = calls.size();
        EXPECT_TRUE(gaugehost::click_gauge(s, x, BUTTON_ROW).area) << x;
        expect_calls(calls, before, click_calls("buffer 1"));
    }

    size_t before = calls.size();
    s.call_lifecycle(gaugehost::Lifecycle::Kill);
    // The module shares one device and gives it back with the last buffer.
    expect_calls(calls, before, {{"buffer 1", "Release", {}}, {"device 1", "Release", {}}});
    EXPECT_EQ(emulated_process(s.process()).sound().live_buffers(), 0u);

    // Installed again, the gauge starts afresh with a new device and buffer.
    s.call_lifecycle(gaugehost::Lifecycle::Install);
    EXPECT_EQ(calls.size(), before + 2 + 5);
    EXPECT_EQ(calls[before + 2].method, "DirectSoundCreate");
    gaugehost::click_gauge(s, POWER_X, BUTTON_ROW);
    expect_calls(calls, before + 7, click_calls("buffer 2"));
    s.call_lifecycle(gaugehost::Lifecycle::Kill);
    before = calls.size();
    gaugehost::stop_gauge(s);
    EXPECT_EQ(calls.size(), before); // nothing was left to give up at unload
    expect_no_violations(s);
}

// The map starts at four pixels a mile: the marker runs before the range readout in the
// first frame, so only from the second frame on does the range choose the scale (eight
// pixels a mile for six miles).
TEST(OstrelEndToEnd, TheMapStartsAtFourPixelsAMile) {
    const auto session = started();
    Session& s = *session;
    const float lat = latitude_minutes_from_catalogue(ostrel::catalogue.latitudes[0]);
    const double cos_lat = std::cos(double{lat} / 60.0 * double{0.017453292f});
    const double lon =
        longitude_minutes_from_catalogue(ostrel::catalogue.longitudes[0]) - 6.0 / cos_lat;
    s.vars[gaugehost::units::LATITUDE] = double{lat} * 60.0 * 30.8695987654321;
    s.vars[gaugehost::units::LONGITUDE] = lon / 21600.0 * 281474976710656.0;
    s.vars[gaugehost::units::HEADING] = 0.0;
    const auto marker_x = [&] {
        const auto frame = gaugehost::run_frame(s);
        for (const auto& [name, value] : frame.at(MARKER).values) {
            if (name == "x_callback") {
                return value;
            }
        }
        ADD_FAILURE() << "no x_callback";
        return 0.0;
    };
    EXPECT_NEAR(marker_x(), 24.0, 0.05);
    EXPECT_NEAR(marker_x(), 48.0, 0.05);
    expect_no_violations(s);
}

TEST(OstrelEndToEnd, WithoutASoundDeviceEveryButtonStillWorks) {
    HostOptions options;
    options.sound_device = false;
    Twin twin("ostrel", e2e::NATIVE_OSTREL, options);
    Session& s = twin.guest();
    expect_calls(emulated_process(s.process()).sound().calls(), 0,
                 {{"DirectSoundCreate", "DirectSoundCreate", {0, ADDRESS, 0}, 0x88780078u}});

    for (const int x : {POWER_X, NEXT_X, NEXT_X, PREVIOUS_X, PREVIOUS_X, PREVIOUS_X}) {
        const size_t before = s.service_calls().size();
        ASSERT_TRUE(twin.click(x, BUTTON_ROW)) << x;
        ASSERT_EQ(s.service_calls().size(), before + 1);
        EXPECT_EQ(s.service_calls().back().service, "event_trigger");
    }
    const auto f = twin.frames();
    EXPECT_EQ(f.differences(), "");
    EXPECT_EQ(f.guest.at(OVERLAY).values.at(0).second, 1.0); // powered on: the lit map
    EXPECT_FALSE(f.guest.at(NAME).hidden);
    EXPECT_EQ(f.guest.at(NUMBER).text, "W50"); // 0, 1, 2, 1, 0, then round to 49

    gaugehost::stop_gauge(s);
    EXPECT_EQ(emulated_process(s.process()).sound().calls().size(), 1u);
    expect_no_violations(s);
}

TEST(OstrelEndToEnd, TheGapInTheWaypointButtonAndTheRowsAroundItDoNothing) {
    const auto session = started();
    Session& s = *session;
    struct Case {
        int x, y;
        std::optional<int> area;
    };
    const Case cases[] = {
        {83, BUTTON_ROW, PREVIOUS_AREA}, {84, BUTTON_ROW, std::nullopt},
        {85, BUTTON_ROW, std::nullopt},  {86, BUTTON_ROW, std::nullopt},
        {87, BUTTON_ROW, NEXT_AREA},     {90, 154, std::nullopt}, // above the button row
        {90, 168, std::nullopt},         {4, BUTTON_ROW, POWER_AREA},
        {26, BUTTON_ROW, std::nullopt}, // between the power and waypoint buttons
    };
    for (const Case& c : cases) {
        const size_t services = s.service_calls().size();
        const size_t sounds = emulated_process(s.process()).sound().calls().size();
        EXPECT_EQ(gaugehost::click_gauge(s, c.x, c.y).area, c.area) << c.x << ", " << c.y;
        const size_t calls = c.area ? 1 : 0;
        EXPECT_EQ(s.service_calls().size(), services + calls) << c.x << ", " << c.y;
        EXPECT_EQ(emulated_process(s.process()).sound().calls().size(), sounds + 2 * calls)
            << c.x << ", " << c.y;
    }
    // Previous then next: back where it started.
    EXPECT_EQ(gaugehost::run_frame(s).at(NUMBER).text, "W 1");
    expect_no_violations(s);
}

TEST(OstrelEndToEnd, ThePlayedClickIsTheSeventeenSamplesOfKlick) {
    HostOptions options;
    options.wav_out = testing::TempDir() + "/ostrel_click_" + std::to_string(::getpid()) + ".wav";
    const auto session = started(options);
    Session& s = *session;
    gaugehost::click_gauge(s, POWER_X, BUTTON_ROW);
    gaugehost::stop_gauge(s); // writes the file

    std::ifstream in(options.wav_out, std::ios::binary);
    const std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(wav.size(), 44u);
    auto u16 = [&](size_t at) { return uint32_t(wav[at] | wav[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    auto tag = [&](size_t at) {
        return std::string(wav.begin() + long(at), wav.begin() + long(at + 4));
    };
    EXPECT_EQ(tag(0), "RIFF");
    EXPECT_EQ(tag(8), "WAVE");
    EXPECT_EQ(tag(12), "fmt ");
    EXPECT_EQ(u16(20), 1u);     // PCM
    EXPECT_EQ(u16(22), 1u);     // mono
    EXPECT_EQ(u32(24), 22050u); // samples a second
    EXPECT_EQ(u16(34), 8u);     // bits a sample
    EXPECT_EQ(tag(36), "data");
    ASSERT_EQ(u32(40), KLICK_SAMPLES.size());
    EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.begin() + 44 + 17), KLICK_SAMPLES);
    std::remove(options.wav_out.c_str());
    expect_no_violations(s);
}

} // namespace
