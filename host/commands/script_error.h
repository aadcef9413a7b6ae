// A script's JSON syntax error, said in the script writer's terms: where (line and column)
// and what was wrong there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gaugehost {

// `byte` is the parser's position (1-based: the character it stopped at) and `library_message`
// its own description, which is read for the kind of error only.
std::string json_syntax_error(const std::vector<uint8_t>& text, size_t byte,
                              const std::string& library_message);

} // namespace gaugehost
