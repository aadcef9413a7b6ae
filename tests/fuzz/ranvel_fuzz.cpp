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
#include "tests/fuzz/aircraft_input.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/recording_services.h"

namespace {

using namespace ranvel;
using fuzz::LATITUDE_LIMIT;
using fuzz::LONGITUDE_END;
using fuzz::on_earth;

// NEAR comes within a dozen miles, where the range shows tenths.
constexpr fuzz::Nearness NEARNESS{12.0, 4e6};

enum Op : uint8_t {
    PRESS_POWER,
    PRESS_NEXT,
    PRESS_PREVIOUS,
    PRESS_FORWARD_TEN,
    PRESS_BACK_TEN,
    // The aircraft's position and heading, in the order of fuzz::AircraftOp.
    LOOKUP_LATITUDE,
    LOOKUP_LONGITUDE,
    LOOKUP_HEADING,
    SLOT_LATITUDE,
    SLOT_LONGITUDE,
    FLY,
    NEAR,
    CALL_BEARING,
    CALL_RANGE,
    CALL_NAME,
    CALL_NUMBER,
    FRAME,
    OP_COUNT
};
static_assert(NEAR - LOOKUP_LATITUDE + 1 == static_cast<int>(fuzz::AircraftOp::COUNT));

// What the handlers allow, kept beside the module's own state.
struct Model {
    uint16_t power = 0;
    double index = 0.0;
};

class Drive {
  public:
    Drive() : name_(NAME_CHARS), range_(RANGE_CHARS), number_(NUMBER_CHARS) {
        import_table.services = &host_.table;
        power_state = 0;
        selected_index() = 0.0;
        for (ElementHeader* e : {&bearing_pointer.header, &name_readout.header,
                                 &range_readout.header, &number_readout.header}) {
            set_hidden(*e, false);
        }
    }
    ~Drive() {
        import_table.services = nullptr;
        for (StringElement* e : {&name_readout, &range_readout, &number_readout}) {
            e->text_buffer = nullptr;
        }
    }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    void step(fuzz::Reader& in) {
        const auto op = static_cast<Op>(in.byte() % OP_COUNT);
        if (op >= LOOKUP_LATITUDE && op <= NEAR) {
            fuzz::move_aircraft(static_cast<fuzz::AircraftOp>(op - LOOKUP_LATITUDE), in, host_,
                                range_readout, catalogue.latitudes[entry()],
                                catalogue.longitudes[entry()], NEARNESS);
            return;
        }
        switch (op) {
        case PRESS_POWER:
            press(toggle_power);
            model_.power = model_.power == 0 ? 1 : 0;
            break;
        case PRESS_NEXT:
            press(next_waypoint);
            model_.index = model_.index == 99.0 ? 0.0 : model_.index + 1.0;
            break;
        case PRESS_PREVIOUS:
            press(previous_waypoint);
            model_.index = model_.index == 0.0 ? 99.0 : model_.index - 1.0;
            break;
        case PRESS_FORWARD_TEN:
            press(forward_ten);
            model_.index = model_.index >= 90.0 ? 0.0 : model_.index + 10.0;
            break;
        case PRESS_BACK_TEN:
            press(back_ten);
            model_.index = model_.index <= 9.0 ? 99.0 : model_.index - 10.0;
            break;
        case CALL_BEARING:
            bearing();
            break;
        case CALL_RANGE:
            range(in.byte());
            break;
        case CALL_NAME:
            name(in.byte());
            break;
        case CALL_NUMBER:
            number(in.byte());
            break;
        default:
            frame(in.byte());
            break;
        }
    }

    void frame(uint8_t fill) {
        bearing();
        name(fill);
        range(fill);
        number(fill);
    }

  private:
    void press(int32_t(GAUGE_API* handler)(uint32_t, uint32_t)) {
        FUZZ_CHECK(handler(0, 0x20000000u) == 0, "a handler returned non-zero");
    }

