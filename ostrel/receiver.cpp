#include "ostrel/receiver.h"

#include <cmath>
#include <cstring>

#include "frame/fpu.h"
#include "frame/range_bearing.h"
#include "frame/win32.h"
#include "ostrel/catalogue.h"
#include "ostrel/sound_player.h"

namespace ostrel {

namespace {

// pi/180 as the float32 the marker's heading is turned to radians with (bits 0x3C8EFA35).
constexpr float DEGREES_TO_RADIANS = 0.017453292f;

struct RangeBand {
    float below;
    float scale;
};

// Each band's upper bound times its scale is the 60 pixels from the aircraft to the map's
// edge, except in the first, whose bound is 7 rather than 7.5.
constexpr RangeBand RANGE_BANDS[] = {
    {7.0f, 8.0f},        {15.0f, 4.0f},        {30.0f, 2.0f},         {60.0f, 1.0f},
    {120.0f, 0.5f},      {240.0f, 0.25f},      {480.0f, 0.125f},      {960.0f, 0.0625f},
    {1920.0f, 0.03125f}, {3840.0f, 0.015625f}, {7680.0f, 0.0078125f}, {15360.0f, 0.00390625f},
};

// A five-digit range: anything from 100000 miles up, and no number at all, has none.
constexpr float RANGE_TEXT_LIMIT = 100000.0f;

PanelServices* services() {
    return current_services(import_table);
}

// Every button first tells the host, then changes the state, then clicks.
void announce_press() {
    services()->event_trigger(EVENT_BUTTON_PRESSED, 0);
}
void click() {
    sound_play(click_slot, 0);
}

bool powered_off() {
    return power_state() == 0.0;
}

// The selected entry; the handlers keep the index a whole number from 0 to 49.
int32_t selected_entry() {
    return static_cast<int32_t>(selected_index());
}

double marker_value(EastSignRule rule, bool across) {
    const int32_t i = selected_entry();
    services()->variable_lookup(&latitude_var);
    services()->variable_lookup(&longitude_var);
    services()->variable_lookup(&heading_var);
    const Separation sep =
        flat_earth_separation(catalogue.latitudes[i], catalogue.longitudes[i],
                              latitude_var.var_value, longitude_var.var_value, rule);
    const double h = static_cast<double>(DEGREES_TO_RADIANS) * heading_var.var_value;
    const double north = sep.north_nm;
    const double east = sep.east_nm;
    const double scale = map_scale;
    const double v = across ? (std::cos(h) * east - std::sin(h) * north) * scale
                            : (std::cos(h) * north + std::sin(h) * east) * scale;
    return clamp_marker(v);
}

void write_range_text(char* buffer, float range_nm) {
    if (buffer == nullptr) {
        return;
    }
    if (range_nm < RANGE_TEXT_LIMIT) {
        wsprintfA(buffer, "%5d NM", static_cast<int>(range_nm));
    } else {
        std::memcpy(buffer, RANGE_UNKNOWN_TEXT, sizeof RANGE_UNKNOWN_TEXT);
    }
}

} // namespace

constinit float map_scale = INITIAL_MAP_SCALE;

double power_state() {
    return overlay.source_var.var_value;
}
double selected_index() {
    return name_readout.source_vars[0].var_value;
}

float scale_for_range(float range_nm, float current) {
    for (const RangeBand& band : RANGE_BANDS) {
        if (range_nm < band.below) {
            return band.scale;
        }
    }
    return current;
}

double clamp_marker(double value) {
    // Decided in double first, so that no value beyond float range is ever narrowed.
    if (std::isnan(value) || value > 1.0e6) {
        return MARKER_OFF_MAP;
    }
    if (value < -1.0e6) {
        return -MARKER_OFF_MAP;
    }
    const float v = static_cast<float>(value);
    if (v > MARKER_LIMIT) {
        return MARKER_OFF_MAP;
    }
    if (v < -MARKER_LIMIT) {
        return -MARKER_OFF_MAP;
    }
    return v;
}

// What each callback and handler computes. The records below hand the host
// fpu::own_state<...> of each, which runs it under the module's own floating-point state.
int32_t toggle_power(uint32_t, uint32_t) {
    announce_press();
    double p = overlay.source_var.var_value + 1.0;
    if (p == 2.0) {
        p = 0.0;
    }
    overlay.source_var.var_value = p;
    click();
    return 0;
}

int32_t next_waypoint(uint32_t, uint32_t) {
    announce_press();
    double i = name_readout.source_vars[0].var_value + 1.0;
    if (i == static_cast<double>(CATALOGUE_SIZE)) {
        i = 0.0;
    }
    name_readout.source_vars[0].var_value = i;
    click();
    return 0;
}

int32_t previous_waypoint(uint32_t, uint32_t) {
    announce_press();
    double i = name_readout.source_vars[0].var_value - 1.0;
    if (i == -1.0) {
        i = static_cast<double>(CATALOGUE_SIZE - 1);
    }
    name_readout.source_vars[0].var_value = i;
    click();
    return 0;
}

double overlay_callback(ModuleVar* slot) {
    // Picture 1 (lit) while on, picture 0 (the unlit map) while off.
    return slot->var_value == 1.0 ? 1.0 : 0.0;
}

double marker_x_callback(ModuleVar*) {
    return marker_value(EastSignRule::WrapCase, true);
}

double marker_y_callback(ModuleVar*) {
    return marker_value(EastSignRule::Hemisphere, false);
}

double range_callback(uint64_t) {
    const double index = selected_index();
    const int32_t i = selected_entry();
    const Separation sep = flat_earth_separation(
        catalogue.latitudes[i], catalogue.longitudes[i], range_readout.source_vars[0].var_value,
        range_readout.source_vars[1].var_value, EastSignRule::NoSign);
    const float range_nm = separation_range(sep.north_nm, sep.east_nm);
    map_scale = scale_for_range(range_nm, map_scale);
    set_hidden(range_readout.header, powered_off());
    write_range_text(range_readout.text_buffer, range_nm);
    return index;
}

double name_callback(uint64_t) {
    const double index = selected_index();
    set_hidden(name_readout.header, powered_off());
    if (char* buffer = name_readout.text_buffer) {
        std::memcpy(buffer, catalogue.names[selected_entry()], NAME_CHARS);
        buffer[NAME_CHARS] = '\0';
    }
    return index;
}

double number_callback(uint64_t) {
    const double v = selected_index() + 1.0;
    set_hidden(number_readout.header, powered_off());
    if (char* buffer = number_readout.text_buffer) {
        wsprintfA(buffer, "W%2d", static_cast<int>(v));
    }
    return v;
}

// The click player starts at the end of install and is released at the start of kill.
using OstrelLifecycle = Lifecycle<binding, start_click_player, release_click_player>;

constinit ImportTable import_table = {IMPORT_ID, nullptr, {0, 0}};
constinit GaugeHeader gauge_header =
    make_gauge_header<OstrelLifecycle>("ostrel", element_list, 100);
constinit Linkage linkage = {
    LINKAGE_ID, linkage_nothing, linkage_nothing, {0, 0, 0}, {&gauge_header, nullptr}};

// The aircraft's position and heading, filled through the host's lookup by the marker.
constinit ModuleVar latitude_var = {VAR_LATITUDE, {}, 0.0, {}};
constinit ModuleVar longitude_var = {VAR_LONGITUDE, {}, 0.0, {}};
constinit ModuleVar heading_var = {VAR_HEADING, {}, 0.0, {}};

namespace {

constexpr ElementHeader element(ElementType type, int32_t resource, int32_t x, int32_t y,
                                ElementHeader* const* children, uint32_t flags) {
    return ElementHeader{type,          resource, x,        y,       0,     0, 0, 0,
                         &gauge_header, nullptr,  children, nullptr, flags, 0, 0};
}

constexpr ModuleVar slot(int32_t id) {
    return ModuleVar{id, {}, 0.0, {}};
}

constexpr StringElement readout(int32_t x, int32_t y, int32_t width, int32_t height,
                                int32_t char_count, int32_t var0, int32_t var1,
                                TextCallback callback) {
    return StringElement{element(ELEMENT_STRING, -1, x, y, nullptr, IMAGE_DYNAMIC | IMAGE_LIT),
                         {slot(var0), slot(var1), slot(VAR_IGNORED)},
                         {},
                         callback,
                         nullptr,
                         {},
                         width,
                         height,
                         {},
                         READOUT_COLOUR,
                         0x00000000u,
                         READOUT_THIRD_COLOUR,
                         {},
                         "Courier New Bold",
                         400,
                         1,
                         DT_CENTER_VCENTER_SINGLELINE,
                         char_count,
                         {}};
}

} // namespace

// The overlay's slot holds power_state: 0.0 off (picture 0, the unlit map), 1.0 on.
constinit IconElement overlay = {
    element(ELEMENT_ICON, 16384, 5, 5, nullptr, IMAGE_TRANSPARENT | IMAGE_DYNAMIC),
    slot(VAR_STORAGE),
    fpu::own_state<overlay_callback>,
    {},
    2,
    {}};

constinit ElementHeader* const marker_children[2] = {&overlay.header, nullptr};

// Both values at 0 put the marker's centre pixel (70, 68) on the aircraft symbol.
constinit SliderElement marker = {
    element(ELEMENT_SLIDER, 8192, 68, 66, marker_children,
            IMAGE_TRANSPARENT | IMAGE_DYNAMIC | IMAGE_LIT),
    slot(VAR_IGNORED),
    fpu::own_state<marker_x_callback>,
    1.0,
    0,
    slot(VAR_IGNORED),
    fpu::own_state<marker_y_callback>,
    -1.0, // the y value is ahead-positive; the gauge's y grows downwards
    0,
    {}};

// The name readout's first slot holds selected_index.
constinit StringElement name_readout =
    readout(5, 137, 77, 17, NAME_CHARS, VAR_STORAGE, VAR_STORAGE, fpu::own_state<name_callback>);
constinit StringElement range_readout = readout(82, 137, 51, 17, RANGE_CHARS, VAR_LATITUDE,
                                                VAR_LONGITUDE, fpu::own_state<range_callback>);
constinit StringElement number_readout = readout(103, 156, 31, 11, NUMBER_CHARS, VAR_STORAGE,
                                                 VAR_STORAGE, fpu::own_state<number_callback>);

constinit ElementHeader* const map_children[5] = {
    &marker.header, &name_readout.header, &range_readout.header, &number_readout.header, nullptr};

constinit StaticImageElement map_picture = {
    element(ELEMENT_STATIC_IMAGE, 12288, 5, 5, map_children, IMAGE_LIT), {}};

constinit ElementHeader* const face_children[2] = {&map_picture.header, nullptr};

constinit StaticImageElement face = {element(ELEMENT_STATIC_IMAGE, 4096, 0, 0, face_children, 0),
                                     {}};

constinit ElementHeader* const element_list[2] = {&face.header, nullptr};

// The button row (x 4 to 98, y 155 to 167); the children's boxes are relative to it.
constinit MouseRect mouse_list[8] = {
    mouse_structural(MOUSE_PARENT_START),
    {MOUSE_PARENT_START, 4, 155, 95, 13, CURSOR_NONE, 0, 0, 0, nullptr, nullptr},
    {MOUSE_CHILD, 0, 0, 22, 13, CURSOR_HAND, 0, MOUSE_FLAGS_BUTTON, 0, fpu::own_state<toggle_power>,
     nullptr},
    {MOUSE_CHILD, 68, 0, 12, 13, CURSOR_DOWN, 0, MOUSE_FLAGS_STEP, 0,
     fpu::own_state<previous_waypoint>, nullptr},
    {MOUSE_CHILD, 83, 0, 12, 13, CURSOR_UP, 0, MOUSE_FLAGS_STEP, 0, fpu::own_state<next_waypoint>,
     nullptr},
    mouse_structural(MOUSE_PARENT_END),
    mouse_structural(MOUSE_PARENT_END),
    mouse_structural(MOUSE_LIST_END),
};

constinit const GaugeBinding binding = {&import_table, &face, &gauge_header, mouse_list};

} // namespace ostrel
