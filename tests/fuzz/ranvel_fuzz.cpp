// ranvel's callbacks and handlers driven by any sequence of presses, positions, headings and
// callback calls. The state changes only through the handlers. Every text fits its buffer,
// is exactly char_count printable characters and follows the state; every element's hidden
// bit follows the power; and where the inputs are positions on the earth and a compass
// heading, the pointer and the range text are the ones the receiver is meant to show.
#include <cmath>
#include <cstdio>
#include <limits>

#include "frame/range_bearing.h"
#include "ranvel/gauge.h"
#include "tests/fuzz/receiver_drive.h"

namespace {

using namespace ranvel;
using fuzz::on_earth;

// NEAR comes within a dozen miles, where the range shows tenths.
constexpr fuzz::Nearness NEARNESS{12.0, 4e6};

// Its own ops, after those both receivers take (fuzz::SharedOp).
enum Op : uint8_t { PRESS_FORWARD_TEN = fuzz::SHARED_OPS, PRESS_BACK_TEN, CALL_BEARING, OP_COUNT };

// In the order of fuzz::Receiver's fields.
const fuzz::Receiver<Catalogue> RANVEL = {
    catalogue,      import_table,  name_readout,      range_readout,
    number_readout, name_callback, range_callback,    number_callback,
    NAME_CHARS,     RANGE_CHARS,   NUMBER_CHARS,      "%3d",
    toggle_power,   next_waypoint, previous_waypoint, NEARNESS};

class Drive {
  public:
    Drive() {
        power_state = 0;
        selected_index() = 0.0;
        for (ElementHeader* e : {&bearing_pointer.header, &name_readout.header,
                                 &range_readout.header, &number_readout.header}) {
            set_hidden(*e, false);
        }
    }

    void step(fuzz::Reader& in) {
        const int op = in.byte() % OP_COUNT;
        if (fuzz::shared_step(*this, op, RANVEL, in)) {
            return;
        }
        switch (static_cast<Op>(op)) {
        case PRESS_FORWARD_TEN:
            fuzz::press(forward_ten);
            h_.model.index = h_.model.index >= 90.0 ? 0.0 : h_.model.index + 10.0;
            break;
        case PRESS_BACK_TEN:
            fuzz::press(back_ten);
            h_.model.index = h_.model.index <= 9.0 ? 99.0 : h_.model.index - 10.0;
            break;
        case CALL_BEARING:
            bearing();
            break;
        default: // the ops both receivers take
            break;
        }
    }

    void frame(uint8_t fill) {
        bearing();
        fuzz::read_name(*this, RANVEL, fill);
        range(fill);
        fuzz::read_number(*this, RANVEL, fill);
    }

    fuzz::Harness& harness() { return h_; }

  private:
    // The state the handlers keep, and the element's visibility from the power.
    void check_state(const ElementHeader& e, const char* who) {
        FUZZ_CHECK(power_state == h_.model.power, std::string(who) + ": power_state left 0 and 1");
        FUZZ_CHECK(selected_index() == h_.model.index,
                   std::string(who) + ": selected_index is " + std::to_string(selected_index()) +
                       ", the handlers allow " + std::to_string(h_.model.index));
        FUZZ_CHECK(((e.image_flags & HIDDEN_BIT) != 0) == (h_.model.power == 0),
                   std::string(who) + ": hidden bit does not follow the power");
    }

    int entry() const { return h_.model.entry(); }

    void bearing() {
        const double result = bearing_callback(&bearing_pointer.rotation_source_var);
        check_state(bearing_pointer.header, "bearing_callback");
        FUZZ_CHECK(std::isfinite(result) && result == std::trunc(result),
                   "the pointer is no whole number: " + std::to_string(result));
        const double heading = h_.host.heading;
        if (!on_earth(h_.host.latitude, h_.host.longitude) ||
            !(heading >= 0.0 && heading <= 360.0)) {
            return;
        }
        FUZZ_CHECK(result >= -89.0 && result <= 359.0,
                   "pointer " + std::to_string(result) + " outside -89 to 359");
        const Separation s =
            flat_earth_separation(catalogue.latitudes[entry()], catalogue.longitudes[entry()],
                                  h_.host.latitude, h_.host.longitude, EastSignRule::Hemisphere);
        int relative = static_cast<int16_t>(
            static_cast<int32_t>(separation_bearing(s.north_nm, s.east_nm) - heading));
        if (relative < 0) {
            relative += 360;
        }
        FUZZ_CHECK(result == relative,
                   "pointer " + std::to_string(result) + ", expected " + std::to_string(relative));
    }

