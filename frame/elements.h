// Element records, variable slots and mouse rectangles: the binary interface through which
// the panel host reads a gauge. Every offset and size is fixed; bytes marked host are
// zero in the module image and never touched by module code.
#pragma once

#include "contract.h"
#include "gauge_api.h"

GAUGE_RECORDS_BEGIN

struct GaugeHeader;
struct ElementHeader;

// A list of failure pairs ends with (0, 0).
struct FailureRecord {
    int32_t failure_key;
    int32_t failure_action;
};
GAUGE_PIN_SIZE(FailureRecord, 8);

struct ElementHeader {
    int32_t element_type;
    int32_t resource_id;
    int32_t position_x;
    int32_t position_y;
    int32_t previous_position_x; // host
    int32_t previous_position_y; // host
    int32_t offset_x;
    int32_t offset_y;
    GaugeHeader* gauge_header;
    ElementHeader* previous_element; // host
    ElementHeader* const* next_elements;
    const FailureRecord* failure_records;
    uint32_t image_flags;
    uint32_t special_instrumentation;
    uint32_t reserved;
};
GAUGE_PIN_OFFSET(ElementHeader, resource_id, 4);
GAUGE_PIN_OFFSET(ElementHeader, position_x, 8);
GAUGE_PIN_OFFSET(ElementHeader, position_y, 12);
GAUGE_PIN_OFFSET(ElementHeader, previous_position_x, 16);
GAUGE_PIN_OFFSET(ElementHeader, previous_position_y, 20);
GAUGE_PIN_OFFSET(ElementHeader, offset_x, 24);
GAUGE_PIN_OFFSET(ElementHeader, offset_y, 28);
GAUGE_PIN_OFFSET(ElementHeader, gauge_header, 32);
GAUGE_PIN_OFFSET(ElementHeader, previous_element, 36);
GAUGE_PIN_OFFSET(ElementHeader, next_elements, 40);
GAUGE_PIN_OFFSET(ElementHeader, failure_records, 44);
GAUGE_PIN_OFFSET(ElementHeader, image_flags, 48);
GAUGE_PIN_OFFSET(ElementHeader, special_instrumentation, 52);
GAUGE_PIN_OFFSET(ElementHeader, reserved, 56);
GAUGE_PIN_SIZE(ElementHeader, 60);

// A slot through which the host passes one simulator variable. With var_id 0 the host
// never writes var_value, so a module may keep its own state there.
struct ModuleVar {
    int32_t var_id;
    uint8_t var_host_a[8];
    double var_value;
    uint8_t var_host_b[8];
};
GAUGE_PIN_OFFSET(ModuleVar, var_host_a, 4);
GAUGE_PIN_OFFSET(ModuleVar, var_value, 12);
GAUGE_PIN_OFFSET(ModuleVar, var_host_b, 20);
GAUGE_PIN_SIZE(ModuleVar, 28);

// Needle, icon, slider and sprite callbacks take one 4-byte argument (the host passes the
// element's slot); string callbacks take one 8-byte argument that they never read.
using ElementCallback = double(GAUGE_API*)(ModuleVar* slot);
using TextCallback = double(GAUGE_API*)(uint64_t unused);

struct NonlinearityEntry {
    int32_t point_x;
    int32_t point_y;
    double value;
    uint8_t entry_host[8];
};
GAUGE_PIN_OFFSET(NonlinearityEntry, point_y, 4);
GAUGE_PIN_OFFSET(NonlinearityEntry, value, 8);
GAUGE_PIN_OFFSET(NonlinearityEntry, entry_host, 16);
GAUGE_PIN_SIZE(NonlinearityEntry, 24);

struct StaticImageElement {
    ElementHeader header;
    uint8_t host[20];
};
GAUGE_PIN_OFFSET(StaticImageElement, host, 60);
GAUGE_PIN_SIZE(StaticImageElement, 80);

