// How gaugehost fails. Every failure is one of these, and each has one exit status and one
// line on standard error:
//   BadInput       the file, the module's data, the script, an option or an output is unusable
//                  (exit 2);
//   ModuleBroke    the module broke its contract so that it can no longer be driven (exit 1;
//                  a violation it can be driven past is recorded, not thrown);
//   anything else  a fault of gaugehost itself (exit 3, "internal error").
// UnmappedGuestMemory is raised by the emulated machine; whoever reads guest memory on the
// module's word turns it into one of the above.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace gaugehost {

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ModuleBroke : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The host read or wrote guest memory that is not mapped.
struct UnmappedGuestMemory : std::runtime_error {
    UnmappedGuestMemory(const std::string& what, uint32_t at)
        : std::runtime_error(what), address(at) {}
    uint32_t address;
};

} // namespace gaugehost
