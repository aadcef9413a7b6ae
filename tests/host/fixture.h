// Copies of a built module with bytes changed, and gaugehost run as from the command line.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/machine/cpu.h"
#include "host/pe/pe_file.h"

namespace hosttest {

std::string gau_path(const std::string& gauge); // in GAU_DIR
std::string temp_path(const std::string& name); // a fresh file name in the test temp dir

// A module file held in memory, patched by virtual address at its preferred base.
struct GauCopy {
    explicit GauCopy(const std::string& path);
    std::vector<uint8_t> bytes;
    gaugehost::PeFile pe; // the unpatched file
    size_t offset_of(uint32_t va) const;
    void put(uint32_t va, const std::vector<uint8_t>& data);
    void put32(uint32_t va, uint32_t value);
    uint32_t get32(uint32_t va) const;
    // Replaces the first occurrence of text in the file (names in import and export tables).
    void replace_text(const std::string& from, const std::string& to);
    std::string save(const std::string& name) const;
    // Puts int3 in place of every instruction of the executable sections beyond cpu, so that
    // a test's own patch is all the module has beyond it, however the module was built.
    void strip_beyond(gaugehost::Cpu cpu);
};

// Where things lie in the dial at its preferred base, as the host finds them.
struct DialFacts {
    uint32_t header, face, needle, face_children, value_callback, mouse_list, linkage;
};
const DialFacts& dial_facts();
// The dial with count string elements added, each of char_count (3 makes a buffer of 4 bytes),
// whose text callback runs body (with EAX holding the first one's text buffer) and then
// returns.
GauCopy dial_with_text(const std::vector<uint8_t>& body, uint32_t count = 1,
                       int32_t char_count = 3);

struct CliResult {
    int status;
    std::string out, err;
};
CliResult gaugehost(const std::vector<std::string>& args);
std::string save_text(const std::string& name, const std::string& text);
// Puts a copy of `from` at `path` as a build writes a file: a new file in the old one's place.
void rewrite_file(const std::string& path, const std::string& from);
// run's output: one JSON object per line.
std::vector<nlohmann::json> json_lines(const std::string& out);

} // namespace hosttest
