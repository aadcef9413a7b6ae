#include "host/machine/lock_prefix.h"

namespace gaugehost {

namespace {

constexpr uint8_t LOCK = 0xF0;
constexpr size_t MAX_INSTRUCTION = 15;

bool legacy_prefix(uint8_t b) {
    switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case LOCK:
    case 0xF2:
    case 0xF3:
        return true;
    default:
        return false;
    }
}

// Whether opcode (0x0F00 | second byte for two-byte opcodes) with this ModRM byte is one the
// emulator aborts on under a lock prefix (found by trying every opcode and ModRM byte).
bool aborts(uint32_t opcode, uint8_t modrm) {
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
    case 0xFF: // far CALL, far JMP
        return !memory && (reg == 3 || reg == 5);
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

bool lock_aborts_emulator(const uint8_t* bytes, size_t size) {
    size_t at = 0;
    bool locked = false;
    while (at < size && at < MAX_INSTRUCTION && legacy_prefix(bytes[at])) {
        locked = locked || bytes[at] == LOCK;
        ++at;
    }
    if (!locked || at >= size) {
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
    const uint8_t modrm = at < size ? bytes[at] : 0;
    return (at < size || opcode == 0xA6 || opcode == 0xA7) && aborts(opcode, modrm);
}

std::vector<uint32_t> lock_abort_starts(const uint8_t* bytes, size_t size, uint32_t base) {
    std::vector<uint32_t> starts;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != LOCK) {
            continue;
        }
        // The instruction may start at the lock prefix or at any prefix before it.
        size_t first = i;
        while (first > 0 && i - (first - 1) < MAX_INSTRUCTION && legacy_prefix(bytes[first - 1])) {
            --first;
        }
        for (size_t s = first; s <= i; ++s) {
            if (lock_aborts_emulator(bytes + s, size - s)) {
                starts.push_back(base + uint32_t(s));
            }
        }
    }
    return starts;
}

} // namespace gaugehost
