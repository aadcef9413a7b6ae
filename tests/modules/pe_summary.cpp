/*
 * Reads a PE file with LIEF and flattens what tests compare into a PeSummary: size, PE32 or not,
 * exports with whether each lands in an executable section, imports per DLL, resources, the
 * version block, TLS presence, OS and subsystem versions and section names. summarise parses the
 * file and fills the fields itself, handing the resource tree and the version resource to
 * read_resources. The small helpers turn UTF-16 text into ASCII, label resource nodes by name or
 * id, find the first data leaf below a node and read little-endian words out of resource bytes.
 */
#include "tests/modules/pe_summary.h"

#include <filesystem>

#include <LIEF/PE.hpp>

namespace module_check {

namespace {
// Each code unit below 0x80 becomes one char and any other, including each half of a surrogate
// pair, becomes '?'. The result therefore has exactly as many chars as the input has code units:
// "né" gives "n?".
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Named nodes are labelled by their narrowed name and numbered ones by the decimal id, so a type
// with id 2 is labelled "2".
std::string node_label(const LIEF::PE::ResourceNode& node) {
    return node.has_name() ? narrow(node.name()) : std::to_string(node.id());
}

// Searches depth-first in child order and returns the first data leaf, or nullptr if the subtree
// has none. An entry with several language leaves is therefore summarised by its first leaf only.
const LIEF::PE::ResourceData* first_data(const LIEF::PE::ResourceNode& node) {
    if (node.is_data()) {
        return static_cast<const LIEF::PE::ResourceData*>(&node);
    }
    for (const auto& child : node.childs()) {
        if (const auto* data = first_data(child)) {
            return data;
        }
    }
    return nullptr;
}

// Yields 0 instead of reading past the end when fewer than four bytes remain: with a 10-byte
// buffer, offset 8 gives 0.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                                    uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
                              : 0;
}

// Only unnamed types with this id are decoded as bitmaps; named types are kept as raw bytes
// instead.
constexpr uint32_t kBitmapType = 2;

// Entries without any data leaf are skipped. Every type's label reaches resource_types, but
// entries under unnamed types other than bitmaps are otherwise dropped.
void read_resources(const LIEF::PE::Binary& binary, PeSummary& out) {
    if (!binary.has_resources()) {
        return;
    }
    for (const auto& type : binary.resources().childs()) {
        const std::string type_label = node_label(type);
        out.resource_types.insert(type_label);
        for (const auto& entry : type.childs()) {
            const auto* data = first_data(entry);
            if (data == nullptr) {
                continue;
            }
            const auto& bytes = data->content();
            // The fields are read at offsets 4, 8, 14 and 16 of the header. A truncated header
            // gives 0 for each field that does not fit, rather than failing.
            if (!type.has_name() && type.id() == kBitmapType) {
                // A bitmap resource is a DIB: BITMAPINFOHEADER, palette, pixels.
                out.bitmaps[entry.id()] = BitmapInfo{
                    static_cast<int32_t>(le32(bytes, 4)), static_cast<int32_t>(le32(bytes, 8)),
                    static_cast<uint16_t>(bytes.size() > 15 ? bytes[14] | bytes[15] << 8 : 0),
                    le32(bytes, 16)};
            } else if (type.has_name()) {
                // Keys join the type and entry labels, so a WAV type holding KLICK is stored as
                // "WAV/KLICK" with its full bytes.
                out.named_resources[type_label + "/" + node_label(entry)] = bytes;
            }
        }
    }
    const auto manager = binary.resources_manager();
    // Without a version resource, out.version keeps its value-initialised zeros and empty
    // containers.
    if (!manager.has_version()) {
        return;
    }
    const auto version = manager.version();
    VersionInfo& v = out.version;
    if (version.has_fixed_file_info()) {
        const auto& f = version.fixed_file_info();
        v.file_version_ms = f.file_version_MS();
        v.file_version_ls = f.file_version_LS();
        v.product_version_ms = f.product_version_MS();
        v.product_version_ls = f.product_version_LS();
        v.file_flags_mask = f.file_flags_mask();
        v.file_flags = f.file_flags();
        // Enumerations are stored as their numeric values, so tests compare them as plain
        // integers.
        v.file_os = static_cast<uint32_t>(f.file_os());
        v.file_type = static_cast<uint32_t>(f.file_type());
        v.file_subtype = static_cast<uint32_t>(f.file_subtype());
    }
    if (version.has_string_file_info()) {
        // Every table's key is appended in order, but all tables share one strings map, so a key
        // repeated in a later table overwrites the earlier value.
        for (const auto& table : version.string_file_info().langcode_items()) {
            v.string_tables.push_back(narrow(table.key()));
            for (const auto& [key, value] : table.items()) {
                std::string text = narrow(value);
                // Only trailing NULs are stripped, so "1.0\0" compares equal to "1.0", while an
                // embedded NUL stays in the text.
                while (!text.empty() && text.back() == '\0') {
                    text.pop_back();
                }
                v.strings[narrow(key)] = text;
            }
        }
    }
    if (version.has_var_file_info()) {
        v.translations = version.var_file_info().translations();
    }
}
} // namespace

PeSummary summarise(const std::string& path) {
    PeSummary out;
    // std::filesystem::file_size throws filesystem_error if the path cannot be read, before any
    // parsing is attempted.
    out.file_size = std::filesystem::file_size(path);
    const std::unique_ptr<LIEF::PE::Binary> binary = LIEF::PE::Parser::parse(path);
    // Any other type, such as PE32+, leaves this false.
    out.is_pe32 = binary->type() == LIEF::PE::PE_TYPE::PE32;
    if (binary->has_exports()) {
        const auto& exported = binary->get_export();
        out.export_name = exported.name();
        for (const auto& entry : exported.entries()) {
            // The export's RVA is mapped to its containing section, and the execute flag separates
            // code exports from data exports.
            const auto& section = binary->section_from_rva(entry.address());
            out.exports.push_back({entry.name(), entry.ordinal(),
                                   section.has_characteristic(
                                       LIEF::PE::SECTION_CHARACTERISTICS::IMAGE_SCN_MEM_EXECUTE)});
        }
    }
    for (const auto& import : binary->imports()) {
        // Imports are grouped by DLL name, so two import entries naming the same DLL merge into
        // one set.
        auto& functions = out.imports[import.name()];
        for (const auto& entry : import.entries()) {
            // Ordinal-only imports are recorded as "#" plus the ordinal (for example "#17") and
            // named ones by their name. The set sorts them and drops duplicates.
            functions.insert(entry.is_ordinal() ? "#" + std::to_string(entry.ordinal())
                                                : entry.name());
        }
    }
    read_resources(*binary, out);
    out.has_tls = binary->has_tls();
    const auto& optional = binary->optional_header();
    // Index 0 holds the major version and index 1 the minor, as in subsystem_version.
    out.os_version[0] = optional.major_operating_system_version();
    out.os_version[1] = optional.minor_operating_system_version();
    out.subsystem_version[0] = optional.major_subsystem_version();
    out.subsystem_version[1] = optional.minor_subsystem_version();
    for (const auto& section : binary->sections()) {
        // A set keeps names sorted and collapses duplicate section names into one.
        out.sections.insert(section.name());
    }
    return out;
}

} // namespace module_check
