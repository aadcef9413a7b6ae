// How gaugehost fails. Every failure is one of these, and each has one exit status and one
// line on standard error:
//   BadInput       the file, the module's data, the script, an option or an output is unusable
//                  (exit 2);
//   ModuleBroke    the module broke its contract so that it can no longer be driven (exit 1;
//                  a violation it can be driven past is recorded, not thrown);
//   anything else  a fault of gaugehost itself (exit 3, "internal error").
// ReaderGone is no failure: standard output's reader has left (`gaugehost inspect x.gau |
// head -1`), and the command ends at once and quietly, as a Unix tool ends when its reader
// leaves (exit 141, as a shell shows a death by SIGPIPE).
// UnmappedGuestMemory is raised by the emulated machine; whoever reads guest memory on the
// module's word turns it into one of the above.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace gaugehost {

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ModuleBroke : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ReaderGone : std::runtime_error {
    ReaderGone() : std::runtime_error("standard output's reader has gone") {}
};
constexpr int EXIT_READER_GONE = 141;

// The host's own memory for the module is too small for what it asks: "the module needs more
// than the host's 64 KiB for one sound buffer". Bad input, said the same wherever it is met.
BadInput host_shortage(uint64_t bytes, const std::string& for_what);

// Standard output could not be written: ReaderGone where it is a pipe or socket whose reader
// has gone, BadInput("cannot write standard output") otherwise (closed, a full disk).
[[noreturn]] void standard_output_failed();

// The host read or wrote guest memory that is not mapped.
struct UnmappedGuestMemory : std::runtime_error {
    UnmappedGuestMemory(const std::string& what, uint32_t at)
        : std::runtime_error(what), address(at) {}
    uint32_t address;
};

} // namespace gaugehost
