// A campaign against the gaugehost program itself, each run a separate process through
// `inspect`, `run` or `render`. Three runs in five take a mutated copy of a built module (byte
// flips, 32-bit fields set to extreme values, truncations); one a hostile module, a built one
// whose entry routine is replaced by hand-written code (self-modifying code, floods of Windows
// calls with random arguments, recursion to stack overflow, faults at random addresses, x87
// exceptions unmasked, host-computed x87 instructions in a loop, the host's memory for the
// module exhausted, random bytes); one a hostile script run against a built module (deep
// nesting, NUL bytes, numbers past every limit, hundreds of thousands of steps, garbage after
// the value, a flood of frames against a short --timeout, one-ulp, constant and huge series
// plotted and animated, outputs that cannot be written or would overwrite another file, and
// standard output closed, full or a broken pipe). Every run must end with status 0, 1 or
// 2 (or 141, quietly, where standard output's reader has left), say one line on standard
// error for 1 and 2, print no sanitizer report, and stay within the time and memory caps. A run
// that does not is kept (module, command and standard error) and the campaign fails. Time is
// processor time (user and system), memory the peak resident size, both as the kernel accounts them
// for the process. With --compare, each mutant also goes through a second gaugehost (the plain
// build beside the sanitizer build): both must end with the same status and print the same standard
// error.
//
//   mutation_campaign --gaugehost PATH --modules DIR --runs N [--seed S] [--first I] [--jobs J]
//                     [--work DIR] [--timeout SECONDS] [--max-rss-mb MB] [--compare PATH]
//
// Run i of seed S is always the same mutant and command, so a finding is replayed by its
// seed and index (--first I --runs 1). Interrupted (SIGINT, SIGTERM), it lets the runs under
// way finish and reports what it ran.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/hand_code.h"

namespace {

using hosttest::Code;

const char* const MODULES[] = {"ranvel", "ostrel", "quarn.dial1"};
const char* const COMMANDS[] = {"inspect", "run", "render"};

// A few steps of every kind, over the areas the three gauges have.
const char* const SCRIPT =
    R"({"install_value": 1, "steps": [)"
    R"({"set": {"lat_deg": 33.0, "lon_deg": 70.4, "heading": 20}}, {"var": {"0x98": 34000}},)"
    R"({"click": [10, 85]}, {"click": [10, 160]}, {"click": [50, 50]}, {"frame": 3},)"
    R"({"call": "generate", "value": 7}, {"call": "thread_attach"}, {"frame": 1}]})";

struct Options {
    std::string gaugehost, modules, work = ".", compare;
    uint64_t runs = 300, seed = 1, first = 0;
    unsigned jobs = 1;
    unsigned timeout = 10;
    uint64_t max_rss_mb = 512;
};

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                                    uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
                              : 0;
}

// Where a module's fields lie in its file: the headers and section table, which a loader
// trusts, and the data sections, which hold the gauge's records (resources and code aside).
struct Layout {
    size_t headers = 0;
    std::vector<std::pair<size_t, size_t>> data; // file offset, size
};

Layout layout_of(const std::vector<uint8_t>& b) {
    Layout l;
    const size_t pe = le32(b, 0x3C);
    const size_t sections = pe + 24 + (le32(b, pe + 20) & 0xFFFF);
    const unsigned count = le32(b, pe + 6) & 0xFFFF;
    l.headers = std::min(b.size(), sections + 40 * size_t(count));
    for (unsigned i = 0; i < count; ++i) {
        const size_t h = sections + 40 * size_t(i);
        constexpr uint32_t EXECUTABLE = 0x20000000u;
        const bool resources = std::memcmp(b.data() + h, ".rsrc", 5) == 0;
        const size_t raw = le32(b, h + 16), at = le32(b, h + 20);
        if (!resources && (le32(b, h + 36) & EXECUTABLE) == 0 && raw >= 4 && at + raw <= b.size()) {
            l.data.emplace_back(at, raw);
        }
    }
    return l;
}

