// A module file as the loader needs it: headers checked, then sections, relocations,
// imports, exports, resources, TLS and the version block, read with LIEF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gaugehost {

struct PeSection {
    std::string name;
    uint32_t rva = 0;
    uint32_t virtual_size = 0;
    uint32_t raw_offset = 0;
    uint32_t raw_size = 0;
    uint32_t characteristics = 0;
};

struct PeImport {
    std::string dll;
    std::string name; // empty for an import by ordinal
    uint16_t ordinal = 0;
    uint32_t iat_rva = 0;
};

struct PeExport {
    std::string name;
    uint16_t ordinal = 0;
    uint32_t rva = 0;
};

// A resource key is a number or a name (names upper-case, as resource compilers store them).
struct ResourceKey {
    bool named = false;
    uint32_t id = 0;
    std::string name;
    std::string text() const { return named ? name : std::to_string(id); }
};

struct PeResource {
    ResourceKey type;
    ResourceKey name;
    uint32_t lang = 0;
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct PeTls {
    uint32_t raw_start_va = 0, raw_end_va = 0, index_va = 0, callbacks_va = 0, zero_fill = 0;
    std::vector<uint32_t> callbacks; // as stored: virtual addresses at the preferred base
};

struct PeFile {
    std::string path;
    std::string file_name; // base name, e.g. quarn.dial1.gau
    std::vector<uint8_t> bytes;
    uint32_t image_base = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint32_t entry_rva = 0;
    uint16_t characteristics = 0;
    std::string export_library; // library name in the export directory
    std::vector<PeSection> sections;
    std::vector<std::pair<uint32_t, uint16_t>> relocations; // rva, base-relocation type
    std::vector<PeImport> imports;
    std::vector<PeExport> exports;
    std::vector<PeResource> resources;
    std::optional<PeTls> tls;
    std::string file_version;                                         // from the fixed part
    std::vector<std::pair<std::string, std::string>> version_strings; // key, value

    const PeExport* find_export(const std::string& name) const;
};

// Reads and checks a module file; throws BadInput naming what is wrong with it.
PeFile read_pe(const std::string& path);
PeFile read_pe_bytes(std::vector<uint8_t> bytes, const std::string& path);

} // namespace gaugehost
