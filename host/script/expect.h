// Expectations a script step carries ("expect"), so that a script tests a gauge as well as
// drives it. A step's expectations are checked against the line run reports for it:
//   "elements": {"3": {"text": "CALAIS    ", "hidden": false, "value_callback": [40, 50]}}
//               an element's reported fields: a text or flag exactly, a callback's result
//               exactly or within [low, high] (frame and fly steps);
//   "area":     the mouse record whose handler a click ran, or null for none (click steps);
//   "result":   what the click's handler or the entry routine returned;
//   "services", "sound": how often each named panel service or sound method was called
//               during the step, {"Play": 1} (0: not at all).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace gaugehost {

// Checks an "expect" object of a step of kind `op` before anything runs; throws BadInput
// naming `where` and what is wrong.
void check_expectations(const nlohmann::json& expect, const std::string& op,
                        const std::string& where);

// What expectations can name of a loaded gauge: its elements, by number, with their kinds,
// and the mouse records whose handler a click can run.
struct GaugeShape {
    std::map<int, int32_t> elements;
    std::vector<int> areas;
};

// Checks the expectations of step number `step` against the loaded gauge, before the first
// step runs: an element it does not have, a field its kind never reports, a record no click
// can run. Throws BadInput naming the step, the path and the choices.
void check_expectations_fit(const nlohmann::json& expect, size_t step, const GaugeShape& gauge);

// What of `expect` the step's reported line does not meet, one sentence each, each naming
// `where` ("step 3").
std::vector<std::string> unmet_expectations(const nlohmann::json& expect,
                                            const nlohmann::ordered_json& line,
                                            const std::string& where);

// The exit status of a run whose module kept its contract but missed an expectation.
constexpr int EXIT_EXPECTATION_FAILED = 4;

} // namespace gaugehost
