/*
 * Turns the --fpu setting into an x87 control word and back, and reads saved x87 state. parse_fpu
 * splits the setting at commas and hands each precision or rounding item to choose, which matches
 * its value against a table of texts. Keys left out default to 53-bit precision and round to
 * nearest. fpu_setting walks the same tables the other way, so both use the same spellings.
 */
#include "host/machine/fpu.h"

#include <cstring>
#include <optional>

#include "host/machine/emulator/guest.h"

namespace gaugehost {

namespace {

template <class T> struct Choice {
    const char* text;
    T value;
};
constexpr Choice<Precision> PRECISIONS[] = {
    {"24", Precision::Single}, {"53", Precision::Double}, {"64", Precision::Extended}};
constexpr Choice<Rounding> ROUNDINGS[] = {{"nearest", Rounding::Nearest},
                                          {"down", Rounding::Down},
                                          {"up", Rounding::Up},
                                          {"zero", Rounding::Zero}};

template <class T, size_t N>
void choose(std::optional<T>& slot, const Choice<T> (&choices)[N], const std::string& key,
            const std::string& value, const std::string& setting) {
    // A key named twice is refused even with the same value, as in "rounding=up,rounding=up".
    if (slot) {
        throw BadInput("--fpu \"" + setting + "\" names " + key + " twice");
    }
    std::string allowed;
    for (const Choice<T>& c : choices) {
        if (value == c.text) {
            slot = c.value;
            return;
        }
        // Builds the list of accepted texts in table order for the error message, such as
        // "24|53|64".
        allowed += (allowed.empty() ? "" : "|") + std::string(c.text);
    }
    throw BadInput("--fpu \"" + setting + "\": " + key + " is " + allowed + ", not \"" + value +
                   "\"");
}

} // namespace

uint16_t parse_fpu(const std::string& setting) {
    std::optional<Precision> precision;
    std::optional<Rounding> rounding;
    size_t from = 0;
    while (true) {
        const size_t comma = setting.find(',', from);
        // On the last item comma is npos, so comma - from wraps to a huge count and substr takes
        // the rest of the string.
        const std::string item = setting.substr(from, comma - from);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // An item with no '=', or an empty one left by a trailing comma, falls through to the
        // error below.
        if (key == "precision" && eq != std::string::npos) {
            choose(precision, PRECISIONS, key, value, setting);
        } else if (key == "rounding" && eq != std::string::npos) {
            choose(rounding, ROUNDINGS, key, value, setting);
        } else {
            throw BadInput("--fpu \"" + setting + "\": \"" + item +
                           "\" is not precision=24|53|64 or rounding=nearest|down|up|zero");
        }
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    return x87_control_word(precision.value_or(Precision::Double),
                            rounding.value_or(Rounding::Nearest));
}

std::string fpu_setting(uint16_t control) {
    std::string out = "precision=";
    for (const Choice<Precision>& c : PRECISIONS) {
        // Bits 8-9 hold the precision. The reserved value 1 matches no choice, so nothing follows
        // "precision=".
        if (uint16_t(c.value) == ((control >> 8) & 3)) {
            out += c.text;
        }
    }
    out += ",rounding=";
    for (const Choice<Rounding>& c : ROUNDINGS) {
        if (uint16_t(c.value) == ((control >> 10) & 3)) {
            out += c.text;
        }
    }
    return out;
}

int x87_depth(uint16_t status, uint16_t tags) {
    int valid = 0;
    for (int i = 0; i < 8; ++i) {
        if (((tags >> (2 * i)) & 3) != 3) {
            ++valid;
        }
    }
    const int top = (status >> 11) & 7;
    // The stack depth as TOP tells it; tags that disagree count as an unbalanced stack.
    const int depth = (8 - top) & 7;
    return valid == depth ? depth : -1;
}

double extended_to_double(const uint8_t* bytes) {
    long double wide = 0;
    static_assert(sizeof(long double) >= 10);
    // Any bytes past the first ten stay zero.
    std::memcpy(&wide, bytes, 10);
    return static_cast<double>(wide);
}

} // namespace gaugehost
