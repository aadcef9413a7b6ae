// How a DLL of the Win32 layer declares what it exports. A routine is declared once, as a
// body whose parameters are the DLL's state, the call, and then the routine's own 32-bit
// arguments in order; its argument bytes are counted from those parameters, never by hand:
//
//     stdcall_routine("Sleep", [](Kernel32&, RoutineCall&, uint32_t ms) -> uint32_t { ... })
//
// An export bound rather than called (msvcrt's _iob data, its _initterm guest code) names
// what it binds to instead.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "host/machine/emulator/guest.h"

namespace gaugehost {

template <class Dll> struct Export {
    const char* name;
    CallConv conv;
    // What a stdcall routine removes; the least a cdecl one is given.
    uint16_t arg_bytes;
    uint32_t (*run)(Dll&, RoutineCall&); // a routine: called on every call
    uint32_t (*bind)(Dll&);              // otherwise: the address the import binds to, once
};

namespace exports_detail {

// Calls f with the call's arguments from index `first` on, one 32-bit stack slot each, in
// declaration order.
template <unsigned first, class... Args, class F> uint32_t with_args(RoutineCall& c, F&& f) {
    static_assert(((sizeof(Args) == 4 && std::is_convertible_v<uint32_t, Args>)&&...),
                  "every argument of a Win32 routine is one 32-bit stack slot");
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return f(Args(c.arg(first + unsigned(I)))...);
    }
    (std::index_sequence_for<Args...>{});
}

// The routine's own arguments, read from the guest stack in declaration order.
template <class Method> struct Signature;
template <class Body, class Dll, class... Args>
struct Signature<uint32_t (Body::*)(Dll&, RoutineCall&, Args...) const> {
    static constexpr uint16_t ARG_BYTES = uint16_t(4 * sizeof...(Args));
    static uint32_t run(Dll& dll, RoutineCall& c) {
        return with_args<0, Args...>(c, [&](Args... args) { return Body{}(dll, c, args...); });
    }
    using State = Dll;
};

template <class Body> using Of = Signature<decltype(&Body::operator())>;

} // namespace exports_detail

// Body: a lambda without captures, returning uint32_t (what the routine leaves in EAX).
template <class Body> constexpr auto routine(const char* name, CallConv conv, Body) {
    using S = exports_detail::Of<Body>;
    return Export<typename S::State>{name, conv, S::ARG_BYTES, &S::run, nullptr};
}
template <class Body> constexpr auto stdcall_routine(const char* name, Body body) {
    return routine(name, CallConv::Stdcall, body);
}
template <class Body> constexpr auto cdecl_routine(const char* name, Body body) {
    return routine(name, CallConv::Cdecl, body);
}
template <class Dll> constexpr Export<Dll> bound(const char* name, uint32_t (*bind)(Dll&)) {
    return Export<Dll>{name, CallConv::Cdecl, 0, nullptr, bind};
}

// Windows compares the names of DLLs, modules and resources without regard to case.
inline std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An import the Win32 layer declares, as a test walks them all.
struct DeclaredImport {
    const char* dll;
    const char* name;
};

} // namespace gaugehost
