// Maps a module file into guest memory the way Windows' loader does: sections with their
// protections, base relocations when it does not sit at its preferred base, imports bound
// to host routines, TLS set up for the one thread.
#pragma once

#include "host/pe_file.h"
#include "host/win32.h"

namespace gaugehost {

struct LoadOptions {
    bool preferred_base = false; // default: move the image, so relocations are exercised
};

// Throws BadInput for an image that cannot be loaded (unsupported import or relocation,
// an image overlapping the host's own memory).
LoadedModule load_image(Guest& guest, Win32& win32, const PeFile& pe, const LoadOptions& options);

// The TLS callbacks of a loaded image, in order (relocated addresses).
std::vector<uint32_t> tls_callbacks(const Guest& guest, const LoadedModule& module);

} // namespace gaugehost
