// The Linux stand-in for DirectSound: a device and buffers that record every call made on
// them, in order, as readable lines such as "buffer1.Play(0, 0, flags 0)". It can act as a
// machine without a sound device, and refuse buffers, locks or playing on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/sound_device.h"

namespace native_sound {

struct Behaviour {
    bool no_device = false;           // DirectSoundCreate fails with DSERR_NODRIVER
    bool create_buffer_fails = false; // CreateSoundBuffer answers DSERR_GENERIC
    bool lock_fails = false;          // Lock answers DSERR_GENERIC
    uint32_t lock_split = 0; // if below the locked length: two regions, the first this long
    HRESULT play_result = DS_OK;
};

constexpr HRESULT DSERR_GENERIC_RESULT = static_cast<HRESULT>(0x80004005u);

// Forgets every call and object (objects still referenced by the caller become invalid) and
// sets the behaviour for what follows.
void reset(Behaviour behaviour = {});

const std::vector<std::string>& calls();

// Devices and buffers created so far whose reference count has not reached zero.
int live_devices();
int live_buffers();

// The samples written into buffer n (1 for the first created), through both regions of its
// last Lock.
std::vector<uint8_t> buffer_contents(int n);

std::string hex(uint64_t value);

} // namespace native_sound
