/*
 * A range-and-bearing receiver gauge over the 100-entry catalogue. The mouse handlers step a power
 * flag and the selected entry, which lives in the name readout's first slot. Each callback the
 * host calls reads that selection, hides its element while power is off, and computes from the
 * aircraft position either a value (the pointer's relative bearing) or text (name, range, number).
 * The pointer refreshes its three slots by host lookup, while the range readout reads position
 * from its own two slots. The records at the end bind elements, mouse areas and the lifecycle
 * together; the number readout's upper and lower halves double as the ten-step buttons.
 */
#include "ranvel/gauge.h"

#include <cmath>
#include <cstring>

#include "frame/fpu.h"
#include "frame/range_bearing.h"
#include "frame/win32.h"

namespace ranvel {

namespace {

bool powered() {
    // Any non-zero value counts as on; toggle_power stores only 0 and 1.
    return power_state != 0;
}

// The catalogue entry of a selection. The handlers keep the selection a whole number from 0
// to 99; anything else (which no handler stores) reads as the first entry rather than
// indexing outside the catalogue.
int entry_index(double selected) {
    // The negated test sends NaN to 0 as well as negatives and values of 100 or more; an in-range
    // 37.6 would truncate to 37.
    if (!(selected >= 0.0 && selected < double{CATALOGUE_SIZE})) {
        return 0;
    }
    return static_cast<int>(selected);
}

void send_button_event() {
    // The host's service table is fetched through the import table on each press.
    current_services(import_table)->event_trigger(EVENT_BUTTON_PRESSED, 0);
}

void look_up(ModuleVar& slot) {
    // Asks the host to refresh the slot's var_value for the variable its id names.
    current_services(import_table)->variable_lookup(&slot);
}

} // namespace

// 0 is off and 1 is on; every callback hides its element while this is 0.
uint16_t power_state = 0;

// Returns a reference, so the handlers step the selection in place. It starts at 0.0 from the
// readout's slot initialiser, which is entry 0, shown as 1.
double& selected_index() {
    return name_readout.source_vars[0].var_value;
}

int16_t relative_bearing(double bearing_deg, double heading_deg) {
    // Example: a bearing of 10 and a heading of 350 give -340, which is lifted by 360 to 20.
    double relative = bearing_deg - heading_deg;
    // Beyond the 16-bit range (only from headings no compass gives) the same direction is
    // taken within one turn; NaN and infinities point dead ahead.
    if (!(std::fabs(relative) < 32768.0)) {
        // For example, 40000 becomes 40. fmod of an infinity is NaN, which is caught below.
        relative = std::fmod(relative, 360.0);
        if (std::isnan(relative)) {
            return 0;
        }
    }
    // Truncation makes -0.7 read 0 rather than 359.
    auto whole = static_cast<int16_t>(static_cast<int32_t>(relative)); // toward zero
    if (whole < 0) {
        whole = static_cast<int16_t>(whole + 360);
    }
    return whole;
}

void write_range_text(char* buffer, float range_nm) {
    const double range = range_nm;
    // Both negative and NaN ranges take this branch.
    if (!(range >= 0.0)) {
        std::memcpy(buffer, RANGE_UNKNOWN_TEXT, sizeof RANGE_UNKNOWN_TEXT);
    } else if (range < 9.95) {
        // Tenths, rounded to nearest with ties upward, so that every build prints the same.
        // A float32 times 10 is exact in double, so the tie test is exact too.
        const double tenths_exact = range * 10.0;
        // Example: 3.25 gives 32.5, which floors to 32; the remainder of 0.5 rounds it up to 33,
        // printed "  3.3". Below 9.95 the tenths stay at most 99, one digit before the point.
        double tenths = std::floor(tenths_exact);
        if (tenths_exact - tenths >= 0.5) {
            tenths += 1.0;
        }
        const int t = static_cast<int>(tenths); // 0 to 99
        const char text[] = {
            ' ', ' ', static_cast<char>('0' + t / 10), '.', static_cast<char>('0' + t % 10), '\0'};
        std::memcpy(buffer, text, sizeof text);
    } else if (range < 100000.0) {
        // The value is truncated, not rounded, so 12.9 prints "   12"; the 100000 bound keeps it
        // to five digits.
        wsprintfA(buffer, "%5d", static_cast<int>(range_nm));
    } else {
        std::memcpy(buffer, RANGE_TOO_FAR_TEXT, sizeof RANGE_TOO_FAR_TEXT);
    }
}

// What each callback and handler computes. The records below hand the host
// fpu::own_state<...> of each, which runs it under the module's own floating-point state.
double bearing_callback(ModuleVar*) {
    const Catalogue& c = catalogue;
    const int i = entry_index(selected_index());
    // All three slots are refreshed before they are read, so the bearing uses the current position
    // and heading.
    look_up(latitude_slot);
    look_up(longitude_slot);
    look_up(heading_slot);
    // This uses EastSignRule::Hemisphere, while range_callback uses EastSignRule::NoSign.
    const Separation s =
        flat_earth_separation(c.latitudes[i], c.longitudes[i], latitude_slot.var_value,
                              longitude_slot.var_value, EastSignRule::Hemisphere);
    const int16_t relative =
        relative_bearing(separation_bearing(s.north_nm, s.east_nm), heading_slot.var_value);
    // Visibility is recomputed on every call, so a power toggle shows on the next call without the
    // handler touching any element.
    set_hidden(bearing_pointer.header, !powered());
    return relative;
}

double range_callback(uint64_t) {
    const double selected = selected_index();
    const int i = entry_index(selected);
    // Position comes from this readout's own two slots, whose ids are set in its record, not from
    // latitude_slot and longitude_slot, and no look_up is made for them here.
    const Separation s = flat_earth_separation(
        catalogue.latitudes[i], catalogue.longitudes[i], range_readout.source_vars[0].var_value,
        range_readout.source_vars[1].var_value, EastSignRule::NoSign);
    set_hidden(range_readout.header, !powered());
    // Text is written only when a buffer is present. The returned value is the selection, not the
    // range.
    if (range_readout.text_buffer != nullptr) {
        write_range_text(range_readout.text_buffer, separation_range(s.north_nm, s.east_nm));
    }
    return selected;
}

double name_callback(uint64_t) {
    const double selected = selected_index();
    set_hidden(name_readout.header, !powered());
    if (name_readout.text_buffer != nullptr) {
        // The names carry no terminator: the precision stops the copy at the width.
        wsprintfA(name_readout.text_buffer, "%.10s", catalogue.names[entry_index(selected)]);
    }
    return selected;
}

double number_callback(uint64_t) {
    const double number = selected_index() + 1.0;
    set_hidden(number_readout.header, !powered());
    if (number_readout.text_buffer != nullptr) {
        // Printing goes through entry_index, so the shown number stays 1 to 100 even for an
        // out-of-range selection, while the returned value is the raw selection plus one.
        wsprintfA(number_readout.text_buffer, "%3d", entry_index(selected_index()) + 1);
    }
    return number;
}

int32_t toggle_power(uint32_t, uint32_t) {
    send_button_event();
    // 1 becomes 2 and folds back to 0; the uint16 cast also wraps 65535 to 0.
    power_state = static_cast<uint16_t>(power_state + 1);
    if (power_state == 2) {
        power_state = 0;
    }
    return 0;
}

int32_t next_waypoint(uint32_t, uint32_t) {
    send_button_event();
    double& index = selected_index();
    index = index + 1.0;
    // The exact comparison holds because the handlers move the selection only in whole steps from
    // 0.
    if (index == 100.0) {
        index = 0.0;
    }
    return 0;
}

int32_t previous_waypoint(uint32_t, uint32_t) {
    send_button_event();
    double& index = selected_index();
    index = index - 1.0;
    // 0 steps to -1 and wraps to 99.
    if (index == -1.0) {
        index = 99.0;
    }
    return 0;
}

// The ten-steps do not wrap round the catalogue: past either end they land on the far end's
// first entry (0) or last entry (99).
int32_t forward_ten(uint32_t, uint32_t) {
    send_button_event();
    double& index = selected_index();
    // For example, 95 goes to 105 and lands on 0, not 5.
    index = index + 10.0;
    if (index > 99.0) {
        index = 0.0;
    }
    return 0;
}

int32_t back_ten(uint32_t, uint32_t) {
    send_button_event();
    double& index = selected_index();
    // For example, 5 goes to -5 and lands on 99, not 95.
    index = index - 10.0;
    if (index < 0.0) {
        index = 99.0;
    }
    return 0;
}

namespace {

using RanvelLifecycle = Lifecycle<binding>;

constexpr uint32_t LIGHT_GREY = 0x00CBCBCBu;
constexpr uint32_t BLACK = 0x00000000u;
constexpr uint32_t DARK_GREY = 0x005C5C5Cu;
constexpr int32_t FONT_WEIGHT = 400;
constexpr int32_t FONT_CHARSET = 1;

// A variable slot with the given id and a value of 0.0.
constexpr ModuleVar slot(int32_t var_id) {
    return ModuleVar{var_id, {}, 0.0, {}};
}

// Builds one text readout with slots for var0 and var1 plus a third, ignored slot. It uses the
// three grey-and-black colours, the Courier font, and centred single-line text of char_count
// characters, which the callback fills.
constexpr StringElement readout(int32_t x, int32_t y, int32_t box_width, int32_t box_height,
                                int32_t char_count, int32_t var0, int32_t var1,
                                TextCallback callback) {
    return StringElement{{ELEMENT_STRING, -1, x, y, 0, 0, 0, 0, &gauge_header, nullptr, nullptr,
                          nullptr, IMAGE_DYNAMIC | IMAGE_LIT, 0, 0},
                         {slot(var0), slot(var1), slot(IGNORED_VARIABLE)},
                         {},
                         callback,
                         nullptr,
                         {},
                         box_width,
                         box_height,
                         {},
                         LIGHT_GREY,
                         BLACK,
                         DARK_GREY,
                         {},
                         "Courier New Bold",
                         FONT_WEIGHT,
                         FONT_CHARSET,
                         DT_CENTER_VCENTER_SINGLELINE,
                         char_count,
                         {}};
}

constexpr MouseRect child(int32_t x, int32_t y, int32_t w, int32_t h, int32_t cursor,
                          uint32_t flags, MouseHandler handler) {
    return MouseRect{MOUSE_CHILD, x, y, w, h, cursor, 0, flags, 0, handler, nullptr};
}

} // namespace

constinit ImportTable import_table = {IMPORT_ID, nullptr, {0, 0}};
constinit GaugeHeader gauge_header =
    make_gauge_header<RanvelLifecycle>("ranvel", element_list, 100);
constinit Linkage linkage = {
    LINKAGE_ID, linkage_nothing, linkage_nothing, {0, 0, 0}, {&gauge_header, nullptr}};

// The callback's relative bearing becomes the sprite's value, and the same callback hides the
// sprite while power is off.
constinit SpriteElement bearing_pointer = {{ELEMENT_SPRITE, 12288, 6, 10, 0, 0, 28, 32,
                                            &gauge_header, nullptr, nullptr, nullptr,
                                            IMAGE_TRANSPARENT | IMAGE_DYNAMIC | IMAGE_LIT, 0, 0},
                                           slot(0),
                                           nullptr,
                                           0.0,
                                           slot(0),
                                           nullptr,
                                           0.0,
                                           slot(IGNORED_VARIABLE),
                                           fpu::own_state<bearing_callback>,
                                           -1.0,
                                           4.0f,
                                           4.0f,
                                           {}};

// The first slot of this record is where selected_index lives, so its initial 0.0 is the starting
// selection.
constinit StringElement name_readout =
    readout(5, 61, 86, 16, NAME_CHARS, 0, 0, fpu::own_state<name_callback>);
// range_callback reads these two slots as latitude and longitude.
constinit StringElement range_readout = readout(50, 40, 43, 16, RANGE_CHARS, VAR_LATITUDE,
                                                VAR_LONGITUDE, fpu::own_state<range_callback>);
// This box spans y 7 to 36. Its upper part (7 to 19) is the forward_ten button and its lower part
// (24 to 36) the back_ten button.
constinit StringElement number_readout =
    readout(53, 7, 39, 29, NUMBER_CHARS, 0, 0, fpu::own_state<number_callback>);

// Null-terminated list of the face's four child elements.
constinit ElementHeader* const face_children[5] = {&bearing_pointer.header, &name_readout.header,
                                                   &range_readout.header, &number_readout.header,
                                                   nullptr};

constinit StaticImageElement face = {{ELEMENT_STATIC_IMAGE, 4096, 0, 0, 0, 0, 0, 0, &gauge_header,
                                      nullptr, face_children, nullptr, 0, 0, 0},
                                     {}};

constinit ElementHeader* const element_list[2] = {&face.header, nullptr};

// One parent covering the whole face, so the children's boxes are gauge pixels.
constinit MouseRect mouse_list[10] = {
    mouse_structural(MOUSE_PARENT_START),
    MouseRect{MOUSE_PARENT_START, 0, 0, 100, 100, CURSOR_NONE, 0, 0, 0, nullptr, nullptr},
    child(3, 80, 24, 19, CURSOR_HAND, MOUSE_FLAGS_BUTTON, fpu::own_state<toggle_power>),
    child(69, 80, 13, 19, CURSOR_DOWN, MOUSE_FLAGS_STEP, fpu::own_state<previous_waypoint>),
    child(85, 80, 13, 19, CURSOR_UP, MOUSE_FLAGS_STEP, fpu::own_state<next_waypoint>),
    child(53, 7, 39, 12, CURSOR_UP, MOUSE_FLAGS_STEP, fpu::own_state<forward_ten>),
    child(53, 24, 39, 12, CURSOR_DOWN, MOUSE_FLAGS_STEP, fpu::own_state<back_ten>),
    mouse_structural(MOUSE_PARENT_END),
    mouse_structural(MOUSE_PARENT_END),
    mouse_structural(MOUSE_LIST_END),
};

// These three slots are refreshed by look_up at the start of each bearing_callback call.
constinit ModuleVar latitude_slot = slot(VAR_LATITUDE);
constinit ModuleVar longitude_slot = slot(VAR_LONGITUDE);
constinit ModuleVar heading_slot = slot(VAR_HEADING);

// Ties the import table, face, header and mouse list together for Lifecycle<binding>, which
// make_gauge_header uses above.
constinit const GaugeBinding binding = {&import_table, &face, &gauge_header, mouse_list};

} // namespace ranvel
