/*
 * Builds patched copies of a module and runs gaugehost in-process for the tests. GauCopy reads the
 * file once with read_pe, keeps a separate byte copy, and maps virtual addresses at the preferred
 * base to file offsets through the unpatched section table, so put, put32 and get32 edit or read
 * only the copy; save writes it under a fresh temp name. dial_facts starts the dial once in a
 * Session and caches its addresses, which dial_with_text and tests use to place new records and
 * code. gaugehost calls gaugehost_main with string streams, so status, stdout and stderr come back
 * without a child process.
 */
#include "tests/host/fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/commands/cli.h"
#include "host/driver/frame_driver.h"
#include "host/panel/records.h"
#include "host/panel/session.h"

namespace hosttest {

std::string gau_path(const std::string& gauge) {
    return std::string(GAU_DIR) + "/" + gauge + ".gau";
}

std::string temp_path(const std::string& name) {
    // The pid and the shared counter keep names distinct across calls and processes; the second
    // call in process 42 for "frame.json" gives ".../gh42_1_frame.json".
    static std::atomic<int> counter{0};
    return testing::TempDir() + "/gh" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++) + "_" + name;
}

GauCopy::GauCopy(const std::string& path) : pe(gaugehost::read_pe(path)) {
    bytes = pe.bytes;
}

size_t GauCopy::offset_of(uint32_t va) const {
    const uint32_t rva = va - pe.image_base;
    for (const auto& s : pe.sections) {
        // Bounding by raw_size maps only addresses with bytes in the file; the zero-filled tail of
        // a section past its raw data throws.
        if (rva >= s.rva && rva - s.rva < s.raw_size) {
            return s.raw_offset + (rva - s.rva);
        }
    }
    throw std::out_of_range("no file bytes at that address");
}

void GauCopy::put(uint32_t va, const std::vector<uint8_t>& data) {
    const size_t at = offset_of(va);
    // offset_of checks only the start address, so the whole patch is bounded here by the file's
    // end.
    if (at + data.size() > bytes.size()) {
        throw std::out_of_range("patch past the end of the file");
    }
    std::memcpy(bytes.data() + at, data.data(), data.size());
}

