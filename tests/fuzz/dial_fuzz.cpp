// The boost dial's callback on any value of variable 0x98, as the host puts it in the
// needle's own slot: the result is always from 0 to 40, and for every value that is a
// number it is the value over 1700 held between 0 and 40.
#include <cmath>
#include <limits>

#include "quarn.dial1/dial.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn_dial1;
    fuzz::Reader in(data, size);
    do {
        const double value = in.any_double();
        needle.source_var.var_value = value;
        const double result = boost_callback(&needle.source_var);
        FUZZ_CHECK(result >= 0.0 && result <= BOOST_LIMIT,
                   "needle value " + std::to_string(result) + " for " + std::to_string(value));
        if (!std::isnan(value)) {
            const double v = value / BOOST_DIVISOR;
            const double expected = v > BOOST_LIMIT ? BOOST_LIMIT : v < 0.0 ? 0.0 : v;
            FUZZ_CHECK(result == expected,
                       "needle value " + std::to_string(result) + " for " + std::to_string(value));
        }
        FUZZ_CHECK(needle.source_var.var_value == value || std::isnan(value),
                   "the callback wrote its slot");
    } while (!in.empty());
    return 0;
}

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    for (double v :
         {0.0, -0.0, 1700.0, 68000.0, 68000.0000001, -1.0, 1.0e308,
          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()}) {
        Bytes b;
        put_double(b, v);
        out.push_back(b);
    }
    return out;
}
