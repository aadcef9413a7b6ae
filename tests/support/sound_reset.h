// Gives up every buffer and the device of the click player, as a fresh load of the module
// would find it: tests share one copy of the player's state.
#pragma once

#include "ostrel/sound_player.h"

namespace soundtest {

inline void reset_click_player() {
    for (IDirectSoundBuffer*& entry : ostrel::sound_slots) {
        if (entry != nullptr) {
            entry->Release();
            entry = nullptr;
        }
    }
    if (ostrel::sound_device != nullptr) {
        ostrel::sound_device->Release();
        ostrel::sound_device = nullptr;
    }
}

} // namespace soundtest
