#include "host/win32/msvcrt.h"

#include <algorithm>

#include "host/base/printable.h"
#include "host/win32/guest_text.h"

namespace gaugehost {

namespace {

constexpr uint32_t FILE_RECORD_BYTES = 32;        // msvcrt's FILE
constexpr uint32_t STREAM_WRITE_KEPT = 64 * 1024; // of one write
constexpr size_t STREAM_BYTES_KEPT = 1024 * 1024; // of a whole run
const char* const STREAM_NAMES[] = {"stdin", "stdout", "stderr"};

// _initterm(begin, end): calls every non-null routine in [begin, end), in guest code
// because those routines are guest code themselves.
const std::vector<uint8_t> INITTERM_CODE = {
    0x56,                   // push esi
    0x57,                   // push edi
    0x8B, 0x74, 0x24, 0x0C, // mov esi, [esp+12]
    0x8B, 0x7C, 0x24, 0x10, // mov edi, [esp+16]
    0x39, 0xFE,             // loop: cmp esi, edi
    0x73, 0x0D,             // jae done
    0x8B, 0x06,             // mov eax, [esi]
    0x85, 0xC0,             // test eax, eax
    0x74, 0x02,             // jz next
    0xFF, 0xD0,             // call eax
    0x83, 0xC6, 0x04,       // next: add esi, 4
    0xEB, 0xEF,             // jmp loop
    0x5F,                   // done: pop edi
    0x5E,                   // pop esi
    0xC3,                   // ret
};

// A block routine's ranges are checked against guest memory before anything is read or
// allocated: a length from the module never sizes host memory beyond what the guest has.
bool guest_range(Msvcrt& m, RoutineCall& c, const char* routine, uint32_t address, uint32_t n) {
    if (n == 0 || m.guest.mapped(address, n)) {
        return true;
    }
    c.stop(std::string(routine) + " of " + std::to_string(n) + " bytes at " + hex32(address) +
           ", beyond the guest's memory");
    return false;
}

// What the module writes to its streams is kept for the report up to a fixed total, so that
// no module can make the host's memory grow without bound; the rest is counted as dropped.
void keep_stream_write(Msvcrt& m, const std::string& stream, std::string text) {
    if (m.stream_bytes_kept >= STREAM_BYTES_KEPT) {
        if (!m.streams.empty() && m.streams.back().stream == "(dropped)") {
            return;
        }
        m.streams.push_back(
            {"(dropped)", "further output beyond " + std::to_string(STREAM_BYTES_KEPT) + " bytes"});
        return;
    }
    text.resize(std::min<size_t>(text.size(), STREAM_BYTES_KEPT - m.stream_bytes_kept));
    m.stream_bytes_kept += text.size();
    m.streams.push_back({stream, std::move(text)});
}

// The stream a FILE pointer names; stops the run for one that is no FILE of the library.
const char* stream_named(const Msvcrt& m, RoutineCall& c, const char* routine, uint32_t file) {
    for (uint32_t i = 0; i < std::size(STREAM_NAMES); ++i) {
        if (file == m.iob + i * FILE_RECORD_BYTES) {
            return STREAM_NAMES[i];
        }
    }
    c.stop(std::string(routine) + " to " + hex32(file) +
           ", which is no FILE of the run-time library");
    return nullptr;
}

// Byte by byte, as guest memory may end anywhere: the comparison's sign, as msvcrt gives it.
uint32_t compare_bytes(uint8_t x, uint8_t y) {
    return x < y ? 0xFFFFFFFFu : 1u;
}

constexpr Export<Msvcrt> EXPORTS[] = {
    cdecl_routine("__setusermatherr",
                  // Kept, never called, as no math routine is provided.
                  [](Msvcrt& m, RoutineCall&, uint32_t handler) -> uint32_t {
                      m.matherr_handler = handler;
                      return 0;
                  }),
    cdecl_routine("_amsg_exit",
                  [](Msvcrt&, RoutineCall& c, uint32_t code) -> uint32_t {
                      c.stop("the module ended the process: _amsg_exit(" + std::to_string(code) +
                             ")");
                      return 0;
                  }),
    // The address of the one thread's errno.
    cdecl_routine("_errno",
                  [](Msvcrt& m, RoutineCall&) -> uint32_t {
                      if (m.errno_at == 0) {
                          m.errno_at = m.guest.alloc_shared(4, 4);
                      }
                      return m.errno_at;
                  }),
    bound<Msvcrt>("_initterm", [](Msvcrt& m) { return m.guest.add_code(INITTERM_CODE); }),
    bound<Msvcrt>("_iob", [](Msvcrt& m) { return m.iob; }),
    // One thread: the library's locks are never contended.
    cdecl_routine("_lock", [](Msvcrt&, RoutineCall&, uint32_t) -> uint32_t { return 0; }),
    cdecl_routine("_unlock", [](Msvcrt&, RoutineCall&, uint32_t) -> uint32_t { return 0; }),
    cdecl_routine("abort",
                  [](Msvcrt&, RoutineCall& c) -> uint32_t {
                      c.stop("the module ended the process: abort()");
                      return 0;
                  }),
    cdecl_routine("calloc",
                  [](Msvcrt& m, RoutineCall&, uint32_t count, uint32_t size) -> uint32_t {
                      const uint64_t bytes = uint64_t(count) * size;
                      if (bytes > 0xFFFFFFFFu) {
                          return 0;
                      }
                      const uint32_t p = m.heap.allocate(uint32_t(bytes));
                      if (p != 0) {
                          const std::vector<uint8_t> zero(*m.heap.size_of(p), 0);
                          m.guest.write(p, zero.data(), uint32_t(zero.size()));
                      }
                      return p;
                  }),
    cdecl_routine("free",
                  [](Msvcrt& m, RoutineCall& c, uint32_t p) -> uint32_t {
                      if (p != 0 && !m.heap.release(p)) {
                          c.stop("free(" + hex32(p) +
                                 "): not a block the heap gave out, or freed twice");
                      }
                      return 0;
                  }),
    cdecl_routine("fwrite",
                  [](Msvcrt& m, RoutineCall& c, uint32_t data, uint32_t size, uint32_t count,
                     uint32_t file) -> uint32_t {
                      const char* stream = stream_named(m, c, "fwrite", file);
                      const uint64_t bytes = uint64_t(size) * count;
                      if (stream == nullptr || bytes == 0) {
                          return 0;
                      }
                      const uint32_t kept = uint32_t(std::min<uint64_t>(bytes, STREAM_WRITE_KEPT));
                      if (!guest_range(m, c, "fwrite", data, kept)) {
                          return 0;
                      }
                      std::string text(kept, '\0');
                      m.guest.read(data, text.data(), kept);
                      keep_stream_write(m, stream, std::move(text));
                      return count;
                  }),
    cdecl_routine(
        "malloc",
        [](Msvcrt& m, RoutineCall&, uint32_t size) -> uint32_t { return m.heap.allocate(size); }),
    cdecl_routine("memcmp",
                  [](Msvcrt& m, RoutineCall& c, uint32_t a, uint32_t b, uint32_t n) -> uint32_t {
                      if (!guest_range(m, c, "memcmp", a, n) ||
                          !guest_range(m, c, "memcmp", b, n)) {
                          return 0;
                      }
                      std::vector<uint8_t> x(n), y(n);
                      m.guest.read(a, x.data(), n);
                      m.guest.read(b, y.data(), n);
                      const auto [i, j] = std::mismatch(x.begin(), x.end(), y.begin());
                      return i == x.end() ? 0 : compare_bytes(*i, *j);
                  }),
    cdecl_routine(
        "memcpy",
        [](Msvcrt& m, RoutineCall& c, uint32_t to, uint32_t from, uint32_t n) -> uint32_t {
            if (!guest_range(m, c, "memcpy", from, n) || !guest_range(m, c, "memcpy", to, n)) {
                return 0;
            }
            std::vector<uint8_t> bytes(n);
            m.guest.read(from, bytes.data(), n);
            m.guest.write(to, bytes.data(), n);
            return to;
        }),
    cdecl_routine("realloc",
                  [](Msvcrt& m, RoutineCall& c, uint32_t p, uint32_t size) -> uint32_t {
                      if (p == 0) {
                          return m.heap.allocate(size);
                      }
                      const auto old = m.heap.size_of(p);
                      if (!old) {
                          c.stop("realloc(" + hex32(p) + "): not a block the heap gave out");
                          return 0;
                      }
                      if (size == 0) {
                          m.heap.release(p);
                          return 0;
                      }
                      const uint32_t q = m.heap.allocate(size);
                      if (q == 0) {
                          return 0; // the old block stays valid
                      }
                      std::vector<uint8_t> bytes(std::min(*old, size));
                      m.guest.read(p, bytes.data(), uint32_t(bytes.size()));
                      m.guest.write(q, bytes.data(), uint32_t(bytes.size()));
                      m.heap.release(p);
                      return q;
                  }),
    cdecl_routine("strlen",
                  [](Msvcrt& m, RoutineCall&, uint32_t p) -> uint32_t {
                      uint32_t n = 0;
                      char ch = 0;
                      for (m.guest.read(p, &ch, 1); ch != '\0'; m.guest.read(p + ++n, &ch, 1)) {
                      }
                      return n;
                  }),
    cdecl_routine("strncmp",
                  [](Msvcrt& m, RoutineCall&, uint32_t a, uint32_t b, uint32_t n) -> uint32_t {
                      for (uint32_t i = 0; i < n; ++i) {
                          uint8_t x = 0, y = 0;
                          m.guest.read(a + i, &x, 1);
                          m.guest.read(b + i, &y, 1);
                          if (x != y) {
                              return compare_bytes(x, y);
                          }
                          if (x == 0) {
                              break;
                          }
                      }
                      return 0;
                  }),
    cdecl_routine(
        "vfprintf",
        [](Msvcrt& m, RoutineCall& c, uint32_t file, uint32_t format, uint32_t list) -> uint32_t {
            const char* stream = stream_named(m, c, "vfprintf", file);
            if (stream == nullptr) {
                return 0;
            }
            const std::string text = format_guest_text(m.guest, format, list);
            keep_stream_write(m, stream, text);
            return uint32_t(text.size());
        }),
};

} // namespace

Msvcrt::Msvcrt(Guest& g) : guest(g) {
    iob = guest.alloc_shared(uint32_t(std::size(STREAM_NAMES)) * FILE_RECORD_BYTES, 16);
}

std::span<const Export<Msvcrt>> Msvcrt::exports() {
    return EXPORTS;
}

uint32_t GuestHeap::allocate(uint32_t size) {
    // No process of those systems is given a block this large (its 2 GiB of address space
    // has no free run that long once its DLLs are in): the module must see NULL. Anything
    // smaller a real heap might give, so the host's own lack of room is its shortage, not
    // the module's NULL to handle.
    if (size > LARGEST_BLOCK_WINDOWS_GIVES) {
        return 0;
    }
    const uint32_t want = std::max<uint32_t>(16, (size + 15) & ~15u);
    if (size > layout::HEAP_SIZE) {
        throw host_shortage(layout::HEAP_SIZE, "its heap");
    }
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second >= want) {
            const uint32_t at = it->first, left = it->second - want;
            free_.erase(it);
            if (left > 0) {
                free_[at + want] = left;
            }
            used_[at] = want;
            return at;
        }
    }
    if (uint64_t(next_) + want > uint64_t(layout::HEAP) + layout::HEAP_SIZE) {
        throw host_shortage(layout::HEAP_SIZE, "its heap");
    }
    const uint32_t at = next_;
    next_ += want;
    used_[at] = want;
    return at;
}

bool GuestHeap::release(uint32_t p) {
    auto it = used_.find(p);
    if (it == used_.end()) {
        return false;
    }
    free_[p] = it->second;
    used_.erase(it);
    return true;
}

std::optional<uint32_t> GuestHeap::size_of(uint32_t p) const {
    auto it = used_.find(p);
    if (it == used_.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace gaugehost
