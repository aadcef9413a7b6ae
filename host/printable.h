// Text from a module (names, imports, strings) shown on a terminal: every control character
// and every byte outside ASCII is written as an escape, so that nothing a module holds can
// break a line in two or reach the terminal as a command.
#pragma once

#include <string>
#include <string_view>

namespace gaugehost {

std::string printable(std::string_view text);

} // namespace gaugehost