void GauCopy::put32(uint32_t va, uint32_t value) {
    // Little-endian, as x86 reads it: 0x12345678 is written as 78 56 34 12.
    put(va, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

uint32_t GauCopy::get32(uint32_t va) const {
    const size_t at = offset_of(va);
    return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8 |
           uint32_t(bytes.at(at + 2)) << 16 | uint32_t(bytes.at(at + 3)) << 24;
}

void GauCopy::replace_text(const std::string& from, const std::string& to) {
    // Searching with the NUL keeps "abc" from matching inside "abcd". Only to.size() bytes are
    // written over the match, and no NUL is added.
    const std::string needle(from.c_str(), from.size() + 1); // with its NUL
    auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    if (it == bytes.end()) {
        throw std::runtime_error(from + " not found");
    }
    std::copy(to.begin(), to.end(), it);
}

std::string GauCopy::save(const std::string& name) const {
    const std::string path = temp_path(name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

void GauCopy::strip_beyond(gaugehost::Cpu cpu) {
    constexpr uint32_t SCN_EXECUTE = 0x20000000u;
    gaugehost::Disassembler disassembler;
    for (const auto& s : pe.sections) {
        if ((s.characteristics & SCN_EXECUTE) == 0) {
            continue;
        }
        // The smaller of the raw and virtual sizes keeps the sweep off file padding; a
        // virtual_size of 0 falls back to raw_size.
        const uint32_t size =
            s.virtual_size == 0 ? s.raw_size : std::min(s.raw_size, s.virtual_size);
        uint8_t* code = bytes.data() + s.raw_offset;
        const uint32_t va = pe.image_base + s.rva;
        disassembler.sweep(code, size, va, [&](const gaugehost::Decoded& d) {
            if (d.extension != nullptr && d.extension->cpu > cpu) {
                // int3 covers every byte of the instruction, so the following instructions still
                // decode at the same addresses; returning true continues the sweep.
                std::memset(code + (d.address - va), 0xCC, d.size);
            }
            return true;
        });
    }
}

const DialFacts& dial_facts() {
    static const DialFacts facts = [] {
        gaugehost::HostOptions options;
        // Preferred base, so these addresses match GauCopy's patches and runs given
        // --preferred-base.
        options.preferred_base = true;
        gaugehost::Session s(gau_path("quarn.dial1"), options);
        gaugehost::start_gauge(s);
        DialFacts f{};
        f.header = s.header();
        f.face = s.tree().at(0).address;
        f.needle = s.tree().at(1).address;
        f.face_children = s.guest().view<gaugehost::GElementHeader>(f.face).next_elements;
        f.value_callback = s.guest().view<gaugehost::GNeedle>(f.needle).value_callback;
        f.mouse_list = s.mouse_list();
        f.linkage = s.linkage();
        return f;
    }();
    return facts;
}

CliResult gaugehost(const std::vector<std::string>& args) {
    // argv[0] as a shell would pass it; the c_str pointers stay valid because args outlives the
    // call.
    std::vector<const char*> argv{"gaugehost"};
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out, err;
    const int status = gaugehost::gaugehost_main(int(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Each line must be one JSON value; any other line makes parse throw.
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

void rewrite_file(const std::string& path, const std::string& from) {
    // The copy is written beside the file and renamed over it, so path changes in one step.
    std::filesystem::copy_file(from, path + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(path + ".new", path);
}

std::string save_text(const std::string& name, const std::string& text) {
    const std::string path = temp_path(name);
    std::ofstream(path) << text;
    return path;
}

GauCopy dial_with_text(const std::vector<uint8_t>& body, uint32_t count, int32_t char_count) {
    GauCopy copy(hosttest::gau_path("quarn.dial1"));
    const auto& f = dial_facts();
    // Records go over the face bitmap's pixels, which no code reads.
    const gaugehost::PeResource* face = nullptr;
    for (const auto& r : copy.pe.resources) {
        if (!r.type.named && r.type.id == 2 && r.name.id == 4096) {
            face = &r;
        }
    }
    EXPECT_NE(face, nullptr);
    constexpr uint32_t RECORD = sizeof(gaugehost::GString);
    const uint32_t text = copy.pe.image_base + face->rva + 0x100;
    // Layout: count records, then count + 1 child pointers whose last stays zero from the fill
    // below. For count 2, records lie at text and text + RECORD, and pointers at children and
    // children + 4, with zero at children + 8.
    const uint32_t children = text + count * RECORD;
    EXPECT_LE(children + 4 * (count + 1), copy.pe.image_base + face->rva + face->size);
    copy.put(text, std::vector<uint8_t>(count * RECORD + 4 * (count + 1), 0));
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = text + i * RECORD;
        copy.put32(at + 0, ELEMENT_STRING);
        copy.put32(at + 4, 0xFFFFFFFFu);
        copy.put32(at + 32, f.header);
        copy.put32(at + 180, f.value_callback);
        // A negative char_count is stored as its two's-complement bits.
        copy.put32(at + 292, uint32_t(char_count));
        copy.put32(children + 4 * i, at);
    }
    copy.put32(f.needle + 40, children);
    copy.put32(f.needle + 88, 0); // the needle calls nothing now
    // The loaded dword is the first record's text buffer pointer, so EAX holds that buffer's
    // address.
    const uint32_t field = text + gaugehost::TEXT_BUFFER_OFFSET;
    std::vector<uint8_t> code{0xA1, uint8_t(field), uint8_t(field >> 8), uint8_t(field >> 16),
                              uint8_t(field >> 24)}; // mov eax, [text_buffer]
    code.insert(code.end(), body.begin(), body.end());
    // ret 8 removes two argument dwords.
    code.insert(code.end(), {0xD9, 0xEE, 0xC2, 0x08, 0x00}); // fldz; ret 8
    copy.put(f.value_callback, code);
    return copy;
}

} // namespace hosttest
