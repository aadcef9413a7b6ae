// Calling convention and layout pinning shared by every record the panel host reads.
#pragma once

#include <cstddef>
#include <cstdint>

// Every routine that crosses between the panel host and a module is stdcall on 32-bit x86:
// arguments pushed right to left and removed by the callee. Elsewhere (the Linux test
// build) the attribute means nothing.
#if defined(__i386__) || defined(_M_IX86)
#define GAUGE_API __attribute__((stdcall))
#else
#define GAUGE_API
#endif

// Layout checks bind only where pointers are 4 bytes: the real modules. The Linux build
// holds 8-byte pointers, and there the host reads guest memory through its own views.
#if UINTPTR_MAX == 0xFFFFFFFFu
#define GAUGE_PIN_OFFSET(type, field, offset)                                                      \
    static_assert(offsetof(type, field) == (offset), #type "." #field " must be at " #offset)
#define GAUGE_PIN_SIZE(type, size) static_assert(sizeof(type) == (size), #type " must be " #size)
#else
#define GAUGE_PIN_OFFSET(type, field, offset) static_assert(true)
#define GAUGE_PIN_SIZE(type, size) static_assert(true)
#endif

// The host reads records packed on 4-byte boundaries: a float64 follows the previous field
// directly. The Linux build keeps natural alignment, so that no 8-byte pointer or float64
// is ever misaligned there.
#if UINTPTR_MAX == 0xFFFFFFFFu
#define GAUGE_RECORDS_BEGIN _Pragma("pack(push, 4)")
#define GAUGE_RECORDS_END _Pragma("pack(pop)")
#else
#define GAUGE_RECORDS_BEGIN
#define GAUGE_RECORDS_END
#endif

// The exported records keep their Windows export names in the DLL; in the Linux build
// they stay ordinary namespaced objects so that several gauges link into one test.
#if defined(_WIN32)
#define GAUGE_EXPORTED_AS(name) __asm__("_" name)
#else
#define GAUGE_EXPORTED_AS(name)
#endif
