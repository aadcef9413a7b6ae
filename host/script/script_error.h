// A script's JSON syntax error, said in the script writer's terms: where (line and column)
// and what was wrong there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gaugehost {

// `byte` is the parser's position (1-based: the character it stopped at) and `library_message`
// its own description, which is read for the kind of error only.
std::string json_syntax_error(const std::vector<uint8_t>& text, size_t byte,
                              const std::string& library_message);

// "line 3, column 14": where the byte at 0-based `offset` lies in the text.
std::string line_and_column(const std::vector<uint8_t>& text, size_t offset);

// The 0-based offset of the nth (from 1) key written as `key` in the JSON text (a string in
// double quotes followed by a colon), or nothing where there is no such key.
std::optional<size_t> key_offset(const std::vector<uint8_t>& text, const std::string& key,
                                 size_t nth);

} // namespace gaugehost
