// What several parts read of how an x86 instruction is encoded: the legacy prefixes it may
// begin with, in any order, and the most bytes it may take.
#pragma once

#include <cstdint>

namespace gaugehost {

constexpr uint8_t LOCK_PREFIX = 0xF0;

// The most bytes one instruction takes, prefixes included: longer, and every processor
// refuses it.
constexpr uint32_t MAX_INSTRUCTION_BYTES = 15;

// A segment override, operand or address size, lock, or rep prefix.
constexpr bool legacy_prefix(uint8_t b) {
    switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case LOCK_PREFIX:
    case 0xF2:
    case 0xF3:
        return true;
    default:
        return false;
    }
}

} // namespace gaugehost
