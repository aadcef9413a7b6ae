// msvcrt: what the MinGW start-up code and a module's C code call of the run-time library,
// a heap for its allocations, and its three C streams, whose output the host keeps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/win32/exports.h"

namespace gaugehost {

// What the module wrote to a C stream (the start-up code reports its failures there).
struct StreamWrite {
    std::string stream;
    std::string text;
};

// Guest heap for the run-time library's malloc, calloc, realloc and free: only its
// bookkeeping lives in the host.
class GuestHeap {
  public:
    static constexpr uint32_t LARGEST_BLOCK_WINDOWS_GIVES = 0x40000000;
    // 0 for a block no Windows process could be given; throws BadInput when a block one
    // could be given does not fit the host's heap.
    uint32_t allocate(uint32_t size);
    // false when p is not a live block of this heap
    bool release(uint32_t p);
    std::optional<uint32_t> size_of(uint32_t p) const;
    size_t live_blocks() const { return used_.size(); }

  private:
    std::map<uint32_t, uint32_t> used_; // address -> size
    std::map<uint32_t, uint32_t> free_; // address -> size
    uint32_t next_ = layout::HEAP;
};

struct Msvcrt {
    static constexpr const char* NAME = "msvcrt.dll";
    static std::span<const Export<Msvcrt>> exports();
    explicit Msvcrt(Guest& g);

    Guest& guest;
    GuestHeap heap;
    uint32_t iob = 0; // stdin, stdout and stderr's FILE records
    uint32_t errno_at = 0;
    uint32_t matherr_handler = 0;
    std::vector<StreamWrite> streams;
    size_t stream_bytes_kept = 0;
};

} // namespace gaugehost
