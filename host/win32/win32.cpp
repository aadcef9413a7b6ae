#include "host/win32/win32.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>

#include "frame/wsprintf/wsprintf_format.h"
#include "host/win32/sound.h"

namespace gaugehost {

namespace {

constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_BAD_LENGTH = 24;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
constexpr uint32_t ERROR_NOACCESS = 998;
constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr uint32_t TLS_MINIMUM_AVAILABLE = 64;
constexpr uint32_t TEB_LAST_ERROR = 0x34;
constexpr uint32_t TEB_TLS_SLOTS = 0xE10;
constexpr uint32_t FILE_RECORD_BYTES = 32; // msvcrt's FILE
constexpr uint32_t PAGE = 0x1000;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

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

const char* const SYSTEM_DLLS[] = {"kernel32.dll", "msvcrt.dll", "user32.dll", "dsound.dll"};

// Reads wsprintf-style arguments from guest memory, one 32-bit slot each.
class GuestArgs final : public WsprintfArgs {
  public:
    GuestArgs(const Guest& g, uint32_t at) : guest_(g), at_(at) {}
    uint32_t next_u32() override {
        const uint32_t v = guest_.read32(at_);
        at_ += 4;
        return v;
    }
    std::string next_string(size_t max_chars) override {
        const uint32_t p = next_u32();
        return p == 0 ? "(null)"
                      : guest_.read_cstring(p, uint32_t(std::min<size_t>(max_chars, 4096)));
    }
    std::string next_wide_string(size_t max_chars) override {
        const uint32_t p = next_u32();
        if (p == 0) {
            return "(null)";
        }
        std::string out;
        for (size_t i = 0; i < max_chars && i < 4096; ++i) {
            uint8_t c[2];
            guest_.read(p + uint32_t(2 * i), c, 2);
            const uint16_t ch = uint16_t(c[0] | c[1] << 8);
            if (ch == 0) {
                break;
            }
            out.push_back(ch > 0xFF ? '?' : static_cast<char>(ch));
        }
        return out;
    }

  private:
    const Guest& guest_;
    uint32_t at_;
};

uint32_t page_protection(uint32_t perms) {
    const bool r = perms & UC_PROT_READ, w = perms & UC_PROT_WRITE, x = perms & UC_PROT_EXEC;
    if (x) {
        return w ? 0x40 : (r ? 0x20 : 0x10);
    }
    if (w) {
        return 0x04;
    }
    return r ? 0x02 : 0x01;
}

std::optional<uint32_t> unicorn_perms(uint32_t protection) {
    switch (protection & 0xFF) {
    case 0x01:
        return UC_PROT_NONE;
    case 0x02:
        return UC_PROT_READ;
    case 0x04:
    case 0x08:
        return UC_PROT_READ | UC_PROT_WRITE;
    case 0x10:
        return UC_PROT_EXEC;
    case 0x20:
        return UC_PROT_READ | UC_PROT_EXEC;
    case 0x40:
    case 0x80:
        return UC_PROT_ALL;
    default:
        return std::nullopt;
    }
}

// The unicorn region holding address: its bounds and protection.
bool region_at(uc_struct* uc, uint32_t address, uint32_t& begin, uint32_t& end, uint32_t& perms) {
    uc_mem_region* regions = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(uc, &regions, &count) != UC_ERR_OK) {
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (address >= regions[i].begin && address <= regions[i].end) {
            begin = uint32_t(regions[i].begin);
            end = uint32_t(regions[i].end);
            perms = regions[i].perms;
            found = true;
            break;
        }
    }
    uc_free(regions);
    return found;
}

} // namespace

struct Win32::Decl {
    enum Kind { Routine, Data, Code };
    const char* dll;
    const char* name;
    CallConv conv;
    uint16_t arg_bytes;
    uint32_t (Win32::*run)(RoutineCall&);
    Kind kind = Routine;
};

namespace {
using D = Win32::Decl;
constexpr CallConv STD = CallConv::Stdcall;
constexpr CallConv CDECL = CallConv::Cdecl;
} // namespace

