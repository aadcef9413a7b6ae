// What gaugehost prints: the module described (inspect), and one JSON line per script step
// (run).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host/panel/session.h"

namespace gaugehost {

// The value of a field that only the emulator can know, in a line from the real CPU.
constexpr const char* EMULATOR_ONLY = "emulator only";

// Exports, imports, resources, version block, linkage, header, element tree, mouse list.
nlohmann::ordered_json describe_module(const Session& session);
// The same, readable: one "key: value" line per field, nested by indentation.
void print_text(std::ostream& out, const nlohmann::ordered_json& value, int indent = 0);

// What a caller of run_script watches. `op` is the step's kind ("load" for the start).
struct RunHooks {
    // After every frame, each frame of a many-frame or fly step included.
    std::function<void(size_t step, const std::string& op, const std::vector<ElementResult>& frame)>
        after_frame;
    // After each step that ran frames (frame and fly), with its last frame's results.
    std::function<void(size_t step, const std::string& op, const std::vector<ElementResult>& frame)>
        after_frames_step;
    // Where the expectations a step misses are listed, one sentence each; none: unchecked.
    std::vector<std::string>* unmet_expectations = nullptr;
};

// Runs a script read by read_script against a session and writes one JSON line per step.
// Returns the exit status (0 all well, 1 contract broken); throws BadInput for what the host
// cannot go on with (a run past its deadline, a host limit met).
class Script;
int run_script(Session& session, const Script& script, std::ostream& out,
               const RunHooks& hooks = {});

// A double as JSON: NaN and the infinities have no JSON number, so they become strings.
nlohmann::ordered_json json_number(double v);
// Each element's hidden flag, callback results and text in a frame, as run reports them.
nlohmann::ordered_json elements_json(const std::vector<ElementResult>& results);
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
Script read_script(const std::string& path, const HostOptions& limits);

// A parsed script. Taking apart a tree of hundreds of thousands of steps takes about as long
// as building it did, so the tree of a command that fails (a run past its --timeout among
// them) is left to the end of the process, which follows at once: the command ends when its
// time does, not one parse later.
// Only read_script makes one, so that a Script has always been checked.
class Script {
  public:
    Script(Script&& other) noexcept;
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
    Script& operator=(Script&&) = delete;
    ~Script();
    const nlohmann::json& tree() const { return *tree_; }

  private:
    explicit Script(nlohmann::json tree);
    friend Script read_script(const std::string& path, const HostOptions& limits);
    std::unique_ptr<nlohmann::json> tree_;
    int exceptions_ = 0; // uncaught when the script was made
};

// A simulator variable's number as scripts and --var write it: decimal digits, or 0x and
// hexadecimal digits, up to 32 bits; anything else (a sign, a space, a leading-zero octal
// reading) is none.
std::optional<uint32_t> parse_variable_id(std::string_view text);

} // namespace gaugehost
