/*
 * Builds a module's image on the host, fixes it up, then copies it into guest memory in one piece.
 * The image goes at a 64 KiB-aligned base above the heap, sections land at their RVAs, base
 * relocations apply when the base moved, and each import slot receives the resolver's address.
 * After mapping, section protections, resource entries and static TLS are set up in guest memory,
 * from which tls_callbacks later reads the relocated callback table.
 */
#include "host/loader/loader.h"

#include <algorithm>
#include <cstring>

namespace gaugehost {

namespace {

constexpr uint32_t PAGE = 0x1000;
constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr uint16_t IMAGE_REL_BASED_HIGHLOW = 3;
constexpr uint32_t SCN_EXECUTE = 0x20000000, SCN_READ = 0x40000000, SCN_WRITE = 0x80000000;
constexpr uint32_t TEB_TLS_POINTER = 0x2C;
// Static TLS lives in the host's data area; modules need a few bytes of it.
constexpr uint32_t MAX_TLS_BLOCK = 0x10000;

// Rounds up to a page in 64 bits, e.g. 0x1234 becomes 0x2000.
uint32_t page_up(uint64_t v) {
    return uint32_t((v + PAGE - 1) & ~uint64_t(PAGE - 1));
}

// An executable section is also made readable.
uint32_t section_perms(uint32_t characteristics) {
    uint32_t p = 0;
    if (characteristics & SCN_READ) {
        p |= prot::READ;
    }
    if (characteristics & SCN_WRITE) {
        p |= prot::WRITE;
    }
    if (characteristics & SCN_EXECUTE) {
        p |= prot::EXEC | prot::READ;
    }
    return p;
}

// Little-endian dword access on the host copy of the image; both callers check bounds before using
// these.
uint32_t rd32(const std::vector<uint8_t>& b, uint32_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

void wr32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

} // namespace

LoadedModule load_image(Guest& guest, const ImportResolver& resolve, const PeFile& pe,
                        const LoadOptions& options) {
    const uint32_t image_size = page_up(pe.size_of_image);
    uint32_t base = pe.image_base;
    const bool can_move = !(pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    // A relocatable image moves to IMAGE_BASE_ALT, or to twice it if it already prefers that base,
    // so on this path the image never stays put and its relocations always run.
    if (!options.preferred_base && can_move) {
        base = pe.image_base == layout::IMAGE_BASE_ALT ? 2 * layout::IMAGE_BASE_ALT
                                                       : layout::IMAGE_BASE_ALT;
    }
    // Rejects a base off a 64 KiB boundary, an image reaching past 0xFFFFF000, or one overlapping
    // the heap or anything below it.
    if (base % 0x10000 != 0 || uint64_t(base) + image_size > 0xFFFFF000u ||
        base < layout::HEAP + layout::HEAP_SIZE) {
        throw BadInput("the image cannot be placed at " + hex32(base));
    }

    // The image as Windows lays it out: headers, then each section at its address.
    std::vector<uint8_t> image(image_size, 0);
    std::memcpy(image.data(), pe.bytes.data(),
                std::min<size_t>({pe.size_of_headers, pe.bytes.size(), image.size()}));
    for (const PeSection& s : pe.sections) {
        // Only raw bytes are copied, capped at the virtual size when that is set; the rest of each
        // section stays zero.
        const uint32_t n = s.virtual_size == 0 ? s.raw_size : std::min(s.raw_size, s.virtual_size);
        std::memcpy(image.data() + s.rva, pe.bytes.data() + s.raw_offset, n);
    }

    // Unsigned wraparound makes a downward move work too; upward, e.g. preferred 0x00400000 placed
    // at 0x00500000 turns 0x00401234 into 0x00501234.
    const uint32_t delta = base - pe.image_base;
    if (delta != 0) {
        for (const auto& [rva, type] : pe.relocations) {
            // ABSOLUTE entries only pad a relocation block and change nothing.
            if (type == IMAGE_REL_BASED_ABSOLUTE) {
                continue;
            }
            if (type != IMAGE_REL_BASED_HIGHLOW) {
                throw BadInput("unsupported base relocation type " + std::to_string(type));
            }
            if (uint64_t(rva) + 4 > image.size()) {
                throw BadInput("a relocation lies outside the image at " + hex32(rva));
            }
            wr32(image, rva, rd32(image, rva) + delta);
        }
    }

    LoadedModule module;
    module.base = base;
    module.size = image_size;
    module.pe = &pe;
    module.windows_path = "C:\\FS98\\GAUGES\\" + pe.file_name;

    for (const PeImport& imp : pe.imports) {
        const std::string name = imp.name.empty() ? "#" + std::to_string(imp.ordinal) : imp.name;
        // Imports by ordinal have no name and are never resolved, so they fail naming "#" and the
        // ordinal.
        const auto address = imp.name.empty() ? std::nullopt : resolve(imp.dll, imp.name);
        if (!address) {
            throw BadInput("unsupported import " + imp.dll + "!" + name);
        }
        if (uint64_t(imp.iat_rva) + 4 > image.size()) {
            throw BadInput("import address table outside the image");
        }
        wr32(image, imp.iat_rva, *address);
    }

    // One mapping, then each part gets the protection its section asks for.
    guest.map(base, image_size, prot::READ);
    guest.write(base, image.data(), image_size);
    for (const PeSection& s : pe.sections) {
        // Covers the larger of virtual and raw size, rounded to pages and clipped at the image's
        // end.
        const uint32_t size = page_up(std::max(s.virtual_size, s.raw_size));
        if (size > 0) {
            const uint32_t at = base + s.rva, bytes = std::min(size, image_size - s.rva);
            const uint32_t perms = section_perms(s.characteristics);
            guest.protect(at, bytes, perms);
            if (perms & prot::EXEC) {
                module.code.push_back({at, bytes});
            }
        }
    }

    for (const PeResource& r : pe.resources) {
        // The data entry Windows hands out as HRSRC: data RVA, size, code page, reserved.
        const uint32_t entry = guest.alloc_host(16, 4, "the host's resource entries");
        // Only the data RVA and size are written; the code page and reserved fields are left as
        // allocated.
        guest.write32(entry, r.rva);
        guest.write32(entry + 4, r.size);
        module.resource_entries.push_back(entry);
    }

    if (pe.tls) {
        // Static TLS for the one thread: index 0, a copy of the template, zero fill after.
        const PeTls& t = *pe.tls;
        const uint32_t template_bytes =
            t.raw_end_va >= t.raw_start_va ? t.raw_end_va - t.raw_start_va : 0;
        // The directory's addresses and sizes come from the file: check them before they
        // size a host block or address guest memory.
        const auto in_image = [&](uint32_t va, uint32_t bytes) {
            // `va` is a preferred-base address as the file stores it; delta converts it for guest
            // access below.
            return va >= pe.image_base && uint64_t(va - pe.image_base) + bytes <= image_size;
        };
        if (template_bytes > 0 && !in_image(t.raw_start_va, template_bytes)) {
            throw BadInput("the TLS template at " + hex32(t.raw_start_va) +
                           " lies outside the image");
        }
        if (t.index_va != 0 && !in_image(t.index_va, 4)) {
            throw BadInput("the TLS index at " + hex32(t.index_va) + " lies outside the image");
        }
        if (uint64_t(template_bytes) + t.zero_fill > MAX_TLS_BLOCK) {
            throw BadInput(
                "a TLS block of " + std::to_string(uint64_t(template_bytes) + t.zero_fill) +
                " bytes is more than the host provides (" + std::to_string(MAX_TLS_BLOCK) + ")");
        }
        // At least 4 bytes even for an empty template, aligned to 16.
        const uint32_t block =
            guest.alloc_shared(std::max<uint32_t>(template_bytes + t.zero_fill, 4), 16);
        if (template_bytes > 0) {
            std::vector<uint8_t> bytes(template_bytes);
            // Read from the guest's relocated image, so pointers inside the template already carry
            // the delta.
            guest.read(t.raw_start_va + delta, bytes.data(), template_bytes);
            guest.write(block, bytes.data(), template_bytes);
        }
        // A 64-entry slot array: slot 0 points at the block, the module's TLS index is set to 0 to
        // select it, and TEB+0x2C points at the array.
        const uint32_t slots = guest.alloc_shared(4 * 64, 4);
        guest.write32(slots, block);
        guest.write32(layout::TEB + TEB_TLS_POINTER, slots);
        if (t.index_va != 0) {
            guest.write32(t.index_va + delta, 0);
        }
    }
    return module;
}

// Walks the zero-terminated callback array in guest memory, stopping at a zero entry, at an
// unmapped dword, or once 65 entries are collected.
std::vector<uint32_t> tls_callbacks(const Guest& guest, const LoadedModule& module) {
    std::vector<uint32_t> out;
    if (!module.pe->tls || module.pe->tls->callbacks_va == 0) {
        return out;
    }
    const uint32_t delta = module.base - module.pe->image_base;
    for (uint32_t at = module.pe->tls->callbacks_va + delta;; at += 4) {
        if (!guest.mapped(at, 4) || out.size() > 64) {
            break;
        }
        const uint32_t cb = guest.read32(at);
        if (cb == 0) {
            break;
        }
        out.push_back(cb);
    }
    return out;
}

} // namespace gaugehost