// Every import the host provides. stdcall routines remove arg_bytes; cdecl routines are
// given at least arg_bytes and leave them to the caller.
#define R(dll, name, conv, bytes, fn)                                                              \
    D {                                                                                            \
        dll, name, conv, bytes, &Win32::fn, D::Routine                                             \
    }
const Win32::Decl Win32::DECLS[] = {
    R("KERNEL32.dll", "DeleteCriticalSection", STD, 4, DeleteCriticalSection),
    R("KERNEL32.dll", "EnterCriticalSection", STD, 4, EnterCriticalSection),
    R("KERNEL32.dll", "FindResourceA", STD, 12, FindResourceA),
    R("KERNEL32.dll", "FreeLibrary", STD, 4, FreeLibrary),
    R("KERNEL32.dll", "GetLastError", STD, 0, GetLastError),
    R("KERNEL32.dll", "GetModuleFileNameA", STD, 12, GetModuleFileNameA),
    R("KERNEL32.dll", "GetModuleHandleA", STD, 4, GetModuleHandleA),
    R("KERNEL32.dll", "GetProcAddress", STD, 8, GetProcAddress),
    R("KERNEL32.dll", "InitializeCriticalSection", STD, 4, InitializeCriticalSection),
    R("KERNEL32.dll", "LeaveCriticalSection", STD, 4, LeaveCriticalSection),
    R("KERNEL32.dll", "LoadLibraryA", STD, 4, LoadLibraryA),
    R("KERNEL32.dll", "LoadResource", STD, 8, LoadResource),
    R("KERNEL32.dll", "LockResource", STD, 4, LockResource),
    R("KERNEL32.dll", "SetLastError", STD, 4, SetLastError),
    R("KERNEL32.dll", "SizeofResource", STD, 8, SizeofResource),
    R("KERNEL32.dll", "Sleep", STD, 4, Sleep),
    R("KERNEL32.dll", "TlsGetValue", STD, 4, TlsGetValue),
    R("KERNEL32.dll", "VirtualProtect", STD, 16, VirtualProtect),
    R("KERNEL32.dll", "VirtualQuery", STD, 12, VirtualQuery),
    R("msvcrt.dll", "__setusermatherr", CDECL, 4, setusermatherr),
    R("msvcrt.dll", "_amsg_exit", CDECL, 4, amsg_exit),
    R("msvcrt.dll", "_errno", CDECL, 0, errno_location),
    D{"msvcrt.dll", "_initterm", CDECL, 8, nullptr, D::Code},
    D{"msvcrt.dll", "_iob", CDECL, 0, nullptr, D::Data},
    R("msvcrt.dll", "_lock", CDECL, 4, lock),
    R("msvcrt.dll", "_unlock", CDECL, 4, lock),
    R("msvcrt.dll", "abort", CDECL, 0, abort),
    R("msvcrt.dll", "calloc", CDECL, 8, calloc),
    R("msvcrt.dll", "free", CDECL, 4, free),
    R("msvcrt.dll", "fwrite", CDECL, 16, fwrite),
    R("msvcrt.dll", "malloc", CDECL, 4, malloc),
    R("msvcrt.dll", "memcmp", CDECL, 12, memcmp),
    R("msvcrt.dll", "memcpy", CDECL, 12, memcpy),
    R("msvcrt.dll", "realloc", CDECL, 8, realloc),
    R("msvcrt.dll", "strlen", CDECL, 4, strlen),
    R("msvcrt.dll", "strncmp", CDECL, 12, strncmp),
    R("msvcrt.dll", "vfprintf", CDECL, 12, vfprintf),
    R("USER32.dll", "GetActiveWindow", STD, 0, GetActiveWindow),
    R("USER32.dll", "wsprintfA", CDECL, 8, wsprintfA),
    R("DSOUND.dll", "DirectSoundCreate", STD, 12, DirectSoundCreate),
};
#undef R

const Win32::Decl* Win32::find_decl(const std::string& dll, const std::string& name) {
    const std::string want = lower(dll);
    for (const D& d : DECLS) {
        if (lower(d.dll) == want && name == d.name) {
            return &d;
        }
    }
    return nullptr;
}

