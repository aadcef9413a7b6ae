// ranvel: a 100 x 100 waypoint receiver. A pointer turns to the selected waypoint's bearing
// relative to the aircraft's nose; readouts show its range, name and number. A power switch,
// two arrows stepping by one and two areas of the number stepping by ten.
#pragma once

#include "frame/lifecycle.h"
#include "ranvel/catalogue.h"

namespace ranvel {

// Slots whose value the callback ignores, computing from other sources.
constexpr int32_t IGNORED_VARIABLE = 1;

constexpr int32_t NAME_CHARS = 10;
constexpr int32_t RANGE_CHARS = 5;
constexpr int32_t NUMBER_CHARS = 3;

// Texts for ranges no position on the earth can give (garbage from the simulator).
constexpr char RANGE_UNKNOWN_TEXT[] = "  ---"; // not a number
constexpr char RANGE_TOO_FAR_TEXT[] = "*****"; // 100000 miles or more, or infinite

// The relative bearing the pointer turns to: whole degrees clockwise from the nose. Any
// input gives a defined result (non-finite ones give 0, dead ahead).
int16_t relative_bearing(double bearing_deg, double heading_deg);
// The range readout's five characters and a NUL: tenths below 9.95 miles, whole miles cut
// down from there on.
void write_range_text(char* buffer, float range_nm);

// The callbacks and handlers; the records hand the host fpu::own_state of each.
double bearing_callback(ModuleVar* unused);
double range_callback(uint64_t unused);
double name_callback(uint64_t unused);
double number_callback(uint64_t unused);

int32_t toggle_power(uint32_t position, uint32_t event);
int32_t next_waypoint(uint32_t position, uint32_t event);
int32_t previous_waypoint(uint32_t position, uint32_t event);
int32_t forward_ten(uint32_t position, uint32_t event);
int32_t back_ten(uint32_t position, uint32_t event);

// State: the power (0 off, 1 on) and, in the name readout's first slot, the selected index.
extern uint16_t power_state;
double& selected_index();

GAUGE_MODULE_RECORDS;
extern SpriteElement bearing_pointer;
extern StringElement name_readout;
extern StringElement range_readout;
extern StringElement number_readout;
extern ElementHeader* const face_children[5];
extern MouseRect mouse_list[10];
extern ModuleVar latitude_slot;
extern ModuleVar longitude_slot;
extern ModuleVar heading_slot;

} // namespace ranvel
