// The Windows structures a module hands the Win32 layer, as they lie in guest memory: the
// 32-bit layout of the Windows headers, read and written through fixed-width views.
#pragma once

#include "host/base/little_endian.h"

namespace gaugehost {

// CRITICAL_SECTION
struct CriticalSection {
    le32 debug_info;
    le32 lock_count; // -1: free
    le32 recursion_count;
    le32 owning_thread;
    le32 lock_semaphore;
    le32 spin_count;
};
GH_AT(CriticalSection, lock_count, 4);
GH_AT(CriticalSection, recursion_count, 8);
GH_AT(CriticalSection, owning_thread, 12);
GH_AT(CriticalSection, spin_count, 20);
static_assert(sizeof(CriticalSection) == 24);

// MEMORY_BASIC_INFORMATION
struct MemoryBasicInformation {
    le32 base_address;
    le32 allocation_base;
    le32 allocation_protect;
    le32 region_size;
    le32 state;
    le32 protect;
    le32 type;
};
GH_AT(MemoryBasicInformation, allocation_base, 4);
GH_AT(MemoryBasicInformation, allocation_protect, 8);
GH_AT(MemoryBasicInformation, region_size, 12);
GH_AT(MemoryBasicInformation, state, 16);
GH_AT(MemoryBasicInformation, protect, 20);
GH_AT(MemoryBasicInformation, type, 24);
static_assert(sizeof(MemoryBasicInformation) == 28);

// DSBUFFERDESC, as DirectSound 3 defined it (a later version adds 16 bytes of 3-D
// algorithm GUID, which the host accepts and does not read).
struct DsBufferDesc {
    le32 size;
    le32 flags;
    le32 buffer_bytes;
    le32 reserved;
    le32 format; // a WAVEFORMATEX
};
GH_AT(DsBufferDesc, flags, 4);
GH_AT(DsBufferDesc, buffer_bytes, 8);
GH_AT(DsBufferDesc, format, 16);
static_assert(sizeof(DsBufferDesc) == 20);
constexpr uint32_t DS_BUFFER_DESC_WITH_3D_BYTES = 36;

// WAVEFORMATEX; a PCM format leaves out extra_bytes (the 16 bytes of PCMWAVEFORMAT).
struct WaveFormatEx {
    le16 format_tag;
    le16 channels;
    le32 samples_per_second;
    le32 average_bytes_per_second;
    le16 block_align;
    le16 bits_per_sample;
    le16 extra_bytes;
};
GH_AT(WaveFormatEx, channels, 2);
GH_AT(WaveFormatEx, samples_per_second, 4);
GH_AT(WaveFormatEx, average_bytes_per_second, 8);
GH_AT(WaveFormatEx, block_align, 12);
GH_AT(WaveFormatEx, bits_per_sample, 14);
GH_AT(WaveFormatEx, extra_bytes, 16);
static_assert(sizeof(WaveFormatEx) == 18);
constexpr uint32_t PCM_FORMAT_BYTES = 16;

} // namespace gaugehost
