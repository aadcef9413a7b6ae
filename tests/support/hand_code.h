// x86 code assembled by hand, for hostile modules made by tests and the campaign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace hosttest {

// Bytes of 32-bit x86 code, little-endian, with the few forms the hostile modules use.
struct Code {
    std::vector<uint8_t> bytes;
    Code& op(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    Code& imm32(uint32_t v) {
        return op({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    size_t here() const { return bytes.size(); }
    Code& jnz(size_t to) { return op({0x75, uint8_t(int(to) - int(here() + 2))}); }
    Code& loop_ebx(uint32_t times) { return op({0x53, 0xBB}).imm32(times); }  // push ebx; mov ebx
    Code& end_loop_ebx(size_t top) { return op({0x4B}).jnz(top).op({0x5B}); } // dec; jnz; pop
    Code& call_import(uint32_t slot) { return op({0xFF, 0x15}).imm32(slot); } // call [slot]
};

} // namespace hosttest
