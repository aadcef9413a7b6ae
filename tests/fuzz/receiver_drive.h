// What the receivers' fuzz targets share: a drive's run over one input, the recording host
// wired into the module for that run, the state the buttons both receivers have allow, the
// ops both receivers take, and their three readouts read through guarded buffers. Each
// target keeps what only it has: its own buttons and callbacks, and its own checks of the
// state and of the range text.
#pragma once

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

#include "frame/elements.h"
#include "frame/linkage.h"
#include "frame/range_bearing.h"
#include "tests/fuzz/aircraft_input.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/recording_services.h"
#include "tests/support/wired_records.h"

namespace fuzz {

// A drive's whole run: its steps until the input ends (4096 at most), then a whole frame.
template <class Drive> int run_drive(const uint8_t* data, size_t size) {
    Reader in(data, size);
    Drive drive;
    for (int steps = 0; !in.empty() && steps < 4096; ++steps) {
        drive.step(in);
    }
    drive.frame(0);
    return 0;
}

// The ops both receivers take: the first of every receiver's ops, its own numbered on from
// SHARED_OPS. An input's byte picks one, modulo the receiver's count.
enum SharedOp : uint8_t {
    PRESS_POWER,
    PRESS_NEXT,
    PRESS_PREVIOUS,
    // The aircraft's position and heading, in the order of AircraftOp.
    LOOKUP_LATITUDE,
    LOOKUP_LONGITUDE,
    LOOKUP_HEADING,
    SLOT_LATITUDE,
    SLOT_LONGITUDE,
    FLY,
    NEAR,
    // Each readout's callback alone, then a whole frame.
    CALL_RANGE,
    CALL_NAME,
    CALL_NUMBER,
    FRAME,
    SHARED_OPS
};
static_assert(NEAR - LOOKUP_LATITUDE + 1 == static_cast<int>(AircraftOp::COUNT));

// A receiver as the shared ops need it: its records and callbacks, the handlers of the
// buttons both receivers have, and how near NEAR comes.
template <class Catalogue> struct Receiver {
    const Catalogue& catalogue;
    ImportTable& import_table;
    StringElement &name_readout, &range_readout, &number_readout;
    TextCallback name_callback, range_callback, number_callback;
    int name_chars, range_chars, number_chars;
    const char* number_format; // the number readout's text, as printf writes it
    MouseHandler power, next, previous;
    Nearness near;
};

// What the handlers allow, kept beside the module's own state: the power, 0 off or 1 on, and
// the selected entry of a catalogue of `size` entries.
struct Selection {
    int size;
    double power = 0.0, index = 0.0;
    int entry() const { return static_cast<int>(index); }
};

// What a drive keeps for one input: the recording host, wired into the module for the run;
// the state the handlers allow; and a guarded buffer for each readout.
class Harness {
  public:
    template <class Catalogue>
    explicit Harness(const Receiver<Catalogue>& r)
        : model{static_cast<int>(std::size(r.catalogue.latitudes))}, name_text(r.name_chars),
          range_text(r.range_chars), number_text(r.number_chars),
          wiring_(r.import_table, host.table,
                  {&r.name_readout, &r.range_readout, &r.number_readout}) {}

    test_support::RecordingServices host;
    Selection model;
    GuardedText name_text, range_text, number_text;