    // The state the handlers keep, and the element's visibility from the power.
    void check_state(const ElementHeader& e, const char* who) {
        FUZZ_CHECK(power_state == model_.power, std::string(who) + ": power_state left 0 and 1");
        FUZZ_CHECK(selected_index() == model_.index,
                   std::string(who) + ": selected_index is " + std::to_string(selected_index()) +
                       ", the handlers allow " + std::to_string(model_.index));
        FUZZ_CHECK(((e.image_flags & HIDDEN_BIT) != 0) == (model_.power == 0),
                   std::string(who) + ": hidden bit does not follow the power");
    }

    int entry() const { return static_cast<int>(model_.index); }

    void bearing() {
        const double result = bearing_callback(&bearing_pointer.rotation_source_var);
        check_state(bearing_pointer.header, "bearing_callback");
        FUZZ_CHECK(std::isfinite(result) && result == std::trunc(result),
                   "the pointer is no whole number: " + std::to_string(result));
        const double heading = host_.heading;
        if (!on_earth(host_.latitude, host_.longitude) || !(heading >= 0.0 && heading <= 360.0)) {
            return;
        }
        FUZZ_CHECK(result >= -89.0 && result <= 359.0,
                   "pointer " + std::to_string(result) + " outside -89 to 359");
        const Separation s =
            flat_earth_separation(catalogue.latitudes[entry()], catalogue.longitudes[entry()],
                                  host_.latitude, host_.longitude, EastSignRule::Hemisphere);
        int relative = static_cast<int16_t>(
            static_cast<int32_t>(separation_bearing(s.north_nm, s.east_nm) - heading));
        if (relative < 0) {
            relative += 360;
        }
        FUZZ_CHECK(result == relative,
                   "pointer " + std::to_string(result) + ", expected " + std::to_string(relative));
    }

    void range(uint8_t fill) {
        range_readout.text_buffer = range_.arm(fill);
        const double result = range_callback(0);
        const std::string text = range_.check("range_callback");
        check_state(range_readout.header, "range_callback");
        FUZZ_CHECK(result == model_.index, "range_callback returned another value");
        const double latitude = range_readout.source_vars[0].var_value;
        const double longitude = range_readout.source_vars[1].var_value;
        if (!on_earth(latitude, longitude)) {
            return;
        }
        const Separation s =
            flat_earth_separation(catalogue.latitudes[entry()], catalogue.longitudes[entry()],
                                  latitude, longitude, EastSignRule::NoSign);
        const double r = separation_range(s.north_nm, s.east_nm);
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

    void name(uint8_t fill) {
        name_readout.text_buffer = name_.arm(fill);
        const double result = name_callback(0);
        const std::string text = name_.check("name_callback");
        check_state(name_readout.header, "name_callback");
        FUZZ_CHECK(result == model_.index, "name_callback returned another value");
        FUZZ_CHECK(text == std::string(catalogue.names[entry()], NAME_CHARS),
                   "name '" + text + "' is not entry " + std::to_string(entry()));
    }

    void number(uint8_t fill) {
        number_readout.text_buffer = number_.arm(fill);
        const double result = number_callback(0);
        const std::string text = number_.check("number_callback");
        check_state(number_readout.header, "number_callback");
        FUZZ_CHECK(result == model_.index + 1.0, "number_callback returned another value");
        char expected[16];
        std::snprintf(expected, sizeof expected, "%3d", entry() + 1);
        FUZZ_CHECK(text == expected, "number '" + text + "', expected '" + expected + "'");
    }

    test_support::RecordingServices host_;
    Model model_;
    fuzz::GuardedText name_, range_, number_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Drive drive;
    for (int steps = 0; !in.empty() && steps < 4096; ++steps) {
        drive.step(in);
    }
    drive.frame(0);
    return 0;
}

std::vector<fuzz::Bytes> fuzz::seeds() {
    using fuzz::fraction_bits;
    using fuzz::put_double;
    using fuzz::put_u32;
    std::vector<Bytes> out;
    // Power on, over south-east England, heading 90, then every press and a frame each.
    {
        Bytes b{PRESS_POWER, FLY};
        for (double f : {0.79, 0.0001, 0.25, 0.79, 0.9999}) {
            put_u32(b, fraction_bits(f));
        }
        for (uint8_t op : {PRESS_NEXT, PRESS_PREVIOUS, PRESS_PREVIOUS, PRESS_FORWARD_TEN,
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
