/*
 * Plays short sounds from the module's own WAV resources through DirectSound. sound_load picks the
 * lowest free slot, creates the shared device on first need, and parses the resource's RIFF chunks
 * for the format and samples. It then makes a buffer and copies the samples into it once.
 * sound_play rewinds and starts a slot, and sound_release frees it, dropping the device once no
 * slot holds a buffer. All state is in file-wide globals: start_click_player fills click_slot,
 * which play calls use until release_click_player frees it.
 */
#include "ostrel/sound_player.h"

#include <cstring>

namespace ostrel {

// Slot n lives at index n-1. A null entry is a free slot, and a slot whose resource could not be
// read stays null.
constinit IDirectSoundBuffer* sound_slots[SOUND_SLOT_COUNT] = {};
// At zero or below, sound_find_free_slot clears the table. It counts both filled loads and loads
// whose resource was unreadable.
constinit int32_t sounds_loaded = 0;
constinit IDirectSound* sound_device = nullptr;
constinit HWND sound_window = nullptr;
constinit char module_file_name[256] = {};
constinit int32_t click_slot = 0;
constinit HINSTANCE module_instance = nullptr;

namespace {

// Reads a little-endian 32-bit value byte by byte, so a chunk header need not be aligned; the
// bytes 10 00 00 00 give 16.
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Only the four tag characters are compared, not the literal's terminating NUL.
bool is_tag(const uint8_t* p, const char (&tag)[5]) {
    return std::memcmp(p, tag, 4) == 0;
}

// Maps a 1-based slot number to its table entry. 0, negatives and anything above 32 give null,
// which turns play and release of slot 0 into no-ops.
IDirectSoundBuffer** slot_entry(int32_t slot) {
    if (slot < 1 || slot > SOUND_SLOT_COUNT) {
        return nullptr;
    }
    return &sound_slots[slot - 1];
}

// The device lives exactly as long as some slot holds a buffer made on it.
void release_device_if_unused() {
    for (IDirectSoundBuffer* buffer : sound_slots) {
        if (buffer != nullptr) {
            return;
        }
    }
    if (sound_device != nullptr) {
        sound_device->Release();
        sound_device = nullptr;
    }
}

} // namespace

int32_t sound_find_free_slot() {
    if (sounds_loaded <= 0) {
        for (IDirectSoundBuffer*& entry : sound_slots) {
            entry = nullptr;
        }
        return 1;
    }
    for (int32_t i = 0; i < SOUND_SLOT_COUNT; ++i) {
        if (sound_slots[i] == nullptr) {
            return i + 1;
        }
    }
    return 0;
}

bool sound_parse_wave(const uint8_t* image, uint32_t size, WaveData& wave) {
    wave = {nullptr, nullptr, 0};
    // The first twelve bytes are the RIFF tag, its length and the WAVE tag; the chunk walk starts
    // right after them.
    if (image == nullptr || size < 12 || !is_tag(image, "RIFF") || !is_tag(image + 8, "WAVE")) {
        return false;
    }
    // Offsets are 64-bit so that no length near 2^32 can wrap them; the walk stays inside
    // both the RIFF size and the image's real size.
    const uint64_t riff_end = 8u + static_cast<uint64_t>(read_u32(image + 4));
    // Example: a RIFF length of 36 gives riff_end 44. A 100-byte resource is walked up to 44, a
    // 40-byte one up to 40.
    const uint64_t end = riff_end < size ? riff_end : size;
    const uint8_t* format = nullptr;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t p = 12;
    // Each step needs a full 8-byte tag-and-length header before the end, so a shorter trailing
    // fragment ends the walk. For example, a chunk at 12 of length 16 moves p to 36, and one of
    // length 5 moves it by 14.
    while (p + 8 <= end) {
        const uint32_t chunk_length = read_u32(image + p + 4);
        const uint64_t body = p + 8;
        const bool body_inside = body + chunk_length <= end;
        // Only the first "fmt " chunk is taken and later ones are stepped over. A short or
        // truncated format fails the whole parse rather than being skipped.
        if (is_tag(image + p, "fmt ") && format == nullptr) {
            if (chunk_length < SOUND_FORMAT_MIN_BYTES || !body_inside) {
                return false;
            }
            format = image + body;
            if (data != nullptr && length != 0) {
                wave = {format, data, length};
                return true;
            }
        } else if (is_tag(image + p, "data") && (data == nullptr || length == 0)) {
            if (!body_inside) {
                return false;
            }
            data = image + body;
            length = chunk_length;
            if (format != nullptr) {
                wave = {format, data, length};
                return true;
            }
        }
        // Odd-length chunks are followed by one pad byte.
        p = body + chunk_length + (chunk_length & 1u);
    }
    return false; // the chunks ran out before the pair was complete
}

bool sound_read_wave_resource(HMODULE module, const char* name, WaveData& wave) {
    // The type is the string "WAV", so only resources filed under that type name are found.
    HRSRC resource = FindResourceA(module, name, "WAV");
    if (resource == nullptr) {
        return false;
    }
    HGLOBAL loaded = LoadResource(module, resource);
    if (loaded == nullptr) {
        return false;
    }
    const void* image = LockResource(loaded);
    if (image == nullptr) {
        return false;
    }
    // The returned pointers point into the locked resource image; no sample bytes are copied here.
    return sound_parse_wave(static_cast<const uint8_t*>(image), SizeofResource(module, resource),
                            wave);
}

int32_t sound_fill_buffer(IDirectSoundBuffer* buffer, const uint8_t* samples, uint32_t length) {
    if (buffer == nullptr || samples == nullptr || length == 0) {
        return 0;
    }
    void* region1 = nullptr;
    void* region2 = nullptr;
    DWORD bytes1 = 0;
    DWORD bytes2 = 0;
    // A negative HRESULT is a failure. The lock can come back split into two regions, which is why
    // both are filled in turn.
    if (buffer->Lock(0, length, &region1, &bytes1, &region2, &bytes2, 0) < 0) {
        return 0;
    }
    // Never copy more than the samples hold, whatever the regions' lengths say.
    const DWORD first = bytes1 < length ? bytes1 : length;
    if (region1 != nullptr && first != 0) {
        std::memcpy(region1, samples, first);
    }
    const DWORD second = bytes2 < length - first ? bytes2 : length - first;
    if (region2 != nullptr && second != 0) {
        std::memcpy(region2, samples + first, second);
    }
    // Unlock receives the region pointers and lengths that Lock reported.
    buffer->Unlock(region1, bytes1, region2, bytes2);
    return 1;
}

int32_t sound_load(HWND window, const char* file_name, const char* resource_name) {
    const int32_t slot = sound_find_free_slot();
    if (slot == 0) {
        return 0;
    }
    // One device serves every slot. Without a sound device the receiver stays silent.
    if (sound_device == nullptr) {
        IDirectSound* device = nullptr;
        if (DirectSoundCreate(nullptr, &device, nullptr) < 0 || device == nullptr) {
            return 0;
        }
        sound_device = device;
    }
    // This is called on every load, so the device takes the cooperative level for whichever window
    // was passed last.
    sound_device->SetCooperativeLevel(window, DSSCL_NORMAL);

    WaveData wave;
    // GetModuleHandleA only finds a module already loaded under this file name; nothing is loaded
    // here.
    if (!sound_read_wave_resource(GetModuleHandleA(file_name), resource_name, wave)) {
        // An unreadable resource still counts and hands back the slot empty, so the caller gets a
        // non-zero slot that plays nothing. Because the entry stays null, the next load reuses it.
        ++sounds_loaded;
        release_device_if_unused();
        return slot;
    }

    DSBUFFERDESC description{};
    description.dwSize = SOUND_DESCRIPTION_SIZE;
    description.dwFlags = SOUND_BUFFER_FLAGS;
    description.dwBufferBytes = wave.length;
    description.dwReserved = 0;
    // DirectSound only reads the format, which stays in the module's resource.
    description.lpwfxFormat = reinterpret_cast<LPWAVEFORMATEX>(const_cast<uint8_t*>(wave.format));
    // CreateSoundBuffer writes straight into the slot, so each failure path below nulls the entry
    // again before checking whether the device is still needed.
    IDirectSoundBuffer*& entry = sound_slots[slot - 1];
    if (sound_device->CreateSoundBuffer(&description, &entry, nullptr) < 0) {
        entry = nullptr;
        release_device_if_unused();
        return 0;
    }
    if (sound_fill_buffer(entry, wave.samples, wave.length) == 0) {
        entry->Release();
        entry = nullptr;
        release_device_if_unused();
        return 0;
    }
    ++sounds_loaded;
    return slot;
}

int32_t sound_play(int32_t slot, int32_t loop) {
    IDirectSoundBuffer** entry = slot_entry(slot);
    if (entry == nullptr || *entry == nullptr) {
        return 0;
    }
    // Rewound before every Play, so a press during the click starts it again.
    (*entry)->SetCurrentPosition(0);
    // Only a result of exactly 0 counts as started.
    return (*entry)->Play(0, 0, loop != 0 ? DSBPLAY_LOOPING : 0) == 0 ? 1 : 0;
}

void sound_release(int32_t slot) {
    IDirectSoundBuffer** entry = slot_entry(slot);
    if (entry == nullptr || *entry == nullptr) {
        return;
    }
    (*entry)->Release();
    *entry = nullptr;
    release_device_if_unused();
}

void start_click_player() {
    // The window active at install time is the one handed to SetCooperativeLevel.
    sound_window = GetActiveWindow();
    // 255 for the 256-byte buffer: the last byte stays the NUL it was at load.
    GetModuleFileNameA(module_instance, module_file_name, 255);
    // A 0 here (no free slot, no device or no buffer) makes later play and release calls for
    // click_slot no-ops through slot_entry.
    click_slot = sound_load(sound_window, module_file_name, "KLICK");
}

void release_click_player() {
    sound_release(click_slot);
}

} // namespace ostrel