struct NeedleElement {
    ElementHeader header;
    ModuleVar source_var;
    ElementCallback value_callback;
    uint8_t needle_reserved[12];
    int32_t needle_point_x;
    int32_t needle_point_y;
    NonlinearityEntry* nonlinearity_table;
    int32_t nonlinearity_count;
    int32_t needle_setting;
    uint8_t host[100];
};
GAUGE_PIN_OFFSET(NeedleElement, source_var, 60);
GAUGE_PIN_OFFSET(NeedleElement, value_callback, 88);
GAUGE_PIN_OFFSET(NeedleElement, needle_reserved, 92);
GAUGE_PIN_OFFSET(NeedleElement, needle_point_x, 104);
GAUGE_PIN_OFFSET(NeedleElement, needle_point_y, 108);
GAUGE_PIN_OFFSET(NeedleElement, nonlinearity_table, 112);
GAUGE_PIN_OFFSET(NeedleElement, nonlinearity_count, 116);
GAUGE_PIN_OFFSET(NeedleElement, needle_setting, 120);
GAUGE_PIN_OFFSET(NeedleElement, host, 124);
GAUGE_PIN_SIZE(NeedleElement, 224);

struct StringElement {
    ElementHeader header;
    ModuleVar source_vars[3];
    uint8_t host_a[36];
    TextCallback text_callback;
    char* text_buffer; // host
    uint8_t host_b[4];
    int32_t box_width;
    int32_t box_height;
    uint8_t host_c[8];
    uint32_t fore_colour; // COLORREF, 0x00BBGGRR
    uint32_t back_colour;
    uint32_t third_colour;
    uint8_t host_d[28];
    char font_name[32];
    int32_t font_weight;
    int32_t font_charset;
    uint32_t draw_text_flags;
    int32_t char_count;
    uint8_t host_e[16];
};
GAUGE_PIN_OFFSET(StringElement, source_vars, 60);
GAUGE_PIN_OFFSET(StringElement, host_a, 144);
GAUGE_PIN_OFFSET(StringElement, text_callback, 180);
GAUGE_PIN_OFFSET(StringElement, text_buffer, 184);
GAUGE_PIN_OFFSET(StringElement, host_b, 188);
GAUGE_PIN_OFFSET(StringElement, box_width, 192);
GAUGE_PIN_OFFSET(StringElement, box_height, 196);
GAUGE_PIN_OFFSET(StringElement, host_c, 200);
GAUGE_PIN_OFFSET(StringElement, fore_colour, 208);
GAUGE_PIN_OFFSET(StringElement, back_colour, 212);
GAUGE_PIN_OFFSET(StringElement, third_colour, 216);
GAUGE_PIN_OFFSET(StringElement, host_d, 220);
GAUGE_PIN_OFFSET(StringElement, font_name, 248);
GAUGE_PIN_OFFSET(StringElement, font_weight, 280);
GAUGE_PIN_OFFSET(StringElement, font_charset, 284);
GAUGE_PIN_OFFSET(StringElement, draw_text_flags, 288);
GAUGE_PIN_OFFSET(StringElement, char_count, 292);
GAUGE_PIN_OFFSET(StringElement, host_e, 296);
GAUGE_PIN_SIZE(StringElement, 312);

struct SliderElement {
    ElementHeader header;
    ModuleVar x_source_var;
    ElementCallback x_callback;
    double x_scale;
    int32_t x_reserved;
    ModuleVar y_source_var;
    ElementCallback y_callback;
    double y_scale;
    int32_t y_reserved;
    uint8_t host[20];
};
GAUGE_PIN_OFFSET(SliderElement, x_source_var, 60);
GAUGE_PIN_OFFSET(SliderElement, x_callback, 88);
GAUGE_PIN_OFFSET(SliderElement, x_scale, 92);
GAUGE_PIN_OFFSET(SliderElement, x_reserved, 100);
GAUGE_PIN_OFFSET(SliderElement, y_source_var, 104);
GAUGE_PIN_OFFSET(SliderElement, y_callback, 132);
GAUGE_PIN_OFFSET(SliderElement, y_scale, 136);
GAUGE_PIN_OFFSET(SliderElement, y_reserved, 144);
GAUGE_PIN_OFFSET(SliderElement, host, 148);
GAUGE_PIN_SIZE(SliderElement, 168);

