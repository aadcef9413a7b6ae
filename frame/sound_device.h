// The sound device the click player uses: DirectSound's device and buffer interfaces. In the
// Windows build they are DirectSound's own; in the Linux build a recording stand-in of ours
// (frame/native/) answers them, declared here with the same method slots in the same order.
#pragma once

#include "frame/gauge_api.h"
#include "frame/win32.h"

#if defined(_WIN32)
// The 20-byte buffer description of the first DirectSound versions: no 3D algorithm field.
#ifndef DIRECTSOUND_VERSION
#define DIRECTSOUND_VERSION 0x0300
#endif
#include <dsound.h>
#else
#include <cstdint>

using HRESULT = int32_t;
using ULONG = uint32_t;
using WORD = uint16_t;
using LONG = int32_t;

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
using LPCGUID = const GUID*;
using REFIID = const GUID&;

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
using LPWAVEFORMATEX = WAVEFORMATEX*;

struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
};
using LPCDSBUFFERDESC = const DSBUFFERDESC*;

// Slots 0 to 2 of every interface.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

// The buffer interface, slots 0 to 20; the player uses Release (2), Lock (11), Play (12),
// SetCurrentPosition (13) and Unlock (19).
struct IDirectSound;
struct IDirectSoundBuffer : IUnknown {
    virtual HRESULT GetCaps(void* caps) = 0;
    virtual HRESULT GetCurrentPosition(DWORD* play_cursor, DWORD* write_cursor) = 0;
    virtual HRESULT GetFormat(LPWAVEFORMATEX format, DWORD size, DWORD* written) = 0;
    virtual HRESULT GetVolume(LONG* volume) = 0;
    virtual HRESULT GetPan(LONG* pan) = 0;
    virtual HRESULT GetFrequency(DWORD* frequency) = 0;
    virtual HRESULT GetStatus(DWORD* status) = 0;
    virtual HRESULT Initialize(IDirectSound* device, LPCDSBUFFERDESC desc) = 0;
    virtual HRESULT Lock(DWORD offset, DWORD bytes, void** region1, DWORD* bytes1, void** region2,
                         DWORD* bytes2, DWORD flags) = 0;
    virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    virtual HRESULT SetCurrentPosition(DWORD position) = 0;
    virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;
    virtual HRESULT SetVolume(LONG volume) = 0;
    virtual HRESULT SetPan(LONG pan) = 0;
    virtual HRESULT SetFrequency(DWORD frequency) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Unlock(void* region1, DWORD bytes1, void* region2, DWORD bytes2) = 0;
    virtual HRESULT Restore() = 0;
};
using LPDIRECTSOUNDBUFFER = IDirectSoundBuffer*;

// The device interface, slots 0 to 10; the player uses Release (2), CreateSoundBuffer (3),
// SetCooperativeLevel (6) and SetSpeakerConfig (9).
struct IDirectSound : IUnknown {
    virtual HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, IDirectSoundBuffer** buffer,
                                      IUnknown* outer) = 0;
    virtual HRESULT GetCaps(void* caps) = 0;
    virtual HRESULT DuplicateSoundBuffer(IDirectSoundBuffer* original,
                                         IDirectSoundBuffer** duplicate) = 0;
    virtual HRESULT SetCooperativeLevel(HWND window, DWORD level) = 0;
    virtual HRESULT Compact() = 0;
    virtual HRESULT GetSpeakerConfig(DWORD* config) = 0;
    virtual HRESULT SetSpeakerConfig(DWORD config) = 0;
    virtual HRESULT Initialize(LPCGUID device) = 0;
};
using LPDIRECTSOUND = IDirectSound*;

HRESULT DirectSoundCreate(LPCGUID device, IDirectSound** result, IUnknown* outer);

constexpr HRESULT DS_OK = 0;
constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078u);
constexpr DWORD DSSCL_NORMAL = 1;
constexpr DWORD DSSPEAKER_STEREO = 4;
constexpr DWORD DSBPLAY_LOOPING = 0x1;
constexpr DWORD DSBCAPS_STATIC = 0x2;
constexpr DWORD DSBCAPS_CTRLFREQUENCY = 0x20;
constexpr DWORD DSBCAPS_CTRLPAN = 0x40;
constexpr DWORD DSBCAPS_CTRLVOLUME = 0x80;
constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x10000;
#endif

// The description DirectSound reads is the 20-byte record of its first versions.
GAUGE_PIN_OFFSET(DSBUFFERDESC, dwFlags, 4);
GAUGE_PIN_OFFSET(DSBUFFERDESC, dwBufferBytes, 8);
GAUGE_PIN_OFFSET(DSBUFFERDESC, dwReserved, 12);
GAUGE_PIN_OFFSET(DSBUFFERDESC, lpwfxFormat, 16);
GAUGE_PIN_SIZE(DSBUFFERDESC, 20);
