#include "host/machine/untranslatable.h"

#include "host/machine/prefixes.h"

namespace gaugehost {

namespace {

constexpr size_t MAX_INSTRUCTION = 15;

// Whether opcode (0x0F00 | second byte for two-byte opcodes) with this ModRM byte is one the
// emulator aborts on under a lock prefix.
bool aborts_locked(uint32_t opcode, uint8_t modrm) {
    const bool memory = (modrm >> 6) != 3;
    const unsigned reg = (modrm >> 3) & 7;
    switch (opcode) {
    case 0x38: // CMP r/m, r
    case 0x39:
        return memory;
    case 0x80: // CMP r/m, imm
    case 0x81:
    case 0x82:
    case 0x83:
        return memory && reg == 7;
    case 0xA6: // CMPS
    case 0xA7:
        return true;
    case 0x0FA3: // BT
        return true;
    case 0x0FAB: // BTS, BTR, BTC
    case 0x0FB3:
    case 0x0FBB:
        return !memory;
    case 0x0FBA:
        return reg == 4 || (!memory && reg > 4);
    default:
        return false;
    }
}

} // namespace

bool untranslatable(const uint8_t* bytes, size_t size) {
    size_t at = 0;
    bool locked = false;
    while (at < size && at < MAX_INSTRUCTION && legacy_prefix(bytes[at])) {
        locked = locked || bytes[at] == LOCK_PREFIX;
        ++at;
    }
    if (at >= size) {
        return false;
    }
    uint32_t opcode = bytes[at++];
    if (opcode == 0x0F) {
        if (at >= size) {
            return false;
        }
        opcode = 0x0F00 | bytes[at++];
    }
    // CMPS takes no ModRM byte.
    const bool modrm_read = at < size;
    const uint8_t modrm = modrm_read ? bytes[at] : 0;
    if (opcode == 0xFF && modrm_read && (modrm >> 6) == 3) {
        const unsigned reg = (modrm >> 3) & 7;
        if (reg == 3 || reg == 5) {
            return true; // a far CALL or JMP through a register
        }
    }
    return locked && (modrm_read || opcode == 0xA6 || opcode == 0xA7) &&
           aborts_locked(opcode, modrm);
}

std::vector<uint32_t> untranslatable_starts(const uint8_t* bytes, size_t size, uint32_t base) {
    std::vector<uint32_t> starts;
    for (size_t i = 0; i < size; ++i) {
        // Each such instruction holds a lock prefix or the opcode byte 0xFF.
        if (bytes[i] != LOCK_PREFIX && bytes[i] != 0xFF) {
            continue;
        }
        // It may start there or at any prefix before.
        size_t first = i;
        while (first > 0 && i - (first - 1) < MAX_INSTRUCTION && legacy_prefix(bytes[first - 1])) {
            --first;
        }
        for (size_t s = first; s <= i; ++s) {
            if (untranslatable(bytes + s, size - s) &&
                (starts.empty() || starts.back() < base + uint32_t(s))) {
                starts.push_back(base + uint32_t(s));
            }
        }
    }
    return starts;
}

} // namespace gaugehost
