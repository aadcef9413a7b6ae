// ostrel's callbacks and handlers driven by any sequence of presses, positions, headings
// and callback calls, in any order within a frame. The state changes only through the
// handlers; the map scale is always one of the band scales; each marker value lies on the
// map (-60 to 60) or is exactly 2000 or -2000; every text is exactly char_count printable
// characters and follows the state; and where the inputs are positions on the earth, the
// marker, the scale and the range text are the ones the receiver is meant to show.
#include <cmath>
#include <cstdio>
#include <limits>

#include "frame/range_bearing.h"
#include "ostrel/catalogue.h"
#include "ostrel/receiver.h"
#include "ostrel/sound_player.h"
#include "tests/fuzz/aircraft_input.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/recording_services.h"

namespace {

using namespace ostrel;
using fuzz::LATITUDE_LIMIT;
using fuzz::LONGITUDE_END;
using fuzz::on_earth;

// NEAR comes within a few dozen miles, where the marker shows on the map.
constexpr fuzz::Nearness NEARNESS{40.0, 1e6};

enum Op : uint8_t {
    PRESS_POWER,
    PRESS_NEXT,
    PRESS_PREVIOUS,
    // The aircraft's position and heading, in the order of fuzz::AircraftOp.
    LOOKUP_LATITUDE,
    LOOKUP_LONGITUDE,
    LOOKUP_HEADING,
    SLOT_LATITUDE,
    SLOT_LONGITUDE,
    FLY,
    NEAR,
    CALL_OVERLAY,
    CALL_MARKER_X,
    CALL_MARKER_Y,
    CALL_RANGE,
    CALL_NAME,
    CALL_NUMBER,
    FRAME,
    OP_COUNT
};
static_assert(NEAR - LOOKUP_LATITUDE + 1 == static_cast<int>(fuzz::AircraftOp::COUNT));

bool band_scale(float scale) {
    for (float s = 8.0f; s >= 0.00390625f; s /= 2.0f) {
        if (scale == s) {
            return true;
        }
    }
    return false;
}

// The scale the range bands give: 8 below 7 NM, then 4 up to 15 NM, halving at each
// doubling up to 15360 NM; beyond, the current one stays.
float expected_scale(float range_nm, float current) {
    if (range_nm < 7.0f) {
        return 8.0f;
    }
    float bound = 15.0f, scale = 4.0f;
    for (int band = 0; band < 11; ++band, bound *= 2.0f, scale /= 2.0f) {
        if (range_nm < bound) {
            return scale;
        }
    }
    return current;
}

class Drive {
  public:
    Drive() : name_(NAME_CHARS), range_(RANGE_CHARS), number_(NUMBER_CHARS) {
        import_table.services = &host_.table;
        overlay.source_var.var_value = 0.0;
        name_readout.source_vars[0].var_value = 0.0;
        map_scale = INITIAL_MAP_SCALE;
        click_slot = 0; // no sound: the receiver must work the same without it
        for (ElementHeader* e :
             {&face.header, &map_picture.header, &marker.header, &overlay.header,
              &name_readout.header, &range_readout.header, &number_readout.header}) {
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
            power_ = power_ == 0.0 ? 1.0 : 0.0;
            break;
        case PRESS_NEXT:
            press(next_waypoint);
            index_ = index_ == 49.0 ? 0.0 : index_ + 1.0;
            break;
        case PRESS_PREVIOUS:
            press(previous_waypoint);
            index_ = index_ == 0.0 ? 49.0 : index_ - 1.0;
            break;
        case CALL_OVERLAY:
            overlay_value();
            break;
        case CALL_MARKER_X:
            marker_value(true);
            break;
        case CALL_MARKER_Y:
            marker_value(false);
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
        overlay_value();
        marker_value(true);
        marker_value(false);
        range(fill);
        name(fill);
        number(fill);
    }

  private:
    void press(int32_t(GAUGE_API* handler)(uint32_t, uint32_t)) {
        FUZZ_CHECK(handler(0, 0x20000000u) == 0, "a handler returned non-zero");
    }

    int entry() const { return static_cast<int>(index_); }

    // The handlers' state, the scale's range and who is hidden.
    void check_state(const char* who) {
        FUZZ_CHECK(power_state() == power_, std::string(who) + ": power_state left 0.0 and 1.0");
        FUZZ_CHECK(selected_index() == index_,
                   std::string(who) + ": selected_index is " + std::to_string(selected_index()) +
                       ", the handlers allow " + std::to_string(index_));
        FUZZ_CHECK(band_scale(map_scale),
                   std::string(who) + ": map_scale " + std::to_string(map_scale));
        for (const ElementHeader* e :
             {&face.header, &map_picture.header, &marker.header, &overlay.header}) {
            FUZZ_CHECK((e->image_flags & HIDDEN_BIT) == 0,
                       std::string(who) + ": the map, marker or overlay was hidden");
        }
    }
    void check_hidden(const StringElement& e, const char* who) {
        FUZZ_CHECK(((e.header.image_flags & HIDDEN_BIT) != 0) == (power_ == 0.0),
                   std::string(who) + ": hidden bit does not follow the power");
    }

    void overlay_value() {
        const double result = overlay_callback(&overlay.source_var);
        check_state("overlay_callback");
        FUZZ_CHECK(result == power_, "the overlay's picture is not the power state");
    }

    void marker_value(bool across) {
        const float scale = map_scale;
        const double result = across ? marker_x_callback(&marker.x_source_var)
                                     : marker_y_callback(&marker.y_source_var);
        const char* who = across ? "marker_x_callback" : "marker_y_callback";
        check_state(who);
        FUZZ_CHECK((result >= -60.0 && result <= 60.0) || result == 2000.0 || result == -2000.0,
                   std::string(who) + " returned " + std::to_string(result));
        const double heading = host_.heading;
        if (!on_earth(host_.latitude, host_.longitude) || !(std::fabs(heading) <= 1.0e6)) {
            return;
        }
        const Separation s = flat_earth_separation(
            catalogue.latitudes[entry()], catalogue.longitudes[entry()], host_.latitude,
            host_.longitude, across ? EastSignRule::WrapCase : EastSignRule::Hemisphere);
        const double h = static_cast<double>(0.017453292f) * heading;
        const double n = s.north_nm, e = s.east_nm;
        const float v = static_cast<float>(
            (across ? std::cos(h) * e - std::sin(h) * n : std::cos(h) * n + std::sin(h) * e) *
            static_cast<double>(scale));
        const double expected = v > 60.0f ? 2000.0 : v < -60.0f ? -2000.0 : v;
        FUZZ_CHECK(result == expected, std::string(who) + " returned " + std::to_string(result) +
                                           ", expected " + std::to_string(expected));
    }

    void range(uint8_t fill) {
        const float scale_before = map_scale;
        range_readout.text_buffer = range_.arm(fill);
        const double result = range_callback(0);
        const std::string text = range_.check("range_callback");
        check_state("range_callback");
        check_hidden(range_readout, "range_callback");
        FUZZ_CHECK(result == index_, "range_callback returned another value");
        const double latitude = range_readout.source_vars[0].var_value;
        const double longitude = range_readout.source_vars[1].var_value;
        if (!on_earth(latitude, longitude)) {
            return;
        }
        const Separation s =
            flat_earth_separation(catalogue.latitudes[entry()], catalogue.longitudes[entry()],
                                  latitude, longitude, EastSignRule::NoSign);
        const float r = separation_range(s.north_nm, s.east_nm);
        FUZZ_CHECK(map_scale == expected_scale(r, scale_before),
                   "map_scale " + std::to_string(map_scale) + " for " + std::to_string(r) + " NM");
        char expected[16];
        std::snprintf(expected, sizeof expected, "%5d NM", static_cast<int>(r));
        FUZZ_CHECK(text == expected, "range text '" + text + "', expected '" + expected + "'");
    }

    void name(uint8_t fill) {
        name_readout.text_buffer = name_.arm(fill);
        const double result = name_callback(0);
        const std::string text = name_.check("name_callback");
        check_state("name_callback");
        check_hidden(name_readout, "name_callback");
        FUZZ_CHECK(result == index_, "name_callback returned another value");
        FUZZ_CHECK(text == std::string(catalogue.names[entry()], NAME_CHARS),
                   "name '" + text + "' is not entry " + std::to_string(entry()));
    }

    void number(uint8_t fill) {
        number_readout.text_buffer = number_.arm(fill);
        const double result = number_callback(0);
        const std::string text = number_.check("number_callback");
        check_state("number_callback");
        check_hidden(number_readout, "number_callback");
        FUZZ_CHECK(result == index_ + 1.0, "number_callback returned another value");
        char expected[16];
        std::snprintf(expected, sizeof expected, "W%2d", entry() + 1);
        FUZZ_CHECK(text == expected, "number '" + text + "', expected '" + expected + "'");
    }

    test_support::RecordingServices host_;
    double power_ = 0.0, index_ = 0.0;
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
    // Power on near waypoint 1, then a far one (the marker leaves the map until the range
    // callback has set the new scale), each callback in turn.
    {
        Bytes b{PRESS_POWER, PRESS_NEXT, NEAR};
        for (double f : {0.52, 0.47, 0.1}) {
            put_u32(b, fraction_bits(f));
        }
        b.insert(b.end(), {FRAME, 0, PRESS_NEXT, PRESS_NEXT, PRESS_NEXT, CALL_MARKER_X,
                           CALL_MARKER_Y, CALL_RANGE, 1, CALL_MARKER_X, CALL_MARKER_Y});
        b.push_back(FLY);
        for (double f : {0.7, 0.2, 0.5, 0.7, 0.2}) {
            put_u32(b, fraction_bits(f));
        }
        b.insert(b.end(), {FRAME, 2, PRESS_PREVIOUS, PRESS_PREVIOUS, PRESS_PREVIOUS, PRESS_PREVIOUS,
                           FRAME, 3});
        out.push_back(b);
    }
    // Garbage from the simulator, power on and off.
    {
        Bytes b{PRESS_POWER};
        for (uint8_t op :
             {LOOKUP_LATITUDE, LOOKUP_LONGITUDE, SLOT_LATITUDE, SLOT_LONGITUDE, LOOKUP_HEADING}) {
            b.push_back(op);
            put_double(b, op % 2 ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN());
        }
        b.insert(b.end(), {FRAME, 0, PRESS_POWER, FRAME, 0x20});
        out.push_back(b);
    }
    // Sitting on the waypoint: the marker on the aircraft, the finest scale.
    {
        Bytes b{NEAR};
        for (double f : {0.5, 0.5, 0.0}) {
            put_u32(b, fraction_bits(f));
        }
        b.insert(b.end(), {CALL_RANGE, 0, FRAME, 1});
        out.push_back(b);
    }
    return out;
}
