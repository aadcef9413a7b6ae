// The ranvel gauge driven natively: handlers, callbacks, texts, visibility and the lifecycle
// (its records, as the host reads them, are checked against tests/modules/golden).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ranvel/gauge.h"
#include "tests/support/recording_services.h"

using test_support::address_of;
using test_support::RecordingServices;
using test_support::ServiceCall;
using testing::ElementsAre;

namespace r = ranvel;

namespace {

// Quiet NaN and infinity feed the callbacks positions and headings that no simulator gives, so the
// tests can pin down the texts and pointer values those inputs produce.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Simulator values for a position in minutes; longitudes counted eastwards from 0 to 2^32.
double sim_latitude(double minutes) {
    // Sixty minutes, one degree, gives about 111130.56, the same degree of latitude the catalogue
    // test divides by.
    return minutes * 1852.175925925926;
}
double sim_longitude(double minutes_east) {
    // The first factor is the catalogue's units per minute, so 21600 minutes, a whole turn, comes
    // to 2^32; the extra 65536 is the wider scale the host gives, which is why the range test
    // multiplies a catalogue longitude by 65536.
    return minutes_east * 198841.07852 * 65536.0;
}

// With the waypoint at the origin, the aircraft position alone sets the range and bearing the
// tests expect.
constexpr int LIQUORSTOR = 44; // latitude 0, longitude 0

// A text buffer of char_count + 1 bytes followed by guard bytes the callback must not touch.
struct GuardedBuffer {
    // Every byte starts as this value, so any write past the terminator the callback should stop
    // at leaves a byte that is no longer the guard.
    static constexpr char GUARD = '\x5A';
    char bytes[48];
    GuardedBuffer() { std::memset(bytes, GUARD, sizeof bytes); }
    // Reads up to the first NUL, so the result is the text the callback wrote and terminated.
    std::string text() const { return bytes; }
    // For char_count 5, byte 5 must be NUL and bytes 6 to 47 must still hold the guard; bytes 0 to
    // 4 may hold anything.
    bool guards_intact(int char_count) const {
        for (size_t i = static_cast<size_t>(char_count) + 1; i < sizeof bytes; ++i) {
            if (bytes[i] != GUARD) {
                return false;
            }
        }
        return bytes[char_count] == '\0';
    }
};

class RanvelTest : public testing::Test {
  protected:
    // The gauge's service calls go to the recording host, and each readout writes into its own
    // guarded buffer, so each test reads the calls and texts from this fixture.
    void SetUp() override {
        r::import_table.services = &host.table;
        r::name_readout.text_buffer = name.bytes;
        r::range_readout.text_buffer = range.bytes;
        r::number_readout.text_buffer = number.bytes;
    }
    // Back to the module image, for tests that run after this one in the same process.
    void TearDown() override {
        // The gauge's state is global, so everything SetUp and the tests changed is put back here,
        // including the hidden bits the callbacks set while power was off.
        r::import_table.services = nullptr;
        for (StringElement* e : {&r::name_readout, &r::range_readout, &r::number_readout}) {
            e->text_buffer = nullptr;
            set_hidden(e->header, false);
        }
        set_hidden(r::bearing_pointer.header, false);
        // Each fixture test starts with power off and entry 0 selected; the stepping and power
        // tests count from that start.
        r::power_state = 0;
        r::selected_index() = 0.0;
    }

    void select(int index) { r::selected_index() = index; }
    // The aircraft's position as the host puts it in the range readout's own slots.
    void range_slots(double latitude, double longitude) {
        // The range readout reads the aircraft position from these slots, not through host
        // lookups.
        r::range_readout.source_vars[0].var_value = latitude;
        r::range_readout.source_vars[1].var_value = longitude;
    }
    // The bearing callback looks these three host values up itself; what it returns is the pointer
    // value under test.
    double pointer(double lat_minutes, double lon_minutes_east, double heading) {
        host.latitude = sim_latitude(lat_minutes);
        host.longitude = sim_longitude(lon_minutes_east);
        host.heading = heading;
        return r::bearing_callback(nullptr);
    }
    std::string range_text(double lat, double lon) {
        range_slots(lat, lon);
        r::range_callback(0);
        return range.text();
    }

