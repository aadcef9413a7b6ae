#include "host/pe/pe_file.h"

#include <LIEF/PE.hpp>
#include <LIEF/logging.hpp>

#include <cstring>
#include <optional>
#include <set>

#include "host/base/errors.h"
#include "host/base/input_file.h"
#include "host/base/little_endian.h"
#include "host/base/printable.h"

namespace gaugehost {

namespace {

// Windows' own loader refuses more sections than this.
constexpr uint16_t MAX_SECTIONS = 96;
// Far above what a gauge carries (ours: a dozen resources, under 100 KiB).
constexpr uint64_t MAX_RESOURCE_ENTRIES = 4096;
constexpr uint64_t MAX_RESOURCE_BYTES = uint64_t{64} << 20;

// The file's headers as they lie in it, named as far as they are read here (LIEF reads the
// rest). Each is built of byte-wide fields, so it has no padding and may lie at any offset;
// a view is copied out of the bytes only once the bytes it covers are known to be there.
struct DosHeader {
    char e_magic[2];
    uint8_t e_rest[58];
    le32 e_lfanew; // where the PE signature is
};
GH_AT(DosHeader, e_lfanew, 0x3C);
static_assert(sizeof(DosHeader) == 64 && alignof(DosHeader) == 1);

// Which machine, how many sections, and how long the optional header is.
struct FileHeader {
    le16 machine;
    le16 number_of_sections;
    uint8_t time_and_symbols[12];
    le16 size_of_optional_header;
    le16 characteristics;
};
static_assert(sizeof(FileHeader) == 20 && alignof(FileHeader) == 1);

// The signature and the file header; the optional header follows.
struct NtHeaders {
    char signature[4];
    FileHeader file;
};
GH_AT(NtHeaders, file.machine, 4);
GH_AT(NtHeaders, file.number_of_sections, 6);
GH_AT(NtHeaders, file.size_of_optional_header, 20);
static_assert(sizeof(NtHeaders) == 24 && alignof(NtHeaders) == 1);

// The fixed part of a PE32 optional header; the data directories follow it.
struct OptionalHeader32 {
    le16 magic;
    uint8_t code_and_layout[54]; // linker version to the version fields
    le32 size_of_image;
    uint8_t rest[36]; // size of the headers to the number of data directories
};
GH_AT(OptionalHeader32, size_of_image, 56);
static_assert(sizeof(OptionalHeader32) == 96 && alignof(OptionalHeader32) == 1);

// Where some data lies in the image and how many bytes it holds: each of the data
// directories, and the start of a resource data entry (a code page and a reserved word follow).
struct RvaAndSize {
    le32 rva;
    le32 size;
};
GH_AT(RvaAndSize, size, 4);
static_assert(sizeof(RvaAndSize) == 8 && alignof(RvaAndSize) == 1);
constexpr uint32_t RESOURCE_DIRECTORY = 2; // its index among the data directories

struct SectionHeader {
    char name[8]; // NUL-padded, not NUL-ended when all 8 are used
    le32 virtual_size;
    le32 virtual_address;
    le32 size_of_raw_data;
    le32 pointer_to_raw_data;
    uint8_t rest[16]; // relocations, line numbers, characteristics
};
GH_AT(SectionHeader, virtual_size, 8);
GH_AT(SectionHeader, virtual_address, 12);
GH_AT(SectionHeader, size_of_raw_data, 16);
GH_AT(SectionHeader, pointer_to_raw_data, 20);
static_assert(sizeof(SectionHeader) == 40 && alignof(SectionHeader) == 1);

// A directory of the resource tree; its entries follow it, named ones first.
struct ResourceDirectory {
    uint8_t stamp_and_version[12];
    le16 number_of_named_entries;
    le16 number_of_id_entries;
};
GH_AT(ResourceDirectory, number_of_named_entries, 12);
GH_AT(ResourceDirectory, number_of_id_entries, 14);
static_assert(sizeof(ResourceDirectory) == 16 && alignof(ResourceDirectory) == 1);

struct ResourceDirectoryEntry {
    le32 name;
    le32 offset; // from the root directory; the top bit set: a directory, clear: a data entry
};
GH_AT(ResourceDirectoryEntry, offset, 4);
static_assert(sizeof(ResourceDirectoryEntry) == 8 && alignof(ResourceDirectoryEntry) == 1);
constexpr uint32_t RESOURCE_SUBDIRECTORY = 0x80000000u;

// The header of each node of a version block: its key, value and children follow.
struct VersionNodeHeader {
    le16 length;
    le16 value_length;
    le16 type; // 1: the value is text
};
GH_AT(VersionNodeHeader, value_length, 2);
GH_AT(VersionNodeHeader, type, 4);
static_assert(sizeof(VersionNodeHeader) == 6 && alignof(VersionNodeHeader) == 1);

// The fixed part of a version block: the value of its root node.
struct FixedFileInfo {
    le32 signature;
    le32 struc_version;
    le32 file_version_ms;
    le32 file_version_ls;
    uint8_t rest[36]; // product version, flags, system, type, date
};
GH_AT(FixedFileInfo, file_version_ms, 8);
GH_AT(FixedFileInfo, file_version_ls, 12);
static_assert(sizeof(FixedFileInfo) == 52 && alignof(FixedFileInfo) == 1);
constexpr uint32_t FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BDu;

// The view at byte `at` of the file, whose bytes the caller has checked are there.
template <class View> View view_in(const std::vector<uint8_t>& b, size_t at) {
    return view_at<View>(&b[at]);
}
// A UTF-16 unit of a version block's text.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
    return view_in<le16>(b, at);
}

void check_resource_budget(const std::vector<uint8_t>& b, size_t root);

// LIEF trusts the file more than a loader may: these are checked before it reads a byte.
void check_headers(const std::vector<uint8_t>& b) {
    if (b.empty()) {
        throw BadInput("not a PE file: the file is empty");
    }
    if (b.size() < sizeof(DosHeader)) {
        throw BadInput("not a PE file: " + std::to_string(b.size()) +
                       " bytes, too short for a DOS header");
    }
    const auto dos = view_in<DosHeader>(b, 0);
    if (dos.e_magic[0] != 'M' || dos.e_magic[1] != 'Z') {
        throw BadInput("not a PE file: no MZ signature");
    }
    const uint32_t pe = dos.e_lfanew;
    if (uint64_t(pe) + sizeof(NtHeaders) > b.size()) {
        throw BadInput("truncated: the PE header lies past the end of the file");
    }
    const auto nt = view_in<NtHeaders>(b, pe);
    if (std::memcmp(nt.signature, "PE\0\0", 4) != 0) {
        throw BadInput("not a PE file: no PE signature");
    }
    const uint16_t machine = nt.file.machine;
    const uint16_t sections = nt.file.number_of_sections;
    const uint16_t optional_size = nt.file.size_of_optional_header;
    const uint32_t opt = pe + uint32_t{sizeof(NtHeaders)};
    if (uint64_t(opt) + sizeof(le16) > b.size()) {
        throw BadInput("truncated: the optional header lies past the end of the file");
    }
    const uint16_t magic = view_in<le16>(b, opt + offsetof(OptionalHeader32, magic));
    if (magic == 0x20B) {
        throw BadInput("not a 32-bit module: PE32+ (64-bit) image");
    }
    if (magic != 0x10B) {
        throw BadInput("not a PE file: unknown optional header magic " + hex32(magic));
    }
    if (machine != 0x14C) {
        throw BadInput("not a 32-bit x86 module: machine " + hex32(machine));
    }
    if (optional_size < sizeof(OptionalHeader32) || uint64_t(opt) + optional_size > b.size()) {
        throw BadInput("truncated: the optional header lies past the end of the file");
    }
    const uint32_t image_size = view_in<OptionalHeader32>(b, opt).size_of_image;
    if (image_size == 0 || image_size > 0x04000000) {
        throw BadInput("unusable image size " + hex32(image_size));
    }
    if (sections > MAX_SECTIONS) {
        throw BadInput(std::to_string(sections) + " sections, more than the " +
                       std::to_string(MAX_SECTIONS) + " a Windows loader accepts");
    }
    const uint64_t table = uint64_t(opt) + optional_size;
    if (table + uint64_t(sections) * sizeof(SectionHeader) > b.size()) {
        throw BadInput("truncated: the section table lies past the end of the file");
    }
    const auto section = [&](uint16_t i) {
        return view_in<SectionHeader>(b, size_t(table) + i * sizeof(SectionHeader));
    };
    for (uint16_t i = 0; i < sections; ++i) {
        const SectionHeader s = section(i);
        const std::string name(s.name, strnlen(s.name, sizeof s.name));
        const uint32_t vsize = s.virtual_size, rva = s.virtual_address;
        const uint32_t raw_size = s.size_of_raw_data, raw_at = s.pointer_to_raw_data;
        if (raw_size != 0 && uint64_t(raw_at) + raw_size > b.size()) {
            throw BadInput("truncated: section " + name + " ends at byte " +
                           std::to_string(uint64_t(raw_at) + raw_size) + " of a " +
                           std::to_string(b.size()) + "-byte file");
        }
        if (uint64_t(rva) + std::max(vsize, raw_size) > image_size) {
            throw BadInput("section " + name + " lies outside the image");
        }
        // Each section gets its own page protections, so it must start on a page.
        if (rva % 0x1000 != 0) {
            throw BadInput("section " + name + " at " + hex32(rva) + " does not start on a page");
        }
    }
    // The resource directory, walked before the PE reader copies each resource's data: many
    // entries naming one large block would otherwise be copied once per entry.
    const size_t resources = sizeof(OptionalHeader32) + RESOURCE_DIRECTORY * sizeof(RvaAndSize);
    if (optional_size >= resources + sizeof(RvaAndSize)) {
        const uint32_t resource_rva = view_in<RvaAndSize>(b, opt + resources).rva;
        const auto at = [&](uint32_t rva) -> std::optional<size_t> {
            for (uint16_t i = 0; i < sections; ++i) {
                const SectionHeader s = section(i);
                const uint32_t vrva = s.virtual_address, raw_size = s.size_of_raw_data;
                if (rva >= vrva && rva - vrva < raw_size) {
                    return size_t(s.pointer_to_raw_data) + (rva - vrva);
                }
            }
            return std::nullopt;
        };
        const std::optional<size_t> root = resource_rva != 0 ? at(resource_rva) : std::nullopt;
        if (root) {
            check_resource_budget(b, *root);
        }
    }
}

// Adds up the data of every resource entry under the directory at file offset `root` (three
// levels: type, name, language), each visit counted, and refuses more than a module could
// sensibly carry.
void check_resource_budget(const std::vector<uint8_t>& b, size_t root) {
    uint64_t entries = 0, bytes = 0;
    std::vector<std::pair<size_t, int>> pending{{root, 0}};
    std::set<size_t> seen;
    while (!pending.empty()) {
        const auto [dir, depth] = pending.back();
        pending.pop_back();
        if (!seen.insert(dir).second || dir + sizeof(ResourceDirectory) > b.size()) {
            continue; // a directory met twice, or cut short: the PE reader reports it
        }
        const auto d = view_in<ResourceDirectory>(b, dir);
        const uint32_t count = uint32_t(d.number_of_named_entries) + d.number_of_id_entries;
        const size_t first = dir + sizeof(ResourceDirectory);
        constexpr size_t ENTRY = sizeof(ResourceDirectoryEntry);
        for (uint32_t i = 0; i < count && first + (i + 1) * ENTRY <= b.size(); ++i) {
            if (++entries > MAX_RESOURCE_ENTRIES) {
                throw BadInput("more than " + std::to_string(MAX_RESOURCE_ENTRIES) +
                               " resource entries");
            }
            const uint32_t target = view_in<ResourceDirectoryEntry>(b, first + i * ENTRY).offset;
            const size_t offset = root + (target & ~RESOURCE_SUBDIRECTORY);
            if (target & RESOURCE_SUBDIRECTORY) {
                if (depth < 2) {
                    pending.emplace_back(offset, depth + 1);
                }
            } else if (offset + sizeof(RvaAndSize) <= b.size()) {
                bytes += view_in<RvaAndSize>(b, offset).size;
                if (bytes > MAX_RESOURCE_BYTES) {
                    throw BadInput("resources of more than " +
                                   std::to_string(MAX_RESOURCE_BYTES >> 20) +
                                   " MiB, counting each entry");
                }
            }
        }
    }
}

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

ResourceKey key_of(const LIEF::PE::ResourceNode& node) {
    ResourceKey k;
    if (node.has_name()) {
        k.named = true;
        k.name = narrow(node.name());
    } else {
        k.id = node.id();
    }
    return k;
}

// One node of a version block: length, value length, type, key, then value and children,
// each aligned on 4 bytes.
struct VersionNode {
    std::string key;
    size_t value_at = 0, value_bytes = 0, children_at = 0, end = 0;
    bool text = false;
};

bool read_version_node(const std::vector<uint8_t>& b, size_t at, size_t limit, VersionNode& n) {
    if (at + sizeof(VersionNodeHeader) > limit) {
        return false;
    }
    const auto h = view_in<VersionNodeHeader>(b, at);
    const uint16_t length = h.length, value_length = h.value_length;
    if (length < sizeof(VersionNodeHeader) || at + length > limit) {
        return false;
    }
    n.end = at + length;
    n.text = h.type == 1;
    size_t p = at + sizeof(VersionNodeHeader);
    n.key.clear();
    while (p + 2 <= n.end && u16_at(b, p) != 0) {
        const uint16_t c = u16_at(b, p);
        n.key.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        p += 2;
    }
    p += 2;
    p = (p + 3) & ~size_t(3);
    n.value_at = p;
    n.value_bytes = n.text ? size_t(value_length) * 2 : value_length;
    if (n.value_at + n.value_bytes > n.end) {
        n.value_bytes = n.value_at < n.end ? n.end - n.value_at : 0;
    }
    n.children_at = (n.value_at + n.value_bytes + 3) & ~size_t(3);
    return true;
}

void read_version_block(const std::vector<uint8_t>& b, PeFile& pe) {
    VersionNode root;
    if (!read_version_node(b, 0, b.size(), root) || root.key != "VS_VERSION_INFO") {
        return;
    }
    if (root.value_bytes >= sizeof(FixedFileInfo)) {
        const auto fixed = view_in<FixedFileInfo>(b, root.value_at);
        if (fixed.signature == FIXED_FILE_INFO_SIGNATURE) {
            const uint32_t ms = fixed.file_version_ms, ls = fixed.file_version_ls;
            pe.file_version = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
                              std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
        }
    }
    for (size_t p = root.children_at; p < root.end;) {
        VersionNode info;
        if (!read_version_node(b, p, root.end, info)) {
            break;
        }
        if (info.key == "StringFileInfo") {
            for (size_t q = info.children_at; q < info.end;) {
                VersionNode table;
                if (!read_version_node(b, q, info.end, table)) {
                    break;
                }
                for (size_t r = table.children_at; r < table.end;) {
                    VersionNode entry;
                    if (!read_version_node(b, r, table.end, entry)) {
                        break;
                    }
                    std::string value;
                    for (size_t v = entry.value_at; v + 2 <= entry.value_at + entry.value_bytes;
                         v += 2) {
                        const uint16_t c = u16_at(b, v);
                        if (c == 0) {
                            break;
                        }
                        value.push_back(c < 0x80 ? static_cast<char>(c) : '?');
                    }
                    pe.version_strings.emplace_back(entry.key, value);
                    r = (entry.end + 3) & ~size_t(3);
                }
                q = (table.end + 3) & ~size_t(3);
            }
        }
        p = (info.end + 3) & ~size_t(3);
    }
}

uint32_t file_offset_to_rva(const PeFile& pe, uint32_t offset) {
    for (const PeSection& s : pe.sections) {
        if (offset >= s.raw_offset && offset - s.raw_offset < s.raw_size) {
            return s.rva + (offset - s.raw_offset);
        }
    }
    throw BadInput("resource data at file offset " + hex32(offset) + " lies in no section");
}

} // namespace

