/*
 * Walks the format once, copying plain characters and parsing each '%' into a Conversion (flags,
 * width, precision, size prefix) before acting on the type character. Integer types go through
 * format_integer, which builds a sign or 0x prefix and a digit body. Characters and strings take
 * their argument from WsprintfArgs. Every conversion's text is then laid out by pad_to_width. The
 * loop stops once the output reaches the buffer limit, and a final resize trims whatever the last
 * conversion wrote beyond it.
 */
#include "frame/wsprintf/wsprintf_format.h"

#include <limits>

namespace {

// One conversion's parsed spec; the defaults mean no flag, no width, no precision and no size
// prefix.
struct Conversion {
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
        // The cap is tested before multiplying, so n can never overflow, and further digits are
        // still consumed: "%99999d" reads 9, 99, 999, 9999, then skips the fifth digit because
        // 9999 is past 4096, giving width 9999.
        if (n < WSPRINTF_BUFFER_BYTES * 4) {
            n = n * 10 + static_cast<size_t>(*p - '0');
        }
        ++p;
    }
    return n;
}

// Digits are collected least significant first and then reversed. 32 bits need at most 10 decimal
// or 8 hex digits, so 16 bytes are enough. The do-while makes zero come out as "0".
std::string digits(uint32_t value, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[16];
    size_t n = 0;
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

// With '-', the fill goes to the right as spaces. With '0' on a number, zeros go between the sign
// or 0x and the digits: %05d of -42 gives "-" + "00" + "42". Otherwise the fill comes first, and
// it is zeros even for a '0' string or character.
void pad_to_width(std::string& out, const Conversion& conv, const std::string& prefix,
                  const std::string& body, bool numeric) {
    const size_t len = prefix.size() + body.size();
    const size_t fill = conv.width > len ? conv.width - len : 0;
    if (conv.left) {
        out += prefix;
        out += body;
        out.append(fill, ' ');
    } else if (conv.zero_pad && numeric) {
        out += prefix;
        out.append(fill, '0');
        out += body;
    } else {
        out.append(fill, conv.zero_pad ? '0' : ' ');
        out += prefix;
        out += body;
    }
}

void format_integer(std::string& out, const Conversion& conv, char type, uint32_t raw) {
    std::string prefix;
    std::string body;
    if (type == 'd' || type == 'i') {
        // With 'h', the low 16 bits are sign-extended, so %hd of 0x0001FFFF prints -1.
        int32_t value =
            conv.size == 'h' ? static_cast<int16_t>(raw & 0xFFFFu) : static_cast<int32_t>(raw);
        uint32_t magnitude = static_cast<uint32_t>(value);
        if (value < 0) {
            prefix = "-";
            // Negating in unsigned arithmetic gives the magnitude even for INT32_MIN, whose signed
            // negation would overflow.
            magnitude = 0u - magnitude;
        }
        body = digits(magnitude, 10, false);
    } else {
        const uint32_t value = conv.size == 'h' ? (raw & 0xFFFFu) : raw;
        if (type == 'u') {
            body = digits(value, 10, false);
        } else {
            body = digits(value, 16, type == 'X');
            if (conv.prefix_hex) {
                prefix = type == 'X' ? "0X" : "0x";
            }
        }
    }
    // Precision pads the digits alone, inside any sign or prefix: %#.4x of 0x1F gives "0x001f".
    if (conv.has_precision && conv.precision > body.size()) {
        body.insert(0, conv.precision - body.size(), '0');
    }
    pad_to_width(out, conv, prefix, body, true);
}

} // namespace

std::string wsprintf_format(const char* format, WsprintfArgs& args) {
    constexpr size_t limit = WSPRINTF_BUFFER_BYTES - 1;
    constexpr size_t unlimited = std::numeric_limits<size_t>::max();
    std::string out;
    const char* p = format;
    // The limit is checked only between format characters, so one conversion can run past it; the
    // resize at the end cuts the excess.
    while (*p != '\0' && out.size() < limit) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        Conversion conv;
        // Flags may come in any order and may repeat.
        for (;; ++p) {
            if (*p == '-') {
                conv.left = true;
            } else if (*p == '#') {
                conv.prefix_hex = true;
            } else if (*p == '0') {
                conv.zero_pad = true;
            } else {
                break;
            }
        }
        conv.width = read_number(p);
        if (*p == '.') {
            ++p;
            conv.has_precision = true;
            conv.precision = read_number(p);
        }
        if (*p == 'h' || *p == 'l') {
            conv.size = *p++;
        }
        const char type = *p;
        // A format that ends after '%', flags, width or size is dropped without reading an
        // argument.
        if (type == '\0') {
            break;
        }
        ++p;
        switch (type) {
        case 'c':
        case 'C': {
            // 'C' and 'lc' take a 16-bit character, 'c' and 'hc' an 8-bit one.
            const bool wide =
                (type == 'C' && conv.size != 'h') || (type == 'c' && conv.size == 'l');
            const uint32_t raw = args.next_u32();
            char c = static_cast<char>(raw & 0xFFu);
            // A wide character that does not fit in 8 bits becomes '?', as in narrowed wide
            // strings.
            if (wide && (raw & 0xFFFFu) > 0xFFu) {
                c = '?';
            }
            pad_to_width(out, conv, "", std::string(1, c), false);
            break;
        }
        case 's':
        case 'S': {
            const bool wide =
                (type == 'S' && conv.size != 'h') || (type == 's' && conv.size == 'l');
            // Without a precision the whole string is read; with one, max_chars also tells the
            // source where to stop reading.
            const size_t max_chars = conv.has_precision ? conv.precision : unlimited;
            std::string text =
                wide ? args.next_wide_string(max_chars) : args.next_string(max_chars);
            // Cut again in case a source returns more than it was asked for.
            if (text.size() > max_chars) {
                text.resize(max_chars);
            }
            pad_to_width(out, conv, "", text, false);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            // Every integer type consumes exactly one 32-bit slot, whether or not 'h' is given.
            format_integer(out, conv, type, args.next_u32());
            break;
        default:
            // '%%' and anything unknown: the character itself, taking no argument.
            out.push_back(type);
            break;
        }
    }
    // A single wide conversion such as %5000d pushes out far past the limit, so the result is cut
    // to 1023 characters here.
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}
