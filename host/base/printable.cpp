/*
 * Escapes byte by byte. Newline and tab become \n and \t. Other control bytes, DEL and every
 * non-ASCII byte become two lowercase hex digits, as 0xE9 becomes \xe9.
 */
#include "host/base/printable.h"

#include <cstdio>

namespace gaugehost {

std::string printable(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string hex32(uint32_t value) {
    char text[16];
    // Sixteen bytes hold "0x", eight digits and the NUL, so nothing is cut.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

} // namespace gaugehost