struct IconElement {
    ElementHeader header;
    ModuleVar source_var;
    ElementCallback value_callback;
    uint8_t icon_reserved[20];
    int32_t picture_count;
    uint8_t host[20];
};
GAUGE_PIN_OFFSET(IconElement, source_var, 60);
GAUGE_PIN_OFFSET(IconElement, value_callback, 88);
GAUGE_PIN_OFFSET(IconElement, icon_reserved, 92);
GAUGE_PIN_OFFSET(IconElement, picture_count, 112);
GAUGE_PIN_OFFSET(IconElement, host, 116);
GAUGE_PIN_SIZE(IconElement, 136);

// Unlike the slider, the sprite's three slots follow one another with no int32 between.
struct SpriteElement {
    ElementHeader header;
    ModuleVar x_source_var;
    ElementCallback x_callback;
    double x_scale;
    ModuleVar y_source_var;
    ElementCallback y_callback;
    double y_scale;
    ModuleVar rotation_source_var;
    ElementCallback rotation_callback;
    double rotation_scale;
    float texture_scale_x;
    float texture_scale_y;
    uint8_t host[132];
};
GAUGE_PIN_OFFSET(SpriteElement, x_source_var, 60);
GAUGE_PIN_OFFSET(SpriteElement, x_callback, 88);
GAUGE_PIN_OFFSET(SpriteElement, x_scale, 92);
GAUGE_PIN_OFFSET(SpriteElement, y_source_var, 100);
GAUGE_PIN_OFFSET(SpriteElement, y_callback, 128);
GAUGE_PIN_OFFSET(SpriteElement, y_scale, 132);
GAUGE_PIN_OFFSET(SpriteElement, rotation_source_var, 140);
GAUGE_PIN_OFFSET(SpriteElement, rotation_callback, 168);
GAUGE_PIN_OFFSET(SpriteElement, rotation_scale, 172);
GAUGE_PIN_OFFSET(SpriteElement, texture_scale_x, 180);
GAUGE_PIN_OFFSET(SpriteElement, texture_scale_y, 184);
GAUGE_PIN_OFFSET(SpriteElement, host, 188);
GAUGE_PIN_SIZE(SpriteElement, 320);

// Handlers take two 4-byte arguments that no handler reads, and return 0.
using MouseHandler = int32_t(GAUGE_API*)(uint32_t position, uint32_t event);

struct MouseRect {
    int32_t rect_type;
    int32_t box_x;
    int32_t box_y;
    int32_t box_w;
    int32_t box_h;
    int32_t cursor;
    int32_t help_id;
    uint32_t mouse_flags;
    int32_t event_id;
    MouseHandler handler;
    void* api_data;
};
GAUGE_PIN_OFFSET(MouseRect, box_x, 4);
GAUGE_PIN_OFFSET(MouseRect, box_y, 8);
GAUGE_PIN_OFFSET(MouseRect, box_w, 12);
GAUGE_PIN_OFFSET(MouseRect, box_h, 16);
GAUGE_PIN_OFFSET(MouseRect, cursor, 20);
GAUGE_PIN_OFFSET(MouseRect, help_id, 24);
GAUGE_PIN_OFFSET(MouseRect, mouse_flags, 28);
GAUGE_PIN_OFFSET(MouseRect, event_id, 32);
GAUGE_PIN_OFFSET(MouseRect, handler, 36);
GAUGE_PIN_OFFSET(MouseRect, api_data, 40);
GAUGE_PIN_SIZE(MouseRect, 44);

// A structural mouse record (start, end of a parent, end of list): empty box, no cursor,
// no handler.
constexpr MouseRect mouse_structural(int32_t rect_type, int32_t help_id = 0) {
    return MouseRect{rect_type, 0, 0, 0, 0, CURSOR_NONE, help_id, 0, 0, nullptr, nullptr};
}

GAUGE_RECORDS_END

// Shows or hides an element by the power state; no other bit changes at run time.
inline void set_hidden(ElementHeader& element, bool hidden) {
    element.image_flags =
        hidden ? (element.image_flags | HIDDEN_BIT) : (element.image_flags & ~HIDDEN_BIT);
}
