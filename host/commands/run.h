// `run`: a script against a module, one JSON line per step, with the pictures, animation,
// trace and plot asked for.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/commands/test_suite.h"
#include "host/panel/session.h"

namespace gaugehost {

// What `run` writes besides its lines.
struct RunOutputs {
    std::string png_dir, anim, trace, plot;
    int scale = 1;
    bool areas = false;
};

// Runs the script at `script_path` against `file`; returns the exit status. unmet_out, where
// given, receives the expectations the run missed.
int run(const std::string& file, const std::string& script_path, const HostOptions& options,
        const RunOutputs& outputs, std::ostream& out, std::ostream& err,
        std::vector<std::string>* unmet_out = nullptr);

// What `test` runs of one script: `run` without outputs, its step lines dropped, and how it
// ended kept rather than printed.
ScriptOutcome run_for_test(const std::string& module, const std::string& script,
                           const std::function<HostOptions()>& options);

} // namespace gaugehost