// One mutant of a module: 1 to 4 changes, and now and then a cut.
std::vector<uint8_t> mutate(std::vector<uint8_t> b, const Layout& layout, uint64_t& rng) {
    const size_t headers = layout.headers;
    const uint32_t extremes[] = {0,           1,           0x7FFFFFFFu,        0x80000000u,
                                 0xFFFFFFFFu, 0xFFFFu,     0x10000u,           0xFFFFFFF0u,
                                 0x10000000u, 0x00400000u, uint32_t(b.size()), 0x01000000u};
    const unsigned changes = 1 + unsigned(splitmix(rng) % 4);
    for (unsigned c = 0; c < changes && !b.empty(); ++c) {
        const uint64_t r = splitmix(rng);
        if (r % 2 == 0) {
            const size_t at = splitmix(rng) % b.size();
            b[at] ^= uint8_t(1 + splitmix(rng) % 255);
        } else {
            // A field of the headers, of the records, or anywhere.
            size_t from = 0, span = b.size();
            if (r % 6 == 1) {
                span = headers;
            } else if (r % 6 == 3 && !layout.data.empty()) {
                std::tie(from, span) = layout.data[splitmix(rng) % layout.data.size()];
            }
            if (span < 4 || from + span > b.size()) {
                continue;
            }
            const size_t at = from + ((splitmix(rng) % (span - 3)) & ~size_t(3));
            const uint32_t v = extremes[splitmix(rng) % std::size(extremes)];
            for (int i = 0; i < 4; ++i) {
                b[at + size_t(i)] = uint8_t(v >> (8 * i));
            }
        }
    }
    if (splitmix(rng) % 10 == 0) {
        b.resize(splitmix(rng) % b.size());
    }
    return b;
}

// Where the headers put the entry routine, and the section header that holds an RVA.
size_t entry_offset(const std::vector<uint8_t>& b, uint32_t& entry_rva, size_t& section) {
    const size_t pe = le32(b, 0x3C);
    const size_t sections = pe + 24 + (le32(b, pe + 20) & 0xFFFF);
    entry_rva = le32(b, pe + 24 + 16);
    for (unsigned i = 0; i < (le32(b, pe + 4) >> 16); ++i) {
        const size_t h = sections + 40 * size_t(i);
        const uint32_t size = le32(b, h + 8), rva = le32(b, h + 12), raw = le32(b, h + 20);
        if (entry_rva >= rva && entry_rva - rva < size) {
            section = h;
            return raw + (entry_rva - rva);
        }
    }
    return 0;
}

// The import slots the module's own code calls through (call [slot]), at its preferred base.
std::vector<uint32_t> import_slots(const std::vector<uint8_t>& b) {
    const size_t pe = le32(b, 0x3C);
    const uint32_t base = le32(b, pe + 24 + 28), size = le32(b, pe + 24 + 56);
    std::vector<uint32_t> slots;
    for (size_t i = 0; i + 6 <= b.size(); ++i) {
        const uint32_t at = le32(b, i + 2);
        if (b[i] == 0xFF && b[i + 1] == 0x15 && at >= base && at - base < size &&
            std::find(slots.begin(), slots.end(), at) == slots.end()) {
            slots.push_back(at);
        }
    }
    return slots;
}

// The file offset of an RVA, through the section table; 0 where no section holds it.
size_t file_offset(const std::vector<uint8_t>& b, uint32_t rva) {
    const size_t pe = le32(b, 0x3C);
    const size_t sections = pe + 24 + (le32(b, pe + 20) & 0xFFFF);
    for (unsigned i = 0; i < (le32(b, pe + 4) >> 16); ++i) {
        const size_t h = sections + 40 * size_t(i);
        const uint32_t size = le32(b, h + 16), at = le32(b, h + 12), raw = le32(b, h + 20);
        if (rva >= at && rva - at < size) {
            return raw + (rva - at);
        }
    }
    return 0;
}

// The import address slot of a routine imported by name, at the preferred base; 0 if none.
uint32_t import_slot(const std::vector<uint8_t>& b, const std::string& name) {
    const size_t pe = le32(b, 0x3C);
    const uint32_t base = le32(b, pe + 24 + 28);
    size_t d = file_offset(b, le32(b, pe + 24 + 104));
    for (; d != 0 && le32(b, d + 12) != 0; d += 20) {
        const uint32_t names = le32(b, d) != 0 ? le32(b, d) : le32(b, d + 16);
        size_t thunk = file_offset(b, names);
        for (uint32_t i = 0; thunk != 0 && le32(b, thunk) != 0; ++i, thunk += 4) {
            const uint32_t by_name = le32(b, thunk);
            const size_t text = by_name & 0x80000000u ? 0 : file_offset(b, by_name + 2);
            if (text != 0 && text + name.size() < b.size() &&
                std::memcmp(b.data() + text, name.c_str(), name.size() + 1) == 0) {
                return base + le32(b, d + 16) + 4 * i;
            }
        }
    }
    return 0;
}

