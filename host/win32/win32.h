// The Windows calls a module may import, as host routines: KERNEL32 and msvcrt for the
// MinGW start-up code, USER32 and DSOUND for the gauges. Each DLL declares its exports in
// its own file; this binds a module's imports to them, and nothing else is provided.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/loader/loader.h"
#include "host/win32/dsound.h"
#include "host/win32/kernel32.h"
#include "host/win32/msvcrt.h"
#include "host/win32/user32.h"

namespace gaugehost {

class Win32 {
  public:
    Win32(Guest& g, DirectSound& sound);

    void set_module(const LoadedModule* module) { kernel32_.module = module; }

    // The address an import binds to: a routine stub, or data or guest code for an import
    // bound rather than called; nothing for an import the host does not provide.
    std::optional<uint32_t> resolve(const std::string& dll, const std::string& name);
    // Every import the host provides, DLL by DLL.
    static std::vector<DeclaredImport> declared();

    const std::vector<StreamWrite>& stream_writes() const { return msvcrt_.streams; }
    GuestHeap& heap() { return msvcrt_.heap; }
    uint32_t active_window() const { return user32_.active_window; }

  private:
    Guest& guest_;
    Kernel32 kernel32_;
    Msvcrt msvcrt_;
    User32 user32_;
    DirectSound& dsound_;
    std::map<std::string, uint32_t> bound_; // "DLL!name" -> address
};

} // namespace gaugehost
