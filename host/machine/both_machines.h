// What both machines hold to, built into gaugehost and into the wine machine's Windows
// program alike (so plain C++ that MinGW builds for the Pentium too): the canaries the
// callee-saved registers enter every call with, and the method tables of the DirectSound
// interfaces a module calls through, in their order.
#pragma once

#include <stdint.h>

namespace gaugehost {

// Callee-saved registers enter every call into the module with these; one that comes back
// otherwise was not preserved.
constexpr uint32_t CANARY_EBX = 0xB0B0B0B1u, CANARY_ESI = 0x51515152u, CANARY_EDI = 0xD1D1D1D3u,
                   CANARY_EBP = 0xEBEBEBE4u;

// One method of a COM interface: its name and the 32-bit arguments after the object.
struct ComMethod {
    const char* name;
    uint8_t args;
};

// IDirectSound's methods, in the order of its method table.
constexpr ComMethod DIRECTSOUND_METHODS[] = {
    {"QueryInterface", 2},      {"AddRef", 0},     {"Release", 0},
    {"CreateSoundBuffer", 3},   {"GetCaps", 1},    {"DuplicateSoundBuffer", 2},
    {"SetCooperativeLevel", 2}, {"Compact", 0},    {"GetSpeakerConfig", 1},
    {"SetSpeakerConfig", 1},    {"Initialize", 1},
};

// IDirectSoundBuffer's methods, in the order of its method table.
constexpr ComMethod DIRECTSOUNDBUFFER_METHODS[] = {
    {"QueryInterface", 2},
    {"AddRef", 0},
    {"Release", 0},
    {"GetCaps", 1},
    {"GetCurrentPosition", 2},
    {"GetFormat", 3},
    {"GetVolume", 1},
    {"GetPan", 1},
    {"GetFrequency", 1},
    {"GetStatus", 1},
    {"Initialize", 2},
    {"Lock", 7},
    {"Play", 3},
    {"SetCurrentPosition", 1},
    {"SetFormat", 1},
    {"SetVolume", 1},
    {"SetPan", 1},
    {"SetFrequency", 1},
    {"Stop", 0},
    {"Unlock", 4},
    {"Restore", 0},
};

// Whether a table of methods (anything with a name and args) is the interface's, name for
// name and argument count for argument count: checked where a table is built at compile time.
template <class Methods, unsigned N>
constexpr bool same_methods(const Methods& methods, const ComMethod (&wanted)[N]) {
    if (sizeof methods / sizeof methods[0] != N) {
        return false;
    }
    for (unsigned i = 0; i < N; ++i) {
        const char* a = methods[i].name;
        const char* b = wanted[i].name;
        while (*a != 0 && *a == *b) {
            ++a;
            ++b;
        }
        if (*a != *b || methods[i].args != wanted[i].args) {
            return false;
        }
    }
    return true;
}

} // namespace gaugehost
