// The ostrel receiver driven natively: handlers, callbacks, texts and the click (its records,
// as the host reads them, are checked against tests/modules/golden).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "frame/native/resources.h"
#include "frame/native/sound_recorder.h"
#include "frame/range_bearing.h"
#include "ostrel/catalogue.h"
#include "ostrel/receiver.h"
#include "ostrel/sound_player.h"
#include "tests/sound/wave_builder.h"
#include "tests/support/recording_services.h"
#include "tests/support/sound_reset.h"

namespace {

using namespace ostrel;
using native_resources::fake_handle;
using test_support::address_of;
using test_support::ServiceCall;

// The fake module handle that start registers with kPath and the KLICK WAV resource, so the module
// lookups made on install find both.
const HMODULE kModule = fake_handle<HMODULE>(0x10000000);
// The active window; install is expected to hand it to the sound code as sound_window.
const HWND kWindow = fake_handle<HWND>(0x4321);
constexpr const char* kPath = "C:\\FS98\\GAUGES\\ostrel.gau";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// Converts latitude minutes into simulator latitude units, the same factor the catalogue test uses
// per tenth.
constexpr double LATITUDE_UNITS_PER_MINUTE = 60.0 * 30.8695987654321;

// A text buffer with guard bytes after the char_count + 1 the host promises.
struct TextBuffer {
    // 48 bytes cover the longest text checked here, twelve characters plus terminator, with room
    // to spare for guards.
    char bytes[48];
    // Fills every byte with the guard value, so anything a callback writes beyond its promised
    // length shows up.
    void arm() { std::memset(bytes, 0x5A, sizeof bytes); }
    // Reads up to the first NUL, or all 48 bytes if none is found, so a missing terminator appears
    // as trailing guard characters in the text.
    std::string text() const { return std::string(bytes, strnlen(bytes, sizeof bytes)); }
    // With char_count 8, bytes 9 through 47 must still hold the guard, so the text and its
    // terminator may use only bytes 0 to 8.
    bool guards_intact(int char_count) const {
        for (size_t i = static_cast<size_t>(char_count) + 1; i < sizeof bytes; ++i) {
            if (bytes[i] != 0x5A) {
                return false;
            }
        }
        return true;
    }
};

class Receiver : public ::testing::Test {
  protected:
    // Every test starts with the default sound behaviour, which has a device; a test may call
    // start again with other behaviour.
    void SetUp() override { start({}); }

    // The readouts and import table are globals that outlive this fixture, so pointers to its
    // services and buffers are cleared before they are destroyed.
    void TearDown() override {
        soundtest::reset_click_player();
        import_table.services = nullptr;
        for (StringElement* r : {&name_readout, &range_readout, &number_readout}) {
            r->text_buffer = nullptr;
        }
    }

    // Resets the sound and resource fakes and registers the module, resource and window before the
    // services and globals are reset. The receiver ends up powered off on waypoint 0 at the
    // initial map scale, with readouts shown and armed buffers attached.
    void start(native_sound::Behaviour behaviour) {
        soundtest::reset_click_player();
        sounds_loaded = 0;
        click_slot = 0;
        native_sound::reset(behaviour);
        native_resources::reset();
        native_resources::add_module(kModule, kPath);
        native_resources::add_resource(kModule, "KLICK", "WAV", sound_test::klick_image());
        native_resources::set_active_window(kWindow);
        module_instance = kModule;

        import_table.services = &services.table;
        overlay.source_var.var_value = 0.0;
        name_readout.source_vars[0].var_value = 0.0;
        map_scale = INITIAL_MAP_SCALE;
        for (StringElement* r : {&name_readout, &range_readout, &number_readout}) {
            // The readouts start visible so the power test can see the callbacks hide them.
            set_hidden(r->header, false);
        }
        name_text.arm();
        range_text.arm();
        number_text.arm();
        name_readout.text_buffer = name_text.bytes;
        range_readout.text_buffer = range_text.bytes;
        number_readout.text_buffer = number_text.bytes;
    }

    // Puts the aircraft `south` minutes south of entry i on its meridian, both for the
    // marker's lookups and in the range readout's own slots.
    void aircraft_south_of(int i, double south, double heading = 0.0) {
        // The waypoint latitude in minutes; subtracting `south` and converting back puts the
        // aircraft on the same meridian that many minutes below it.
        const double wp_minutes = latitude_minutes_from_catalogue(catalogue.latitudes[i]);
        set_aircraft((wp_minutes - south) * LATITUDE_UNITS_PER_MINUTE,
                     // the waypoint's own float32 longitude, in the simulator's finer units
                     static_cast<double>(static_cast<float>(catalogue.longitudes[i])) * 65536.0,
                     heading);
    }

