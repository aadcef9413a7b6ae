// Each built module's records as `gaugehost inspect --json` reads them, against a golden file
// per module in golden/: the version block, linkage, import table, gauge header, element
// tree with every field of every element, and the mouse list. This checks the modules'
// records and the host's reader of them at once.
//
// What a rebuild moves is taken out before the comparison: a record's own address becomes
// its name ("header", "element 2", "mouse_list"), any other address inside the module
// becomes its section and its rank there among the addresses the records hold (".text#3"),
// so that the golden still tells which callback or handler sits where, and that two records
// share a list; what the host fills in becomes "(host)".
//
// To rewrite the golden files after a deliberate change of the records, run this test with
// GOLDEN_UPDATE=1 in the environment, and review the difference before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/commands/cli.h"
#include "host/panel/records.h"
#include "host/pe/pe_file.h"

namespace {

using ojson = nlohmann::ordered_json;

// The parts of the description that are the module's records.
constexpr const char* RECORDS[] = {"version", "linkage",  "import_table",
                                   "header",  "elements", "mouse_list"};
// Fields the host writes at install: their values are the host's own.
const std::set<std::string> HOST_FILLED = {"services", "host_context"};

std::string gau_path(const std::string& gauge) {
    return std::string(GAU_DIR) + "/" + gauge + ".gau";
}

std::string golden_path(const std::string& gauge) {
    return std::string(GOLDEN_DIR) + "/" + gauge + ".inspect.json";
}

ojson inspect(const std::string& gauge) {
    const std::string path = gau_path(gauge);
    const char* argv[] = {"gaugehost", "inspect", "--json", path.c_str()};
    std::ostringstream out, err;
    const int status = gaugehost::gaugehost_main(4, argv, out, err);
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(err.str(), "");
    return ojson::parse(out.str());
}

// A field holding "0x" and eight hexadecimal digits, as inspect writes addresses.
bool is_hex32(const ojson& v) {
    const auto* s = v.get_ptr<const std::string*>();
    return s != nullptr && s->size() == 10 && s->rfind("0x", 0) == 0;
}

uint32_t hex_value(const ojson& v) {
    return static_cast<uint32_t>(std::stoul(v.get<std::string>(), nullptr, 16));
}

// Names the addresses the records hold, as the file comment says.
class AddressNames {
  public:
    AddressNames(const ojson& inspect, const gaugehost::PeFile& pe)
        : base_(hex_value(inspect["loaded_at"])), pe_(pe) {
        names_[hex_value(inspect["linkage"]["address"])] = "Linkage";
        names_[hex_value(inspect["import_table"]["address"])] = "ImportTable";
        names_[hex_value(inspect["header"]["address"])] = "header";
        names_[hex_value(inspect["mouse_list"]["address"])] = "mouse_list";
        for (const ojson& e : inspect["elements"]) {
            names_[hex_value(e["address"])] = "element " + std::to_string(e["element"].get<int>());
        }
        for (const char* part : RECORDS) {
            collect(inspect[part]);
        }
        // Ranked within each section, in address order.
        std::map<std::string, int> next;
        for (const uint32_t a : others_) {
            const std::string section = section_of(a);
            names_[a] = section + "#" + std::to_string(next[section]++);
        }
    }

    ojson normalised(const ojson& value, const std::string& key = "") const {
        if (value.is_structured()) {
            ojson out = value.is_object() ? ojson::object() : ojson::array();
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (value.is_object() && it.key() == "address") {
                    continue; // the record's own address: it is named where it is used
                }
                const std::string k = value.is_object() ? it.key() : key;
                if (value.is_object()) {
                    out[it.key()] = normalised(*it, k);
                } else {
                    out.push_back(normalised(*it, k));
                }
            }
            return out;
        }
        if (!is_hex32(value) || hex_value(value) == 0) {
            return value;
        }
        if (HOST_FILLED.count(key) != 0) {
            return "(host)";
        }
        const auto name = names_.find(hex_value(value));
        return name != names_.end() ? ojson(name->second) : value;
    }

  private:
    bool in_image(uint32_t a) const { return a >= base_ && a - base_ < pe_.size_of_image; }

    void collect(const ojson& value) {
        if (value.is_structured()) {
            for (const ojson& v : value) {
                collect(v);
            }
        } else if (is_hex32(value) && in_image(hex_value(value)) &&
                   names_.count(hex_value(value)) == 0) {
            others_.insert(hex_value(value));
        }
    }

