// The double-precision maths the modules use (cos, sin, sincos, atan2, sqrt, floor, fmod),
// built into each module from x87 instructions rather than imported from a C run-time DLL.
//
// Every result is stored as a double before it is returned: the x87 instructions deliver
// 64-bit significands, and a caller must see the one double rounding of the result. The
// transcendental instructions are exact to within their own precision whatever precision the
// control word holds; FSQRT, FRNDINT and FPREM are exact or correctly rounded under the
// modules' 53-bit control word. FRNDINT rounds as the control word says, so floor sets
// rounding down for its one instruction and puts the word back.
#include <cstdint>

#include "frame/fpu.h"

namespace {

// FCOS and FSIN leave C2 set, and the operand alone, when it is beyond +-2^63; such an
// operand is first brought within one turn by repeated partial remainders of 2 pi. FPREM and
// FPREM1 leave it set while their reduction is incomplete.
constexpr uint16_t C2_INCOMPLETE = 0x0400;

// Infinities and NaNs never reach a reduction loop: what the x87 leaves in C2 after an
// invalid operand is not defined on every CPU. x - x is the NaN the result must be: the
// default NaN for an infinity, the quieted operand for a NaN.
bool finite(double x) {
    return x - x == 0.0;
}

} // namespace

extern "C" {

// The body of cos and sin: the instruction, and when it reports its operand beyond +-2^63,
// the operand brought within one turn by partial remainders of 2 pi and the instruction again.
#define GAUGE_REDUCED_TURN(instruction)                                                            \
    if (!finite(x)) {                                                                              \
        return x - x;                                                                              \
    }                                                                                              \
    long double r;                                                                                 \
    __asm__(instruction "\n\t"                                                                     \
                        "fnstsw %%ax\n\t"                                                          \
                        "testw %[c2], %%ax\n\t"                                                    \
                        "jz 2f\n\t"                                                                \
                        "fldpi\n\t"                                                                \
                        "fadd %%st(0), %%st\n\t"                                                   \
                        "fxch %%st(1)\n"                                                           \
                        "1:\n\t"                                                                   \
                        "fprem1\n\t"                                                               \
                        "fnstsw %%ax\n\t"                                                          \
                        "testw %[c2], %%ax\n\t"                                                    \
                        "jnz 1b\n\t"                                                               \
                        "fstp %%st(1)\n\t" instruction "\n"                                        \
                        "2:"                                                                       \
            : "=t"(r)                                                                              \
            : "0"(static_cast<long double>(x)), [c2] "i"(C2_INCOMPLETE)                            \
            : "eax", "cc");                                                                        \
    return fpu::round_f64(r)

double cos(double x) {
    GAUGE_REDUCED_TURN("fcos");
}

double sin(double x) {
    GAUGE_REDUCED_TURN("fsin");
}

// The compiler joins a sine and a cosine of one angle into this call.
void sincos(double x, double* sine, double* cosine) {
    *sine = sin(x);
    *cosine = cos(x);
}

// FPATAN takes the quadrant from the signs of both operands, zeros and infinities included.
double atan2(double y, double x) {
    long double r;
    __asm__("fpatan"
            : "=t"(r)
            : "0"(static_cast<long double>(x)), "u"(static_cast<long double>(y))
            : "st(1)");
    return fpu::round_f64(r);
}

double sqrt(double x) {
    long double r;
    __asm__("fsqrt" : "=t"(r) : "0"(static_cast<long double>(x)));
    return fpu::round_f64(r);
}

double floor(double x) {
    uint16_t caller;
    __asm__ volatile("fnstcw %0" : "=m"(caller));
    const uint16_t down = static_cast<uint16_t>((caller & ~0x0C00u) | 0x0400u);
    long double r;
    __asm__ volatile("fldcw %[down]\n\t"
                     "frndint\n\t"
                     "fldcw %[caller]"
                     : "=t"(r)
                     : "0"(static_cast<long double>(x)), [down] "m"(down), [caller] "m"(caller));
    return fpu::round_f64(r);
}

// FPREM gives the exact remainder with the sign of the dividend, as fmod is defined, a
// stretch of exponents at a time: it repeats until C2 says it is complete.
double fmod(double x, double y) {
    // No remainder of an infinity or by zero: the NaN that the division x / 0 leaves.
    if (!finite(x) || y == 0.0 || y != y) {
        return (x * y) / (x * y);
    }
    long double r;
    __asm__("1:\n\t"
            "fprem\n\t"
            "fnstsw %%ax\n\t"
            "testw %[c2], %%ax\n\t"
            "jnz 1b"
            : "=t"(r)
            : "0"(static_cast<long double>(x)),
              "u"(static_cast<long double>(y)), [c2] "i"(C2_INCOMPLETE)
            : "eax", "cc");
    return fpu::round_f64(r);
}

} // extern "C"