    // The marker reads its position through the recorded services, while the range readout reads
    // its own slots; both are set together so the two agree.
    void set_aircraft(double latitude, double longitude, double heading = 0.0) {
        services.latitude = latitude;
        services.longitude = longitude;
        services.heading = heading;
        range_readout.source_vars[0].var_value = latitude;
        range_readout.source_vars[1].var_value = longitude;
    }

    // Returns the first argument of each variable_lookup call, in call order.
    std::vector<uint64_t> lookups() const {
        std::vector<uint64_t> ids;
        for (const ServiceCall& c : services.calls) {
            if (c.service == "variable_lookup") {
                ids.push_back(c.args.at(0));
            }
        }
        return ids;
    }

    test_support::RecordingServices services;
    TextBuffer name_text, range_text, number_text;
};

bool hidden(const StringElement& r) {
    return (r.header.image_flags & HIDDEN_BIT) != 0;
}

TEST_F(Receiver, ScaleBandsHalveAtEachBoundAndKeepTheScaleBeyondTheLast) {
    struct Case {
        float range;
        float scale;
    };
    // Stands in for the current scale; ranges from 15360 up, infinity and NaN must return it
    // unchanged.
    const float keep = 0.5f;
    for (const Case& c :
         {Case{0.0f, 8.0f}, Case{6.99f, 8.0f}, Case{7.0f, 4.0f}, Case{14.99f, 4.0f},
          Case{15.0f, 2.0f}, Case{59.99f, 1.0f}, Case{60.0f, 0.5f}, Case{7679.9f, 0.0078125f},
          Case{7680.0f, 0.00390625f}, Case{15359.99f, 0.00390625f}, Case{15360.0f, keep},
          Case{1.0e9f, keep}, Case{std::numeric_limits<float>::infinity(), keep},
          Case{std::numeric_limits<float>::quiet_NaN(), keep}}) {
        // Below 7 the scale is 8, and each listed bound halves it: 7 gives 4, 15 gives 2 and 7680
        // gives 1/256.
        EXPECT_EQ(scale_for_range(c.range, keep), c.scale) << c.range;
    }
}

TEST_F(Receiver, MarkerValuesWithinSixtyStayAndOthersLeaveTheMap) {
    struct Case {
        double value, expected;
    };
    for (const Case& c :
         {Case{0.0, 0.0}, Case{60.0, 60.0}, Case{-60.0, -60.0},
          Case{60.000001, 60.0}, // rounds to float32 60 before the test
          Case{60.5, 2000.0}, Case{-60.5, -2000.0}, Case{NaN, 2000.0}, Case{Inf, 2000.0},
          Case{-Inf, -2000.0}, Case{1e300, 2000.0}, Case{-1e300, -2000.0}}) {
        // Magnitudes up to 60 pass through, and larger ones go to ±2000 by sign, which is off the
        // map; NaN goes to +2000.
        EXPECT_EQ(clamp_marker(c.value), c.expected) << c.value;
    }
}

TEST_F(Receiver, MarkerTurnsWithTheHeading) {
    struct Case {
        double heading, x, y;
    };
    map_scale = 8.0f;
    for (const Case& c : {Case{0.0, 0.0, 40.0}, Case{90.0, -40.0, 0.0}, Case{180.0, 0.0, -40.0}}) {
        SCOPED_TRACE(c.heading);
        // 5 NM at scale 8 is 40 units: straight up at heading 0, to the left (x −40) at heading
        // 90, and straight down at 180.
        aircraft_south_of(0, 5.0, c.heading); // the waypoint 5 NM north
        services.calls.clear();
        EXPECT_NEAR(marker_x_callback(&marker.x_source_var), c.x, 0.01);
        EXPECT_NEAR(marker_y_callback(&marker.y_source_var), c.y, 0.01);
        // Each of the two callbacks looks up the same three variables, in this order, on every
        // call.
        EXPECT_EQ(lookups(), (std::vector<uint64_t>{0x47, 0x48, 0x56, 0x47, 0x48, 0x56}));
    }
}

TEST_F(Receiver, MarkerPlacesAWaypointDueEastByTheRange) {
    // The aircraft on entry 0's latitude, `east` miles west of it.
    const auto aircraft_west_of_entry_0 = [this](double east, double heading) {
        // Latitude and the degree-to-radian factor are taken as float32, so the computed westward
        // offset lands within the 0.05 tolerance.
        const float lat = latitude_minutes_from_catalogue(catalogue.latitudes[0]);
        const double cos_lat = std::cos(double{lat} / 60.0 * double{0.017453292f});
        const double lon =
            longitude_minutes_from_catalogue(catalogue.longitudes[0]) - east / cos_lat;
        // Minutes become the simulator's longitude by scaling the 21600-minute circle to 2^48
        // units (2^32 times 65536).
        set_aircraft(double{lat} * LATITUDE_UNITS_PER_MINUTE, lon / 21600.0 * 281474976710656.0,
                     heading);
    };
    aircraft_west_of_entry_0(6.0, 0.0);
    // range_callback sets map_scale from the range: 6 NM falls in the top band, scale 8, so the
    // marker sits 6 × 8 = 48 units right.
    range_callback(0);
    EXPECT_EQ(map_scale, 8.0f);
    EXPECT_NEAR(marker_x_callback(nullptr), 48.0, 0.05);
    EXPECT_NEAR(marker_y_callback(nullptr), 0.0, 0.05);
    aircraft_west_of_entry_0(6.0, 90.0); // dead ahead once the aircraft turns east
    EXPECT_NEAR(marker_x_callback(nullptr), 0.0, 0.05);
    EXPECT_NEAR(marker_y_callback(nullptr), 48.0, 0.05);

    aircraft_west_of_entry_0(7.4, 0.0);
    range_callback(0);
    // At 7.4 NM the band drops to scale 4, and the marker moves to 7.4 × 4 = 29.6.
    EXPECT_EQ(map_scale, 4.0f);
    EXPECT_NEAR(marker_x_callback(nullptr), 29.6, 0.05);
}

TEST_F(Receiver, MarkerAcrossAndAheadTakeTheirOwnSignRules) {
    // A western waypoint seen from 160 degrees east: the shorter way crosses the date line.
    // Across, the wrap rule keeps it east (right); ahead, the hemisphere rule puts it west.
    name_readout.source_vars[0].var_value = 46.0;
    const double lat = latitude_minutes_from_catalogue(catalogue.latitudes[46]);
    const double lon_160_east = 160.0 / 360.0 * 281474976710656.0;
    set_aircraft(lat * LATITUDE_UNITS_PER_MINUTE, lon_160_east, 0.0);
    // 2000 is the off-map value clamp_marker gives, here on the east side.
    EXPECT_EQ(marker_x_callback(nullptr), 2000.0);
    set_aircraft(lat * LATITUDE_UNITS_PER_MINUTE, lon_160_east, 90.0);
    EXPECT_EQ(marker_y_callback(nullptr), -2000.0);
}

TEST_F(Receiver, MarkerUsesTheScaleTheRangeReadoutLastSet) {
    name_readout.source_vars[0].var_value = 3.0;
    aircraft_south_of(3, 0.0);
    // map_scale changes only when range_callback runs; the marker callbacks only read it.
    range_callback(0);
    EXPECT_EQ(map_scale, 8.0f);
    EXPECT_EQ(range_text.text(), "    0 NM");
    EXPECT_NEAR(marker_x_callback(nullptr), 0.0, 1e-9); // on the aircraft symbol
    EXPECT_NEAR(marker_y_callback(nullptr), 0.0, 1e-9);

    aircraft_south_of(3, 20.0); // far for the old scale: off the map until the range is read
    // At the old scale 8, 20 NM would be 160 units, past 60, so the marker leaves the map.
    EXPECT_EQ(marker_y_callback(nullptr), 2000.0);
    range_callback(0);
    EXPECT_EQ(map_scale, 2.0f);
    // After the range is read, 20 NM selects scale 2, giving 20 × 2 = 40.
    EXPECT_NEAR(marker_y_callback(nullptr), 40.0, 0.01);
}

TEST_F(Receiver, MarkerLeavesTheMapForImpossibleInputs) {
    map_scale = 8.0f;
    // A NaN or infinite heading, like a NaN position below, sends both coordinates off the map.
    for (double heading : {NaN, Inf}) {
        aircraft_south_of(0, 5.0, heading);
        EXPECT_EQ(marker_x_callback(nullptr), 2000.0);
        EXPECT_EQ(marker_y_callback(nullptr), 2000.0);
    }
    set_aircraft(NaN, NaN);
    EXPECT_EQ(marker_x_callback(nullptr), 2000.0);
    EXPECT_EQ(marker_y_callback(nullptr), 2000.0);
}

TEST_F(Receiver, RangeTextIsWholeMilesInFiveCharacters) {
    struct Case {
        double south;
        const char* text;
    };
    for (const Case& c : {Case{0.0, "    0 NM"}, Case{6.99, "    6 NM"}, Case{123.9, "  123 NM"},
                          Case{12345.7, "12345 NM"}}) {
        range_text.arm();
        aircraft_south_of(0, c.south);
        EXPECT_EQ(range_callback(0), 0.0);
        EXPECT_EQ(range_text.text(), c.text);
        // Eight characters plus the terminator may be written, so bytes from index 9 on must still
        // hold the guard.
        EXPECT_TRUE(range_text.guards_intact(8));
    }
}

TEST_F(Receiver, RangeTextForImpossibleInputsIsStarsAndTheScaleStays) {
    const double wp_lat = catalogue.latitudes[0];
    const double wp_lon = static_cast<double>(catalogue.longitudes[0]) * 65536.0;
    struct Case {
        const char* what;
        double latitude, longitude;
    };
    for (const Case& c :
         {Case{"NaN latitude", NaN, wp_lon}, Case{"NaN longitude", wp_lat, NaN},
          Case{"infinite latitude", Inf, wp_lon}, Case{"huge longitude", wp_lat, 1e300},
          Case{"a range past 99999", wp_lat - 200000 * LATITUDE_UNITS_PER_MINUTE, wp_lon}}) {
        SCOPED_TRACE(c.what);
        range_text.arm();
        // Set to an arbitrary value before each call, to show an unknown range leaves the scale
        // untouched.
        map_scale = 0.25f;
        set_aircraft(c.latitude, c.longitude);
        range_callback(0);
        EXPECT_EQ(range_text.text(), RANGE_UNKNOWN_TEXT);
        EXPECT_TRUE(range_text.guards_intact(8));
        EXPECT_EQ(map_scale, 0.25f);
    }
}

TEST_F(Receiver, NameAndNumberTexts) {
    struct Case {
        double index;
        const char* name;
        const char* number;
    };
    for (const Case& c : {Case{0, "Bahawalpur  ", "W 1"}, Case{9, "Gwadar      ", "W10"},
                          Case{20, "Muzaffarabad", "W21"}, Case{49, "            ", "W50"}}) {
        name_text.arm();
        number_text.arm();
        name_readout.source_vars[0].var_value = c.index;
        EXPECT_EQ(name_callback(0), c.index);
        EXPECT_EQ(number_callback(0), c.index + 1.0);
        EXPECT_EQ(name_text.text(), c.name);
        EXPECT_EQ(number_text.text(), c.number);
        EXPECT_TRUE(name_text.guards_intact(12));
        EXPECT_TRUE(number_text.guards_intact(3));
    }
}

TEST_F(Receiver, ReadoutsAndOverlayFollowThePower) {
    auto run_callbacks = [] {
        range_callback(0);
        name_callback(0);
        number_callback(0);
    };
    // Power is off after start, so the callbacks set the hidden bit on each readout and the
    // overlay returns 0.
    run_callbacks();
    for (const StringElement* r : {&name_readout, &range_readout, &number_readout}) {
        EXPECT_TRUE(hidden(*r));
    }
    EXPECT_EQ(overlay_callback(&overlay.source_var), 0.0);

    // Turning the power on, then running the callbacks again, restores the readouts' flags and
    // makes the overlay return 1.
    toggle_power(0, 0);
    run_callbacks();
    for (const StringElement* r : {&name_readout, &range_readout, &number_readout}) {
        EXPECT_EQ(r->header.image_flags, 6u); // as in the module image
    }
    EXPECT_EQ(overlay_callback(&overlay.source_var), 1.0);
    EXPECT_FALSE(marker.header.image_flags & HIDDEN_BIT);
    EXPECT_FALSE(overlay.header.image_flags & HIDDEN_BIT);
}

TEST_F(Receiver, EveryPressTellsTheHostChangesTheStateAndClicks) {
    gauge_header.on_install(0);
    // Install must load the click into slot 1, or the sound expectations below could not hold.
    ASSERT_EQ(click_slot, 1);
    struct Case {
        MouseHandler handler;
        double index_before, index_after, power_before, power_after;
    };
    // Power stays off for the waypoint buttons: they step and click all the same.
    for (const Case& c :
         {Case{next_waypoint, 0, 1, 0, 0}, Case{next_waypoint, 49, 0, 0, 0},
          Case{previous_waypoint, 0, 49, 0, 0}, Case{previous_waypoint, 10, 9, 0, 0},
          Case{toggle_power, 7, 7, 0, 1}, Case{toggle_power, 7, 7, 1, 0}}) {
        name_readout.source_vars[0].var_value = c.index_before;
        overlay.source_var.var_value = c.power_before;
        services.calls.clear();
        // Taking a snapshot of the sound log means only the calls made by this press are compared.
        const size_t sound_calls = native_sound::calls().size();

        // The handler arguments are arbitrary; every handler must return 0 whatever they are.
        EXPECT_EQ(c.handler(0x12345678, 0xFFFFFFFF), 0);

        EXPECT_EQ(name_readout.source_vars[0].var_value, c.index_after);
        EXPECT_EQ(overlay.source_var.var_value, c.power_after);
        EXPECT_THAT(services.calls,
                    ::testing::ElementsAre(ServiceCall{"event_trigger", {0x10000, 0}}));
        const auto& sound = native_sound::calls();
        EXPECT_THAT(
            std::vector<std::string>(sound.begin() + static_cast<long>(sound_calls), sound.end()),
            ::testing::ElementsAre("buffer1.SetCurrentPosition(0)",
                                   "buffer1.Play(0, 0, flags 0x0)"));
    }
}

TEST_F(Receiver, InstallLoadsTheClickAfterTheHostAndKillReleasesItBefore) {
    gauge_header.on_install(7);
    const uint64_t list = address_of(mouse_list);
    const uint64_t header = address_of(&gauge_header);
    // The host's element and mouse lists are installed and registered first; the click is loaded
    // only afterwards.
    EXPECT_THAT(services.calls,
                ::testing::ElementsAre(
                    ServiceCall{"element_list_install", {address_of(&face), 7}},
                    ServiceCall{"mouse_list_install", {list, header, services.install_context + 4}},
                    ServiceCall{"mouse_list_register", {list, header}}));
    EXPECT_EQ(click_slot, 1);
    EXPECT_STREQ(module_file_name, kPath);
    EXPECT_EQ(sound_window, kWindow);
    EXPECT_EQ(native_sound::live_buffers(), 1);

    services.calls.clear();
    gauge_header.on_kill();
    // Kill reverses the order: the mouse list is unregistered and the element list killed, and the
    // sound buffer and device are both released.
    EXPECT_THAT(services.calls,
                ::testing::ElementsAre(ServiceCall{"mouse_list_unregister", {list, header}},
                                       ServiceCall{"element_list_kill", {address_of(&face)}}));
    EXPECT_EQ(native_sound::live_buffers(), 0);
    EXPECT_EQ(native_sound::live_devices(), 0);

    // A second install loads the sound again into the same slot, so sounds_loaded counts two
    // loads.
    gauge_header.on_install(7); // the host installs the gauge again
    EXPECT_EQ(click_slot, 1);
    EXPECT_EQ(sounds_loaded, 2);
}

TEST_F(Receiver, WithoutASoundDeviceTheReceiverWorksSilently) {
    // With no device, creating the sound device fails, so no click slot is taken.
    start({.no_device = true});
    gauge_header.on_install(0);
    EXPECT_EQ(click_slot, 0);
    // The handlers still change state: power goes from 0 to 1 and the index from 0 to 1, without
    // any sound.
    EXPECT_EQ(toggle_power(0, 0), 0);
    EXPECT_EQ(next_waypoint(0, 0), 0);
    EXPECT_EQ(overlay.source_var.var_value, 1.0);
    EXPECT_EQ(name_readout.source_vars[0].var_value, 1.0);
    gauge_header.on_kill();
    // The failed device creation is the only sound call made, on install and kill alike.
    EXPECT_THAT(native_sound::calls(),
                ::testing::ElementsAre("DirectSoundCreate(device 0x0, outer 0x0) -> 0x88780078"));
}

} // namespace
