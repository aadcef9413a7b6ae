#include "host/machine/fpu.h"

#include <optional>

#include "host/machine/guest.h"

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
    if (slot) {
        throw BadInput("--fpu \"" + setting + "\" names " + key + " twice");
    }
    std::string allowed;
    for (const Choice<T>& c : choices) {
        if (value == c.text) {
            slot = c.value;
            return;
        }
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
        const std::string item = setting.substr(from, comma - from);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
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

} // namespace gaugehost
