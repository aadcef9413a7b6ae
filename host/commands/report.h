// What gaugehost prints: the module described (inspect), and one JSON line per script step
// (run).
#pragma once

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host/panel/session.h"

namespace gaugehost {

// Exports, imports, resources, version block, linkage, header, element tree, mouse list.
nlohmann::ordered_json describe_module(const Session& session);
// The same, readable: one "key: value" line per field, nested by indentation.
void print_text(std::ostream& out, const nlohmann::ordered_json& value, int indent = 0);

// Runs a script against a session and writes one JSON line per step. Returns the exit status
// (0 all well, 1 contract broken); throws BadInput for a malformed script.
// After each step (the load included), `after_step` is given the step's number and the
// results of the latest frame (none before the first frame).
// Each frame of a fly step is given to `after_flown_frame` as well.
using StepObserver = std::function<void(size_t step, const std::vector<ElementResult>& frame)>;
using FrameObserver = std::function<void(const std::vector<ElementResult>& frame)>;
int run_script(Session& session, const nlohmann::json& script, std::ostream& out,
               const StepObserver& after_step = {}, const FrameObserver& after_flown_frame = {});

// A double as JSON: NaN and the infinities have no JSON number, so they become strings.
nlohmann::ordered_json json_number(double v);
// A panel service call and a sound call as run reports them.
nlohmann::ordered_json service_json(const ServiceCall& call);
nlohmann::ordered_json sound_json(const SoundCall& call);

// The violations recorded after the first `seen` of them: the messages kept, and how many more
// the log counted without keeping.
struct NewViolations {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    uint64_t not_kept = 0;
};
NewViolations violations_since(const ViolationLog& log, uint64_t seen);

// Parses and checks a script file ("-": standard input); throws BadInput when it is not valid
// JSON (a NUL byte or anything after the value included), names a key twice in one object,
// nests deeper than a script may, has a step that is wrong, or takes past the run's deadline
// to read.
nlohmann::json read_script(const std::string& path, const HostOptions& limits);

// A simulator variable's number as scripts and --var write it: decimal digits, or 0x and
// hexadecimal digits, up to 32 bits; anything else (a sign, a space, a leading-zero octal
// reading) is none.
std::optional<uint32_t> parse_variable_id(std::string_view text);

} // namespace gaugehost
