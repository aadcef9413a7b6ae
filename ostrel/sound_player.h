// The click sound player: up to 32 slots, each holding one DirectSound buffer filled once
// from a WAV resource of the module itself. Slot numbers count from 1; 0 means no sound.
#pragma once

#include <cstdint>

#include "frame/sound_device.h"

namespace ostrel {

constexpr int32_t SOUND_SLOT_COUNT = 32;
// Static buffer with frequency, pan and volume control and the precise play cursor.
constexpr DWORD SOUND_BUFFER_FLAGS = 0x000100E2u;
// The buffer description DirectSound reads is 20 bytes on the 32-bit machine it runs on.
constexpr DWORD SOUND_DESCRIPTION_SIZE = 20;
constexpr uint32_t SOUND_FORMAT_MIN_BYTES = 14;

// What a wave image holds for the player: the format chunk's body and the samples.
struct WaveData {
    const uint8_t* format;
    const uint8_t* samples;
    uint32_t length;
};

// Module state, empty at load and never reset by the module.
extern IDirectSoundBuffer* sound_slots[SOUND_SLOT_COUNT];
extern int32_t sounds_loaded;      // loads that took a slot; 0 means the table is not set up
extern IDirectSound* sound_device; // shared by every slot while any slot holds a buffer
extern HWND sound_window;
extern char module_file_name[256];
extern int32_t click_slot;
extern HINSTANCE module_instance; // recorded by the library entry routine

// Loads the named WAV resource of the module at `file_name` into the lowest free slot.
// Returns the slot (left empty, and counted, if the resource cannot be read), or 0 when no
// slot is free or no buffer can be made; without a sound device it returns 0 and plays
// nothing.
int32_t sound_load(HWND window, const char* file_name, const char* resource_name);
// Rewinds the slot's buffer and plays it, looping for any non-zero `loop`; 1 if it started.
int32_t sound_play(int32_t slot, int32_t loop);
// Gives up the slot's buffer; with the last buffer gone the device is given up too.
void sound_release(int32_t slot);
// The lowest empty slot, or 0 when all are in use; the first call of the module's life
// empties the table and answers 1.
int32_t sound_find_free_slot();
bool sound_read_wave_resource(HMODULE module, const char* name, WaveData& wave);
// Walks the chunks of a RIFF "WAVE" image of `size` bytes for its "fmt " and "data" chunks.
// Nothing outside the image is read, whatever its lengths claim.
bool sound_parse_wave(const uint8_t* image, uint32_t size, WaveData& wave);
int32_t sound_fill_buffer(IDirectSoundBuffer* buffer, const uint8_t* samples, uint32_t length);

// The gauge's use: load "KLICK" at the end of install, release it at the start of kill.
void start_click_player();
void release_click_player();

} // namespace ostrel
