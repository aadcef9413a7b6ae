// ostrel: a moving-map waypoint receiver. A heading-up map shows the selected catalogue
// waypoint as a marker relative to the aircraft, at a scale picked from the range by powers
// of two; readouts give the name, the range and the number; each button press clicks.
#pragma once

#include "frame/lifecycle.h"

namespace ostrel {

constexpr int32_t VAR_IGNORED = 1; // a slot whose value the callback does not read
constexpr int32_t VAR_STORAGE = 0; // module storage: the host never writes it

constexpr uint32_t READOUT_COLOUR = 0x0000FFFFu; // yellow
constexpr uint32_t READOUT_THIRD_COLOUR = 0x005C5C5Cu;

constexpr float INITIAL_MAP_SCALE = 4.0f;
// The marker stays on the map for values within this many pixels of the aircraft; beyond,
// it is sent this far off the gauge.
constexpr float MARKER_LIMIT = 60.0f;
constexpr double MARKER_OFF_MAP = 2000.0;

constexpr int NAME_CHARS = 12;
constexpr int RANGE_CHARS = 8;
constexpr int NUMBER_CHARS = 3;
// What the range readout shows when the range has no five-digit value.
constexpr char RANGE_UNKNOWN_TEXT[] = "***** NM";

// State: power_state lives in the overlay's slot, selected_index in the name readout's
// first slot; map_scale is set by range_callback.
extern float map_scale;
double power_state();
double selected_index();

// The map scale for a range: 8 map pixels a mile below 7 NM, halving at 15, 30, 60 and
// each doubling up to 15360 NM. Beyond (or for no number at all) `current` is kept.
float scale_for_range(float range_nm, float current);
// Keeps a marker value on the map, or sends it off the map in its direction; a value that
// is no number goes off the map too.
double clamp_marker(double value);

// The callbacks and handlers; the records hand the host fpu::own_state of each.
int32_t toggle_power(uint32_t position, uint32_t event);
int32_t next_waypoint(uint32_t position, uint32_t event);
int32_t previous_waypoint(uint32_t position, uint32_t event);

double overlay_callback(ModuleVar* slot);
double marker_x_callback(ModuleVar* unused);
double marker_y_callback(ModuleVar* unused);
double range_callback(uint64_t unused);
double name_callback(uint64_t unused);
double number_callback(uint64_t unused);

GAUGE_MODULE_RECORDS;
extern StaticImageElement map_picture;
extern SliderElement marker;
extern IconElement overlay;
extern StringElement name_readout;
extern StringElement range_readout;
extern StringElement number_readout;
extern ModuleVar latitude_var;
extern ModuleVar longitude_var;
extern ModuleVar heading_var;
extern MouseRect mouse_list[8];

} // namespace ostrel
