// gaugehost on a module file it was never meant to see: the bytes go through the very entry
// the command line uses (`gaugehost run FILE --script STEPS`), which must answer with exit
// status 0, 1 or 2 and, unless all is well, a message; never a crash, a hang or an internal
// error. The guest's instruction budget per call is small, so a runaway module ends fast.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "host/commands/cli.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

// Far above what the start-up code and the callbacks need, far below a hang.
constexpr const char* BUDGET = "200000";

// Frames, then a click on each receiver's power and waypoint buttons, then frames again.
constexpr const char* SCRIPT = R"({"steps": [
    {"set": {"lat_deg": 51.3, "lon_deg": 0.03, "heading": 30}}, {"frame": 2},
    {"click": [10, 85]}, {"click": [10, 160]}, {"click": [90, 85]}, {"click": [90, 160]},
    {"set": {"lat_deg": 30.2, "lon_deg": 71.5, "heading": 270}}, {"frame": 2},
    {"call": "kill"}, {"call": "install", "value": 7}, {"frame": 1}]})";

struct Files {
    fs::path dir, module, script;
    Files() {
        dir = fs::temp_directory_path() / ("gaugehost-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        module = dir / "module.gau";
        script = dir / "steps.json";
        std::ofstream(script) << SCRIPT;
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Files& f = files();
    {
        std::ofstream out(f.module, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::string module = f.module.string(), script = f.script.string();
    const char* const argv[] = {"gaugehost",    "run",      module.c_str(), "--script",
                                script.c_str(), "--budget", BUDGET};
    std::ostringstream out, err;
    const int status = gaugehost::gaugehost_main(7, argv, out, err);
    FUZZ_CHECK(status == 0 || status == 1 || status == 2,
               "exit status " + std::to_string(status) + ": " + err.str());
    FUZZ_CHECK(status == 0 || !err.str().empty(), "a failure without a message");
    return 0;
}

namespace {

uint32_t get32(const fuzz::Bytes& b, size_t at) {
    return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
           uint32_t{b.at(at + 3)} << 24;
}
void set32(fuzz::Bytes& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Where a module's headers put things: the optional header and the section table.
struct Layout {
    size_t optional, sections;
    unsigned section_count;
    explicit Layout(const fuzz::Bytes& b) {
        const size_t pe = get32(b, 0x3C);
        optional = pe + 24;
        sections = optional + (b.at(pe + 20) | b.at(pe + 21) << 8);
        section_count = b.at(pe + 6) | b.at(pe + 7) << 8;
    }
    std::optional<size_t> file_offset(const fuzz::Bytes& b, uint32_t rva) const {
        for (unsigned i = 0; i < section_count; ++i) {
            const size_t s = sections + 40 * i;
            const uint32_t at = get32(b, s + 12), raw = get32(b, s + 16);
            if (rva >= at && rva - at < raw) {
                return get32(b, s + 20) + (rva - at);
            }
        }
        return std::nullopt;
    }
};

} // namespace

std::vector<fuzz::Bytes> fuzz::seeds() {
    std::vector<Bytes> out;
    for (const char* name : {"ranvel.gau", "ostrel.gau", "quarn.dial1.gau"}) {
        std::ifstream in(fs::path(GAU_DIR) / name, std::ios::binary);
        if (in) {
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (out.size() != 3) {
        return out;
    }
    // Files that once made gaugehost fail with an internal error instead of refusing them.
    const Bytes dial = out.back(); // a copy: out grows below
    const Layout layout(dial);
    {
        // A section that does not start on a page.
        Bytes b = dial;
        set32(b, layout.sections + 12, get32(b, layout.sections + 12) + 0x10);
        out.push_back(b);
    }
    // A TLS directory asking for 2 GiB of zero fill.
    if (const auto tls = layout.file_offset(dial, get32(dial, layout.optional + 96 + 9 * 8))) {
        Bytes b = dial;
        set32(b, *tls + 16, 0x7FFFFFF0u);
        out.push_back(b);
    }
    {
        // A gauge name that is no UTF-8.
        Bytes b = dial;
        const std::string name("quarn.dial1", sizeof "quarn.dial1");
        const auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
        if (at != b.end()) {
            *at = 0xE9;
            out.push_back(b);
        }
    }
    return out;
}
