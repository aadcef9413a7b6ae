// How gaugehost writes what it found in a module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gaugehost {

// Text from a module (names, imports, strings) shown on a terminal: every control character
// and every byte outside ASCII is written as an escape, so that nothing a module holds can
// break a line in two or reach the terminal as a command.
std::string printable(std::string_view text);

// A 32-bit value as messages give addresses and fields: 0x and eight hexadecimal digits.
std::string hex32(uint32_t value);

} // namespace gaugehost
