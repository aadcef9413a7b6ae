// What inspect prints: the module described, as JSON or as readable text.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>

#include "host/panel/session.h"

namespace gaugehost {

// Exports, imports, resources, version block, linkage, header, element tree, mouse list.
nlohmann::ordered_json describe_module(const Session& session);
// The same, readable: one "key: value" line per field, nested by indentation.
void print_text(std::ostream& out, const nlohmann::ordered_json& value, int indent = 0);

} // namespace gaugehost
