// quarn.dial1: a boost-pressure dial with one needle following simulator variable 0x98.
#pragma once

#include "frame/lifecycle.h"

namespace quarn_dial1 {

constexpr double BOOST_DIVISOR = 1700.0;
constexpr double BOOST_LIMIT = 40.0;
constexpr int SCALE_ROWS = 15;

// The needle's value: the variable over 1700, held between 0 and 40. The needle's record hands
// the host fpu::own_state of it.
double boost_callback(ModuleVar* slot);

GAUGE_MODULE_RECORDS;
extern NeedleElement needle;
extern NonlinearityEntry scale_table[SCALE_ROWS];
extern const FailureRecord failure_list[2];
extern MouseRect mouse_list[3];

} // namespace quarn_dial1
