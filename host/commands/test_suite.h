// `gaugehost test`: the scripts of folders, or a list of them, each run against its module as
// `run` runs it, with one line a script and a summary, or TAP; and a JUnit XML file that CI
// servers read.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace gaugehost {

struct TestRequest {
    std::vector<std::string> paths; // script files, or folders whose *.json files are scripts
    std::string modules = "dist";   // where each script's module is looked for
    std::string junit;              // the JUnit XML file to write, if any
    bool tap = false;               // TAP on standard output instead of a line a script
};

// How one script's run ended, as `run` would have ended it.
struct ScriptOutcome {
    int status = 0;                 // run's exit status
    std::vector<std::string> unmet; // the expectations missed, each naming its step
    std::string message;            // what ended it otherwise (status 1, 2 or 3), one line
};

// Runs one script against one module file.
using RunScript =
    std::function<ScriptOutcome(const std::string& module, const std::string& script)>;

// The scripts the paths name, in order, a folder's sorted by name; throws BadInput for a path
// that is neither, or a folder without scripts.
std::vector<std::string> scripts_named(const std::vector<std::string>& paths);

// The module a script runs against: in `modules`, the file named by the longest part of the
// script's name, cut at its dots, that names one (examples/ranvel.approach.json runs against
// ranvel.approach.gau, or else ranvel.gau). Nothing when none does; `tried` lists the names.
std::optional<std::string> module_of(const std::string& script, const std::string& modules,
                                     std::vector<std::string>& tried);

// Runs every script, prints how each went and a summary, and writes the JUnit file. The
// status is the worst of the scripts': 3, 2, 1, 4, then 0, as `run` means each.
int test_scripts(const TestRequest& request, const RunScript& run_script, std::ostream& out);

} // namespace gaugehost