// Replaces the first occurrence of a name in the file by another of the same length.
bool rename_in(std::vector<uint8_t>& b, const std::string& from, const std::string& to) {
    const auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    if (at == b.end() || from.size() != to.size()) {
        return false;
    }
    std::copy(to.begin(), to.end(), at);
    return true;
}

// The x87 instructions the host computes on its own x87, each with what balances its stack.
struct HostX87 {
    const char* name;
    std::initializer_list<uint8_t> bytes;
};
const HostX87 HOST_X87[] = {
    {"fsin", {0xD9, 0xFE}},
    {"fcos", {0xD9, 0xFF}},
    {"fptan", {0xD9, 0xF2, 0xDD, 0xD8}},
    {"fpatan", {0xD9, 0xF3, 0xD9, 0xE8}},
    {"f2xm1", {0xD9, 0xF0}},
    {"fyl2x", {0xD9, 0xF1, 0xD9, 0xE8}},
    {"fyl2xp1", {0xD9, 0xF9, 0xD9, 0xE8}},
    {"fsqrt", {0xD9, 0xFA}},
    {"fprem", {0xD9, 0xF8}},
    {"fprem1", {0xD9, 0xF5}},
    {"fscale", {0xD9, 0xFD}},
    {"frndint", {0xD9, 0xFC}},
    {"fxtract", {0xD9, 0xF4, 0xDD, 0xD8}},
    {"fsincos", {0xD9, 0xFB, 0xDD, 0xD8}},
};