Win32::Win32(Guest& g, Sound& sound) : guest_(g), sound_(sound), heap_(g) {
    iob_ = guest_.alloc_shared(3 * FILE_RECORD_BYTES, 16);
}

bool Win32::provides(const std::string& dll, const std::string& name) {
    return find_decl(dll, name) != nullptr;
}

std::optional<uint32_t> Win32::resolve(const std::string& dll, const std::string& name) {
    const D* d = find_decl(dll, name);
    if (d == nullptr) {
        return std::nullopt;
    }
    return stub_for(*d);
}

uint32_t Win32::stub_for(const Decl& d) {
    if (auto it = bound_.find(&d); it != bound_.end()) {
        return it->second;
    }
    uint32_t address = 0;
    switch (d.kind) {
    case D::Data:
        address = iob_;
        break;
    case D::Code:
        address = guest_.add_code(INITTERM_CODE);
        break;
    case D::Routine: {
        auto fn = d.run;
        address =
            guest_.add_routine(HostRoutine{std::string(d.dll) + "!" + d.name, d.conv, d.arg_bytes,
                                           [this, fn](RoutineCall& c) { return (this->*fn)(c); }});
        break;
    }
    }
    bound_[&d] = address;
    return address;
}

void Win32::set_last_error(uint32_t code) {
    guest_.write32(layout::TEB + TEB_LAST_ERROR, code);
}

// ---- heap

