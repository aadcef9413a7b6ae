// Maps a module file into guest memory the way Windows' loader does: sections with their
// protections, base relocations when it does not sit at its preferred base, imports bound
// to host routines, TLS set up for the one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/machine/emulator/guest.h"
#include "host/pe/pe_file.h"

namespace gaugehost {

// A span of guest memory.
struct CodeRange {
    uint32_t address;
    uint32_t size;
};

// The loaded module, as the Windows calls and the panel host see it.
struct LoadedModule {
    uint32_t base = 0;
    uint32_t size = 0;
    std::string windows_path; // what GetModuleFileNameA reports
    const PeFile* pe = nullptr;
    std::vector<uint32_t> resource_entries; // guest address of each resource's data entry
    std::vector<CodeRange> code;            // what the loader made executable
};

// The guest address an import binds to (DLL name, routine name), or nothing for an import
// the host does not provide.
using ImportResolver =
    std::function<std::optional<uint32_t>(const std::string& dll, const std::string& name)>;

struct LoadOptions {
    bool preferred_base = false; // default: move the image, so relocations are exercised
};

// Throws BadInput for an image that cannot be loaded (unsupported import or relocation,
// an image overlapping the host's own memory).
LoadedModule load_image(Guest& guest, const ImportResolver& resolve, const PeFile& pe,
                        const LoadOptions& options);

// The TLS callbacks of a loaded image, in order (relocated addresses).
std::vector<uint32_t> tls_callbacks(const Guest& guest, const LoadedModule& module);

} // namespace gaugehost
