// `run`: a script against a module, one JSON line per step, with the pictures, animation,
// trace and plot asked for.
#pragma once

#include <chrono>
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
    std::vector<std::string> plot_series; // the plot's series by name (none: all that changed)
    int scale = 1;
    bool areas = false;
};

// Runs the script at `script_path` against `file`; returns the exit status. unmet_out, where
// given, receives the expectations the run missed.
int run(const std::string& file, const std::string& script_path, const HostOptions& options,
        const RunOutputs& outputs, std::ostream& out, std::ostream& err,
        std::vector<std::string>* unmet_out = nullptr);

// `run --watch`: runs the script, then again whenever the module's file or the script's is
// rewritten, until interrupted; before each later run a line on standard error says what
// changed. Returns the last run's status. What watches is given: `go_on` is asked after each
// run (the command's never says no), `each_look` runs at each look at the files.
struct Watching {
    std::function<bool(unsigned runs)> go_on = [](unsigned) { return true; };
    std::function<void()> each_look;
    std::chrono::milliseconds every{200};
};
int run_watching(const std::string& file, const std::string& script_path,
                 const std::function<HostOptions()>& options, const RunOutputs& outputs,
                 std::ostream& out, std::ostream& err, const Watching& watching = {});

// What `test` runs of one script: `run` without outputs, its step lines dropped, and how it
// ended kept rather than printed.
ScriptOutcome run_for_test(const std::string& module, const std::string& script,
                           const std::function<HostOptions()>& options);

} // namespace gaugehost
