// Instructions a processor refuses with an invalid-opcode exception: a far CALL or JMP through
// a register (FF /3, FF /5 with a register operand), and a lock prefix on any instruction but
// the read-modify-write ones with a memory destination. The emulator runs some of these as if
// they were valid (`lock mov`, `lock fsin`, `lock cpuid`): each block of code is checked for
// them as the guest first reaches it. It cannot translate the others (a far call through a
// register, a lock prefix on CMP or CMPS, or on BT, BTS, BTR or BTC with a register operand:
// found by trying every opcode and ModRM byte, with and without a lock), and aborts the whole
// process as it translates them, before any hook of gaugehost's could see them: gaugehost
// finds every place one of those may start before the emulator reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gaugehost {

// Whether the instruction that starts at bytes (size of them readable) is one a processor
// refuses.
bool invalid_instruction(const uint8_t* bytes, size_t size);

// Whether it is one of those the emulator cannot translate.
bool untranslatable(const uint8_t* bytes, size_t size);

// Every address in bytes (which start at base) where one the emulator cannot translate may
// start.
std::vector<uint32_t> untranslatable_starts(const uint8_t* bytes, size_t size, uint32_t base);

} // namespace gaugehost
