/*
 * Expands a wsprintf format into a string, taking each argument from a WsprintfArgs source only
 * when its conversion is reached. The main loop copies plain characters and parses each '%' into a
 * Spec of flags, width, precision and size, then dispatches on the type. Characters and strings go
 * straight to pad_to_width, while integers pass through format_integer, which builds the sign or
 * 0x prefix and the digits first. The returned text never exceeds WSPRINTF_BUFFER_BYTES - 1
 * characters.
 */
#include "frame/native/wsprintf_format.h"

#include <limits>

namespace {

// Flags and sizes for one conversion, built fresh at each '%'.
struct Spec {
    bool left = false;
    bool prefix_hex = false;
    bool zero_pad = false;
    size_t width = 0;
    bool has_precision = false;
    size_t precision = 0;
    char size = 0; // 'h', 'l' or 0
};

// Width and precision stop growing well past anything the buffer can hold.
size_t read_number(const char*& p) {
    size_t n = 0;
    while (*p >= '0' && *p <= '9') {
        // Past four buffers' worth, further digits are still consumed but skipped, so a long run
        // such as a hundred nines cannot overflow size_t.
        if (n < WSPRINTF_BUFFER_BYTES * 4) {
            n = n * 10 + static_cast<size_t>(*p - '0');
        }
        ++p;
    }
    return n;
}

std::string digits(uint32_t value, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[16];
    size_t n = 0;
    // The do-while writes one digit even for zero; sixteen places cover the ten decimal or eight
    // hex digits a uint32_t can need.
    do {
        tmp[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    std::string out;
    while (n > 0) {
        out.push_back(tmp[--n]);
    }
    return out;
}

void pad_to_width(std::string& out, const Spec& spec, const std::string& prefix,
                  const std::string& body, bool numeric) {
    const size_t len = prefix.size() + body.size();
    const size_t fill = spec.width > len ? spec.width - len : 0;
    if (spec.left) {
        out += prefix;
        out += body;
        out.append(fill, ' ');
    } else if (spec.zero_pad && numeric) {
        out += prefix;
        out.append(fill, '0');
        out += body;
    } else {
        // Without '-', a zero flag on text still pads with zeros: "%05s" of "ab" gives "000ab".
        out.append(fill, spec.zero_pad ? '0' : ' ');
        out += prefix;
        out += body;
    }
}

void format_integer(std::string& out, const Spec& spec, char type, uint32_t raw) {
    std::string prefix;
    std::string body;
    if (type == 'd' || type == 'i') {
        int32_t value =
            spec.size == 'h' ? static_cast<int16_t>(raw & 0xFFFFu) : static_cast<int32_t>(raw);
        uint32_t magnitude = static_cast<uint32_t>(value);
        if (value < 0) {
            prefix = "-";
            // Negating in unsigned arithmetic gives INT32_MIN its magnitude 2147483648 without
            // signed overflow.
            magnitude = 0u - magnitude;
        }
        body = digits(magnitude, 10, false);
    } else {
        const uint32_t value = spec.size == 'h' ? (raw & 0xFFFFu) : raw;
        if (type == 'u') {
            body = digits(value, 10, false);
        } else {
            body = digits(value, 16, type == 'X');
            if (spec.prefix_hex) {
                prefix = type == 'X' ? "0X" : "0x";
            }
        }
    }
    // Precision is a minimum digit count placed after the sign: "%.4d" of -7 gives "-0007".
    if (spec.has_precision && spec.precision > body.size()) {
        body.insert(0, spec.precision - body.size(), '0');
    }
    pad_to_width(out, spec, prefix, body, true);
}

} // namespace

std::string wsprintf_format(const char* format, WsprintfArgs& args) {
    constexpr size_t limit = WSPRINTF_BUFFER_BYTES - 1;
    constexpr size_t unlimited = std::numeric_limits<size_t>::max();
    std::string out;
    const char* p = format;
    // The limit is checked only between pieces, so one conversion may run past it; the cut after
    // the loop trims the excess.
    while (*p != '\0' && out.size() < limit) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        Spec spec;
        for (;; ++p) {
            if (*p == '-') {
                spec.left = true;
            } else if (*p == '#') {
                spec.prefix_hex = true;
            } else if (*p == '0') {
                spec.zero_pad = true;
            } else {
                break;
            }
        }
        spec.width = read_number(p);
        if (*p == '.') {
            ++p;
            spec.has_precision = true;
            spec.precision = read_number(p);
        }
        if (*p == 'h' || *p == 'l') {
            spec.size = *p++;
        }
        const char type = *p;
        // A lone '%' at the end of the format ends the output without reading an argument.
        if (type == '\0') {
            break;
        }
        ++p;
        switch (type) {
        case 'c':
        case 'C': {
            // 'C' and 'lc' take a 16-bit character, 'c' and 'hc' an 8-bit one.
            const bool wide =
                (type == 'C' && spec.size != 'h') || (type == 'c' && spec.size == 'l');
            const uint32_t raw = args.next_u32();
            char c = static_cast<char>(raw & 0xFFu);
            // Only a wide character above 0xFF becomes '?'; a narrow one keeps its low byte
            // whatever the high bits hold.
            if (wide && (raw & 0xFFFFu) > 0xFFu) {
                c = '?';
            }
            pad_to_width(out, spec, "", std::string(1, c), false);
            break;
        }
        case 's':
        case 'S': {
            const bool wide =
                (type == 'S' && spec.size != 'h') || (type == 's' && spec.size == 'l');
            const size_t max_chars = spec.has_precision ? spec.precision : unlimited;
            std::string text =
                wide ? args.next_wide_string(max_chars) : args.next_string(max_chars);
            // Cuts the text even when an argument source returns more than it was asked for.
            if (text.size() > max_chars) {
                text.resize(max_chars);
            }
            pad_to_width(out, spec, "", text, false);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            format_integer(out, spec, type, args.next_u32());
            break;
        default:
            // '%%' and anything unknown: the character itself, taking no argument.
            out.push_back(type);
            break;
        }
    }
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}
