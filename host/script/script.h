// A script file read: parsed, checked and turned into typed steps before anything runs, so
// that a bad step never leaves a half run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/panel/session.h"
#include "host/script/step.h"

namespace gaugehost {

struct Script {
    uint32_t install_value = 0; // what the gauge's install routine is handed
    std::vector<Step> steps;
};

// Reads a script file ("-": standard input); throws BadInput, naming the file, when it is not
// valid JSON (a NUL byte or anything after the value included), names a key twice in one
// object, nests deeper than a script may, has a step that is wrong, or takes past the run's
// deadline to read.
Script read_script(const std::string& path, const HostOptions& limits);

} // namespace gaugehost