// A built module whose entry routine runs hostile code, then returns TRUE; run at its
// preferred base, where the code's addresses hold. Some need more than the budget and
// timeout a run is usually given: they set options and ask for run.
std::vector<uint8_t> hostile_module(std::vector<uint8_t> b, uint64_t& rng, std::string& what,
                                    std::vector<std::string>& options, bool& needs_run) {
    uint32_t entry = 0;
    size_t section = 0;
    const size_t at = entry_offset(b, entry, section);
    const std::vector<uint32_t> slots = import_slots(b);
    const uint32_t count = 1 + uint32_t(splitmix(rng) % 2000000);
    const uint32_t addresses[] = {0,
                                  0x10000,
                                  0x20000,
                                  0x21000,
                                  0x23000,
                                  0x24000,
                                  0x44000,
                                  0xFFFFFFFC,
                                  0x100000,
                                  0x1FFFFC,
                                  0x400000,
                                  0x7FFFFC,
                                  uint32_t(splitmix(rng))};
    const auto address = [&] { return addresses[splitmix(rng) % std::size(addresses)]; };
    Code c;
    switch (splitmix(rng) % 8) {
    case 0: // rewrites the instruction it is about to run
        what = "self-modifying code";
        c.op({0xE8, 0, 0, 0, 0, 0x58, 0xB9}).imm32(count);
        c.op({0xC6, 0x40, 0x0A, 0x90, 0x90, 0x49}).jnz(11);
        b[section + 39] |= 0x80; // its section writable
        break;
    case 1: // one of its imports, called with random arguments, over and over
        if (!slots.empty()) {
            what = "Windows call flood";
            c.op({0x53, 0x56, 0xBB}).imm32(count); // push ebx; push esi; mov ebx, count
            const size_t top = c.bytes.size();
            c.op({0x89, 0xE6}); // mov esi, esp
            for (int i = 0; i < 5; ++i) {
                c.op({0x68}).imm32(splitmix(rng) % 2 ? address() : uint32_t(splitmix(rng) % 4096));
            }
            c.call_import(slots[splitmix(rng) % slots.size()]);
            c.op({0x89, 0xF4, 0x4B}).jnz(top).op({0x5E, 0x5B}); // mov esp, esi; dec ebx
            break;
        }
        [[fallthrough]];
    case 2: // recursion without end
        what = "recursion";
        c.op({0x50, 0xE8}).imm32(uint32_t(-6)); // top: push eax; call top
        break;
    case 3: // a read and a write at addresses of every kind
        what = "memory faults";
        c.op({0xA1}).imm32(address()).op({0xA3}).imm32(address());
        break;
    case 4: { // the x87's exceptions unmasked, then 1/0, sqrt(-1) and an overflow
        what = "x87 exceptions unmasked";
        const uint32_t control = uint32_t(splitmix(rng) % 0x10000) & ~0x3Fu;
        c.op({0x68}).imm32(control).op({0xD9, 0x2C, 0x24}); // push; fldcw [esp]
        c.op({0xD9, 0xEE, 0xD9, 0xE8, 0xDE, 0xF1});         // fldz; fld1; fdivrp
        c.op({0xD9, 0xE8, 0xD9, 0xE0, 0xD9, 0xFA, 0x9B});   // fld1; fchs; fsqrt; fwait
        c.op({0xDD, 0xD8, 0xDD, 0xD8, 0x58});               // fstp st0 twice; pop eax
        break;
    }
    case 5: { // one host-computed x87 instruction in a loop, with all the budget there is
        const HostX87& i = HOST_X87[splitmix(rng) % std::size(HOST_X87)];
        what = std::string("host x87 work: ") + i.name;
        c.loop_ebx(count);
        const size_t top = c.here();
        c.op({0xD9, 0xE8, 0xD9, 0xEB}).op(i.bytes);       // fld1; fldpi; the instruction
        c.op({0xDD, 0xD8, 0xDD, 0xD8}).end_loop_ebx(top); // fstp st0 twice
        options = {"--budget", "100000000", "--timeout", "1"};
        needs_run = true;
        break;
    }
    case 6: { // the host's memory for the module exhausted: its heap, or its objects
        const uint32_t sizes[] = {16, 4096, 65536, 1u << 20, 0x3FFFFFF0u, 0x40000001u};
        const uint32_t create = import_slot(b, "DirectSoundCreate");
        if (create != 0 && splitmix(rng) % 2 == 0) {
            what = "host memory exhausted: sound devices";
            c.op({0x50}).loop_ebx(count); // push eax: the out-pointer's target
            const size_t top = c.here();
            // push 0; lea eax, [esp + 8]; push eax; push 0; call [DirectSoundCreate]
            c.op({0x6A, 0, 0x8D, 0x44, 0x24, 0x08, 0x50, 0x6A, 0}).call_import(create);
            c.end_loop_ebx(top).op({0x58});
            needs_run = true;
            break;
        }
        if (rename_in(b, "USER32.dll", "msvcrt.dll") &&
            rename_in(b, "wsprintfA", std::string("malloc\0\0\0", 9)) &&
            import_slot(b, "malloc") != 0) {
            what = "host memory exhausted: heap";
            c.loop_ebx(count);
            const size_t top = c.here();
            c.op({0x68}).imm32(sizes[splitmix(rng) % std::size(sizes)]);
            c.call_import(import_slot(b, "malloc")).op({0x83, 0xC4, 0x04}).end_loop_ebx(top);
            needs_run = true;
            break;
        }
        [[fallthrough]];
    }
    default: // random bytes
        what = "random code";
        for (int i = 0; i < 48; ++i) {
            c.op({uint8_t(splitmix(rng))});
        }
        break;
    }
    c.op({0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00}); // mov eax, 1; ret 12
    if (at != 0 && at + c.bytes.size() <= b.size()) {
        std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + std::ptrdiff_t(at));
    }
    return b;
}

// The endings of the outputs a hostile script's run may write beside its stem.
const char* const OUTPUTS[] = {".plot.png", ".webp", ".csv", ".wav"};

