// What the receivers' fuzz targets share: a drive's run over one input, the recording host
// wired into the module for that run, button presses, and readout texts read through guarded
// buffers. Each target keeps its own model of the state and what it checks against it.
#pragma once

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frame/elements.h"
#include "frame/linkage.h"
#include "frame/range_bearing.h"
#include "tests/fuzz/aircraft_input.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/recording_services.h"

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

// What the handlers allow, kept beside the module's own state: the power, 0 off or 1 on, and
// the selected entry of a catalogue of `size` entries.
struct Selection {
    int size;
    double power = 0.0, index = 0.0;
    int entry() const { return static_cast<int>(index); }
};

// A readout's record and its width in characters.
struct ReadoutRecord {
    StringElement& record;
    int chars;
};

// What a receiver's drive keeps for one input: the recording host, wired into the module's
// import table for the run; the state the handlers allow; and a guarded buffer for each
// readout. After the run the table and the readouts' buffers point at nothing again, as in
// the module image.
class Harness {
  public:
    Harness(ImportTable& imports, int catalogue_size, ReadoutRecord name, ReadoutRecord range,
            ReadoutRecord number)
        : model{catalogue_size}, name_text(name.chars), range_text(range.chars),
          number_text(number.chars),
          imports_(imports), readouts_{&name.record, &range.record, &number.record} {
        imports_.services = &host.table;
    }
    ~Harness() {
        imports_.services = nullptr;
        for (StringElement* r : readouts_) {
            r->text_buffer = nullptr;
        }
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    test_support::RecordingServices host;
    Selection model;
    GuardedText name_text, range_text, number_text;

  private:
    ImportTable& imports_;
    StringElement* readouts_[3];
};

// A receiver as the ops both receivers take need it: its catalogue and range readout, the
// handlers of the buttons both have, how near NEAR comes, and where each block of these ops
// starts in the receiver's own numbering: the presses (power, next, previous), the aircraft's
// (in the order of AircraftOp) and the readouts' (range, name, number, a whole frame).
template <class Catalogue> struct Receiver {
    const Catalogue& catalogue;
    StringElement& range_readout;
    MouseHandler power, next, previous;
    Nearness near;
    int presses, aircraft, readouts;
};

// A press of a button as the host makes it: a left click.
inline void press(MouseHandler handler) {
    FUZZ_CHECK(handler(0, 0x20000000u) == 0, "a handler returned non-zero");
}

// Runs `op` when both receivers take it, and says whether it did. The drive gives its
// harness() and its readouts: range, name, number and frame, each given the byte a host may
// leave in a text buffer.
template <class Drive, class Catalogue>
bool shared_step(Drive& drive, int op, const Receiver<Catalogue>& r, Reader& in) {
    Selection& s = drive.harness().model;
    switch (op - r.presses) {
    case 0:
        press(r.power);
        s.power = s.power == 0.0 ? 1.0 : 0.0;
        return true;
    case 1:
        press(r.next);
        s.index = s.index == s.size - 1 ? 0.0 : s.index + 1.0;
        return true;
    case 2:
        press(r.previous);
        s.index = s.index == 0.0 ? s.size - 1 : s.index - 1.0;
        return true;
    default:
        break;
    }
    if (op >= r.aircraft && op - r.aircraft < static_cast<int>(AircraftOp::COUNT)) {
        move_aircraft(static_cast<AircraftOp>(op - r.aircraft), in, drive.harness().host,
                      r.range_readout, r.catalogue.latitudes[s.entry()],
                      r.catalogue.longitudes[s.entry()], r.near);
        return true;
    }
    void (Drive::*const readouts[])(uint8_t) = {&Drive::range, &Drive::name, &Drive::number,
                                                &Drive::frame};
    if (op < r.readouts || op - r.readouts >= static_cast<int>(std::size(readouts))) {
        return false;
    }
    (drive.*readouts[op - r.readouts])(in.byte());
    return true;
}

// What a readout's text callback returned, and the text it left.
struct ReadoutText {
    double result;
    std::string text;
};

// Calls a readout's text callback as the host does: with a buffer of char_count + 1 bytes,
// filled with `fill` and guarded. The text is checked to fit (GuardedText::check).
inline ReadoutText read_text(StringElement& readout, GuardedText& buffer, uint8_t fill,
                             TextCallback callback, const char* who) {
    readout.text_buffer = buffer.arm(fill);
    const double result = callback(0);
    return {result, buffer.check(who)};
}

// The range readout gives back the selected index; when its own two slots hold a position on
// the earth, the range from there to the selected entry, which its text must show.
template <class Catalogue>
std::optional<float> range_on_earth(const ReadoutText& t, const Receiver<Catalogue>& r,
                                    const Selection& s) {
    FUZZ_CHECK(t.result == s.index, "range_callback returned another value");
    const double latitude = r.range_readout.source_vars[0].var_value;
    const double longitude = r.range_readout.source_vars[1].var_value;
    if (!on_earth(latitude, longitude)) {
        return std::nullopt;
    }
    const Separation separation =
        flat_earth_separation(r.catalogue.latitudes[s.entry()], r.catalogue.longitudes[s.entry()],
                              latitude, longitude, EastSignRule::NoSign);
    return separation_range(separation.north_nm, separation.east_nm);
}

// The number readout gives back the selected index plus one and shows that number as
// `format` writes it.
inline void check_number(const ReadoutText& r, double index, const char* format) {
    FUZZ_CHECK(r.result == index + 1.0, "number_callback returned another value");
    char expected[16];
    std::snprintf(expected, sizeof expected, format, static_cast<int>(index) + 1);
    FUZZ_CHECK(r.text == expected, "number '" + r.text + "', expected '" + expected + "'");
}

// The name readout gives back the selected index and shows that entry's whole name.
inline void check_name(const ReadoutText& r, double index, const char* name, int width) {
    FUZZ_CHECK(r.result == index, "name_callback returned another value");
    FUZZ_CHECK(r.text == std::string(name, static_cast<size_t>(width)),
               "name '" + r.text + "' is not entry " + std::to_string(static_cast<int>(index)));
}

} // namespace fuzz
