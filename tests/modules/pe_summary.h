// What a built module shows a loader: exports, imports, resources and version block, read
// with LIEF into plain values that tests compare.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace module_check {

struct ExportedName {
    std::string name;
    uint32_t ordinal;
    bool in_executable_section;
    bool operator==(const ExportedName&) const = default;
};

struct BitmapInfo {
    int32_t width;
    int32_t height;
    uint16_t bits_per_pixel;
    uint32_t compression;
    bool operator==(const BitmapInfo&) const = default;
};

struct VersionInfo {
    uint32_t file_version_ms, file_version_ls, product_version_ms, product_version_ls;
    uint32_t file_flags_mask, file_flags, file_os, file_type, file_subtype;
    std::vector<std::string> string_tables; // keys, e.g. "040904b0"
    std::map<std::string, std::string> strings;
    std::vector<uint32_t> translations;
};

struct PeSummary {
    bool is_pe32 = false;
    std::string export_name;
    std::vector<ExportedName> exports;
    std::map<std::string, std::set<std::string>> imports;        // DLL -> functions
    std::map<uint32_t, BitmapInfo> bitmaps;                      // resource id -> header facts
    std::set<std::string> resource_types;                        // every type, by id or name
    std::map<std::string, std::vector<uint8_t>> named_resources; // "TYPE/NAME" -> bytes
    VersionInfo version{};
    uint64_t file_size = 0;
    bool has_tls = false;        // a TLS directory
    uint16_t os_version[2] = {}; // major, minor
    uint16_t subsystem_version[2] = {};
    std::set<std::string> sections;
};

PeSummary summarise(const std::string& path);

} // namespace module_check
