// Instructions with a lock prefix that the emulator cannot translate. A lock prefix is
// allowed only on an instruction that reads, changes and writes memory; anywhere else a
// processor raises an invalid-opcode exception. The emulator aborts the whole process as it
// translates some of those: a lock on CMP or CMPS, on BT, BTS, BTR or BTC with a register
// operand, on a far CALL or JMP through a register. gaugehost finds every place such an
// instruction may start before the emulator reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gaugehost {

// Whether the instruction that starts at bytes (size of them readable) is one of those.
bool lock_aborts_emulator(const uint8_t* bytes, size_t size);

// Every address in bytes (which start at base) where such an instruction may start.
std::vector<uint32_t> lock_abort_starts(const uint8_t* bytes, size_t size, uint32_t base);

} // namespace gaugehost
