// Library entry routine of ostrel: keeps the instance handle for the click player, and on
// unload gives up the sound device.
#include <windows.h>

#include "ostrel/sound_player.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    ostrel::module_instance = instance;
    // Only on FreeLibrary: when the process itself ends (reserved non-null), DirectSound may
    // already be gone, and the system reclaims everything anyway.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        ostrel::sound_shutdown();
    }
    return TRUE;
}
