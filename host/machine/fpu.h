// The floating-point state the host hands every call into a module: the x87 control word
// (precision and rounding, all exceptions masked) and MXCSR.
#pragma once

#include <cstdint>
#include <string>

namespace gaugehost {

// x87 control word fields.
enum class Precision : uint16_t { Single = 0, Double = 2, Extended = 3 }; // 24, 53, 64 bits
enum class Rounding : uint16_t { Nearest = 0, Down = 1, Up = 2, Zero = 3 };

constexpr uint16_t x87_control_word(Precision p, Rounding r) {
    // All six exceptions masked, and bit 6, which the FPU sets, as fnstcw reports it.
    return uint16_t(0x007F | uint16_t(p) << 8 | uint16_t(r) << 10);
}

// Windows' own: 53-bit precision, round to nearest (0x027F).
constexpr uint16_t DEFAULT_X87_CONTROL = x87_control_word(Precision::Double, Rounding::Nearest);

// MXCSR with every exception masked, round to nearest, no flush to zero.
constexpr uint32_t DEFAULT_MXCSR = 0x1F80;
// Its control bits (masks, rounding, flush to zero, denormals are zero): the callee keeps
// them. The low six bits are exception flags, which any inexact SSE operation sets.
constexpr uint32_t MXCSR_CONTROL_BITS = 0xFFC0;

// How many values the x87 stack holds, from the status word's TOP and the full tag word;
// -1 when the two disagree (an inconsistent stack).
int x87_depth(uint16_t status, uint16_t tags);
// An 80-bit extended value (little-endian, as FSTP TBYTE stores it) rounded to a double.
double extended_to_double(const uint8_t* bytes);

// The control word --fpu names: "precision=24|53|64,rounding=nearest|down|up|zero", either
// key optional (53 and nearest). Throws BadInput.
uint16_t parse_fpu(const std::string& setting);
// The setting parse_fpu reads as `control`'s precision and rounding.
std::string fpu_setting(uint16_t control);

} // namespace gaugehost
