// KERNEL32: the module's own image and resources, the last error, critical sections,
// thread-local slots and page protections, for one thread of one process.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "host/loader/loader.h"
#include "host/win32/exports.h"

namespace gaugehost {

// Pseudo handles for the system DLLs a module may ask GetModuleHandleA about.
constexpr uint32_t SYSTEM_DLL_HANDLE = 0x7FF00000;

struct Kernel32 {
    static constexpr const char* NAME = "KERNEL32.dll";
    static std::span<const Export<Kernel32>> exports();

    Guest& guest;
    // The system DLLs, in the order of their pseudo handles, and how their routines are
    // found (GetProcAddress on one of their handles).
    std::span<const char* const> system_dlls;
    ImportResolver resolve_system;
    const LoadedModule* module = nullptr;
    std::map<uint32_t, uint32_t> protections{}; // page -> PAGE_* value set by VirtualProtect
};

} // namespace gaugehost
