/*
 * Words every report of a stopped call, so each machine that catches the same contract break
 * produces the same text. Addresses go through hex32; the callers supply what each instruction,
 * overrun or area is called.
 */
#include "host/machine/stop_text.h"

#include "host/base/printable.h"

namespace gaugehost {

const char* access_text(Access access, bool mapped) {
    switch (access) {
    case Access::Write:
        return mapped ? "write to read-only memory" : "write to unmapped memory";
    case Access::Execute:
        return mapped ? "jump into non-executable memory" : "jump to unmapped memory";
    case Access::Read:
        // Read breaks out rather than returning here, so the one return after the switch also
        // covers any value outside the enum.
        break;
    }
    return mapped ? "read of protected memory" : "read of unmapped memory";
}

std::string privileged_text(const std::string& instruction, uint32_t at) {
    return "executed the privileged instruction '" + instruction + "' at " + hex32(at);
}

std::string invalid_instruction_text(uint32_t at, const std::string& instruction) {
    return "invalid instruction at " + hex32(at) + " ('" + instruction + "')";
}

std::string still_running_text(const std::string& spent, uint32_t at) {
    return "still running after " + spent + ", at " + hex32(at);
}

std::string overrun_text(const std::string& overrun, uint32_t target) {
    return "wrote " + overrun + ", at " + hex32(target);
}

std::string host_area_write_text(const std::string& area, uint32_t target) {
    return "wrote to " + area + " at " + hex32(target);
}

} // namespace gaugehost