  public:
    // The readouts, as each op and the frame call them.
    void range(uint8_t fill) {
        const std::optional<fuzz::RangeShown> shown = fuzz::read_range(*this, RANVEL, fill);
        if (!shown) {
            return;
        }
        const double r = shown->range;
        const std::string& text = shown->text;
        FUZZ_CHECK(r < 15400.0, "a range on the earth of " + std::to_string(r));
        char expected[2][16];
        if (r < 9.95) {
            // Tenths rounded to nearest; an exact half may go either way.
            const double tenths = r * 10.0;
            const int below = static_cast<int>(std::floor(tenths));
            const int nearest = tenths - below > 0.5 ? below + 1 : below;
            const int other = tenths - below == 0.5 ? below + 1 : nearest;
            std::snprintf(expected[0], sizeof expected[0], "%3d.%d", nearest / 10, nearest % 10);
            std::snprintf(expected[1], sizeof expected[1], "%3d.%d", other / 10, other % 10);
        } else {
            std::snprintf(expected[0], sizeof expected[0], "%5d", static_cast<int>(r));
            std::snprintf(expected[1], sizeof expected[1], "%5d", static_cast<int>(r));
        }
        FUZZ_CHECK(text == expected[0] || text == expected[1],
                   "range text '" + text + "' for " + std::to_string(r) + " NM");
    }

    void check_readout(const StringElement& readout, const char* who) {
        check_state(readout.header, who);
    }

  private:
    fuzz::Harness h_{RANVEL};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::run_drive<Drive>(data, size);
}

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    // Power on, over south-east England, heading 90, then every press and a frame each.
    {
        Bytes b{PRESS_POWER, FLY};
        for (double f : {0.79, 0.0001, 0.25, 0.79, 0.9999}) {
            put_u32(b, fraction_bits(f));
        }
        for (const uint8_t op : Bytes{PRESS_NEXT, PRESS_PREVIOUS, PRESS_PREVIOUS, PRESS_FORWARD_TEN,
                                      PRESS_BACK_TEN, PRESS_BACK_TEN}) {
            b.push_back(op);
            b.push_back(FRAME);
            b.push_back(0xFF);
        }
        out.push_back(b);
    }
    // Garbage from the simulator: NaN, infinities and a huge heading, power on and off.
    {
        Bytes b{PRESS_POWER};
        for (uint8_t op : {LOOKUP_LATITUDE, LOOKUP_LONGITUDE, SLOT_LATITUDE, SLOT_LONGITUDE}) {
            b.push_back(op);
            put_double(b, op % 2 ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN());
        }
        b.push_back(LOOKUP_HEADING);
        put_double(b, 1.0e300);
        b.insert(b.end(), {FRAME, 0, PRESS_POWER, FRAME, 0x20});
        out.push_back(b);
    }
    // Close to waypoint 2 (tenths of a mile), power on.
    {
        Bytes b{PRESS_POWER, PRESS_NEXT, PRESS_NEXT, NEAR};
        for (double f : {0.9, 0.5, 0.3}) {
            put_u32(b, fraction_bits(f));
        }
        b.insert(b.end(), {FRAME, 0});
        out.push_back(b);
    }
    // Each callback alone, in an order a host may choose, at the catalogue's far end.
    out.push_back(Bytes{PRESS_PREVIOUS, CALL_NUMBER, 1, CALL_RANGE, 2, CALL_NAME, 3, CALL_BEARING,
                        PRESS_FORWARD_TEN, FRAME, 4});
    return out;
}
