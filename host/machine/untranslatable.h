// Instructions the emulator cannot translate: it aborts the whole process as it translates
// them, before any hook of gaugehost's could see them. They are all instructions no processor
// runs, which raise an invalid-opcode exception on one: a far CALL or JMP through a register
// (FF /3, FF /5 with a register operand), and a lock prefix on CMP or CMPS, or on BT, BTS, BTR
// or BTC with a register operand (found by trying every opcode and ModRM byte, with and
// without a lock). gaugehost finds every place one may start before the emulator reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gaugehost {

// Whether the instruction that starts at bytes (size of them readable) is one of those.
bool untranslatable(const uint8_t* bytes, size_t size);

// Every address in bytes (which start at base) where such an instruction may start.
std::vector<uint32_t> untranslatable_starts(const uint8_t* bytes, size_t size, uint32_t base);

} // namespace gaugehost