    RecordingServices host;
    GuardedBuffer name, range, number;
};

using Handler = MouseHandler;

// A step of one wraps by a whole catalogue, but a step of ten that would pass either end lands on
// the far end: 95 + 10 gives 0, not 5, and 5 - 10 gives 99.
TEST_F(RanvelTest, SteppingHandlersWrapAtTheCatalogueEnds) {
    struct Case {
        Handler handler;
        double from, to;
    };
    const Case cases[] = {
        {r::next_waypoint, 5, 6},      {r::next_waypoint, 99, 0}, {r::previous_waypoint, 5, 4},
        {r::previous_waypoint, 0, 99}, {r::forward_ten, 0, 10},   {r::forward_ten, 89, 99},
        {r::forward_ten, 90, 0},       {r::forward_ten, 95, 0},   {r::back_ten, 50, 40},
        {r::back_ten, 10, 0},          {r::back_ten, 9, 99},      {r::back_ten, 5, 99},
    };
    for (const Case& c : cases) {
        r::selected_index() = c.from;
        EXPECT_EQ(c.handler(0, 0), 0);
        EXPECT_EQ(r::selected_index(), c.to) << "from " << c.from;
    }
}

// The odd arguments show that the arguments do not change this: each handler makes exactly one
// host call, the button event, and nothing more.
TEST_F(RanvelTest, EveryHandlerFirstSendsTheButtonEvent) {
    for (const Handler handler :
         {r::toggle_power, r::next_waypoint, r::previous_waypoint, r::forward_ten, r::back_ten}) {
        host.calls.clear();
        handler(0x00050005u, 0x20000000u);
        EXPECT_THAT(host.calls, ElementsAre(ServiceCall{"event_trigger", {0x10000, 0}}));
    }
}

// Each callback sets or clears the hidden bit itself on every call, leaving the element's other
// flags alone: 7 for the pointer, 6 for the readouts. The loop checks off, on, off, toggling after
// each pass.
TEST_F(RanvelTest, PowerTogglesAndVisibilityFollowsItOnEveryCall) {
    struct Shown {
        ElementHeader* element;
        uint32_t image_flags;
        void (*call)();
    };
    const Shown elements[] = {
        {&r::bearing_pointer.header, 7, [] { r::bearing_callback(nullptr); }},
        {&r::name_readout.header, 6, [] { r::name_callback(0); }},
        {&r::range_readout.header, 6, [] { r::range_callback(0); }},
        {&r::number_readout.header, 6, [] { r::number_callback(0); }},
    };
    for (const bool on : {false, true, false}) {
        for (const Shown& e : elements) {
            e.call();
            EXPECT_EQ(e.element->image_flags, on ? e.image_flags : (e.image_flags | HIDDEN_BIT));
        }
        r::toggle_power(0, 0);
    }
    EXPECT_EQ(r::power_state, 1);
    r::toggle_power(0, 0);
    EXPECT_EQ(r::power_state, 0);
}

// The stepping handlers move the selection while the power is off, so seven steps from entry 0
// select entry 7, which the name readout shows as soon as power is on.
TEST_F(RanvelTest, SteppingWhileOffShowsTheNewEntryOnceOn) {
    for (int i = 0; i < 7; ++i) {
        r::next_waypoint(0, 0);
    }
    r::toggle_power(0, 0);
    EXPECT_EQ(r::name_callback(0), 7.0);
    EXPECT_EQ(name.text(), "BIGGINHILL");
    EXPECT_EQ(r::name_readout.header.image_flags & HIDDEN_BIT, 0u);
}

// Names fill ten characters padded with spaces, and the number is the index plus one,
// right-aligned in three characters; each callback returns what it shows.
TEST_F(RanvelTest, NameAndNumberTexts) {
    struct Case {
        int index;
        const char* name;
        const char* number;
    };
    const Case cases[] = {
        {0, "ABBEVILLE ", "  1"},  {7, "BIGGINHILL", "  8"},  {9, "BOISSY    ", " 10"},
        {80, "Ark Royal ", " 81"}, {99, "XXXXXXXXXX", "100"},
    };
    for (const Case& c : cases) {
        select(c.index);
        EXPECT_EQ(r::name_callback(0), c.index);
        EXPECT_EQ(r::number_callback(0), c.index + 1.0);
        EXPECT_EQ(name.text(), c.name);
        EXPECT_EQ(number.text(), c.number);
        EXPECT_TRUE(name.guards_intact(r::NAME_CHARS));
        EXPECT_TRUE(number.guards_intact(r::NUMBER_CHARS));
    }
}

// Below 9.95 the range shows tenths, halves rounding up; from there it is cut down to whole miles,
// 9.97 giving 9 and 123.9 giving 123; from 100000 the five places fill with asterisks.
TEST(RanvelRangeText, TenthsBelow995WholeMilesCutDownFromThereOn) {
    struct Case {
        float range;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "  0.0"},     {0.05f, "  0.1"},     {0.25f, "  0.3"}, // ties round up
        {9.94f, "  9.9"},    {9.95f, "  9.9"}, // float 9.95 lies just below 9.95
        {9.97f, "    9"},    {10.0f, "   10"},     {123.9f, "  123"},    {12345.7f, "12345"},
        {15274.0f, "15274"}, {99999.99f, "99999"}, {100000.0f, "*****"}, {1e6f, "*****"},
    };
    for (const Case& c : cases) {
        GuardedBuffer buffer;
        r::write_range_text(buffer.bytes, c.range);
        EXPECT_EQ(buffer.text(), c.text) << c.range;
        EXPECT_TRUE(buffer.guards_intact(r::RANGE_CHARS));
    }
}