const PeExport* PeFile::find_export(const std::string& name) const {
    for (const PeExport& e : exports) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

PeFile read_pe(const std::string& path) {
    return read_pe_bytes(read_input_file(path, "module", MAX_MODULE_BYTES), path);
}

PeFile read_pe_bytes(std::vector<uint8_t> bytes, const std::string& path) {
    try {
        check_headers(bytes);
    } catch (const BadInput& e) {
        // Which file is no module matters when a command is given several.
        throw BadInput(path + ": " + e.what());
    }
    PeFile pe;
    pe.path = path;
    const size_t slash = path.find_last_of("/\\");
    pe.file_name = slash == std::string::npos ? path : path.substr(slash + 1);

    LIEF::Logger::disable();
    std::unique_ptr<LIEF::PE::Binary> bin;
    try {
        bin = LIEF::PE::Parser::parse(bytes, pe.file_name);
    } catch (const std::exception& e) {
        throw BadInput(std::string("unreadable PE file: ") + e.what());
    }
    if (!bin) {
        throw BadInput("unreadable PE file");
    }
    try {
        const auto& opt = bin->optional_header();
        pe.image_base = static_cast<uint32_t>(opt.imagebase());
        pe.size_of_image = opt.sizeof_image();
        pe.size_of_headers = opt.sizeof_headers();
        pe.entry_rva = opt.addressof_entrypoint();
        pe.characteristics = static_cast<uint16_t>(bin->header().characteristics());
        for (const auto& s : bin->sections()) {
            pe.sections.push_back(PeSection{s.name(), static_cast<uint32_t>(s.virtual_address()),
                                            s.virtual_size(), s.pointerto_raw_data(),
                                            s.sizeof_raw_data(), s.characteristics()});
        }
        if (bin->has_relocations()) {
            for (const auto& block : bin->relocations()) {
                for (const auto& entry : block.entries()) {
                    pe.relocations.emplace_back(block.virtual_address() + entry.position(),
                                                static_cast<uint16_t>(entry.type()));
                }
            }
        }
        if (bin->has_imports()) {
            for (const auto& imp : bin->imports()) {
                uint32_t slot = imp.import_address_table_rva();
                for (const auto& entry : imp.entries()) {
                    PeImport pi;
                    pi.dll = imp.name();
                    if (entry.is_ordinal()) {
                        pi.ordinal = entry.ordinal();
                    } else {
                        pi.name = entry.name();
                    }
                    pi.iat_rva = slot;
                    slot += 4;
                    pe.imports.push_back(pi);
                }
            }
        }
        if (bin->has_exports()) {
            const auto& exp = bin->get_export();
            pe.export_library = exp.name();
            for (const auto& entry : exp.entries()) {
                pe.exports.push_back(PeExport{entry.name(), entry.ordinal(), entry.address()});
            }
        }
        if (bin->has_resources()) {
            for (const auto& type : bin->resources().childs()) {
                for (const auto& name : type.childs()) {
                    for (const auto& lang : name.childs()) {
                        if (!lang.is_data()) {
                            continue;
                        }
                        const auto& data = dynamic_cast<const LIEF::PE::ResourceData&>(lang);
                        // LIEF gives where the data lies in the file; the loader needs its RVA.
                        pe.resources.push_back(PeResource{key_of(type), key_of(name), lang.id(),
                                                          file_offset_to_rva(pe, data.offset()),
                                                          uint32_t(data.content().size())});
                        if (!type.has_name() && type.id() == 16) {
                            read_version_block(data.content(), pe);
                        }
                    }
                }
            }
        }
        if (bin->has_tls()) {
            const auto& tls = bin->tls();
            PeTls t;
            t.raw_start_va = static_cast<uint32_t>(tls.addressof_raw_data().first);
            t.raw_end_va = static_cast<uint32_t>(tls.addressof_raw_data().second);
            t.index_va = static_cast<uint32_t>(tls.addressof_index());
            t.callbacks_va = static_cast<uint32_t>(tls.addressof_callbacks());
            t.zero_fill = tls.sizeof_zero_fill();
            for (uint64_t cb : tls.callbacks()) {
                t.callbacks.push_back(static_cast<uint32_t>(cb));
            }
            pe.tls = t;
        }
    } catch (const std::exception& e) {
        throw BadInput(std::string("unreadable PE file: ") + e.what());
    }
    pe.bytes = std::move(bytes);
    return pe;
}

} // namespace gaugehost