// A script meant to break the reader, the checker, the run's bounds or its outputs; stem: where
// its files go (the script itself is stem.json).
std::string hostile_script(uint64_t& rng, std::vector<std::string>& options,
                           const std::string& stem, std::string& what) {
    const std::string steps = R"({"steps": [)";
    switch (splitmix(rng) % 9) {
    case 0: {
        what = "deep nesting";
        const size_t depth = 1 + splitmix(rng) % 200000;
        return steps + std::string(depth, '[') + std::string(depth, ']') + "]}";
    }
    case 1: {
        what = "a NUL byte";
        std::string s = SCRIPT;
        s.insert(splitmix(rng) % (s.size() + 1), 1, '\0');
        return s;
    }
    case 2: {
        what = "numbers past every limit";
        const char* const fields[] = {R"({"frame": %s})",
                                      R"({"click": [%s, 5]})",
                                      R"({"var": {"%s": 1}})",
                                      R"({"var": {"0x98": %s}})",
                                      R"({"call": "generate", "value": %s})",
                                      R"({"fly": {"knots": %s, "seconds": 1}})",
                                      R"({"fly": {"knots": 100, "seconds": %s}})",
                                      R"({"set": {"heading": %s}})"};
        const char* const numbers[] = {
            "1e400",      "-1e400",     "18446744073709551616", "-1",          "100001",
            "4294967296", "2147483648", "-2147483649",          "0x100000000", "1.5",
            "0",          "1e-400",     "99999999999"};
        char step[160];
        std::snprintf(step, sizeof step, fields[splitmix(rng) % std::size(fields)],
                      numbers[splitmix(rng) % std::size(numbers)]);
        return steps + step + "]}";
    }
    case 3: {
        what = "steps by the hundred thousand";
        std::string s = steps;
        const size_t n = 1 + splitmix(rng) % 300000;
        for (size_t i = 0; i < n; ++i) {
            s += R"({"var": {"0x98": 1}},)";
        }
        options = {"--timeout", "5"};
        return s + R"({"frame": 1}]})";
    }
    case 4: {
        what = "garbage after the value";
        std::string s = SCRIPT;
        for (int i = 0, n = int(splitmix(rng) % 64); i < n; ++i) {
            s.push_back(char(splitmix(rng)));
        }
        return s;
    }
    case 5:
        what = "a flood of frames";
        options = {"--timeout", "2"};
        return steps + R"({"frame": 100000, "calls": "all"}]})";
    case 6: { // series a plot or an animation must still draw in bounded time
        what = "one-ulp, constant and huge series drawn";
        const char* const pairs[][2] = {
            {"1", "1.0000000000000002"}, {"0", "5e-324"}, {"7", "7"},
            {"1e308", "-1e308"},         {"-0.0", "0.0"}, {"359.99999999999994", "0"}};
        const auto& pair = pairs[splitmix(rng) % std::size(pairs)];
        const char* const fields[] = {R"({"set": {"heading": %s}})", R"({"var": {"0x98": %s}})",
                                      R"({"set": {"lat_deg": %s}})"};
        const char* field = fields[splitmix(rng) % std::size(fields)];
        std::string s = steps;
        for (int i = 0, n = 2 + int(splitmix(rng) % 200); i < n; ++i) {
            char step[96];
            std::snprintf(step, sizeof step, field, pair[i % 2]);
            s += std::string(step) + R"(, {"frame": 1},)";
        }
        options = {"--plot", stem + ".plot.png", "--timeout", "3"};
        if (splitmix(rng) % 2 == 0) {
            options.insert(options.end(), {"--anim", stem + ".webp", "--scale", "2"});
        }
        return s + R"({"frame": 1}]})";
    }
    case 7: { // outputs that cannot be written, or that would overwrite another file
        what = "outputs that cannot be written";
        const std::vector<std::vector<std::string>> outputs = {
            {"--trace", "/dev/full"},
            {"--plot", "/dev/full"},
            {"--anim", "/dev/full"},
            {"--wav-out", "/dev/full"},
            {"--trace", stem + ".missing/x.csv"},
            {"--png-dir", "/dev/null"},
            {"--png-dir", stem + ".json"},
            {"--trace", stem + ".json"},
            {"--wav-out", stem + ".csv", "--trace", stem + ".csv"},
            {"--plot", stem + ".plot.png", "--anim", stem + ".plot.png"},
        };
        options = outputs[splitmix(rng) % outputs.size()];
        return SCRIPT;
    }
    default: {
        what = "random bytes";
        std::string s(size_t(splitmix(rng) % 4096), '\0');
        for (char& ch : s) {
            ch = char(splitmix(rng));
        }
        return s;
    }
    }
}