TEST_F(RanvelTest, RangeReadoutComputesFromItsOwnSlotsWithoutLookups) {
    select(LIQUORSTOR);
    EXPECT_EQ(range_text(0.0, 0.0), "  0.0");
    // One degree due east of the equator's origin is 60 miles, one degree west the same.
    EXPECT_EQ(range_text(0.0, sim_longitude(60.0)), "   60");
    // 21540 minutes east is 60 minutes short of a whole turn, so the range is taken the short way
    // round the circle.
    EXPECT_EQ(range_text(0.0, sim_longitude(21540.0)), "   60");
    // The equator's origin from over Abbeville: several thousand whole miles.
    range_slots(5574475.0, 21230262.0 * 65536.0);
    EXPECT_EQ(r::range_callback(0), LIQUORSTOR);
    EXPECT_EQ(range.text(), " 3010");
    // The range comes from the slots alone: no variable lookups and no other host calls.
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(RanvelTest, ImpossiblePositionsGiveFixedTextsWithinTheBuffer) {
    struct Case {
        double latitude, longitude;
        const char* text;
    };
    // An infinite latitude has no cosine: the east separation, and so the range, is not a
    // number. An infinite longitude gives an infinite range.
    const Case cases[] = {
        {NaN, 0.0, "  ---"}, {0.0, NaN, "  ---"},  {Inf, 0.0, "  ---"},   {-1e300, 0.0, "  ---"},
        {0.0, Inf, "*****"}, {0.0, -Inf, "*****"}, {0.0, 1e300, "*****"}, {0.0, -1e300, "*****"},
        {Inf, Inf, "  ---"}, {1e10, 0.0, "*****"}, // five million miles: more than five characters
    };
    for (const Case& c : cases) {
        // The fixture buffer is shared by every case, so the guards are laid down again before
        // each one.
        std::memset(range.bytes, GuardedBuffer::GUARD, sizeof range.bytes);
        EXPECT_EQ(range_text(c.latitude, c.longitude), c.text) << c.latitude << " " << c.longitude;
        EXPECT_TRUE(range.guards_intact(r::RANGE_CHARS));
    }
}

TEST_F(RanvelTest, BearingLooksUpLatitudeLongitudeHeadingInThatOrder) {
    // Exactly three lookups, and nothing else, for each bearing computed.
    pointer(0.0, 0.0, 0.0);
    EXPECT_THAT(host.calls, ElementsAre(ServiceCall{"variable_lookup", {0x47}},
                                        ServiceCall{"variable_lookup", {0x48}},
                                        ServiceCall{"variable_lookup", {0x56}}));
}

TEST_F(RanvelTest, PointerAtTheCardinalDirections) {
    // The waypoint sits at the origin, so each case's aircraft position decides the direction.
    select(LIQUORSTOR);
    struct Case {
        double lat_minutes, lon_minutes_east, heading, pointer;
    };
    // 57.2957795130823 is a hair below 180/pi, so south and west come out short of 180 and
    // -90, and truncation toward zero gives 179 and 271.
    const Case cases[] = {
        {-60.0, 0.0, 0.0, 0.0},    // waypoint due north
        {0.0, 21540.0, 0.0, 90.0}, // due east (aircraft at 1 degree west)
        {60.0, 0.0, 0.0, 179.0},   // due south
        {0.0, 60.0, 0.0, 271.0},   // due west: -89.99999999999994 + 360
        {-60.0, 0.0, 90.0, 271.0}, // north at heading 90
        {0.0, 60.0, 300.0, -29.0}, // west at heading 300: -389 + 360 once
        {0.0, 0.0, 0.0, 90.0},     // at the waypoint: bearing 90
        {0.0, 0.0, 100.0, 350.0},  // at the waypoint, heading 100
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pointer(c.lat_minutes, c.lon_minutes_east, c.heading), c.pointer)
            << c.lat_minutes << " " << c.lon_minutes_east << " heading " << c.heading;
    }
}

