// A gauge run twice side by side: the real module inside gaugehost, and the same code built
// for this machine, driven with the same simulator values and the same clicks, so that
// their frames can be compared bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/linkage.h"
#include "host/driver/frame_driver.h"
#include "host/panel/session.h"
#include "tests/support/recording_services.h"

namespace e2e {

std::string gau_path(const std::string& gauge); // the built module in GAU_DIR

// Which cos and sin the native side computes with (x87_maths.cpp): the C library's, as the
// native build has them, or the modules' own run-time routines on this machine's x87, which
// give what the module computes where the two differ (angles beyond about 1e12 radians).
enum class NativeMaths { Library, ModuleX87 };
extern NativeMaths native_maths;

// The simulator's latitude (0x47), longitude (0x48, counted eastwards up to 2^48) and
// heading (0x56), in its own units.
struct Aircraft {
    double latitude = 0.0, longitude = 0.0, heading = 0.0;
};
Aircraft aircraft_at(double lat_deg, double lon_deg, double heading_deg);

// The native build of one gauge: its records, and a way back to its state at load.
struct NativeGauge {
    ImportTable* import_table;
    ElementHeader* const* element_list;
    const MouseRect* mouse_list;
    void (*reset)();
};
extern const NativeGauge NATIVE_RANVEL;
extern const NativeGauge NATIVE_OSTREL;

// "" when the frames agree in every element's kind, visibility, callback results (bit for
// bit) and text; otherwise the differences, one a line.
std::string frame_differences(const std::vector<gaugehost::ElementResult>& guest,
                              const std::vector<gaugehost::ElementResult>& native);

class Twin {
  public:
    // Loads the module, starts it and installs its gauge; the native side starts from its
    // state at load.
    Twin(const std::string& gauge, const NativeGauge& native,
         const gaugehost::HostOptions& options = {});
    ~Twin();
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;

    gaugehost::Session& guest() { return session_; }
    void fly(const Aircraft& a);
    // Clicks the module at a gauge pixel; when a handler ran, the native handler of the
    // same mouse record runs too. Returns the record whose handler ran.
    std::optional<int> click(int x, int y);
    // A whole frame of the module, as the panel host runs it (update, callbacks, draw).
    std::vector<gaugehost::ElementResult> guest_frame() { return gaugehost::run_frame(session_); }
    // The native callbacks of every element, hidden ones included, in tree order, with the
    // slots filled as the host fills them, computing with the given maths.
    std::vector<gaugehost::ElementResult> native_frame(NativeMaths maths = NativeMaths::Library);

    struct Frames {
        std::vector<gaugehost::ElementResult> guest, native;
        std::string differences() const { return frame_differences(guest, native); }
    };
    // One frame of each side.
    Frames frames(NativeMaths maths = NativeMaths::Library);

  private:
    gaugehost::Session session_;
    const NativeGauge& native_;
    test_support::RecordingServices services_;
    Aircraft aircraft_;
    std::vector<std::vector<char>> text_buffers_; // one per string element, reused
};

} // namespace e2e
