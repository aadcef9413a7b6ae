#include "quarn.dial1/dial.h"

#include "frame/fpu.h"

namespace quarn_dial1 {

// What the needle's callback computes. The needle's record below hands the host
// fpu::own_state of it, which runs it under the module's own floating-point state.
double boost_callback(ModuleVar* slot) {
    const double v = slot->var_value / BOOST_DIVISOR;
    if (v > BOOST_LIMIT) {
        return BOOST_LIMIT;
    }
    // Negative values, -0 and NaN all rest the needle at 0: a NaN handed on would leave the
    // host's scale lookup with no row to place the needle by.
    if (!(v > 0.0)) {
        return 0.0;
    }
    return v;
}

using DialLifecycle = Lifecycle<binding>;

constinit ImportTable import_table = {IMPORT_ID, nullptr, {0, 0}};
constinit GaugeHeader gauge_header =
    make_gauge_header<DialLifecycle>("quarn.dial1", element_list, 57);
constinit Linkage linkage = {
    LINKAGE_ID, linkage_nothing, linkage_nothing, {0, 0, 0}, {&gauge_header, nullptr}};

constinit const FailureRecord failure_list[2] = {{1, 2}, {0, 0}};

// Scale marks round the pivot (150, 150), clockwise from the lower left as the value rises.
// Writable: each row's last eight bytes are the host's to fill while the gauge is installed.
constinit NonlinearityEntry scale_table[SCALE_ROWS] = {
    {53, 219, 0.0, {}},   {33, 150, 4.0, {}},   {67, 69, 12.0, {}},   {124, 37, 16.0, {}},
    {161, 35, 18.0, {}},  {203, 45, 20.0, {}},  {227, 66, 22.0, {}},  {255, 105, 24.0, {}},
    {263, 150, 26.0, {}}, {266, 183, 28.0, {}}, {248, 206, 30.0, {}}, {230, 212, 32.0, {}},
    {213, 241, 34.0, {}}, {193, 252, 36.0, {}}, {150, 260, 38.0, {}},
};

constinit NeedleElement needle = {{ELEMENT_NEEDLE, 8192, 150, 150, 0, 0, 13, 10, &gauge_header,
                                   nullptr, nullptr, failure_list,
                                   IMAGE_TRANSPARENT | IMAGE_DYNAMIC, 0, 0},
                                  {VAR_BOOST_PRESSURE, {}, 0.0, {}},
                                  fpu::own_state<boost_callback>,
                                  {},
                                  114,
                                  10,
                                  scale_table,
                                  SCALE_ROWS,
                                  6,
                                  {}};

constinit ElementHeader* const face_children[2] = {&needle.header, nullptr};

constinit StaticImageElement face = {{ELEMENT_STATIC_IMAGE, 4096, 0, 0, 0, 0, 0, 0, &gauge_header,
                                      nullptr, face_children, failure_list, IMAGE_TRANSPARENT, 0,
                                      0},
                                     {}};

constinit ElementHeader* const element_list[2] = {&face.header, nullptr};

// No buttons: the dial ignores clicks and only carries its help identifier.
constinit MouseRect mouse_list[3] = {
    mouse_structural(MOUSE_PARENT_START, 0xA021),
    mouse_structural(MOUSE_PARENT_END),
    mouse_structural(MOUSE_LIST_END),
};

constinit const GaugeBinding binding = {&import_table, &face, &gauge_header, mouse_list};

} // namespace quarn_dial1
