// The modules' own start-up: the routine Windows enters when it loads and unloads a module,
// in place of a compiler run-time's. The modules have no constructors or destructors, no
// thread-local data, no exception tables and no heap, so the run-time has nothing to set up
// before the library entry routine runs for process attach, and nothing to take down after
// it has run for process detach; every other reason goes straight to the entry routine.
// Nothing here depends on a C run-time DLL, which an early Windows 95 may lack.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return DllMain(instance, reason, reserved);
}
