// Where the receivers' benchmarks put the aircraft: positions in the simulator's own units,
// and a services table that answers the receivers' lookups from the aircraft of the moment.
#pragma once

#include "frame/linkage.h"
#include "frame/panel_services.h"
#include "tests/support/wired_records.h"

namespace bench {

struct Aircraft {
    double latitude, longitude, heading;
};
// One minute of arc of latitude and of longitude, in the simulator's units.
constexpr double LAT_MINUTE = 1852.175925925926;
constexpr double LON_MINUTE = 198841.07852 * 65536.0;

// The aircraft the lookups answer from; a benchmark moves it before each frame.
inline const Aircraft* current = nullptr;

inline void GAUGE_API lookup(ModuleVar* slot) {
    slot->var_value = slot->var_id == 0x47   ? current->latitude
                      : slot->var_id == 0x48 ? current->longitude
                                             : current->heading;
}

// A services table that answers the variable lookup and ignores everything else.
inline PanelServices quiet_services() {
    PanelServices table{};
    table.variable_lookup = lookup;
    return table;
}

// For one benchmark of a receiver's frames: its import table points at quiet services and its
// readouts at buffers of their own; afterwards they point at nothing again.
class QuietHost {
  public:
    QuietHost(ImportTable& imports, StringElement& name, StringElement& range,
              StringElement& number)
        : range_(range), wiring_(imports, table_, {&name, &range, &number}) {
        name.text_buffer = texts_[0];
        range.text_buffer = texts_[1];
        number.text_buffer = texts_[2];
    }

    // Moves the aircraft, for the lookups and in the range readout's own slots.
    void fly_to(const Aircraft& a) {
        current = &a;
        range_.source_vars[0].var_value = a.latitude;
        range_.source_vars[1].var_value = a.longitude;
    }

  private:
    PanelServices table_ = quiet_services();
    char texts_[3][64] = {};
    StringElement& range_;
    test_support::WiredRecords wiring_;
};

} // namespace bench
