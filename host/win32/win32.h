// The Windows calls a module may import, as host routines: KERNEL32 and msvcrt for the
// MinGW start-up code, USER32 and DSOUND for the gauges. Every one is declared in one table
// with its DLL, name, calling convention and argument bytes; nothing else is provided.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/loader/loader.h"
#include "host/machine/guest.h"
#include "host/pe/pe_file.h"

namespace gaugehost {

class Sound;

// What the module wrote to a C stream (the start-up code reports its failures there).
struct StreamWrite {
    std::string stream;
    std::string text;
};

// Guest heap for the run-time library's calloc, realloc and free.
class GuestHeap {
  public:
    explicit GuestHeap(Guest& g) : guest_(g) {}
    uint32_t allocate(uint32_t size); // 0 when the heap is exhausted
    // false when p is not a live block of this heap
    bool release(uint32_t p);
    std::optional<uint32_t> size_of(uint32_t p) const;
    size_t live_blocks() const { return used_.size(); }

  private:
    [[maybe_unused]] Guest& guest_;     // the heap keeps only its bookkeeping
    std::map<uint32_t, uint32_t> used_; // address -> size
    std::map<uint32_t, uint32_t> free_; // address -> size
    uint32_t next_ = layout::HEAP;
};

class Win32 {
  public:
    Win32(Guest& g, Sound& sound);

    void set_module(LoadedModule* module) { module_ = module; }

    // The address an import binds to: a routine stub, or data for a data import; nothing
    // for an import the host does not provide.
    std::optional<uint32_t> resolve(const std::string& dll, const std::string& name);
    static bool provides(const std::string& dll, const std::string& name);

    const std::vector<StreamWrite>& stream_writes() const { return streams_; }
    GuestHeap& heap() { return heap_; }
    uint32_t active_window = 0x00010020; // what GetActiveWindow answers

    struct Decl;

  private:
    static const Decl DECLS[];
    static const Decl* find_decl(const std::string& dll, const std::string& name);
    uint32_t stub_for(const Decl& d);
    uint32_t tls_slots() const;
    void set_last_error(uint32_t code);
    std::string stream_name(uint32_t file) const;
    uint32_t module_handle_for(const std::string& name) const;
    std::optional<uint32_t> find_resource(uint32_t name, uint32_t type) const;

    // The routines, each as Windows documents it.
    uint32_t DeleteCriticalSection(RoutineCall& c);
    uint32_t EnterCriticalSection(RoutineCall& c);
    uint32_t LeaveCriticalSection(RoutineCall& c);
    uint32_t InitializeCriticalSection(RoutineCall& c);
    uint32_t FreeLibrary(RoutineCall& c);
    uint32_t GetLastError(RoutineCall& c);
    uint32_t SetLastError(RoutineCall& c);
    uint32_t GetModuleHandleA(RoutineCall& c);
    uint32_t GetModuleFileNameA(RoutineCall& c);
    uint32_t GetProcAddress(RoutineCall& c);
    uint32_t LoadLibraryA(RoutineCall& c);
    uint32_t Sleep(RoutineCall& c);
    uint32_t TlsGetValue(RoutineCall& c);
    uint32_t VirtualProtect(RoutineCall& c);
    uint32_t VirtualQuery(RoutineCall& c);
    uint32_t FindResourceA(RoutineCall& c);
    uint32_t LoadResource(RoutineCall& c);
    uint32_t LockResource(RoutineCall& c);
    uint32_t SizeofResource(RoutineCall& c);
    uint32_t amsg_exit(RoutineCall& c);
    uint32_t abort(RoutineCall& c);
    uint32_t lock(RoutineCall& c);
    uint32_t setusermatherr(RoutineCall& c);
    uint32_t errno_location(RoutineCall& c);
    uint32_t memcmp(RoutineCall& c);
    uint32_t memcpy(RoutineCall& c);
    uint32_t calloc(RoutineCall& c);
    uint32_t malloc(RoutineCall& c);
    uint32_t free(RoutineCall& c);
    uint32_t realloc(RoutineCall& c);
    uint32_t fwrite(RoutineCall& c);
    uint32_t strlen(RoutineCall& c);
    uint32_t strncmp(RoutineCall& c);
    uint32_t vfprintf(RoutineCall& c);
    uint32_t wsprintfA(RoutineCall& c);
    uint32_t GetActiveWindow(RoutineCall& c);
    uint32_t DirectSoundCreate(RoutineCall& c);

    Guest& guest_;
    Sound& sound_;
    GuestHeap heap_;
    LoadedModule* module_ = nullptr;
    std::map<const Decl*, uint32_t> bound_;
    uint32_t iob_ = 0;
    uint32_t errno_ = 0;
    uint32_t matherr_handler_ = 0; // msvcrt's stdin, stdout and stderr FILE records
    std::vector<StreamWrite> streams_;
    size_t stream_bytes_kept_ = 0;
    static constexpr uint32_t STREAM_WRITE_KEPT = 64 * 1024; // of one write
    static constexpr size_t STREAM_BYTES_KEPT = 1024 * 1024; // of a whole run
    void keep_stream_write(const std::string& stream, std::string text);
    bool guest_range(RoutineCall& c, const char* routine, uint32_t address, uint32_t n);
    std::map<uint32_t, uint32_t> protections_; // page -> PAGE_* value set by VirtualProtect
};

// Pseudo handles for the system DLLs a module may ask GetModuleHandleA about.
constexpr uint32_t SYSTEM_DLL_HANDLE = 0x7FF00000;

} // namespace gaugehost
