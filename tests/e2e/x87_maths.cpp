// cos, sin and sincos of the whole test program, each either the C library's (the native
// build as it is) or the modules' own run-time routine run on this machine's x87 under the
// modules' control word (what the module computes). The module's routines reduce angles
// with the x87's own pi where the library reduces them exactly: at headings beyond about
// 1e14 degrees the two give different markers, and only the second is what a real CPU shows.
#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>

#include "tests/e2e/twin.h"

// The modules' run-time maths, built for this machine under other names (CMakeLists.txt).
extern "C" double runtime_cos(double);
extern "C" double runtime_sin(double);

namespace e2e {

NativeMaths native_maths = NativeMaths::Library;

namespace {

using Function = double (*)(double);

Function library(const char* name) {
    auto* f = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (f == nullptr) {
        throw std::runtime_error(std::string("no C library ") + name);
    }
    return f;
}

// Under the modules' control word, as their callbacks run: it rounds the x87's 2 pi to
// double precision.
double module_x87(Function f, double x) {
    const uint16_t module = 0x027F;
    uint16_t own;
    __asm__ volatile("fnstcw %0\n\tfldcw %1" : "=m"(own) : "m"(module));
    const double r = f(x);
    __asm__ volatile("fldcw %0" : : "m"(own));
    return r;
}

} // namespace

} // namespace e2e

extern "C" {

double cos(double x) {
    static const e2e::Function c = e2e::library("cos");
    return e2e::native_maths == e2e::NativeMaths::Library ? c(x) : e2e::module_x87(runtime_cos, x);
}

double sin(double x) {
    static const e2e::Function s = e2e::library("sin");
    return e2e::native_maths == e2e::NativeMaths::Library ? s(x) : e2e::module_x87(runtime_sin, x);
}

// The compiler joins a sine and a cosine of one angle into this call.
void sincos(double x, double* s, double* c) {
    *s = sin(x);
    *c = cos(x);
}

} // extern "C"
