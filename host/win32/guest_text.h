// wsprintf-style formatting of a format string and arguments that lie in guest memory, for
// USER32's wsprintfA and msvcrt's vfprintf.
#pragma once

#include <cstdint>
#include <string>

#include "host/machine/emulator/guest.h"

namespace gaugehost {

// format: the guest address of the format string; args: of its first argument, each
// argument one 32-bit slot after the other.
std::string format_guest_text(const Guest& guest, uint32_t format, uint32_t args);

} // namespace gaugehost