// One mutant through one command: the process of the build under test and, when comparing,
// the process of the other build.
struct Run {
    uint64_t index = 0;
    std::string kind = "mutant";       // mutant, hostile module, hostile script
    std::string module, command, stem; // stem: the path of its files, less their ending
    std::string script;                // run's script
    std::vector<std::string> options;  // more options for the command
    std::string stdout_to = "nowhere"; // or "closed", "a full disk", "a broken pipe"
    std::string mutant, err_path, compare_err_path;
    pid_t pid = 0, compare_pid = 0;
    int pending = 0;
    int status = 0, compare_status = 0;
    rusage use{};
};

struct Tally {
    std::map<std::string, uint64_t> statuses; // "0", "1", "2", "3", "signal 6", ...
    std::map<std::string, std::map<std::string, uint64_t>> by_kind; // the same, for each kind
    uint64_t runs = 0, failures = 0;
    double slowest_ms = 0;
    std::string slowest;
    long largest_kb = 0;
    std::string largest;
};

bool has_sanitizer_report(const std::string& err) {
    for (const char* mark :
         {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"}) {
        if (err.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How a process ended, as the tally counts it: "0", "1", "2", "3", "signal 6", ...
std::string status_key(int status) {
    return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
}

pid_t start(const Options& o, const Run& r, const std::string& gaugehost,
            const std::string& err_path, const std::string& picture) {
    std::vector<std::string> args{gaugehost, r.command, r.mutant};
    const bool budget_set =
        std::find(r.options.begin(), r.options.end(), "--budget") != r.options.end();
    if (r.command == "run") {
        args.insert(args.end(), {"--script", r.script});
        if (!budget_set) {
            args.insert(args.end(), {"--budget", "200000"});
        }
    } else if (r.command == "render") {
        args.insert(args.end(), {"--click", "10,85", "--out", picture});
    }
    args.insert(args.end(), r.options.begin(), r.options.end());
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // The child: standard error to its file, standard output where the run says (nowhere,
    // by default); killed at the time cap.
    int out = -1;
    if (r.stdout_to == "a full disk") {
        out = ::open("/dev/full", O_WRONLY);
    } else if (r.stdout_to == "a broken pipe") {
        int ends[2];
        if (pipe(ends) == 0) {
            ::close(ends[0]);
            out = ends[1];
        }
    } else if (r.stdout_to != "closed") {
        out = ::open("/dev/null", O_WRONLY);
    }
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if ((out < 0 && r.stdout_to != "closed") || err < 0) {
        _exit(127);
    }
    if (out < 0) {
        ::close(1);
    } else {
        dup2(out, 1);
    }
    dup2(err, 2);
    // The cap is on processor time, which a module decides; wall time on a shared machine
    // also measures everyone else. A run that waits instead of working meets the alarm.
    const rlimit cpu{o.timeout, o.timeout};
    setrlimit(RLIMIT_CPU, &cpu);
    alarm(6 * o.timeout);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Judges one finished run; a failing one keeps its files, a passing one loses them.
void finish(const Options& o, const Run& r, Tally& t) {
    const int status = r.status;
    const rusage& use = r.use;
    const double ms = 1e3 * double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                      1e-3 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
    const std::string err = read_text(r.err_path);
    const std::string what = r.command + " of " + r.module + " " + r.kind + " #" +
                             std::to_string(r.index) +
                             (r.stdout_to == "nowhere" ? "" : ", standard output " + r.stdout_to);
    const std::string key = status_key(status);
    std::string fault;
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        const auto lines = std::count(err.begin(), err.end(), '\n');
        // A reader that left ends the command quietly, as it ends a Unix tool.
        const bool reader_gone = r.stdout_to == "a broken pipe" && code == 141 && err.empty();
        if (reader_gone) {
            // nothing to say: the run ended as a Unix tool ends
        } else if (code > 2) {
            fault = "exit status " + key;
        } else if (code > 0 && (lines != 1 || err.back() != '\n')) {
            fault = "exit status " + key + " with " + std::to_string(lines) + " lines on stderr";
        }
    } else {
        const int sig = WTERMSIG(status);
        fault = sig == SIGXCPU   ? "over " + std::to_string(o.timeout) + " s of processor time"
                : sig == SIGALRM ? "still running after " + std::to_string(6 * o.timeout) + " s"
                                 : key;
    }
    if (fault.empty() && has_sanitizer_report(err)) {
        fault = "a sanitizer report";
    }
    if (fault.empty() && uint64_t(use.ru_maxrss) > o.max_rss_mb * 1024) {
        fault = "peak memory " + std::to_string(use.ru_maxrss / 1024) + " MB";
    }
    // Where a run races a --timeout, where it stops depends on the build's speed.
    const bool timed =
        std::find(r.options.begin(), r.options.end(), "--timeout") != r.options.end();
    if (fault.empty() && !o.compare.empty() && !timed) {
        const std::string other = read_text(r.compare_err_path);
        if (status_key(r.compare_status) != key || other != err) {
            fault = "the other build ended with " + status_key(r.compare_status) +
                    " and stderr: " + other.substr(0, 400);
        }
    }
    ++t.runs;
    ++t.statuses[key];
    // By kind, and within a hostile one by what it tries, less its details after a colon.
    std::string kind = r.kind;
    if (const size_t colon = kind.find(':'); colon != std::string::npos) {
        kind.erase(colon, kind.rfind(')') - colon);
    }
    ++t.by_kind[kind][key];
    if (ms > t.slowest_ms) {
        t.slowest_ms = ms;
        t.slowest = what;
    }
    if (use.ru_maxrss > t.largest_kb) {
        t.largest_kb = use.ru_maxrss;
        t.largest = what;
    }
    if (!fault.empty()) {
        ++t.failures;
        const std::string kept = o.work + "/finding-" + std::to_string(r.index);
        std::rename(r.mutant.c_str(), (kept + ".gau").c_str());
        if (r.script != o.work + "/script.json") {
            std::rename(r.script.c_str(), (kept + ".json").c_str());
        }
        std::rename(r.err_path.c_str(), (kept + ".err").c_str());
        std::rename(r.compare_err_path.c_str(), (kept + ".compare.err").c_str());
        std::cout << "FAIL " << what << " (" << r.command << " " << kept << ".gau): " << fault
                  << "; stderr: " << err.substr(0, 400) << std::endl;
    } else {
        std::remove(r.mutant.c_str());
        if (r.script != o.work + "/script.json") {
            std::remove(r.script.c_str());
        }
        std::remove(r.err_path.c_str());
        std::remove(r.compare_err_path.c_str());
    }
    std::remove((r.stem + ".png").c_str());
    std::remove((r.stem + ".compare.png").c_str());
    for (const char* ending : OUTPUTS) {
        std::remove((r.stem + ending).c_str());
    }
}

// An interrupted campaign starts no more runs, waits for those running and still reports.
volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) {
    interrupted = 1;
}

int usage() {
    std::cerr << "usage: mutation_campaign --gaugehost PATH --modules DIR [--runs N] [--seed S] "
                 "[--first I] [--jobs J] [--work DIR] [--timeout S] [--max-rss-mb MB] "
                 "[--compare PATH]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--gaugehost") {
            o.gaugehost = v;
        } else if (k == "--modules") {
            o.modules = v;
        } else if (k == "--work") {
            o.work = v;
        } else if (k == "--runs") {
            o.runs = std::stoull(v);
        } else if (k == "--seed") {
            o.seed = std::stoull(v);
        } else if (k == "--first") {
            o.first = std::stoull(v);
        } else if (k == "--jobs") {
            o.jobs = unsigned(std::max(1, std::stoi(v)));
        } else if (k == "--timeout") {
            o.timeout = unsigned(std::stoul(v));
        } else if (k == "--compare") {
            o.compare = v;
        } else if (k == "--max-rss-mb") {
            o.max_rss_mb = std::stoull(v);
        } else {
            return usage();
        }
    }
    if (o.gaugehost.empty() || o.modules.empty() || argc % 2 == 0) {
        return usage();
    }
    ::mkdir(o.work.c_str(), 0755);
    write_file(o.work + "/script.json", SCRIPT, std::strlen(SCRIPT));
    std::vector<std::vector<uint8_t>> originals;
    std::vector<Layout> layouts;
    for (const char* m : MODULES) {
        originals.push_back(read_file(o.modules + "/" + m + ".gau"));
        layouts.push_back(layout_of(originals.back()));
    }
    // A sanitizer that finds something stops the run and says so; one past the memory cap
    // stops it too (an address-space limit would stop the sanitizers themselves).
    setenv("ASAN_OPTIONS",
           ("halt_on_error=1:hard_rss_limit_mb=" + std::to_string(o.max_rss_mb)).c_str(), 1);
    setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 1);

    Tally t;
    std::map<uint64_t, Run> running;     // by index
    std::map<pid_t, uint64_t> processes; // the run each process belongs to
    uint64_t next = o.first;
    const uint64_t end = o.first + o.runs;
    const auto began = std::chrono::steady_clock::now();
    struct sigaction stop {};
    stop.sa_handler = on_interrupt;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    while ((next < end && !interrupted) || !running.empty()) {
        while (next < end && !interrupted && running.size() < o.jobs) {
            uint64_t rng = o.seed * 0x100000001B3u + next;
            splitmix(rng);
            Run r;
            r.index = next++;
            const size_t m = splitmix(rng) % std::size(MODULES);
            r.module = MODULES[m];
            r.command = COMMANDS[r.index % std::size(COMMANDS)];
            const std::string& stem = r.stem = o.work + "/mutant-" + std::to_string(r.index);
            r.mutant = stem + ".gau";
            r.err_path = stem + ".err";
            r.compare_err_path = stem + ".compare.err";
            r.script = o.work + "/script.json";
            std::vector<uint8_t> bytes;
            if (r.index % 5 == 3) {
                std::string what;
                bool needs_run = false;
                bytes = hostile_module(originals[m], rng, what, r.options, needs_run);
                r.kind = "hostile module (" + what + ")";
                r.options.push_back("--preferred-base");
                if (needs_run) {
                    r.command = "run";
                }
            } else if (r.index % 5 == 4) {
                bytes = originals[m];
                r.command = "run";
                r.script = stem + ".json";
                std::string what;
                const std::string script = hostile_script(rng, r.options, stem, what);
                r.kind = "hostile script (" + what + ")";
                write_file(r.script, script.data(), script.size());
                // Now and then with nowhere to print what it runs.
                const char* const outs[] = {"closed", "a full disk", "a broken pipe"};
                if (splitmix(rng) % 4 == 0) {
                    r.stdout_to = outs[splitmix(rng) % std::size(outs)];
                }
            } else {
                bytes = mutate(originals[m], layouts[m], rng);
            }
            write_file(r.mutant, bytes.data(), bytes.size());
            for (const bool other : {false, true}) {
                if (other && o.compare.empty()) {
                    continue;
                }
                const pid_t pid =
                    other ? start(o, r, o.compare, r.compare_err_path, stem + ".compare.png")
                          : start(o, r, o.gaugehost, r.err_path, stem + ".png");
                if (pid < 0) {
                    std::perror("fork");
                    return 3;
                }
                (other ? r.compare_pid : r.pid) = pid;
                processes[pid] = r.index;
                ++r.pending;
            }
            running.emplace(r.index, r);
        }
        int status = 0;
        rusage use{};
        const pid_t pid = wait4(-1, &status, 0, &use);
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid < 0) {
            std::perror("wait4");
            return 3;
        }
        const auto process = processes.find(pid);
        if (process == processes.end()) {
            continue;
        }
        Run& r = running.at(process->second);
        processes.erase(process);
        if (pid == r.pid) {
            r.status = status;
            r.use = use;
        } else {
            r.compare_status = status;
        }
        if (--r.pending == 0) {
            finish(o, r, t);
            const uint64_t index = r.index;
            running.erase(index);
            if (t.runs % 500 == 0) {
                std::cout << t.runs << " runs, " << t.failures << " failing" << std::endl;
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << "runs " << t.runs << " in " << seconds << " s, seed " << o.seed << "; exit status";
    for (const auto& [key, n] : t.statuses) {
        std::cout << " " << key << ": " << n << ",";
    }
    std::cout << " slowest " << t.slowest_ms << " ms of processor time (" << t.slowest
              << "), largest " << t.largest_kb / 1024 << " MB (" << t.largest << "); " << t.failures
              << " failing\n";
    for (const auto& [kind, statuses] : t.by_kind) {
        std::cout << "  " << kind << ":";
        for (const auto& [key, n] : statuses) {
            std::cout << " exit " << key << ": " << n << ",";
        }
        std::cout << "\n";
    }
    return t.failures == 0 ? 0 : 1;
}
