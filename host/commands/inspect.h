// `inspect`: what a module holds, described, or with --cpu whether it runs on that CPU.
#pragma once

#include <iosfwd>
#include <string>

#include "host/panel/session.h"

namespace gaugehost {

// With --cpu (and no --json), inspect answers the question in one line instead of describing
// the module: "dist/ranvel.gau runs on the pentium: its code needs the i386".
int inspect(const std::string& file, bool as_json, HostOptions options, std::ostream& out,
            std::ostream& err);

} // namespace gaugehost
