/*
 * Implements KERNEL32 routines for a module running in the guest as a table of stdcall exports,
 * each working on guest memory through the shared Kernel32 state. The last error lives in the
 * thread block, where failing routines, SetLastError and GetLastError all meet. Module lookups
 * answer with the loaded module's base or with pseudo handles for system DLLs, and GetProcAddress,
 * FreeLibrary and the resource routines accept those same handles. VirtualProtect records a
 * protection per page in a map that VirtualQuery reads back, while critical sections only count
 * nesting because there is a single thread.
 */
#include "host/win32/kernel32.h"

#include <algorithm>
#include <iterator>

#include "host/win32/windows_structs.h"

namespace gaugehost {

namespace {

// What GetLastError answers after a call that failed.
enum WindowsError : uint32_t {
    ERROR_INVALID_HANDLE = 6,
    ERROR_BAD_LENGTH = 24,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_MOD_NOT_FOUND = 126,
    ERROR_PROC_NOT_FOUND = 127,
    ERROR_INVALID_ADDRESS = 487,
    ERROR_NOACCESS = 998,
    ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
    ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
};
// Page protections, and the states and types of memory VirtualQuery reports.
enum PageProtection : uint32_t {
    PAGE_NOACCESS = 0x01,
    PAGE_READONLY = 0x02,
    PAGE_READWRITE = 0x04,
    PAGE_WRITECOPY = 0x08,
    PAGE_EXECUTE = 0x10,
    PAGE_EXECUTE_READ = 0x20,
    PAGE_EXECUTE_READWRITE = 0x40,
    PAGE_EXECUTE_WRITECOPY = 0x80,
};
enum MemoryKind : uint32_t {
    MEM_COMMIT = 0x1000,
    MEM_FREE = 0x10000,
    MEM_PRIVATE = 0x20000,
    MEM_IMAGE = 0x1000000,
};
// The thread block's last error and TLS slots; pages; the pseudo handles' spacing.
constexpr uint32_t TEB_LAST_ERROR = 0x34, TEB_TLS_SLOTS = 0xE10, TLS_MINIMUM_AVAILABLE = 64;
constexpr uint32_t PAGE = 0x1000, SYSTEM_DLL_STRIDE = 0x10000;

void set_last_error(Kernel32& k, uint32_t code) {
    // The value is written into the guest's thread block, so GetLastError reads back whatever was
    // last stored here, whether it came from a routine or from the module's own SetLastError.
    k.guest.write32(layout::TEB + TEB_LAST_ERROR, code);
}

// The pseudo handle of a system DLL, or the index of the DLL it names.
uint32_t system_handle(uint32_t index) {
    // Handles are spaced one stride apart, so index 2 gives 0x7FF00000 + 0x20000 = 0x7FF20000.
    return SYSTEM_DLL_HANDLE + index * SYSTEM_DLL_STRIDE;
}
std::optional<uint32_t> system_index(const Kernel32& k, uint32_t handle) {
    // A handle below the base, or one that is not an exact stride multiple past it such as
    // 0x7FF00004, names no system DLL.
    if (handle < SYSTEM_DLL_HANDLE || (handle - SYSTEM_DLL_HANDLE) % SYSTEM_DLL_STRIDE != 0) {
        return std::nullopt;
    }
    const uint32_t index = (handle - SYSTEM_DLL_HANDLE) / SYSTEM_DLL_STRIDE;
    // An aligned handle is still rejected when its index lies past the list of system DLLs.
    return index < k.system_dlls.size() ? std::optional(index) : std::nullopt;
}

bool is_module(const Kernel32& k, uint32_t handle) {
    // Only the loaded module's base counts, and nothing matches while no module is loaded.
    return k.module != nullptr && handle == k.module->base;
}

uint32_t module_handle_for(const Kernel32& k, const std::string& text) {
    std::string name = lower_ascii(text);
    // A name containing a slash or backslash is compared whole, case-insensitively, against the
    // module's Windows path only, and never against the system DLLs.
    const bool has_path = name.find_first_of("\\/") != std::string::npos;
    if (k.module != nullptr && has_path) {
        return name == lower_ascii(k.module->windows_path) ? k.module->base : 0;
    }
    // "foo." becomes "foo", while "kernel32" becomes "kernel32.dll"; a name that already contains
    // a dot is left unchanged.
    if (!name.empty() && name.back() == '.') {
        name.pop_back(); // a trailing dot means: no extension
    } else if (name.find('.') == std::string::npos) {
        name += ".dll";
    }
    if (k.module != nullptr && name == lower_ascii(k.module->pe->file_name)) {
        return k.module->base;
    }
    // The position in system_dlls decides the pseudo handle returned.
    for (uint32_t i = 0; i < k.system_dlls.size(); ++i) {
        if (name == lower_ascii(k.system_dlls[i])) {
            return system_handle(i);
        }
    }
    return 0;
}

uint32_t get_module_handle(Kernel32& k, uint32_t name) {
    // A null name asks for the program itself, answered with the module's base, or 0 when none is
    // loaded, without setting an error.
    if (name == 0) {
        return k.module != nullptr ? k.module->base : 0;
    }
    // The name is read up to 260 characters, and a failed lookup also records the last error.
    const uint32_t h = module_handle_for(k, k.guest.read_cstring(name, 260));
    if (h == 0) {
        set_last_error(k, ERROR_MOD_NOT_FOUND);
    }
    return h;
}

uint32_t page_protection(uint32_t perms) {
    // Write access with execute gives EXECUTE_READWRITE even when read is not set, and write
    // without execute gives READWRITE in the same way.
    const bool r = perms & prot::READ, w = perms & prot::WRITE, x = perms & prot::EXEC;
    if (x) {
        return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
    }
    if (w) {
        return PAGE_READWRITE;
    }
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

std::optional<uint32_t> guest_perms(uint32_t protection) {
    // Only the low byte is examined, so modifier bits above it are ignored, and an unknown value
    // yields nullopt so that VirtualProtect can reject it.
    switch (protection & 0xFF) {
    case PAGE_NOACCESS:
        return prot::NONE;
    case PAGE_READONLY:
        return prot::READ;
    case PAGE_READWRITE:
    // Copy-on-write is treated as ordinary read-write, because nothing is shared to be copied.
    case PAGE_WRITECOPY:
        return prot::READ | prot::WRITE;
    case PAGE_EXECUTE:
        return prot::EXEC;
    case PAGE_EXECUTE_READ:
        return prot::READ | prot::EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return prot::ALL;
    default:
        return std::nullopt;
    }
}

using Region = Guest::Region;

// The protection a page has: what VirtualProtect last set, or what its region was mapped with.
uint32_t current_protection(const Kernel32& k, uint32_t page, const Region& region) {
    // A page recorded by VirtualProtect reports exactly the PAGE_* value it was given, including a
    // WRITECOPY form.
    if (auto it = k.protections.find(page); it != k.protections.end()) {
        return it->second;
    }
    return page_protection(region.perms);
}

// The resource data entry a FindResourceA name and type select.
std::optional<uint32_t> find_resource(const Kernel32& k, uint32_t name, uint32_t type) {
    auto matches = [&k](const ResourceKey& key, uint32_t arg) {
        // A value below 0x10000 is an integer resource id rather than a pointer, and it matches
        // only id keys.
        if (arg < 0x10000) {
            return !key.named && key.id == arg;
        }
        const std::string text = k.guest.read_cstring(arg, 256);
        // "#101" selects the id key 101, while a lone "#" fails the size test and is compared as a
        // name.
        if (text.size() > 1 && text[0] == '#') {
            return !key.named && std::to_string(key.id) == text.substr(1);
        }
        return key.named && lower_ascii(key.name) == lower_ascii(text);
    };
    for (size_t i = 0; i < k.module->pe->resources.size(); ++i) {
        const PeResource& r = k.module->pe->resources[i];
        if (matches(r.type, type) && matches(r.name, name)) {
            // resource_entries runs parallel to the PE's resources, so the same index gives the
            // guest address of the matching data entry.
            return k.module->resource_entries[i];
        }
    }
    return std::nullopt;
}

bool is_resource_entry(const Kernel32& k, uint32_t entry) {
    const auto& entries = k.module->resource_entries;
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// One thread only: entering always succeeds and nests.
constexpr Export<Kernel32> EXPORTS[] = {
    stdcall_routine("DeleteCriticalSection",
                    [](Kernel32&, RoutineCall&, uint32_t) -> uint32_t { return 0; }),
    stdcall_routine("EnterCriticalSection",
                    [](Kernel32& k, RoutineCall&, uint32_t at) -> uint32_t {
                        // The structure is copied out, changed and written back as a whole; after
                        // InitializeCriticalSection the lock count of -1 becomes 0 on the first
                        // entry and 1 on a nested one.
                        auto cs = k.guest.view<CriticalSection>(at);
                        cs.lock_count = le32::of(cs.lock_count + 1);
                        cs.recursion_count = le32::of(cs.recursion_count + 1);
                        cs.owning_thread = le32::of(layout::THREAD_ID);
                        k.guest.write(at, &cs, sizeof cs);
                        return 0;
                    }),
    stdcall_routine(
        "FindResourceA",
        [](Kernel32& k, RoutineCall&, uint32_t h, uint32_t name, uint32_t type) -> uint32_t {
            if (!is_module(k, h)) {
                // NULL names the program itself, which carries no resources here.
                set_last_error(k, h == 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_INVALID_HANDLE);
                return 0;
            }
            if (auto entry = find_resource(k, name, type)) {
                return *entry;
            }
            set_last_error(k, ERROR_RESOURCE_NAME_NOT_FOUND);
            return 0;
        }),
    stdcall_routine("FreeLibrary",
                    [](Kernel32& k, RoutineCall&, uint32_t h) -> uint32_t {
                        // Nothing is unloaded; the call only confirms that the handle is known.
                        const bool known = is_module(k, h) || system_index(k, h);
                        if (!known) {
                            set_last_error(k, ERROR_INVALID_HANDLE);
                        }
                        return known ? 1 : 0;
                    }),
    stdcall_routine("GetLastError",
                    [](Kernel32& k, RoutineCall&) -> uint32_t {
                        return k.guest.read32(layout::TEB + TEB_LAST_ERROR);
                    }),
    stdcall_routine(
        "GetModuleFileNameA",
        [](Kernel32& k, RoutineCall&, uint32_t h, uint32_t buffer, uint32_t size) -> uint32_t {
            // A null handle and the module's base both name the module.
            if (k.module == nullptr || (h != 0 && h != k.module->base)) {
                set_last_error(k, ERROR_MOD_NOT_FOUND);
                return 0;
            }
            const std::string& path = k.module->windows_path;
            // With a 10-character path, a size of 11 receives all of it plus the NUL and returns
            // 10, while a size of 10 receives 9 characters and a NUL and returns 10.
            if (path.size() < size) {
                k.guest.write(buffer, path.c_str(), uint32_t(path.size() + 1));
                return uint32_t(path.size());
            }
            // Too small: the path is cut to size - 1 characters and a NUL, and the size
            // returned.
            if (size > 0) {
                k.guest.write(buffer, path.data(), size - 1);
                const char nul = 0;
                k.guest.write(buffer + size - 1, &nul, 1);
            }
            set_last_error(k, ERROR_INSUFFICIENT_BUFFER);
            return size;
        }),
    stdcall_routine("GetModuleHandleA",
                    [](Kernel32& k, RoutineCall&, uint32_t name) -> uint32_t {
                        return get_module_handle(k, name);
                    }),
    stdcall_routine("GetProcAddress",
                    [](Kernel32& k, RoutineCall&, uint32_t h, uint32_t proc) -> uint32_t {
                        // A value below 0x10000 is an ordinal, not a string pointer, so no name is
                        // read for it.
                        const bool by_ordinal = proc < 0x10000;
                        const std::string name =
                            by_ordinal ? std::string() : k.guest.read_cstring(proc, 256);
                        if (is_module(k, h)) {
                            for (const PeExport& e : k.module->pe->exports) {
                                if (by_ordinal ? e.ordinal == proc : e.name == name) {
                                    return k.module->base + e.rva;
                                }
                            }
                        } else if (const auto index = system_index(k, h); index && !by_ordinal) {
                            if (auto at = k.resolve_system(k.system_dlls[*index], name)) {
                                return *at;
                            }
                        }
                        set_last_error(k, ERROR_PROC_NOT_FOUND);
                        return 0;
                    }),
    stdcall_routine("InitializeCriticalSection",
                    [](Kernel32& k, RoutineCall&, uint32_t at) -> uint32_t {
                        CriticalSection cs{};
                        // The other fields are zeroed, and a lock count of -1 marks a critical
                        // section that no thread holds.
                        cs.lock_count = le32::of(0xFFFFFFFFu);
                        k.guest.write(at, &cs, sizeof cs);
                        return 0;
                    }),
    stdcall_routine("LeaveCriticalSection",
                    [](Kernel32& k, RoutineCall& c, uint32_t at) -> uint32_t {
                        auto cs = k.guest.view<CriticalSection>(at);
                        const uint32_t depth = cs.recursion_count;
                        // With no recursion count left, there is nothing for the thread to leave,
                        // so the run is stopped instead of letting the counts underflow.
                        if (depth == 0) {
                            c.stop("LeaveCriticalSection on a critical section this thread "
                                   "does not hold");
                            return 0;
                        }
                        cs.lock_count = le32::of(cs.lock_count - 1);
                        cs.recursion_count = le32::of(depth - 1);
                        // The owner is cleared only when the outermost level is left.
                        if (depth == 1) {
                            cs.owning_thread = le32::of(0);
                        }
                        k.guest.write(at, &cs, sizeof cs);
                        return 0;
                    }),
    // Every DLL a module may name is loaded already.
    stdcall_routine("LoadLibraryA",
                    [](Kernel32& k, RoutineCall&, uint32_t name) -> uint32_t {
                        return get_module_handle(k, name);
                    }),
    stdcall_routine("LoadResource",
                    [](Kernel32& k, RoutineCall&, uint32_t h, uint32_t entry) -> uint32_t {
                        // Unlike FindResourceA, a null handle is accepted here as the module, and
                        // the entry must be one that FindResourceA can return.
                        if (k.module == nullptr || (h != 0 && h != k.module->base) ||
                            !is_resource_entry(k, entry)) {
                            set_last_error(k, ERROR_INVALID_HANDLE);
                            return 0;
                        }
                        // The entry's first 32-bit field is an offset from the module's base, so
                        // the address returned is already usable, which is why LockResource passes
                        // it through unchanged.
                        return k.module->base + k.guest.read32(entry);
                    }),
    stdcall_routine("LockResource",
                    [](Kernel32&, RoutineCall&, uint32_t loaded) -> uint32_t { return loaded; }),
    stdcall_routine("SetLastError",
                    [](Kernel32& k, RoutineCall&, uint32_t code) -> uint32_t {
                        set_last_error(k, code);
                        return 0;
                    }),
    stdcall_routine("SizeofResource",
                    [](Kernel32& k, RoutineCall&, uint32_t, uint32_t entry) -> uint32_t {
                        if (k.module == nullptr) {
                            return 0;
                        }
                        if (!is_resource_entry(k, entry)) {
                            set_last_error(k, ERROR_INVALID_HANDLE);
                            return 0;
                        }
                        // The entry's second 32-bit field is the size in bytes; the module handle
                        // argument is not consulted.
                        return k.guest.read32(entry + 4);
                    }),
    stdcall_routine("Sleep", [](Kernel32&, RoutineCall&, uint32_t) -> uint32_t { return 0; }),
    stdcall_routine("TlsGetValue",
                    [](Kernel32& k, RoutineCall&, uint32_t index) -> uint32_t {
                        // Only indices below 64 are accepted, one 4-byte slot each, starting at
                        // offset 0xE10 of the thread block.
                        if (index >= TLS_MINIMUM_AVAILABLE) {
                            set_last_error(k, ERROR_INVALID_PARAMETER);
                            return 0;
                        }
                        // The last error is cleared on success, so a stored value of 0 can be told
                        // apart from a failure.
                        set_last_error(k, 0);
                        return k.guest.read32(layout::TEB + TEB_TLS_SLOTS + 4 * index);
                    }),
    stdcall_routine(
        "VirtualProtect",
        [](Kernel32& k, RoutineCall&, uint32_t address, uint32_t size, uint32_t protection,
           uint32_t old) -> uint32_t {
            // The protection is validated before anything else, so an unknown value changes
            // nothing.
            const auto perms = guest_perms(protection);
            if (!perms) {
                set_last_error(k, ERROR_INVALID_PARAMETER);
                return 0;
            }
            // The old-protection pointer must be non-null and writable before any page is changed,
            // so that the call never half-succeeds.
            if (old == 0 || !k.guest.mapped(old, 4)) {
                set_last_error(k, ERROR_NOACCESS);
                return 0;
            }
            // The range is widened to whole pages, so address 0x401FFF with size 2 gives first
            // 0x401000, last 0x403000 and bytes 0x2000; a size of 0 counts as 1, and the 64-bit
            // end cannot wrap at the top of memory.
            const uint32_t first = address & ~(PAGE - 1);
            const uint64_t last =
                (uint64_t(address) + std::max<uint32_t>(size, 1) + PAGE - 1) & ~uint64_t(PAGE - 1);
            const uint32_t bytes = uint32_t(last - first);
            // The host's own memory is not the module's to unprotect: Windows, too, answers a
            // request for memory the process does not own with this error, and the module's
            // next write there is reported on its own.
            const auto region = k.guest.region_at(first);
            if (Guest::host_owned(first, bytes) || !region || !k.guest.mapped(first, bytes)) {
                set_last_error(k, ERROR_INVALID_ADDRESS);
                return 0;
            }
            // The previous protection is taken from the first page only, even when the range
            // covers several.
            const uint32_t previous = current_protection(k, first, *region);
            k.guest.protect(first, bytes, *perms);
            // Every page in the range records the caller's exact value, so later queries return it
            // rather than one derived from guest permissions.
            for (uint64_t p = first; p < last; p += PAGE) {
                k.protections[uint32_t(p)] = protection;
            }
            k.guest.write32(old, previous);
            return 1;
        }),
    stdcall_routine("VirtualQuery",
                    [](Kernel32& k, RoutineCall&, uint32_t address, uint32_t info,
                       uint32_t length) -> uint32_t {
                        // The caller's buffer must hold the full structure before anything is
                        // written.
                        if (length < sizeof(MemoryBasicInformation)) {
                            set_last_error(k, ERROR_BAD_LENGTH);
                            return 0;
                        }
                        const uint32_t page = address & ~(PAGE - 1);
                        // An unmapped address reports one free, no-access page starting at its
                        // page base.
                        MemoryBasicInformation m{};
                        m.base_address = le32::of(page);
                        m.region_size = le32::of(PAGE);
                        m.state = le32::of(MEM_FREE);
                        m.protect = le32::of(PAGE_NOACCESS);
                        if (const auto region = k.guest.region_at(address)) {
                            // Addresses inside the module's image report an image allocation based
                            // at the module, and everything else reports a private allocation of
                            // its own region.
                            const bool in_image = k.module != nullptr &&
                                                  address >= k.module->base &&
                                                  address - k.module->base < k.module->size;
                            m.allocation_base = le32::of(in_image ? k.module->base : region->begin);
                            m.allocation_protect =
                                le32::of(in_image ? PAGE_EXECUTE_WRITECOPY : PAGE_READWRITE);
                            // region->end is the region's last byte, so a region ending at
                            // 0x402FFF queried at page 0x401000 reports 0x2000 bytes.
                            m.region_size = le32::of(region->end + 1 - page);
                            m.state = le32::of(MEM_COMMIT);
                            m.protect = le32::of(current_protection(k, page, *region));
                            m.type = le32::of(in_image ? MEM_IMAGE : MEM_PRIVATE);
                        }
                        k.guest.write(info, &m, sizeof m);
                        return sizeof m;
                    }),
};

} // namespace

std::span<const Export<Kernel32>> Kernel32::exports() {
    // The span covers the whole fixed table; the order of the entries is not used by any code in
    // this file.
    return EXPORTS;
}

} // namespace gaugehost