// 0 - 1.5 truncates to -1 and gains a turn, giving 359, while 0 - 0.5 truncates to 0, which is not
// negative and so gains nothing. -90 - 300 is -390, and one added turn leaves -30.
TEST(RanvelRelativeBearing, TruncatesTowardZeroAndAddsOneTurnWhenNegative) {
    struct Case {
        double bearing, heading;
        int16_t relative;
    };
    const Case cases[] = {
        {0.0, 0.5, 0},
        {0.0, 1.5, 359},
        {45.9, 0.0, 45},
        {269.9, 0.0, 269},
        {-90.0, 300.0, -30},
        {-90.0, 360.0, -90},
        // Within 16 bits a heading no compass gives is still truncated and given one turn.
        {90.0, 32767.9, -32317},
        // Beyond 16 bits: the same direction within one turn.
        {0.0, 36010.0, 350},
        {0.0, -36010.0, 10},
        {90.0, -32768.5, 98},
        {NaN, 0.0, 0},
        {0.0, NaN, 0},
        {0.0, Inf, 0},
        {0.0, -Inf, 0},
        {Inf, Inf, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r::relative_bearing(c.bearing, c.heading), c.relative)
            << c.bearing << " - " << c.heading;
    }
    // However large the heading, the result stays within one turn either side of zero.
    for (const double heading : {1e300, -1e300, 5e9, 1e18, -4e9}) {
        const int16_t relative = r::relative_bearing(90.0, heading);
        EXPECT_TRUE(relative > -360 && relative < 360) << heading;
    }
}

TEST_F(RanvelTest, PointerIsDefinedForImpossibleInputs) {
    // A NaN latitude or heading gives a pointer of zero rather than an undefined value.
    EXPECT_EQ(pointer(NaN, 0.0, 0.0), 0.0);
    EXPECT_EQ(pointer(0.0, 0.0, NaN), 0.0);
    host.latitude = 1e300;
    host.longitude = -1e300;
    host.heading = 1e300;
    const double relative = r::bearing_callback(nullptr);
    EXPECT_TRUE(relative > -360.0 && relative < 360.0);
}

// The stepping handlers only ever store 0 to 99; any other stored selection reads as entry 0. For
// the range, only that its buffer stays intact is checked.
TEST_F(RanvelTest, ASelectionNoHandlerStoresReadsTheFirstEntry) {
    for (const double index : {NaN, -1.0, 100.0, 1e300}) {
        r::selected_index() = index;
        r::name_callback(0);
        r::number_callback(0);
        r::range_callback(0);
        EXPECT_EQ(name.text(), "ABBEVILLE ");
        EXPECT_EQ(number.text(), "  1");
        EXPECT_TRUE(range.guards_intact(r::RANGE_CHARS));
    }
}

// Install passes the face as the root with the host's argument, then installs and registers the
// mouse list against this header; kill undoes them in the reverse order, and the host must see
// exactly these five calls.
TEST_F(RanvelTest, LifecycleHandsTheHostThisGaugesRootAndMouseList) {
    EXPECT_EQ(r::gauge_header.header_elements, r::element_list);
    r::gauge_header.on_install(9);
    r::gauge_header.on_kill();
    const uint64_t root = address_of(&r::face), list = address_of(r::mouse_list),
                   header = address_of(&r::gauge_header);
    EXPECT_THAT(host.calls,
                ElementsAre(ServiceCall{"element_list_install", {root, 9}},
                            ServiceCall{"mouse_list_install", {list, header, 0x00ABC004u}},
                            ServiceCall{"mouse_list_register", {list, header}},
                            ServiceCall{"mouse_list_unregister", {list, header}},
                            ServiceCall{"element_list_kill", {root}}));
}

} // namespace
