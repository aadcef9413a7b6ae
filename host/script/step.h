// A step of a script, typed: what `run` reads from a script and what the served page's
// requests become, so that one set of rules holds for both. Read once, checked once, run by
// run_step (host/script/run_script.h).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/panel/records.h"
#include "host/script/flight.h"

namespace gaugehost {

// Simulator variables given values, in the order given: a set step (the aircraft's position
// and heading, by name) or a var step (any variable, by number).
struct Assign {
    std::vector<std::pair<uint32_t, double>> values;
};
struct SetStep : Assign {};
struct VarStep : Assign {};

// Frames run, the aircraft moved before each of them by `flight` (a fly step) or not (a frame
// step). A step of many frames lists the calls of its last frame and counts those of all,
// unless `every_call`.
struct FrameStep {
    uint64_t frames = 1;
    std::optional<Flight> flight;
    bool every_call = false;
};

// A click at a gauge pixel, handed to the mouse records as the panel host hands it.
struct ClickStep {
    int32_t x = 0, y = 0;
};

// A lifecycle routine of the gauge, or the library's entry routine with one of its reasons.
struct CallStep {
    std::string routine;
    std::optional<Lifecycle> lifecycle; // none: the entry routine
    uint32_t reason = 0;                // the entry routine's
    uint32_t value = 0;
};

// The x87 control word every later call into the module starts with.
struct FpuStep {
    uint16_t control = 0;
};

struct Step {
    std::variant<SetStep, VarStep, FrameStep, ClickStep, CallStep, FpuStep> what;
    nlohmann::json expect; // null: the step expects nothing
};

// A step's kind as scripts and lines name it: "set", "var", "frame", "fly", "click", "call",
// "fpu".
const char* step_op(const Step& step);

// Reads one step of a script; throws BadInput naming `where` ("step 3") and what is wrong.
Step script_step(const nlohmann::json& step, const std::string& where);

// A step as a script writes it, which script_step reads back to the same step: positions in
// the simulator's own units and variables by hexadecimal number, so that nothing is lost to
// a conversion; a fly step's frames as seconds at 18 frames a second.
nlohmann::ordered_json step_script(const Step& step);

// Steps taken one by one (the served page's actions), kept as a script that `run` replays to
// the same frames: consecutive frame steps, and fly steps of one speed and turn, are one step.
class ScriptRecorder {
  public:
    void add(const Step& step);
    // {"steps": [...]}: a step of more frames than one step may run is split.
    nlohmann::ordered_json script() const;
    const std::vector<Step>& steps() const { return steps_; }

  private:
    std::vector<Step> steps_;
};

// The rules a value of a step obeys wherever the step comes from: each gives the value, or
// none where the rule refuses it, for the caller to say so in its own terms.

// A simulator variable's number as scripts, --var and the page write it: decimal digits, or
// 0x and hexadecimal digits, up to 32 bits; anything else (a sign, a space, a leading-zero
// octal reading) is none.
std::optional<uint32_t> parse_variable_id(std::string_view text);
// A simulator variable's number given as JSON: a whole number up to 32 bits, or a string as
// parse_variable_id reads it.
std::optional<uint32_t> variable_id(const nlohmann::json& v);
// A gauge pixel coordinate: any whole number an int holds (far-off clicks simply miss).
std::optional<int32_t> coordinate(const nlohmann::json& v);
// A whole number from 1 to `most`.
std::optional<uint64_t> frame_count(const nlohmann::json& v, uint64_t most);
// A whole number that fits the 32 bits the module is handed.
std::optional<uint32_t> dword(const nlohmann::json& v);

// The aircraft's position or heading by name (lat_deg, lon_deg, heading, lat, lon), as a set
// step gives them; throws BadInput saying what is wrong.
SetStep set_step(const nlohmann::json& fields);

// The most frames one step of a script runs.
constexpr uint64_t MAX_FRAMES_PER_STEP = 100000;

} // namespace gaugehost
