// The floating-point state a module computes in, whatever state the panel host leaves.
//
// On the host's machines the arithmetic runs on the x87 FPU, whose control word belongs to
// the host: a 3-D renderer commonly leaves it in single precision, some code leaves rounding
// toward zero or unmasks exceptions. Every element callback and mouse handler therefore runs
// its body under the module's own control word (53-bit precision, round to nearest, every
// exception masked) and hands the host back exactly the word it found. In the Linux build
// the arithmetic is SSE2 and these helpers reduce to a plain call.
#pragma once

#include <cstdint>

#include "gauge_api.h"

#if defined(__i386__) && !defined(__SSE2_MATH__)
#define GAUGE_X87 1
#else
#define GAUGE_X87 0
#endif

namespace fpu {

// All six exceptions masked, 53-bit precision, round to nearest: Windows' default.
constexpr uint16_t MODULE_CONTROL_WORD = 0x027F;

#if GAUGE_X87
inline uint16_t enter() {
    static const uint16_t own = MODULE_CONTROL_WORD;
    uint16_t caller;
    __asm__ volatile("fnstcw %0" : "=m"(caller) : : "memory");
    __asm__ volatile("fldcw %0" : : "m"(own) : "memory");
    return caller;
}

// Clears the exception flags the body raised before the host's word comes back: under a
// word that unmasks them, a pending flag would fault the host's next x87 instruction.
inline void leave(uint16_t caller) {
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(caller) : "memory");
}
#endif

// Runs body(args...) under the module's control word. The body is reached through an opaque
// pointer so that none of its arithmetic can be moved outside the switch of control words.
template <class R, class... P, class... A> inline R own_state_call(R (*body)(P...), A... args) {
#if GAUGE_X87
    R (*volatile opaque)(P...) = body;
    const uint16_t caller = enter();
    const R result = opaque(args...);
    leave(caller);
    return result;
#else
    return body(args...);
#endif
}

// The routine the host enters for a callback or handler body: the body's own arguments, the
// body run by own_state_call. The records hold own_state<body>; the bodies are the module's
// named functions, which the native tests call directly.
template <auto Body> struct OwnStateEntry;
template <class R, class... P, R (*Body)(P...)> struct OwnStateEntry<Body> {
    static R GAUGE_API call(P... args) { return own_state_call(Body, args...); }
};
template <auto Body> inline constexpr auto own_state = &OwnStateEntry<Body>::call;

// One rounding to single precision, made real: an x87 register holds more.
inline float round_f32(double value) {
#if GAUGE_X87
    volatile float stored = static_cast<float>(value);
    return stored;
#else
    return static_cast<float>(value);
#endif
}

// One rounding to double precision, made real: an x87 register holds a wider exponent (and,
// after a transcendental instruction, a wider significand).
inline double round_f64(long double value) {
#if GAUGE_X87
    volatile double stored = static_cast<double>(value);
    return stored;
#else
    return static_cast<double>(value);
#endif
}

} // namespace fpu
