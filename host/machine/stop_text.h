// How a stopped call is worded, the same on every machine: a module that breaks its contract
// is told in the same words whichever machine caught it, and the differential between the
// machines compares those words.
#pragma once

#include <cstdint>
#include <string>

namespace gaugehost {

enum class Access { Read, Write, Execute };

// "write to read-only memory", "jump to unmapped memory", "read of protected memory", ...
const char* access_text(Access access, bool mapped);
// "executed the privileged instruction 'in al, dx' at 0x10001234"
std::string privileged_text(const std::string& instruction, uint32_t at);
// "invalid instruction at 0x10001234 ('lock fsin')"
std::string invalid_instruction_text(uint32_t at, const std::string& instruction);
// "still running after 2000000 instructions, at 0x10001234" (`spent` as the machine counts it)
std::string still_running_text(const std::string& spent, uint32_t at);
// A store the host refuses: past a text buffer ("wrote past a text buffer of 4 bytes: byte 4,
// at 0x..."), or into one of the host's own areas ("wrote to the panel services table at
// 0x...").
std::string overrun_text(const std::string& overrun, uint32_t target);
std::string host_area_write_text(const std::string& area, uint32_t target);

} // namespace gaugehost