uint32_t GuestHeap::allocate(uint32_t size) {
    const uint32_t want = std::max<uint32_t>(16, (size + 15) & ~15u);
    if (size > layout::HEAP_SIZE) {
        return 0;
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
        return 0;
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

// ---- KERNEL32

uint32_t Win32::InitializeCriticalSection(RoutineCall& c) {
    // DebugInfo, LockCount -1 (free), RecursionCount, OwningThread, LockSemaphore, SpinCount.
    const uint32_t cs = c.arg(0);
    const uint32_t fields[6] = {0, 0xFFFFFFFFu, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 6; ++i) {
        guest_.write32(cs + 4 * i, fields[i]);
    }
    return 0;
}

uint32_t Win32::DeleteCriticalSection(RoutineCall&) {
    return 0;
}

// One thread only: entering always succeeds and nests.
uint32_t Win32::EnterCriticalSection(RoutineCall& c) {
    const uint32_t cs = c.arg(0);
    guest_.write32(cs + 4, guest_.read32(cs + 4) + 1);
    guest_.write32(cs + 8, guest_.read32(cs + 8) + 1);
    guest_.write32(cs + 12, layout::THREAD_ID);
    return 0;
}

uint32_t Win32::LeaveCriticalSection(RoutineCall& c) {
    const uint32_t cs = c.arg(0);
    const uint32_t depth = guest_.read32(cs + 8);
    if (depth == 0) {
        c.stop("LeaveCriticalSection on a critical section this thread does not hold");
        return 0;
    }
    guest_.write32(cs + 4, guest_.read32(cs + 4) - 1);
    guest_.write32(cs + 8, depth - 1);
    if (depth == 1) {
        guest_.write32(cs + 12, 0);
    }
    return 0;
}

uint32_t Win32::GetLastError(RoutineCall&) {
    return guest_.read32(layout::TEB + TEB_LAST_ERROR);
}

uint32_t Win32::SetLastError(RoutineCall& c) {
    set_last_error(c.arg(0));
    return 0;
}

uint32_t Win32::module_handle_for(const std::string& text) const {
    std::string name = lower(text);
    const bool has_path = name.find_first_of("\\/") != std::string::npos;
    if (module_ != nullptr && has_path) {
        return name == lower(module_->windows_path) ? module_->base : 0;
    }
    if (!name.empty() && name.back() == '.') {
        name.pop_back(); // a trailing dot means: no extension
    } else if (name.find('.') == std::string::npos) {
        name += ".dll";
    }
    if (module_ != nullptr && name == lower(module_->pe->file_name)) {
        return module_->base;
    }
    for (uint32_t i = 0; i < std::size(SYSTEM_DLLS); ++i) {
        if (name == SYSTEM_DLLS[i]) {
            return SYSTEM_DLL_HANDLE + i * 0x10000;
        }
    }
    return 0;
}

uint32_t Win32::GetModuleHandleA(RoutineCall& c) {
    const uint32_t p = c.arg(0);
    if (p == 0) {
        return module_ != nullptr ? module_->base : 0;
    }
    const uint32_t h = module_handle_for(guest_.read_cstring(p, 260));
    if (h == 0) {
        set_last_error(ERROR_MOD_NOT_FOUND);
    }
    return h;
}

uint32_t Win32::LoadLibraryA(RoutineCall& c) {
    return GetModuleHandleA(c);
}

uint32_t Win32::FreeLibrary(RoutineCall& c) {
    const uint32_t h = c.arg(0);
    const bool known = (module_ != nullptr && h == module_->base) ||
                       (h >= SYSTEM_DLL_HANDLE && (h - SYSTEM_DLL_HANDLE) % 0x10000 == 0 &&
                        (h - SYSTEM_DLL_HANDLE) / 0x10000 < std::size(SYSTEM_DLLS));
    if (!known) {
        set_last_error(ERROR_INVALID_HANDLE);
    }
    return known ? 1 : 0;
}

uint32_t Win32::GetProcAddress(RoutineCall& c) {
    const uint32_t h = c.arg(0), p = c.arg(1);
    const bool by_ordinal = p < 0x10000;
    const std::string name = by_ordinal ? std::string() : guest_.read_cstring(p, 256);
    if (module_ != nullptr && h == module_->base) {
        for (const PeExport& e : module_->pe->exports) {
            if (by_ordinal ? e.ordinal == p : e.name == name) {
                return module_->base + e.rva;
            }
        }
    } else if (h >= SYSTEM_DLL_HANDLE && !by_ordinal) {
        const uint32_t index = (h - SYSTEM_DLL_HANDLE) / 0x10000;
        if (index < std::size(SYSTEM_DLLS)) {
            if (auto at = resolve(SYSTEM_DLLS[index], name)) {
                return *at;
            }
        }
    }
    set_last_error(ERROR_PROC_NOT_FOUND);
    return 0;
}

uint32_t Win32::GetModuleFileNameA(RoutineCall& c) {
    const uint32_t h = c.arg(0), buffer = c.arg(1), size = c.arg(2);
    if (module_ == nullptr || (h != 0 && h != module_->base)) {
        set_last_error(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::string& path = module_->windows_path;
    if (path.size() < size) {
        guest_.write(buffer, path.c_str(), uint32_t(path.size() + 1));
        return uint32_t(path.size());
    }
    // Too small: the path is cut to size - 1 characters and a NUL, and the size returned.
    if (size > 0) {
        guest_.write(buffer, path.data(), size - 1);
        const char nul = 0;
        guest_.write(buffer + size - 1, &nul, 1);
    }
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

uint32_t Win32::Sleep(RoutineCall&) {
    return 0;
}

uint32_t Win32::TlsGetValue(RoutineCall& c) {
    const uint32_t index = c.arg(0);
    if (index >= TLS_MINIMUM_AVAILABLE) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    set_last_error(0);
    return guest_.read32(layout::TEB + TEB_TLS_SLOTS + 4 * index);
}

uint32_t Win32::VirtualQuery(RoutineCall& c) {
    const uint32_t address = c.arg(0), info = c.arg(1), length = c.arg(2);
    constexpr uint32_t INFO_BYTES = 28;
    if (length < INFO_BYTES) {
        set_last_error(ERROR_BAD_LENGTH);
        return 0;
    }
    const uint32_t page = address & ~(PAGE - 1);
    uint32_t begin = 0, end = 0, perms = 0;
    uint32_t fields[7] = {page, 0, 0, PAGE, 0x10000 /* MEM_FREE */, 0x01, 0};
    if (region_at(guest_.engine(), address, begin, end, perms)) {
        const bool in_image = module_ != nullptr && address >= module_->base &&
                              address - module_->base < module_->size;
        uint32_t protection = page_protection(perms);
        if (auto it = protections_.find(page); it != protections_.end()) {
            protection = it->second;
        }
        fields[1] = in_image ? module_->base : begin;
        fields[2] = in_image ? 0x80 /* PAGE_EXECUTE_WRITECOPY */ : 0x04;
        fields[3] = end + 1 - page;
        fields[4] = 0x1000; // MEM_COMMIT
        fields[5] = protection;
        fields[6] = in_image ? 0x1000000 /* MEM_IMAGE */ : 0x20000 /* MEM_PRIVATE */;
    }
    for (uint32_t i = 0; i < 7; ++i) {
        guest_.write32(info + 4 * i, fields[i]);
    }
    return INFO_BYTES;
}

uint32_t Win32::VirtualProtect(RoutineCall& c) {
    const uint32_t address = c.arg(0), size = c.arg(1), protection = c.arg(2), old = c.arg(3);
    const auto perms = unicorn_perms(protection);
    if (!perms) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (old == 0 || !guest_.mapped(old, 4)) {
        set_last_error(ERROR_NOACCESS);
        return 0;
    }
    const uint32_t first = address & ~(PAGE - 1);
    const uint64_t last =
        (uint64_t(address) + std::max<uint32_t>(size, 1) + PAGE - 1) & ~uint64_t(PAGE - 1);
    uint32_t begin = 0, end = 0, current = 0;
    // The host's own memory is not the module's to unprotect: Windows, too, answers a
    // request for memory the process does not own with this error, and the module's next
    // write there is reported on its own.
    if (Guest::host_owned(first, uint32_t(last - first)) ||
        !region_at(guest_.engine(), first, begin, end, current) ||
        !guest_.mapped(first, uint32_t(last - first))) {
        set_last_error(ERROR_INVALID_ADDRESS);
        return 0;
    }
    uint32_t previous = page_protection(current);
    if (auto it = protections_.find(first); it != protections_.end()) {
        previous = it->second;
    }
    guest_.protect(first, uint32_t(last - first), *perms);
    for (uint64_t p = first; p < last; p += PAGE) {
        protections_[uint32_t(p)] = protection;
    }
    guest_.write32(old, previous);
    return 1;
}

std::optional<uint32_t> Win32::find_resource(uint32_t name, uint32_t type) const {
    auto matches = [this](const ResourceKey& key, uint32_t arg) {
        if (arg < 0x10000) {
            return !key.named && key.id == arg;
        }
        const std::string text = guest_.read_cstring(arg, 256);
        if (text.size() > 1 && text[0] == '#') {
            return !key.named && std::to_string(key.id) == text.substr(1);
        }
        return key.named && lower(key.name) == lower(text);
    };
    for (size_t i = 0; i < module_->pe->resources.size(); ++i) {
        const PeResource& r = module_->pe->resources[i];
        if (matches(r.type, type) && matches(r.name, name)) {
            return module_->resource_entries[i];
        }
    }
    return std::nullopt;
}

uint32_t Win32::FindResourceA(RoutineCall& c) {
    const uint32_t h = c.arg(0), name = c.arg(1), type = c.arg(2);
    if (module_ == nullptr || h != module_->base) {
        // NULL names the program itself, which carries no resources here.
        set_last_error(h == 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_INVALID_HANDLE);
        return 0;
    }
    if (auto entry = find_resource(name, type)) {
        return *entry;
    }
    set_last_error(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}

uint32_t Win32::LoadResource(RoutineCall& c) {
    const uint32_t h = c.arg(0), entry = c.arg(1);
    if (module_ == nullptr || (h != 0 && h != module_->base)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    const auto& entries = module_->resource_entries;
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
        set_last_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    return module_->base + guest_.read32(entry);
}

uint32_t Win32::LockResource(RoutineCall& c) {
    return c.arg(0);
}

uint32_t Win32::SizeofResource(RoutineCall& c) {
    const uint32_t entry = c.arg(1);
    if (module_ == nullptr) {
        return 0;
    }
    const auto& entries = module_->resource_entries;
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
        set_last_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    return guest_.read32(entry + 4);
}

// ---- msvcrt

uint32_t Win32::amsg_exit(RoutineCall& c) {
    c.stop("the module ended the process: _amsg_exit(" + std::to_string(c.arg(0)) + ")");
    return 0;
}

uint32_t Win32::abort(RoutineCall& c) {
    c.stop("the module ended the process: abort()");
    return 0;
}

uint32_t Win32::lock(RoutineCall&) {
    return 0;
}

// The handler for math errors: kept, never called, as no math routine is provided.
uint32_t Win32::setusermatherr(RoutineCall& c) {
    matherr_handler_ = c.arg(0);
    return 0;
}

// The address of the one thread's errno.
uint32_t Win32::errno_location(RoutineCall&) {
    if (errno_ == 0) {
        errno_ = guest_.alloc_shared(4, 4);
    }
    return errno_;
}

// A block routine's ranges are checked against guest memory before anything is read or
// allocated: a length from the module never sizes host memory beyond what the guest has.
bool Win32::guest_range(RoutineCall& c, const char* routine, uint32_t address, uint32_t n) {
    if (n == 0 || guest_.mapped(address, n)) {
        return true;
    }
    c.stop(std::string(routine) + " of " + std::to_string(n) + " bytes at " + hex32(address) +
           ", beyond the guest's memory");
    return false;
}

uint32_t Win32::memcmp(RoutineCall& c) {
    const uint32_t a = c.arg(0), b = c.arg(1), n = c.arg(2);
    if (!guest_range(c, "memcmp", a, n) || !guest_range(c, "memcmp", b, n)) {
        return 0;
    }
    std::vector<uint8_t> x(n), y(n);
    guest_.read(a, x.data(), n);
    guest_.read(b, y.data(), n);
    for (uint32_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? 0xFFFFFFFFu : 1u;
        }
    }
    return 0;
}

uint32_t Win32::memcpy(RoutineCall& c) {
    const uint32_t to = c.arg(0), from = c.arg(1), n = c.arg(2);
    if (!guest_range(c, "memcpy", from, n) || !guest_range(c, "memcpy", to, n)) {
        return 0;
    }
    std::vector<uint8_t> bytes(n);
    guest_.read(from, bytes.data(), n);
    guest_.write(to, bytes.data(), n);
    return to;
}

uint32_t Win32::malloc(RoutineCall& c) {
    return heap_.allocate(c.arg(0));
}

uint32_t Win32::calloc(RoutineCall& c) {
    const uint64_t bytes = uint64_t(c.arg(0)) * c.arg(1);
    if (bytes > 0xFFFFFFFFu) {
        return 0;
    }
    const uint32_t p = heap_.allocate(uint32_t(bytes));
    if (p != 0) {
        const std::vector<uint8_t> zero(*heap_.size_of(p), 0);
        guest_.write(p, zero.data(), uint32_t(zero.size()));
    }
    return p;
}

uint32_t Win32::free(RoutineCall& c) {
    const uint32_t p = c.arg(0);
    if (p != 0 && !heap_.release(p)) {
        c.stop("free(" + hex32(p) + "): not a block the heap gave out, or freed twice");
    }
    return 0;
}

uint32_t Win32::realloc(RoutineCall& c) {
    const uint32_t p = c.arg(0), size = c.arg(1);
    if (p == 0) {
        return heap_.allocate(size);
    }
    const auto old = heap_.size_of(p);
    if (!old) {
        c.stop("realloc(" + hex32(p) + "): not a block the heap gave out");
        return 0;
    }
    if (size == 0) {
        heap_.release(p);
        return 0;
    }
    const uint32_t q = heap_.allocate(size);
    if (q == 0) {
        return 0; // the old block stays valid
    }
    std::vector<uint8_t> bytes(std::min(*old, size));
    guest_.read(p, bytes.data(), uint32_t(bytes.size()));
    guest_.write(q, bytes.data(), uint32_t(bytes.size()));
    heap_.release(p);
    return q;
}

// What the module writes to its streams is kept for the report up to a fixed total, so that
// no module can make the host's memory grow without bound; the rest is counted as dropped.
void Win32::keep_stream_write(const std::string& stream, std::string text) {
    if (stream_bytes_kept_ >= STREAM_BYTES_KEPT) {
        if (!streams_.empty() && streams_.back().stream == "(dropped)") {
            return;
        }
        streams_.push_back(
            {"(dropped)", "further output beyond " + std::to_string(STREAM_BYTES_KEPT) + " bytes"});
        return;
    }
    text.resize(std::min<size_t>(text.size(), STREAM_BYTES_KEPT - stream_bytes_kept_));
    stream_bytes_kept_ += text.size();
    streams_.push_back({stream, std::move(text)});
}

std::string Win32::stream_name(uint32_t file) const {
    for (uint32_t i = 0; i < 3; ++i) {
        if (file == iob_ + i * FILE_RECORD_BYTES) {
            return i == 0 ? "stdin" : (i == 1 ? "stdout" : "stderr");
        }
    }
    return {};
}

uint32_t Win32::fwrite(RoutineCall& c) {
    const uint32_t data = c.arg(0), size = c.arg(1), count = c.arg(2), file = c.arg(3);
    const std::string stream = stream_name(file);
    if (stream.empty()) {
        c.stop("fwrite to " + hex32(file) + ", which is no FILE of the run-time library");
        return 0;
    }
    const uint64_t bytes = uint64_t(size) * count;
    if (bytes == 0) {
        return 0;
    }
    const uint32_t kept = uint32_t(std::min<uint64_t>(bytes, STREAM_WRITE_KEPT));
    if (!guest_range(c, "fwrite", data, kept)) {
        return 0;
    }
    std::string text(kept, '\0');
    guest_.read(data, text.data(), kept);
    keep_stream_write(stream, std::move(text));
    return count;
}

uint32_t Win32::strlen(RoutineCall& c) {
    const uint32_t p = c.arg(0);
    uint32_t n = 0;
    char ch = 0;
    for (guest_.read(p, &ch, 1); ch != '\0'; guest_.read(p + ++n, &ch, 1)) {
    }
    return n;
}

uint32_t Win32::strncmp(RoutineCall& c) {
    const uint32_t a = c.arg(0), b = c.arg(1), n = c.arg(2);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t x = 0, y = 0;
        guest_.read(a + i, &x, 1);
        guest_.read(b + i, &y, 1);
        if (x != y) {
            return x < y ? 0xFFFFFFFFu : 1u;
        }
        if (x == 0) {
            break;
        }
    }
    return 0;
}

uint32_t Win32::vfprintf(RoutineCall& c) {
    const uint32_t file = c.arg(0), format = c.arg(1), list = c.arg(2);
    const std::string stream = stream_name(file);
    if (stream.empty()) {
        c.stop("vfprintf to " + hex32(file) + ", which is no FILE of the run-time library");
        return 0;
    }
    const std::string fmt = guest_.read_cstring(format, 4096);
    GuestArgs args(guest_, list);
    const std::string text = wsprintf_format(fmt.c_str(), args);
    keep_stream_write(stream, text);
    return uint32_t(text.size());
}

// ---- USER32

uint32_t Win32::wsprintfA(RoutineCall& c) {
    const uint32_t buffer = c.arg(0);
    const std::string fmt = guest_.read_cstring(c.arg(1), 4096);
    GuestArgs args(guest_, c.esp() + 12);
    const std::string text = wsprintf_format(fmt.c_str(), args);
    guest_.write(buffer, text.c_str(), uint32_t(text.size() + 1));
    return uint32_t(text.size());
}

uint32_t Win32::GetActiveWindow(RoutineCall&) {
    return active_window;
}

// ---- DSOUND

uint32_t Win32::DirectSoundCreate(RoutineCall& c) {
    return sound_.create_device(c.arg(0), c.arg(1), c.arg(2));
}

} // namespace gaugehost
