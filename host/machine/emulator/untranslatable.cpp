#include "host/machine/emulator/untranslatable.h"

#include "host/machine/prefixes.h"

namespace gaugehost {

namespace {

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

// Whether opcode with this ModRM byte may take a lock prefix: the read-modify-write instructions,
// and only with a memory destination. A processor raises an invalid-opcode exception for a lock on
// anything else.
bool lockable(uint32_t opcode, uint8_t modrm) {
    if ((modrm >> 6) == 3) {
        return false;
    }
    const unsigned reg = (modrm >> 3) & 7;
    switch (opcode) {
    case 0x00: // ADD, OR, ADC, SBB, AND, SUB, XOR r/m, r
    case 0x01:
    case 0x08:
    case 0x09:
    case 0x10:
    case 0x11:
    case 0x18:
    case 0x19:
    case 0x20:
    case 0x21:
    case 0x28:
    case 0x29:
    case 0x30:
    case 0x31:
    case 0x86: // XCHG
    case 0x87:
    case 0x0FAB: // BTS, BTR, BTC r/m, r
    case 0x0FB3:
    case 0x0FBB:
    case 0x0FB0: // CMPXCHG
    case 0x0FB1:
    case 0x0FC0: // XADD
    case 0x0FC1:
        return true;
    case 0x80: // the same with an immediate, but CMP
    case 0x81:
    case 0x82:
    case 0x83:
        return reg != 7;
    case 0xF6: // NOT, NEG
    case 0xF7:
        return reg == 2 || reg == 3;
    case 0xFE: // INC, DEC
    case 0xFF:
        return reg == 0 || reg == 1;
    case 0x0FBA: // BTS, BTR, BTC r/m, imm8
        return reg >= 5;
    case 0x0FC7: // CMPXCHG8B
        return reg == 1;
    default:
        return false;
    }
}

// Whether opcode reads a ModRM byte that decides whether it may take a lock.
bool lock_needs_modrm(uint32_t opcode) {
    return lockable(opcode, 0x00) || lockable(opcode, 0x08) || lockable(opcode, 0x10) ||
           lockable(opcode, 0x18) || lockable(opcode, 0x28);
}

// An instruction's legacy prefixes and opcode, as far as size bytes hold them.
struct Opening {
    bool complete = false; // the opcode (and ModRM byte, where there is one) are all there
    bool locked = false;
    uint32_t opcode = 0; // 0x0F00 | second byte for two-byte opcodes
    bool has_modrm = false;
    uint8_t modrm = 0;
};

Opening opening(const uint8_t* bytes, size_t size) {
    Opening o;
    size_t at = 0;
    while (at < size && at < MAX_INSTRUCTION_BYTES && legacy_prefix(bytes[at])) {
        o.locked = o.locked || bytes[at] == LOCK_PREFIX;
        ++at;
    }
    if (at >= size) {
        return o;
    }
    o.opcode = bytes[at++];
    if (o.opcode == 0x0F) {
        if (at >= size) {
            return o;
        }
        o.opcode = 0x0F00 | bytes[at++];
    }
    // Whether there is a ModRM byte matters only where a lock may be allowed, or the
    // emulator aborts on one: CMPS takes none.
    o.has_modrm = at < size;
    o.modrm = o.has_modrm ? bytes[at] : 0;
    o.complete = true;
    return o;
}

bool far_through_register(const Opening& o) {
    const unsigned reg = (o.modrm >> 3) & 7;
    return o.opcode == 0xFF && o.has_modrm && (o.modrm >> 6) == 3 && (reg == 3 || reg == 5);
}

} // namespace

bool untranslatable(const uint8_t* bytes, size_t size) {
    const Opening o = opening(bytes, size);
    if (!o.complete) {
        return false;
    }
    return far_through_register(o) ||
           (o.locked && (o.has_modrm || o.opcode == 0xA6 || o.opcode == 0xA7) &&
            aborts_locked(o.opcode, o.modrm));
}

bool invalid_instruction(const uint8_t* bytes, size_t size) {
    const Opening o = opening(bytes, size);
    if (!o.complete) {
        return false;
    }
    if (far_through_register(o)) {
        return true;
    }
    // Where the bytes end before the ModRM byte, whether the lock is allowed is not known
    // here; fetching the rest faults anyway.
    return o.locked &&
           (lock_needs_modrm(o.opcode) ? o.has_modrm && !lockable(o.opcode, o.modrm) : true);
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
        while (first > 0 && i - (first - 1) < MAX_INSTRUCTION_BYTES &&
               legacy_prefix(bytes[first - 1])) {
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
