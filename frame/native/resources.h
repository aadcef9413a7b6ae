// The Linux stand-in for the Windows calls through which a module finds itself and its own
// resources: tests register modules (handle and file path) and the resources each carries,
// and choose the window that counts as active.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/win32.h"

namespace native_resources {

// Forgets every module and resource; no window is active.
void reset();

// A module loaded under `file_name`: GetModuleFileNameA answers with the name, and
// GetModuleHandleA of the same name (case ignored, as Windows compares) with the handle.
void add_module(HMODULE module, const std::string& file_name);

// A resource of `module`, named and typed by strings (compared ignoring case) or by
// integer identifiers made with int_resource().
void add_resource(HMODULE module, const char* name, const char* type, std::vector<uint8_t> bytes);

// The identifier form Windows packs into a name pointer (MAKEINTRESOURCE).
inline const char* int_resource(uint16_t id) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(id));
}

void set_active_window(HWND window);

// A handle value for tests; never dereferenced.
template <class Handle> Handle fake_handle(uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}

} // namespace native_resources
