/*
 * Runs each named script against the module its name points to, times it, and reports how each
 * went as plain lines or TAP, plus an optional JUnit XML file. scripts_named turns folders into
 * their sorted *.json files, module_of searches the modules folder from the longest dot-cut of the
 * script's name down, and test_scripts joins these through the caller's run_script. badness ranks
 * exit statuses; that one ranking picks the command's own status, sorts the summary's counts and
 * splits JUnit failures from errors.
 */
#include "host/commands/test_suite.h"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/script/expect.h"

namespace gaugehost {

namespace fs = std::filesystem;

namespace {

// How bad a status is, worst last: all passed, expectations missed, the contract broken, bad
// input, a fault of gaugehost's own.
int badness(int status) {
    // The rank is always 0 to 4, which summary relies on to index its five counts; for example,
    // statuses 1 and EXIT_EXPECTATION_FAILED rank 2 and 1, so 1 is the worse.
    switch (status) {
    case 0:
        return 0;
    case EXIT_EXPECTATION_FAILED:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    default:
        return 4;
    }
}

// Status 2 and any status not listed here both read ERROR; no word is longer than five letters,
// which print_lines pads to six columns.
const char* verdict(int status) {
    switch (status) {
    case 0:
        return "ok";
    case EXIT_EXPECTATION_FAILED:
        return "FAIL";
    case 1:
        return "BROKE";
    default:
        return "ERROR";
    }
}

struct Tried {
    std::string script;
    std::string module; // empty when none was found
    ScriptOutcome outcome;
    double seconds = 0;
};

std::string seconds_text(double seconds) {
    std::ostringstream s;
    s.precision(3);
    s << std::fixed << seconds;
    return s.str();
}

std::string summary(const std::vector<Tried>& runs) {
    // Indexed by badness, so five slots cover every status, however unusual.
    size_t counts[5] = {};
    for (const Tried& t : runs) {
        ++counts[badness(t.outcome.status)];
    }
    std::string line = std::to_string(runs.size()) +
                       (runs.size() == 1 ? " script: " : " scripts: ") + std::to_string(counts[0]) +
                       " passed";
    // what[i] names bucket i; slot 0 stays empty because passes always lead the line, giving for
    // example "3 scripts: 1 passed, 2 broke the contract".
    const char* const what[] = {"", "missed expectations", "broke the contract", "could not run",
                                "met a fault of gaugehost"};
    for (int i = 1; i < 5; ++i) {
        if (counts[i] != 0) {
            line += ", " + std::to_string(counts[i]) + " " + what[i];
        }
    }
    return line;
}

void print_lines(const std::vector<Tried>& runs, std::ostream& out) {
    for (const Tried& t : runs) {
        const ScriptOutcome& o = t.outcome;
        // Pads the verdict to six characters ("ok" takes four spaces, "BROKE" one), so the script
        // names line up in one column.
        out << verdict(o.status) << std::string(6 - std::string(verdict(o.status)).size(), ' ')
            << printable(t.script);
        // A script with no module found shows neither module nor time, only the message saying
        // what was looked for.
        if (!t.module.empty()) {
            out << "  (" << printable(t.module) << ", " << seconds_text(t.seconds) << " s)";
        }
        if (!o.message.empty()) {
            out << ": " << printable(o.message);
        }
        out << "\n";
        // Each missed expectation gets its own indented line under its script.
        for (const std::string& miss : o.unmet) {
            out << "      " << printable(miss) << "\n";
        }
    }
    out << summary(runs) << "\n";
}

// TAP version 13, with what went wrong as each test point's YAML block.
void print_tap(const std::vector<Tried>& runs, std::ostream& out) {
    // Writes the text as a JSON string literal, which YAML reads as a double-quoted scalar;
    // non-ASCII is escaped, and bad UTF-8 is replaced rather than throwing.
    const auto quoted = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    out << "TAP version 13\n1.." << runs.size() << "\n";
    for (size_t i = 0; i < runs.size(); ++i) {
        const Tried& t = runs[i];
        const ScriptOutcome& o = t.outcome;
        // A test point's description may not hold a '#', which starts a directive.
        std::string name = printable(t.script);
        std::replace(name.begin(), name.end(), '#', '_');
        // Test points count from 1; a passing point gets no YAML block.
        out << (o.status == 0 ? "ok " : "not ok ") << i + 1 << " - " << name << "\n";
        if (o.status == 0) {
            continue;
        }
        // The YAML block sits between "---" and "...", indented two spaces under its test point.
        out << "  ---\n  status: " << o.status << "\n";
        if (!t.module.empty()) {
            out << "  module: " << quoted(t.module) << "\n";
        }
        if (!o.message.empty()) {
            out << "  message: " << quoted(o.message) << "\n";
        }
        if (!o.unmet.empty()) {
            out << "  unmet:\n";
            for (const std::string& miss : o.unmet) {
                out << "    - " << quoted(miss) << "\n";
            }
        }
        out << "  ...\n";
    }
    // The summary goes out as a TAP comment line, so a TAP reader does not take it for a test
    // point.
    out << "# " << summary(runs) << "\n";
}

// JUnit XML as CI servers read it: a test case a script; a failure for each expectation it
// missed, or for the contract it broke; an error where it could not run.
void write_junit(const std::vector<Tried>& runs, double seconds, const std::string& path) {
    // Missed expectations and broken contracts (ranks 1 and 2) count as failures; bad input and
    // gaugehost's own faults (ranks 3 and 4) count as errors.
    size_t failures = 0, errors = 0;
    for (const Tried& t : runs) {
        const int b = badness(t.outcome.status);
        failures += (b == 1 || b == 2) ? 1 : 0;
        errors += b >= 3 ? 1 : 0;
    }
    pugi::xml_document doc;
    pugi::xml_node suites = doc.append_child("testsuites");
    pugi::xml_node suite = suites.append_child("testsuite");
    // The outer testsuites and the single testsuite carry the same totals.
    for (pugi::xml_node n : {suites, suite}) {
        n.append_attribute("name") = "gaugehost test";
        n.append_attribute("tests") = static_cast<unsigned long long>(runs.size());
        n.append_attribute("failures") = static_cast<unsigned long long>(failures);
        n.append_attribute("errors") = static_cast<unsigned long long>(errors);
        n.append_attribute("time") = seconds_text(seconds).c_str();
    }
    for (const Tried& t : runs) {
        const fs::path script(t.script);
        pugi::xml_node c = suite.append_child("testcase");
        // examples/ranvel.approach.json becomes classname "examples" and name
        // "ranvel.approach.json"; a bare file name gets classname ".".
        c.append_attribute("classname") =
            script.has_parent_path() ? script.parent_path().generic_string().c_str() : ".";
        c.append_attribute("name") = script.filename().generic_string().c_str();
        c.append_attribute("file") = t.script.c_str();
        c.append_attribute("time") = seconds_text(t.seconds).c_str();
        const ScriptOutcome& o = t.outcome;
        const auto add = [&](const char* kind, const char* type, const std::string& message) {
            pugi::xml_node f = c.append_child(kind);
            f.append_attribute("type") = type;
            f.append_attribute("message") = printable(message).c_str();
            f.text() = printable(message).c_str();
        };
        // Each unmet expectation is its own failure element, so one test case can hold several,
        // yet it counts once in the totals above.
        for (const std::string& miss : o.unmet) {
            add("failure", "expectation", miss);
        }
        // Only status 1 adds a contract failure; an expectation-failed status is shown through its
        // unmet entries alone, and status 0 adds nothing.
        if (o.status == 1) {
            add("failure", "contract", o.message);
        } else if (badness(o.status) == 3) {
            add("error", "bad input", o.message);
        } else if (badness(o.status) == 4) {
            add("error", "internal error", o.message);
        }
        if (!t.module.empty()) {
            // Prepended so the properties come before any failure or error child already added.
            pugi::xml_node properties = c.prepend_child("properties");
            pugi::xml_node module = properties.append_child("property");
            module.append_attribute("name") = "module";
            module.append_attribute("value") = t.module.c_str();
        }
    }
    // The lines or TAP have already been printed by now, so a file that cannot be saved throws
    // after the output.
    if (!doc.save_file(path.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) {
        throw BadInput("cannot write " + path);
    }
}

} // namespace

std::vector<std::string> scripts_named(const std::vector<std::string>& paths) {
    // An empty list is refused outright rather than running nothing and passing.
    if (paths.empty()) {
        throw BadInput("test needs scripts, or folders of them");
    }
    std::vector<std::string> scripts;
    for (const std::string& path : paths) {
        std::error_code ec;
        // The error_code overloads do not throw: a path whose status cannot be read falls through
        // to the "no script or folder" error.
        if (fs::is_directory(path, ec)) {
            std::vector<std::string> found;
            for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) {
                // Only .json regular files directly inside the folder count; subfolders are not
                // searched.
                if (e.path().extension() == ".json" && e.is_regular_file(ec)) {
                    found.push_back(e.path().generic_string());
                }
            }
            // Any error left in ec after the scan is reported as an unreadable folder.
            if (ec) {
                throw BadInput("cannot read the folder " + path + ": " + ec.message());
            }
            if (found.empty()) {
                throw BadInput("no scripts (*.json) in the folder " + path);
            }
            // Sorting happens within each folder only; the paths themselves stay in the order
            // given, and a script named twice runs twice.
            std::sort(found.begin(), found.end());
            scripts.insert(scripts.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(path, ec)) {
            scripts.push_back(path);
        } else {
            throw BadInput("no script or folder " + path);
        }
    }
    return scripts;
}

std::optional<std::string> module_of(const std::string& script, const std::string& modules,
                                     std::vector<std::string>& tried) {
    // stem drops both the folder and the last extension: examples/ranvel.approach.json gives
    // "ranvel.approach", so ranvel.approach.gau is tried, then ranvel.gau.
    std::string name = fs::path(script).stem().string();
    while (!name.empty()) {
        const fs::path candidate = fs::path(modules) / (name + ".gau");
        // Only the file name is recorded, for the message test_scripts builds when nothing
        // matches.
        tried.push_back(candidate.filename().string());
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate.generic_string();
        }
        const size_t dot = name.rfind('.');
        // With no dot left, the name becomes empty and the loop ends.
        name = dot == std::string::npos ? std::string() : name.substr(0, dot);
    }
    return std::nullopt;
}

int test_scripts(const TestRequest& request, const RunScript& run_script, std::ostream& out) {
    const std::vector<std::string> scripts = scripts_named(request.paths);
    std::vector<Tried> runs;
    // 0 has the lowest badness, so any failing script replaces it.
    int worst = 0;
    const auto began = std::chrono::steady_clock::now();
    for (const std::string& script : scripts) {
        Tried t;
        t.script = script;
        std::vector<std::string> tried;
        // The measured time includes the module search as well as the run.
        const auto started = std::chrono::steady_clock::now();
        if (const std::optional<std::string> module = module_of(script, request.modules, tried)) {
            t.module = *module;
            t.outcome = run_script(*module, script);
        } else {
            std::string names;
            for (const std::string& n : tried) {
                names += (names.empty() ? "" : ", ") + n;
            }
            // A script without a module counts as bad input, status 2, like a run that could not
            // start.
            t.outcome.status = 2;
            t.outcome.message = "no module for it in " + request.modules + " (looked for " +
                                (names.empty() ? std::string("a name") : names) + ")";
        }
        t.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Only a strictly worse rank replaces worst, so among several unknown statuses (all rank
        // 4) the first one seen is returned.
        if (badness(t.outcome.status) > badness(worst)) {
            worst = t.outcome.status;
        }
        runs.push_back(std::move(t));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Everything is printed before the JUnit file is written.
    if (request.tap) {
        print_tap(runs, out);
    } else {
        print_lines(runs, out);
    }
    if (!request.junit.empty()) {
        write_junit(runs, seconds, request.junit);
    }
    return worst;
}

} // namespace gaugehost
