// Library entry routine of ostrel: keeps the instance handle for the click player, the same
// value on every call, and succeeds for every reason. It makes no other call: Windows runs it
// holding the loader lock, where a DirectSound release may wait on DirectSound's own threads
// and hang the host. The click's buffer and device are given back at kill; what a host that
// unloads without kill leaves, Windows takes back when the process ends.
#include <windows.h>

#include "ostrel/sound_player.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD, LPVOID) {
    ostrel::module_instance = instance;
    return TRUE;
}
