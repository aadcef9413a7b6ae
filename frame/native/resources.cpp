// GetActiveWindow, the module's own file name and handle, and its resources, for the Linux
// build: answered from what the tests registered.
#include "frame/native/resources.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

struct Module {
    HMODULE handle;
    std::string file_name;
};

struct Resource {
    HMODULE module;
    std::string name; // empty for an identifier
    uintptr_t id;
    std::string type;
    uintptr_t type_id;
    std::vector<uint8_t> bytes;
};

std::vector<Module> modules;
std::deque<Resource> resources; // a deque keeps the entries (the HRSRC handles) in place
HWND active_window = nullptr;

// Windows keeps small identifiers in the name pointer itself.
bool is_int_resource(const char* name) {
    return reinterpret_cast<uintptr_t>(name) < 0x10000u;
}

bool equal_ignoring_case(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool matches(const std::string& stored, uintptr_t stored_id, const char* wanted) {
    if (is_int_resource(wanted)) {
        return stored.empty() && stored_id == reinterpret_cast<uintptr_t>(wanted);
    }
    return !stored.empty() && equal_ignoring_case(stored, wanted);
}

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The handle of the process's own program, which a null module handle stands for.
HMODULE program_module() {
    return reinterpret_cast<HMODULE>(uintptr_t{0x00400000u});
}

} // namespace

namespace native_resources {

void reset() {
    modules.clear();
    resources.clear();
    active_window = nullptr;
}

void add_module(HMODULE module, const std::string& file_name) {
    modules.push_back({module, file_name});
}

void add_resource(HMODULE module, const char* name, const char* type, std::vector<uint8_t> bytes) {
    Resource r{module, {}, 0, {}, 0, std::move(bytes)};
    if (is_int_resource(name)) {
        r.id = reinterpret_cast<uintptr_t>(name);
    } else {
        r.name = name;
    }
    if (is_int_resource(type)) {
        r.type_id = reinterpret_cast<uintptr_t>(type);
    } else {
        r.type = type;
    }
    resources.push_back(std::move(r));
}

void set_active_window(HWND window) {
    active_window = window;
}

} // namespace native_resources

HWND GetActiveWindow() {
    return active_window;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
    if (module == nullptr) {
        module = program_module();
    }
    const auto it = std::find_if(modules.begin(), modules.end(),
                                 [&](const Module& m) { return m.handle == module; });
    if (size == 0) {
        return 0;
    }
    if (it == modules.end()) {
        file_name[0] = '\0';
        return 0;
    }
    // A name that does not fit is cut to size - 1 characters and a NUL, and the full size is
    // returned, as Windows does from XP's successors on.
    const size_t n = std::min<size_t>(it->file_name.size(), size - 1);
    std::memcpy(file_name, it->file_name.data(), n);
    file_name[n] = '\0';
    return n < it->file_name.size() ? size : static_cast<DWORD>(n);
}

HMODULE GetModuleHandleA(LPCSTR module_name) {
    if (module_name == nullptr) {
        return program_module();
    }
    for (const Module& m : modules) {
        if (equal_ignoring_case(m.file_name, module_name) ||
            equal_ignoring_case(base_name(m.file_name), module_name)) {
            return m.handle;
        }
    }
    return nullptr;
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    if (module == nullptr) {
        module = program_module();
    }
    for (Resource& r : resources) {
        if (r.module == module && matches(r.name, r.id, name) && matches(r.type, r.type_id, type)) {
            return reinterpret_cast<HRSRC>(&r);
        }
    }
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    if (resource == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Resource*>(resource)->bytes.data();
}

void* LockResource(HGLOBAL resource) {
    return resource;
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
    if (resource == nullptr) {
        return 0;
    }
    return static_cast<DWORD>(reinterpret_cast<Resource*>(resource)->bytes.size());
}
