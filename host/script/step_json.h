// What a step reports, as JSON: the pieces of run's lines and of the page's log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/panel/session.h"

namespace gaugehost {

// The value of a field that only the emulator can know, in a line from the real CPU.
constexpr const char* EMULATOR_ONLY = "emulator only";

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

} // namespace gaugehost
