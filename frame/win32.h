// The few Windows calls the gauges make. In the Windows build they are Windows' own; in the
// Linux build a small layer of ours stands in for them (frame/native/), for the tests.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdint>

using BOOL = int;
using DWORD = uint32_t;
using UINT = unsigned int;
using LPCSTR = const char*;
using LPSTR = char*;
using HWND = struct HWND__*;
using HMODULE = struct HMODULE__*;
using HINSTANCE = HMODULE;
using HRSRC = struct HRSRC__*;
using HGLOBAL = void*;
#define WINAPI

// Formats as Windows' wsprintfA does (integers, characters and strings; no floating point);
// writes at most 1024 bytes and returns the characters written, not counting the NUL.
int wsprintfA(LPSTR buffer, LPCSTR format, ...);

HWND GetActiveWindow();
DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
HMODULE GetModuleHandleA(LPCSTR module_name);
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
#endif
