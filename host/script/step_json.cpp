/*
 * Turns what a step reports into ordered JSON for run's lines and the page's log: each element's
 * results, service and sound calls with their dword arguments as hex32 strings, and the violations
 * recorded after a given count.
 */
#include "host/script/step_json.h"

#include <cmath>

#include "host/base/printable.h"
#include "host/panel/records.h"

namespace gaugehost {

using ojson = nlohmann::ordered_json;

namespace {

ojson hex_args(const std::vector<uint32_t>& values) {
    ojson args = ojson::array();
    for (uint32_t a : values) {
        args.push_back(hex32(a));
    }
    return args;
}

} // namespace

ojson json_number(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    return v;
}

ojson elements_json(const std::vector<ElementResult>& results) {
    ojson out = ojson::array();
    for (const ElementResult& r : results) {
        ojson e{{"element", r.index}, {"kind", element_kind_name(r.kind)}, {"hidden", r.hidden}};
        // Each named callback value becomes a field beside element, kind and hidden, so a value
        // whose name matches one of those replaces it.
        for (const auto& [name, value] : r.values) {
            e[name] = json_number(value);
        }
        if (r.text) {
            e["text"] = *r.text;
        }
        out.push_back(e);
    }
    return out;
}

ojson service_json(const ServiceCall& c) {
    return ojson{{"service", c.service}, {"args", hex_args(c.args)}};
}

ojson sound_json(const SoundCall& c) {
    return ojson{{"object", c.object},
                 {"method", c.method},
                 {"args", hex_args(c.args)},
                 {"result", hex32(c.result)}};
}

NewViolations violations_since(const ViolationLog& log, uint64_t seen) {
    NewViolations out;
    for (uint64_t i = seen; i < log.kept().size(); ++i) {
        out.messages.push_back(log.kept()[i].message);
    }
    // With 10 counted, 6 kept and seen at 4, messages holds kept[4] and kept[5], and not_kept is
    // 10 - 4 - 2 = 4.
    out.not_kept = log.count() - seen - out.messages.size();
    return out;
}

} // namespace gaugehost
