/*
 * Binds a module's imports to host routines of four emulated DLLs. resolve asks Kernel32, Msvcrt,
 * User32 and then DirectSound, and each one answers only when the DLL name matches its own. The
 * first match is bound, and its address is cached in bound_ under "DLL!name", so importing the
 * same name again returns the same stub. declared lists every export of the four DLLs, in that
 * same order.
 */
#include "host/win32/win32.h"

#include <algorithm>

namespace gaugehost {

namespace {

const char* const SYSTEM_DLLS[] = {Kernel32::NAME, Msvcrt::NAME, User32::NAME, DirectSound::NAME};

template <class Dll>
const Export<Dll>* find_export(const std::string& dll, const std::string& name) {
    // The DLL name is compared without regard to ASCII case, so "kernel32.dll" matches; the export
    // name must match exactly.
    if (lower_ascii(dll) != lower_ascii(Dll::NAME)) {
        return nullptr;
    }
    const auto exports = Dll::exports();
    const auto it = std::find_if(exports.begin(), exports.end(),
                                 [&](const Export<Dll>& e) { return name == e.name; });
    return it == exports.end() ? nullptr : &*it;
}

// A routine's stub, or the address a bound export names.
template <class Dll> uint32_t bind_export(Guest& guest, Dll& dll, const Export<Dll>& e) {
    // A bound export answers with an address taken from the DLL's state rather than a new stub.
    if (e.bind != nullptr) {
        return e.bind(dll);
    }
    const auto run = e.run;
    // The stub holds the DLL state by reference, so that state must outlive every guest call; here
    // it lives in Win32 or, for sound, is passed in.
    return guest.add_routine(HostRoutine{std::string(Dll::NAME) + "!" + e.name, e.conv, e.arg_bytes,
                                         [&dll, run](RoutineCall& c) { return run(dll, c); }});
}

template <class Dll> void declare(std::vector<DeclaredImport>& out) {
    for (const Export<Dll>& e : Dll::exports()) {
        out.push_back({Dll::NAME, e.name});
    }
}

} // namespace

Win32::Win32(Guest& g, DirectSound& sound)
    : guest_(g), kernel32_{g, SYSTEM_DLLS,
                           [this](const std::string& dll, const std::string& name) {
                               return resolve(dll, name);
                           }},
      msvcrt_(g), user32_{g}, dsound_(sound) {}

std::vector<DeclaredImport> Win32::declared() {
    std::vector<DeclaredImport> out;
    declare<Kernel32>(out);
    declare<Msvcrt>(out);
    declare<User32>(out);
    declare<DirectSound>(out);
    return out;
}

std::optional<uint32_t> Win32::resolve(const std::string& dll, const std::string& name) {
    auto bind = [&](auto& state, const auto* e) -> std::optional<uint32_t> {
        if (e == nullptr) {
            return std::nullopt;
        }
        using Dll = std::remove_reference_t<decltype(state)>;
        const std::string key = std::string(Dll::NAME) + "!" + e->name;
        if (auto it = bound_.find(key); it != bound_.end()) {
            return it->second;
        }
        const uint32_t address = bind_export(guest_, state, *e);
        bound_.emplace(key, address);
        return address;
    };
    // find_export returns null when the DLL name differs, so at most one of these four lookups can
    // match.
    if (auto at = bind(kernel32_, find_export<Kernel32>(dll, name))) {
        return at;
    }
    if (auto at = bind(msvcrt_, find_export<Msvcrt>(dll, name))) {
        return at;
    }
    if (auto at = bind(user32_, find_export<User32>(dll, name))) {
        return at;
    }
    return bind(dsound_, find_export<DirectSound>(dll, name));
}

} // namespace gaugehost