    std::string section_of(uint32_t a) const {
        for (const gaugehost::PeSection& s : pe_.sections) {
            if (a - base_ >= s.rva && a - base_ < s.rva + s.virtual_size) {
                return s.name;
            }
        }
        return "(headers)";
    }

    uint32_t base_;
    const gaugehost::PeFile& pe_;
    std::map<uint32_t, std::string> names_;
    std::set<uint32_t> others_;
};

// JSON as the golden files hold it: two-space indents, and whatever fits in a short line on
// one line, so that a record reads whole and a change shows as a line or two.
void write_golden(std::ostream& out, const ojson& v, int indent = 0) {
    const std::string flat = v.dump();
    if (!v.is_structured() || flat.size() <= 72) {
        out << flat;
        return;
    }
    out << (v.is_object() ? "{" : "[");
    for (auto it = v.begin(); it != v.end(); ++it) {
        out << (it == v.begin() ? "\n" : ",\n") << std::string(size_t(indent + 1) * 2, ' ');
        if (v.is_object()) {
            out << ojson(it.key()).dump() << ": ";
        }
        write_golden(out, *it, indent + 1);
    }
    out << "\n" << std::string(size_t(indent) * 2, ' ') << (v.is_object() ? "}" : "]");
}

// The file's bytes at an address of the loaded image.
std::vector<uint8_t> file_bytes(const gaugehost::PeFile& pe, uint32_t rva, uint32_t count) {
    for (const gaugehost::PeSection& s : pe.sections) {
        if (rva >= s.rva && rva + count <= s.rva + s.raw_size) {
            const auto from = pe.bytes.begin() + long(s.raw_offset + (rva - s.rva));
            return {from, from + long(count)};
        }
    }
    ADD_FAILURE() << "no file bytes at rva " << rva;
    return std::vector<uint8_t>(count, 0xFF);
}

class InspectGolden : public testing::TestWithParam<std::string> {};

TEST_P(InspectGolden, RecordsAreTheGoldenOnes) {
    const std::string gauge = GetParam();
    const ojson description = inspect(gauge);
    const gaugehost::PeFile pe = gaugehost::read_pe(gau_path(gauge));
    const AddressNames names(description, pe);
    ojson records;
    for (const char* part : RECORDS) {
        records[part] = names.normalised(description[part]);
    }

    // What the file holds before the host fills anything in: no services table yet, and
    // nothing but NULs after each font name.
    const uint32_t base = hex_value(description["loaded_at"]);
    const uint32_t import_table = hex_value(description["import_table"]["address"]) - base;
    EXPECT_EQ(file_bytes(pe, import_table + offsetof(gaugehost::GImportTable, services), 4),
              std::vector<uint8_t>(4, 0));
    for (const ojson& e : description["elements"]) {
        if (e["kind"] == "string") {
            const std::string font = e["font_name"];
            const uint32_t at = hex_value(e["address"]) - base +
                                uint32_t(offsetof(gaugehost::GString, font_name) + font.size());
            EXPECT_EQ(file_bytes(pe, at, uint32_t(32 - font.size())),
                      std::vector<uint8_t>(32 - font.size(), 0))
                << "after the font name of element " << e["element"];
        }
    }

    if (const char* update = std::getenv("GOLDEN_UPDATE"); update && std::string(update) == "1") {
        std::ofstream out(golden_path(gauge));
        write_golden(out, records);
        out << "\n";
        GTEST_SKIP() << "rewrote " << golden_path(gauge);
    }
    std::ifstream in(golden_path(gauge));
    ASSERT_TRUE(in) << "no golden file " << golden_path(gauge) << " (GOLDEN_UPDATE=1 writes it)";
    const nlohmann::json golden = nlohmann::json::parse(in);
    const nlohmann::json got = nlohmann::json::parse(records.dump());
    EXPECT_TRUE(got == golden) << "differences from the golden file, as a JSON patch: "
                               << nlohmann::json::diff(golden, got).dump(1);
}

INSTANTIATE_TEST_SUITE_P(Modules, InspectGolden, testing::Values("quarn.dial1", "ranvel", "ostrel"),
                         [](const auto& module) {
                             std::string name = module.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

} // namespace
