// The values of the binary contract between the panel host and a gauge module: element
// kinds, image flags, mouse rectangle types and flags, panel service slots, simulator
// variable numbers and the records' identifying numbers. The modules build their records
// from these, and gaugehost checks and draws them by the same names: each value is written
// here once. Plain constants only, so that the freestanding modules and the host can share
// them.
#pragma once

#include <cstdint>

// element_type of an element header.
enum ElementType : int32_t {
    ELEMENT_STATIC_IMAGE = 0,
    ELEMENT_NEEDLE = 1,
    ELEMENT_STRING = 2,
    ELEMENT_SLIDER = 3,
    ELEMENT_ICON = 4,
    ELEMENT_SPRITE = 6,
};

// image_flags bits: set in the module image, apart from HIDDEN_BIT, which a module sets and
// clears at run time.
constexpr uint32_t IMAGE_TRANSPARENT = 0x1u; // pure black pixels let the parent show through
constexpr uint32_t IMAGE_DYNAMIC = 0x2u;     // picture changes or moves
constexpr uint32_t IMAGE_LIT = 0x4u;         // part of a receiver's lit display
constexpr uint32_t HIDDEN_BIT = 0x40000000u;

// rect_type of a mouse record. A parent's box and its children's are relative to the
// enclosing parent.
enum MouseRectType : int32_t {
    MOUSE_LIST_END = 0,
    MOUSE_PARENT_START = 1,
    MOUSE_CHILD = 2,
    MOUSE_PARENT_END = 3,
};

constexpr int32_t CURSOR_NONE = -1;
constexpr int32_t CURSOR_UP = 1;
constexpr int32_t CURSOR_DOWN = 2;
constexpr int32_t CURSOR_HAND = 5;
// mouse_flags: the events a handler takes. A left click is the button event; a step area
// also takes the button held down.
constexpr uint32_t MOUSE_FLAGS_BUTTON = 0x20000000u;
constexpr uint32_t MOUSE_FLAGS_STEP = 0x20200000u;
constexpr uint32_t MOUSE_LEFT_CLICK = MOUSE_FLAGS_BUTTON;

// Slots of the panel host's service table (slot n at byte offset 4n); the others are the
// host's own.
enum ServiceSlot : uint32_t {
    SERVICE_ELEMENT_LIST_QUERY = 24,
    SERVICE_ELEMENT_LIST_INSTALL = 25,
    SERVICE_ELEMENT_LIST_INITIALIZE = 26,
    SERVICE_ELEMENT_LIST_UPDATE = 27,
    SERVICE_ELEMENT_LIST_GENERATE = 28,
    SERVICE_ELEMENT_LIST_DRAW = 29,
    SERVICE_ELEMENT_LIST_KILL = 31,
    SERVICE_MOUSE_LIST_INSTALL = 32,
    SERVICE_MOUSE_LIST_REGISTER = 33,
    SERVICE_MOUSE_LIST_UNREGISTER = 34,
    SERVICE_EVENT_TRIGGER = 36,
    SERVICE_VARIABLE_LOOKUP = 40,
    SERVICE_SLOT_COUNT = 41,
};

// The event every mouse handler sends first.
constexpr uint32_t EVENT_BUTTON_PRESSED = 0x10000u;

// Simulator variables the gauges read. Latitude: 10,001,750 units are 90 degrees north;
// longitude: 2^48 units are 360 degrees east; heading in degrees; boost pressure in the
// simulator's units, 1700 to the dial's one.
constexpr int32_t VAR_LATITUDE = 0x47;
constexpr int32_t VAR_LONGITUDE = 0x48;
constexpr int32_t VAR_HEADING = 0x56;
constexpr int32_t VAR_BOOST_PRESSURE = 0x98;

// The identifying numbers of the exported records and the gauge header.
constexpr int32_t LINKAGE_ID = 0x13;
constexpr int32_t IMPORT_ID = 0x0F;
constexpr int32_t HEADER_VERSION = 0x262;

// draw_text_flags of a string element: DrawText's format bits (named apart from windows.h's
// macros, which a module may see too).
constexpr uint32_t DRAW_TEXT_CENTER = 0x1u;
constexpr uint32_t DRAW_TEXT_RIGHT = 0x2u;
constexpr uint32_t DRAW_TEXT_VCENTER = 0x4u;
constexpr uint32_t DRAW_TEXT_BOTTOM = 0x8u;
constexpr uint32_t DRAW_TEXT_SINGLELINE = 0x20u;
// Every readout's format: centred both ways on one line.
constexpr uint32_t DT_CENTER_VCENTER_SINGLELINE =
    DRAW_TEXT_CENTER | DRAW_TEXT_VCENTER | DRAW_TEXT_SINGLELINE;
