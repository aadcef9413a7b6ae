// The formatting core of wsprintfA, as Windows documents it: %[-][#][0][width][.precision]type
// with the h and l size prefixes and the types c, C, d, i, u, x, X, s, S and %; no floating
// point, no '*' width, no '+' or ' ' flag. The arguments come from a source of the caller's
// choosing, so the native stand-in (a va_list) and gaugehost (the guest's stack) share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where the arguments come from, one 32-bit stack slot per argument: integers and characters
// are read as the slot's value, strings through the pointer in the slot.
struct WsprintfArgs {
    virtual ~WsprintfArgs() = default;
    virtual uint32_t next_u32() = 0;
    // An 8-bit string (%s, %hs; %S and %ls in the wide wsprintfW). A null pointer reads as
    // "(null)", as in Windows. At most max_chars characters are read.
    virtual std::string next_string(size_t max_chars) = 0;
    // A 16-bit string (%S, %ls), narrowed: characters above 0xFF become '?'. At most
    // max_chars characters are read.
    virtual std::string next_wide_string(size_t max_chars) = 0;
};

// Windows' wsprintfA writes at most 1024 bytes, the terminating NUL included.
constexpr size_t WSPRINTF_BUFFER_BYTES = 1024;

// The text wsprintfA would write (without its NUL), at most WSPRINTF_BUFFER_BYTES - 1
// characters. An unknown conversion character is written as it stands and takes no argument;
// a lone '%' at the end of the format is dropped.
std::string wsprintf_format(const char* format, WsprintfArgs& args);
