// The module's records as they lie in guest memory: 32-bit little-endian fields at fixed
// offsets, whatever the host's own pointer size. The host copies a record out of guest
// memory into one of these views and reads its fields; it never casts guest bytes to the
// module's own structs, whose pointers are 8 bytes wide here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/contract.h"
#include "host/base/little_endian.h"

namespace gaugehost {

struct GLinkage {
    le32 linkage_id;
    le32 linkage_init;
    le32 linkage_deinit;
    le32 linkage_spare[3];
    le32 gauge_list[2];
};
GH_AT(GLinkage, linkage_init, 4);
GH_AT(GLinkage, linkage_deinit, 8);
GH_AT(GLinkage, gauge_list, 24);
static_assert(sizeof(GLinkage) == 32);

struct GImportTable {
    le32 import_id;
    le32 services;
    le32 import_spare[2];
};
GH_AT(GImportTable, services, 4);
static_assert(sizeof(GImportTable) == 16);

struct GGaugeHeader {
    le32 header_version;
    le32 header_name;
    le32 header_elements;
    le32 on_query;
    le32 on_install;
    le32 on_initialize;
    le32 on_update;
    le32 on_generate;
    le32 on_draw;
    le32 on_kill;
    le32 header_spare;
    le32 header_size;
    le32 header_tail[10];
};
GH_AT(GGaugeHeader, header_elements, 8);
GH_AT(GGaugeHeader, on_query, 12);
GH_AT(GGaugeHeader, on_kill, 36);
GH_AT(GGaugeHeader, header_size, 44);
static_assert(sizeof(GGaugeHeader) == 88);

struct GElementHeader {
    le32 element_type;
    le32 resource_id;
    le32 position_x;
    le32 position_y;
    le32 previous_position_x;
    le32 previous_position_y;
    le32 offset_x;
    le32 offset_y;
    le32 gauge_header;
    le32 previous_element;
    le32 next_elements;
    le32 failure_records;
    le32 image_flags;
    le32 special_instrumentation;
    le32 reserved;
};
GH_AT(GElementHeader, offset_x, 24);
GH_AT(GElementHeader, gauge_header, 32);
GH_AT(GElementHeader, next_elements, 40);
GH_AT(GElementHeader, failure_records, 44);
GH_AT(GElementHeader, image_flags, 48);
GH_AT(GElementHeader, reserved, 56);
static_assert(sizeof(GElementHeader) == 60);

struct GModuleVar {
    le32 var_id;
    uint8_t var_host_a[8];
    lef64 var_value;
    uint8_t var_host_b[8];
};
GH_AT(GModuleVar, var_value, 12);
static_assert(sizeof(GModuleVar) == 28);
constexpr uint32_t VAR_VALUE_OFFSET = offsetof(GModuleVar, var_value);

struct GStaticImage {
    GElementHeader header;
    le32 host_context; // the host's per-gauge context, left here by element-list install
    uint8_t host[16];
};
GH_AT(GStaticImage, host_context, 60);
static_assert(sizeof(GStaticImage) == 80);

struct GNeedle {
    GElementHeader header;
    GModuleVar source_var;
    le32 value_callback;
    uint8_t needle_reserved[12];
    le32 needle_point_x;
    le32 needle_point_y;
    le32 nonlinearity_table;
    le32 nonlinearity_count;
    le32 needle_setting;
    uint8_t host[100];
};
GH_AT(GNeedle, source_var, 60);
GH_AT(GNeedle, value_callback, 88);
GH_AT(GNeedle, needle_point_x, 104);
GH_AT(GNeedle, nonlinearity_table, 112);
GH_AT(GNeedle, nonlinearity_count, 116);
GH_AT(GNeedle, needle_setting, 120);
static_assert(sizeof(GNeedle) == 224);

struct GNonlinearity {
    le32 point_x;
    le32 point_y;
    lef64 value;
    uint8_t entry_host[8];
};
GH_AT(GNonlinearity, value, 8);
static_assert(sizeof(GNonlinearity) == 24);

struct GString {
    GElementHeader header;
    GModuleVar source_vars[3];
    uint8_t host_a[36];
    le32 text_callback;
    le32 text_buffer;
    uint8_t host_b[4];
    le32 box_width;
    le32 box_height;
    uint8_t host_c[8];
    le32 fore_colour;
    le32 back_colour;
    le32 third_colour;
    uint8_t host_d[28];
    char font_name[32];
    le32 font_weight;
    le32 font_charset;
    le32 draw_text_flags;
    le32 char_count;
    uint8_t host_e[16];
};
GH_AT(GString, source_vars, 60);
GH_AT(GString, text_callback, 180);
GH_AT(GString, text_buffer, 184);
GH_AT(GString, box_width, 192);
GH_AT(GString, fore_colour, 208);
GH_AT(GString, third_colour, 216);
GH_AT(GString, font_name, 248);
GH_AT(GString, font_weight, 280);
GH_AT(GString, draw_text_flags, 288);
GH_AT(GString, char_count, 292);
static_assert(sizeof(GString) == 312);
constexpr uint32_t TEXT_BUFFER_OFFSET = offsetof(GString, text_buffer);

struct GSlider {
    GElementHeader header;
    GModuleVar x_source_var;
    le32 x_callback;
    lef64 x_scale;
    le32 x_reserved;
    GModuleVar y_source_var;
    le32 y_callback;
    lef64 y_scale;
    le32 y_reserved;
    uint8_t host[20];
};
GH_AT(GSlider, x_callback, 88);
GH_AT(GSlider, x_scale, 92);
GH_AT(GSlider, y_source_var, 104);
GH_AT(GSlider, y_callback, 132);
GH_AT(GSlider, y_scale, 136);
static_assert(sizeof(GSlider) == 168);

struct GIcon {
    GElementHeader header;
    GModuleVar source_var;
    le32 value_callback;
    uint8_t icon_reserved[20];
    le32 picture_count;
    uint8_t host[20];
};
GH_AT(GIcon, value_callback, 88);
GH_AT(GIcon, picture_count, 112);
static_assert(sizeof(GIcon) == 136);

struct GSprite {
    GElementHeader header;
    GModuleVar x_source_var;
    le32 x_callback;
    lef64 x_scale;
    GModuleVar y_source_var;
    le32 y_callback;
    lef64 y_scale;
    GModuleVar rotation_source_var;
    le32 rotation_callback;
    lef64 rotation_scale;
    lef32 texture_scale_x;
    lef32 texture_scale_y;
    uint8_t host[132];
};
GH_AT(GSprite, x_callback, 88);
GH_AT(GSprite, y_source_var, 100);
GH_AT(GSprite, y_callback, 128);
GH_AT(GSprite, rotation_source_var, 140);
GH_AT(GSprite, rotation_callback, 168);
GH_AT(GSprite, rotation_scale, 172);
GH_AT(GSprite, texture_scale_x, 180);
static_assert(sizeof(GSprite) == 320);

struct GMouseRect {
    le32 rect_type;
    le32 box_x;
    le32 box_y;
    le32 box_w;
    le32 box_h;
    le32 cursor;
    le32 help_id;
    le32 mouse_flags;
    le32 event_id;
    le32 handler;
    le32 api_data;
};
GH_AT(GMouseRect, mouse_flags, 28);
GH_AT(GMouseRect, handler, 36);
static_assert(sizeof(GMouseRect) == 44);

struct GFailureRecord {
    le32 failure_key;
    le32 failure_action;
};
static_assert(sizeof(GFailureRecord) == 8);

// Bytes each kind occupies; 0 for a value that names no kind.
constexpr uint32_t element_size(int32_t kind) {
    switch (kind) {
    case ELEMENT_STATIC_IMAGE:
        return sizeof(GStaticImage);
    case ELEMENT_NEEDLE:
        return sizeof(GNeedle);
    case ELEMENT_STRING:
        return sizeof(GString);
    case ELEMENT_SLIDER:
        return sizeof(GSlider);
    case ELEMENT_ICON:
        return sizeof(GIcon);
    case ELEMENT_SPRITE:
        return sizeof(GSprite);
    default:
        return 0;
    }
}

constexpr const char* element_kind_name(int32_t kind) {
    switch (kind) {
    case ELEMENT_STATIC_IMAGE:
        return "static_image";
    case ELEMENT_NEEDLE:
        return "needle";
    case ELEMENT_STRING:
        return "string";
    case ELEMENT_SLIDER:
        return "slider";
    case ELEMENT_ICON:
        return "icon";
    case ELEMENT_SPRITE:
        return "sprite";
    default:
        return "unknown";
    }
}

// A mouse record's cursor as a designer would name it: "hand", "up", "down", "none", or its
// number where it is none of those.
inline std::string cursor_name(int32_t cursor) {
    switch (cursor) {
    case CURSOR_NONE:
        return "none";
    case CURSOR_UP:
        return "up";
    case CURSOR_DOWN:
        return "down";
    case CURSOR_HAND:
        return "hand";
    default:
        return std::to_string(cursor);
    }
}

// The events a mouse record's flags take, named: "left click", "left click held"; any other
// bits follow in hexadecimal.
inline std::string mouse_events(uint32_t flags) {
    constexpr uint32_t HELD = MOUSE_FLAGS_STEP & ~MOUSE_FLAGS_BUTTON;
    std::string named = (flags & MOUSE_FLAGS_BUTTON) != 0 ? "left click" : "";
    if ((flags & HELD) != 0) {
        named += named.empty() ? "held" : " held";
    }
    if (const uint32_t rest = flags & ~(MOUSE_FLAGS_BUTTON | HELD); rest != 0 || named.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", rest);
        named += (named.empty() ? "" : " + ") + std::string(hex);
    }
    return named;
}

// What a frame reports of an element of this kind besides "hidden": the callbacks it may have,
// in the order a frame calls them, and a string's text. A callback the module left null is
// not reported.
inline std::vector<const char*> element_fields(int32_t kind) {
    switch (kind) {
    case ELEMENT_NEEDLE:
    case ELEMENT_ICON:
        return {"value_callback"};
    case ELEMENT_STRING:
        return {"text_callback", "text"};
    case ELEMENT_SLIDER:
        return {"x_callback", "y_callback"};
    case ELEMENT_SPRITE:
        return {"x_callback", "y_callback", "rotation_callback"};
    default:
        return {};
    }
}

// The seven lifecycle routines a gauge header names, in the header's order.
enum class Lifecycle { Query, Install, Initialize, Update, Generate, Draw, Kill };

struct LifecycleRoutine {
    Lifecycle which;
    const char* name;       // as scripts call it; the header's field is "on_" and the name
    uint32_t header_offset; // of its address in the gauge header
    bool takes_value;       // install and generate hand on a value from the host
};
constexpr LifecycleRoutine LIFECYCLE[] = {
    {Lifecycle::Query, "query", offsetof(GGaugeHeader, on_query), false},
    {Lifecycle::Install, "install", offsetof(GGaugeHeader, on_install), true},
    {Lifecycle::Initialize, "initialize", offsetof(GGaugeHeader, on_initialize), false},
    {Lifecycle::Update, "update", offsetof(GGaugeHeader, on_update), false},
    {Lifecycle::Generate, "generate", offsetof(GGaugeHeader, on_generate), true},
    {Lifecycle::Draw, "draw", offsetof(GGaugeHeader, on_draw), false},
    {Lifecycle::Kill, "kill", offsetof(GGaugeHeader, on_kill), false},
};
constexpr const LifecycleRoutine& lifecycle_routine(Lifecycle which) {
    return LIFECYCLE[static_cast<size_t>(which)];
}
// The table is indexed by the enum: each row must stand at its routine's place.
constexpr bool lifecycle_table_in_enum_order() {
    for (size_t i = 0; i < std::size(LIFECYCLE); ++i) {
        if (static_cast<size_t>(LIFECYCLE[i].which) != i) {
            return false;
        }
    }
    return std::size(LIFECYCLE) == static_cast<size_t>(Lifecycle::Kill) + 1;
}
static_assert(lifecycle_table_in_enum_order());
// The routine a script names ("query" ... "kill"), or nothing.
inline std::optional<Lifecycle> lifecycle_named(std::string_view name) {
    for (const LifecycleRoutine& r : LIFECYCLE) {
        if (name == r.name) {
            return r.which;
        }
    }
    return std::nullopt;
}

} // namespace gaugehost
