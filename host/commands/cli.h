// gaugehost's command line: inspect, run and bench.
#pragma once

#include <iosfwd>

namespace gaugehost {

// Exit status: 0 all well, 1 the module broke its contract, 2 bad input. Problems are
// reported on err as one line.
int gaugehost_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace gaugehost
