#include "host/pe/pe_file.h"

#include <LIEF/PE.hpp>
#include <LIEF/logging.hpp>

#include <optional>
#include <set>

#include "host/base/errors.h"
#include "host/base/input_file.h"
#include "host/base/printable.h"

namespace gaugehost {

namespace {

// Windows' own loader refuses more sections than this.
constexpr uint16_t MAX_SECTIONS = 96;
// Far above what a gauge carries (ours: a dozen resources, under 100 KiB).
constexpr uint64_t MAX_RESOURCE_ENTRIES = 4096;
constexpr uint64_t MAX_RESOURCE_BYTES = uint64_t{64} << 20;

uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

void check_resource_budget(const std::vector<uint8_t>& b, size_t root);

// LIEF trusts the file more than a loader may: these are checked before it reads a byte.
void check_headers(const std::vector<uint8_t>& b) {
    if (b.empty()) {
        throw BadInput("not a PE file: the file is empty");
    }
    if (b.size() < 64) {
        throw BadInput("not a PE file: " + std::to_string(b.size()) +
                       " bytes, too short for a DOS header");
    }
    if (b[0] != 'M' || b[1] != 'Z') {
        throw BadInput("not a PE file: no MZ signature");
    }
    const uint32_t pe = u32(b, 0x3C);
    if (uint64_t(pe) + 24 > b.size()) {
        throw BadInput("truncated: the PE header lies past the end of the file");
    }
    if (b[pe] != 'P' || b[pe + 1] != 'E' || b[pe + 2] != 0 || b[pe + 3] != 0) {
        throw BadInput("not a PE file: no PE signature");
    }
    const uint16_t machine = u16(b, pe + 4);
    const uint16_t sections = u16(b, pe + 6);
    const uint16_t optional_size = u16(b, pe + 20);
    const uint32_t opt = pe + 24;
    if (uint64_t(opt) + 2 > b.size()) {
        throw BadInput("truncated: the optional header lies past the end of the file");
    }
    const uint16_t magic = u16(b, opt);
    if (magic == 0x20B) {
        throw BadInput("not a 32-bit module: PE32+ (64-bit) image");
    }
    if (magic != 0x10B) {
        throw BadInput("not a PE file: unknown optional header magic " + hex32(magic));
    }
    if (machine != 0x14C) {
        throw BadInput("not a 32-bit x86 module: machine " + hex32(machine));
    }
    if (optional_size < 96 || uint64_t(opt) + optional_size > b.size()) {
        throw BadInput("truncated: the optional header lies past the end of the file");
    }
    const uint32_t image_size = u32(b, opt + 56);
    if (image_size == 0 || image_size > 0x04000000) {
        throw BadInput("unusable image size " + hex32(image_size));
    }
    if (sections > MAX_SECTIONS) {
        throw BadInput(std::to_string(sections) + " sections, more than the " +
                       std::to_string(MAX_SECTIONS) + " a Windows loader accepts");
    }
    const uint64_t table = uint64_t(opt) + optional_size;
    if (table + uint64_t(sections) * 40 > b.size()) {
        throw BadInput("truncated: the section table lies past the end of the file");
    }
    for (uint16_t i = 0; i < sections; ++i) {
        const size_t s = size_t(table) + i * 40u;
        const std::string name(reinterpret_cast<const char*>(&b[s]),
                               strnlen(reinterpret_cast<const char*>(&b[s]), 8));
        const uint32_t vsize = u32(b, s + 8), rva = u32(b, s + 12);
        const uint32_t raw_size = u32(b, s + 16), raw_at = u32(b, s + 20);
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
    if (optional_size >= 96 + 3 * 8) {
        const uint32_t resource_rva = u32(b, opt + 96 + 2 * 8);
        const auto at = [&](uint32_t rva) -> std::optional<size_t> {
            for (uint16_t i = 0; i < sections; ++i) {
                const size_t sec = size_t(table) + i * 40u;
                const uint32_t vrva = u32(b, sec + 12), raw_size = u32(b, sec + 16);
                const uint32_t raw_at = u32(b, sec + 20);
                if (rva >= vrva && rva - vrva < raw_size) {
                    return size_t(raw_at) + (rva - vrva);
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
        if (!seen.insert(dir).second || dir + 16 > b.size()) {
            continue; // a directory met twice, or cut short: the PE reader reports it
        }
        const uint32_t count = uint32_t(u16(b, dir + 12)) + u16(b, dir + 14);
        for (uint32_t i = 0; i < count && dir + 16 + (i + 1) * 8u <= b.size(); ++i) {
            if (++entries > MAX_RESOURCE_ENTRIES) {
                throw BadInput("more than " + std::to_string(MAX_RESOURCE_ENTRIES) +
                               " resource entries");
            }
            const uint32_t target = u32(b, dir + 16 + i * 8u + 4);
            const size_t offset = root + (target & 0x7FFFFFFFu);
            if (target & 0x80000000u) {
                if (depth < 2) {
                    pending.emplace_back(offset, depth + 1);
                }
            } else if (offset + 8 <= b.size()) {
                bytes += u32(b, offset + 4);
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
    if (at + 6 > limit) {
        return false;
    }
    const uint16_t length = u16(b, at), value_length = u16(b, at + 2), type = u16(b, at + 4);
    if (length < 6 || at + length > limit) {
        return false;
    }
    n.end = at + length;
    n.text = type == 1;
    size_t p = at + 6;
    n.key.clear();
    while (p + 2 <= n.end && u16(b, p) != 0) {
        const uint16_t c = u16(b, p);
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
    if (root.value_bytes >= 52 && u32(b, root.value_at) == 0xFEEF04BDu) {
        const uint32_t ms = u32(b, root.value_at + 8), ls = u32(b, root.value_at + 12);
        pe.file_version = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
                          std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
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
                        const uint16_t c = u16(b, v);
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
    check_headers(bytes);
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