  private:
    test_support::WiredRecords wiring_;
};

// A press of a button as the host makes it: a left click.
inline void press(MouseHandler handler) {
    FUZZ_CHECK(handler(0, 0x20000000u) == 0, "a handler returned non-zero");
}

// What a readout's text callback returned, and the text it left.
struct ReadoutText {
    double result;
    std::string text;
};

// Calls a readout's text callback as the host does: with a buffer of char_count + 1 bytes,
// filled with `fill` and guarded. The text is checked to fit (GuardedText::check), and the
// drive checks the state and the readout's visibility.
template <class Drive>
ReadoutText read_text(Drive& drive, StringElement& readout, GuardedText& buffer, uint8_t fill,
                      TextCallback callback, const char* who) {
    readout.text_buffer = buffer.arm(fill);
    const double result = callback(0);
    ReadoutText t{result, buffer.check(who)};
    drive.check_readout(readout, who);
    return t;
}

// The name readout gives back the selected index and shows that entry's whole name.
template <class Drive, class Catalogue>
void read_name(Drive& drive, const Receiver<Catalogue>& r, uint8_t fill) {
    Harness& h = drive.harness();
    const ReadoutText t =
        read_text(drive, r.name_readout, h.name_text, fill, r.name_callback, "name_callback");
    const auto& name = r.catalogue.names[h.model.entry()];
    FUZZ_CHECK(t.result == h.model.index, "name_callback returned another value");
    FUZZ_CHECK(t.text == std::string(name, sizeof name),
               "name '" + t.text + "' is not entry " + std::to_string(h.model.entry()));
}

// The number readout gives back the selected index plus one and shows that number.
template <class Drive, class Catalogue>
void read_number(Drive& drive, const Receiver<Catalogue>& r, uint8_t fill) {
    Harness& h = drive.harness();
    const ReadoutText t = read_text(drive, r.number_readout, h.number_text, fill, r.number_callback,
                                    "number_callback");
    FUZZ_CHECK(t.result == h.model.index + 1.0, "number_callback returned another value");
    char expected[16];
    std::snprintf(expected, sizeof expected, r.number_format, h.model.entry() + 1);
    FUZZ_CHECK(t.text == expected, "number '" + t.text + "', expected '" + expected + "'");
}

// The range readout's text, and the range from its own two slots to the selected entry that
// the text must show.
struct RangeShown {
    std::string text;
    float range;
};

// The range readout gives back the selected index. When its slots hold a position on the
// earth, returns what its text must show; otherwise any text that fits will do.
template <class Drive, class Catalogue>
std::optional<RangeShown> read_range(Drive& drive, const Receiver<Catalogue>& r, uint8_t fill) {
    Harness& h = drive.harness();
    const ReadoutText t =
        read_text(drive, r.range_readout, h.range_text, fill, r.range_callback, "range_callback");
    FUZZ_CHECK(t.result == h.model.index, "range_callback returned another value");
    const double latitude = r.range_readout.source_vars[0].var_value;
    const double longitude = r.range_readout.source_vars[1].var_value;
    if (!on_earth(latitude, longitude)) {
        return std::nullopt;
    }
    const int entry = h.model.entry();
    const Separation separation =
        flat_earth_separation(r.catalogue.latitudes[entry], r.catalogue.longitudes[entry], latitude,
                              longitude, EastSignRule::NoSign);
    return RangeShown{t.text, separation_range(separation.north_nm, separation.east_nm)};
}

// Runs `op` when both receivers take it, and says whether it did. The drive gives its
// harness(), check_readout(), and range and frame, each given the byte a host may leave in a
// text buffer.
template <class Drive, class Catalogue>
bool shared_step(Drive& drive, int op, const Receiver<Catalogue>& r, Reader& in) {
    Selection& s = drive.harness().model;
    if (op >= LOOKUP_LATITUDE && op <= NEAR) {
        move_aircraft(static_cast<AircraftOp>(op - LOOKUP_LATITUDE), in, drive.harness().host,
                      r.range_readout, r.catalogue.latitudes[s.entry()],
                      r.catalogue.longitudes[s.entry()], r.near);
        return true;
    }
    switch (op) {
    case PRESS_POWER:
        press(r.power);
        s.power = s.power == 0.0 ? 1.0 : 0.0;
        break;
    case PRESS_NEXT:
        press(r.next);
        s.index = s.index == s.size - 1 ? 0.0 : s.index + 1.0;
        break;
    case PRESS_PREVIOUS:
        press(r.previous);
        s.index = s.index == 0.0 ? s.size - 1 : s.index - 1.0;
        break;
    case CALL_RANGE:
        drive.range(in.byte());
        break;
    case CALL_NAME:
        read_name(drive, r, in.byte());
        break;
    case CALL_NUMBER:
        read_number(drive, r, in.byte());
        break;
    case FRAME:
        drive.frame(in.byte());
        break;
    default:
        return false;
    }
    return true;
}

} // namespace fuzz
