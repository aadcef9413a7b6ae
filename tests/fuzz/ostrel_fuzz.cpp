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
#include "tests/fuzz/receiver_drive.h"

namespace {

using namespace ostrel;
using fuzz::on_earth;

// NEAR comes within a few dozen miles, where the marker shows on the map.
constexpr fuzz::Nearness NEARNESS{40.0, 1e6};

// Its own ops, after those both receivers take (fuzz::SharedOp).
enum Op : uint8_t { CALL_OVERLAY = fuzz::SHARED_OPS, CALL_MARKER_X, CALL_MARKER_Y, OP_COUNT };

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

// In the order of fuzz::Receiver's fields.
const fuzz::Receiver<OstrelCatalogue> OSTREL = {
    catalogue,      import_table,  name_readout,      range_readout,
    number_readout, name_callback, range_callback,    number_callback,
    NAME_CHARS,     RANGE_CHARS,   NUMBER_CHARS,      "W%2d",
    toggle_power,   next_waypoint, previous_waypoint, NEARNESS};

class Drive {
  public:
    Drive() {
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

    void step(fuzz::Reader& in) {
        const int op = in.byte() % OP_COUNT;
        if (fuzz::shared_step(*this, op, OSTREL, in)) {
            return;
        }
        switch (static_cast<Op>(op)) {
        case CALL_OVERLAY:
            overlay_value();
            break;
        case CALL_MARKER_X:
            marker_value(true);
            break;
        case CALL_MARKER_Y:
            marker_value(false);
            break;
        default: // the ops both receivers take
            break;
        }
    }

    void frame(uint8_t fill) {
        overlay_value();
        marker_value(true);
        marker_value(false);
        range(fill);
        fuzz::read_name(*this, OSTREL, fill);
        fuzz::read_number(*this, OSTREL, fill);
    }

    fuzz::Harness& harness() { return h_; }

  private:
    int entry() const { return h_.model.entry(); }

    // The handlers' state, the scale's range and who is hidden.
    void check_state(const char* who) {
        FUZZ_CHECK(power_state() == h_.model.power,
                   std::string(who) + ": power_state left 0.0 and 1.0");
        FUZZ_CHECK(selected_index() == h_.model.index,
                   std::string(who) + ": selected_index is " + std::to_string(selected_index()) +
                       ", the handlers allow " + std::to_string(h_.model.index));
        FUZZ_CHECK(band_scale(map_scale),
                   std::string(who) + ": map_scale " + std::to_string(map_scale));
        for (const ElementHeader* e :
             {&face.header, &map_picture.header, &marker.header, &overlay.header}) {
            FUZZ_CHECK((e->image_flags & HIDDEN_BIT) == 0,
                       std::string(who) + ": the map, marker or overlay was hidden");
        }
    }
    void check_hidden(const StringElement& e, const char* who) {
        FUZZ_CHECK(((e.header.image_flags & HIDDEN_BIT) != 0) == (h_.model.power == 0.0),
                   std::string(who) + ": hidden bit does not follow the power");
    }

    void overlay_value() {
        const double result = overlay_callback(&overlay.source_var);
        check_state("overlay_callback");
        FUZZ_CHECK(result == h_.model.power, "the overlay's picture is not the power state");
    }

    void marker_value(bool across) {
        const float scale = map_scale;
        const double result = across ? marker_x_callback(&marker.x_source_var)
                                     : marker_y_callback(&marker.y_source_var);
        const char* who = across ? "marker_x_callback" : "marker_y_callback";
        check_state(who);
        FUZZ_CHECK((result >= -60.0 && result <= 60.0) || result == 2000.0 || result == -2000.0,
                   std::string(who) + " returned " + std::to_string(result));
        const double heading = h_.host.heading;
        if (!on_earth(h_.host.latitude, h_.host.longitude) || !(std::fabs(heading) <= 1.0e6)) {
            return;
        }
        const Separation s = flat_earth_separation(
            catalogue.latitudes[entry()], catalogue.longitudes[entry()], h_.host.latitude,
            h_.host.longitude, across ? EastSignRule::WrapCase : EastSignRule::Hemisphere);
        const double h = static_cast<double>(0.017453292f) * heading;
        const double n = s.north_nm, e = s.east_nm;
        const float v = static_cast<float>(
            (across ? std::cos(h) * e - std::sin(h) * n : std::cos(h) * n + std::sin(h) * e) *
            static_cast<double>(scale));
        const double expected = v > 60.0f ? 2000.0 : v < -60.0f ? -2000.0 : v;
        FUZZ_CHECK(result == expected, std::string(who) + " returned " + std::to_string(result) +
                                           ", expected " + std::to_string(expected));
    }

  public:
    // The readouts, as each op and the frame call them.
    void range(uint8_t fill) {
        const float scale_before = map_scale;
        const std::optional<fuzz::RangeShown> shown = fuzz::read_range(*this, OSTREL, fill);
        if (!shown) {
            return;
        }
        const float r = shown->range;
        const std::string& text = shown->text;
        FUZZ_CHECK(map_scale == expected_scale(r, scale_before),
                   "map_scale " + std::to_string(map_scale) + " for " + std::to_string(r) + " NM");
        char expected[16];
        std::snprintf(expected, sizeof expected, "%5d NM", static_cast<int>(r));
        FUZZ_CHECK(text == expected, "range text '" + text + "', expected '" + expected + "'");
    }

    void check_readout(const StringElement& readout, const char* who) {
        check_state(who);
        check_hidden(readout, who);
    }

  private:
    fuzz::Harness h_{OSTREL};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::run_drive<Drive>(data, size);
}

std::vector<fuzz::Bytes> fuzz::seeds() {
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
