// Runs steps against a loaded gauge: one step as run and the served page both take it, and a
// whole script with one JSON line per step.
#pragma once

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/panel/session.h"
#include "host/script/script.h"

namespace gaugehost {

// Does what a step other than a frame or fly step does, and writes what it reports into
// `line` (a click's area and result; a call's routine, result and image writes).
void run_step(Session& session, const Step& step, nlohmann::ordered_json& line);

// One frame of a frame or fly step: the aircraft moved (fly), then the frame run.
std::vector<ElementResult> step_frame(Session& session, const FrameStep& step);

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

// Runs a script against a session and writes one JSON line per step. Returns the exit status
// (0 all well, 1 contract broken); throws BadInput for what the host cannot go on with (a run
// past its deadline, a host limit met, an expectation naming what the gauge does not have).
int run_script(Session& session, const Script& script, std::ostream& out,
               const RunHooks& hooks = {});

} // namespace gaugehost
