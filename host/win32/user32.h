// USER32: the one window a gauge asks about, and wsprintfA.
#pragma once

#include <cstdint>
#include <span>

#include "host/win32/exports.h"

namespace gaugehost {

struct User32 {
    static constexpr const char* NAME = "USER32.dll";
    static std::span<const Export<User32>> exports();

    Guest& guest;
    uint32_t active_window = 0x00010020; // what GetActiveWindow answers: the panel's window
};

} // namespace gaugehost
