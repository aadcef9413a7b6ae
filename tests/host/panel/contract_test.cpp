// Modules that break the calling contract: the dial with its callback's machine code
// replaced. gaugehost must name the element and what broke, and exit 1.
#include <gtest/gtest.h>

#include "host/machine/emulator/guest.h"
#include "host/panel/contract.h"
#include "host/panel/records.h"
#include "tests/host/fixture.h"

namespace {

using hosttest::dial_facts;
using hosttest::GauCopy;

const char* const FRAME_SCRIPT = R"({"steps":[{"var":{"0x98":1700}},{"frame":1}]})";

hosttest::CliResult run_patched(const GauCopy& copy, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"run", copy.save("patched.gau"), "--script",
                                  hosttest::save_text("frame.json", FRAME_SCRIPT)};
    args.insert(args.end(), extra.begin(), extra.end());
    return hosttest::gaugehost(args);
}

TEST(HostContract, BrokenNeedleCallbackIsNamedWithWhatBroke) {
    const std::string who = "contract: needle 'quarn.dial1' element #1 value_callback ";
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        std::string message;
    } cases[] = {
        {"cdecl return", {0xD9, 0xEE, 0xC3}, "removed 0 argument bytes, expected 4"},
        {"removes too much",
         {0xD9, 0xEE, 0xC2, 0x08, 0x00},
         "removed 8 argument bytes, expected 4"},
        {"clobbers EBX", {0x31, 0xDB, 0xD9, 0xEE, 0xC2, 0x04, 0x00}, "did not preserve EBX"},
        {"clobbers EBP", {0x31, 0xED, 0xD9, 0xEE, 0xC2, 0x04, 0x00}, "did not preserve EBP"},
        {"clobbers ESI", {0x31, 0xF6, 0xD9, 0xEE, 0xC2, 0x04, 0x00}, "did not preserve ESI"},
        {"clobbers EDI", {0x31, 0xFF, 0xD9, 0xEE, 0xC2, 0x04, 0x00}, "did not preserve EDI"},
        {"two x87 values",
         {0xD9, 0xEE, 0xD9, 0xEE, 0xC2, 0x04, 0x00},
         "left 2 values on the x87 stack, expected 1"},
        {"no x87 value", {0xC2, 0x04, 0x00}, "left 0 values on the x87 stack, expected 1"},
        {"loops forever", {0xEB, 0xFE}, "never returned (runaway)"},
        {"reads address 0",
         {0xA1, 0x00, 0x00, 0x00, 0x00},
         "crashed: read of unmapped memory at 0x00000000"},
        {"leaves 64-bit precision", // push 0x037F; fldcw [esp]; pop eax
         {0x68, 0x7F, 0x03, 0, 0, 0xD9, 0x2C, 0x24, 0x58, 0xD9, 0xEE, 0xC2, 0x04, 0x00},
         "changed the x87 control word from 0x027F to 0x037F"},
        {"leaves 64-bit precision and reserved bits", // as a CPU reads the word back
         {0x68, 0x7F, 0xE3, 0, 0, 0xD9, 0x2C, 0x24, 0x58, 0xD9, 0xEE, 0xC2, 0x04, 0x00},
         "changed the x87 control word from 0x027F to 0x037F"},
        {"leaves the direction flag set", // std
         {0xFD, 0xD9, 0xEE, 0xC2, 0x04, 0x00},
         "returned with the direction flag set"},
        {"leaves flush to zero on", // push 0x9F80; ldmxcsr [esp]; pop eax
         {0x68, 0x80, 0x9F, 0, 0, 0x0F, 0xAE, 0x14, 0x24, 0x58, 0xD9, 0xEE, 0xC2, 0x04, 0x00},
         "changed MXCSR from 0x1F80 to 0x9F80"},
    };
    for (const auto& c : cases) {
        GauCopy copy(hosttest::gau_path("quarn.dial1"));
        copy.put(dial_facts().value_callback, c.code);
        // At its preferred base: the loader would relocate any absolute address the patched
        // code now covers.
        const auto r = run_patched(copy, {"--budget", "100000", "--preferred-base"});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind(who + c.message, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find(who + c.message), std::string::npos) << c.name << ": " << r.out;
    }
}

// A control word loaded with only its reserved bits changed reads back unchanged on a CPU, so
// the callee changed nothing.
TEST(HostContract, ReservedControlWordBitsChangeNothing) {
    GauCopy copy(hosttest::gau_path("quarn.dial1"));
    // push 0xE23F; fldcw [esp]; pop eax: bits 13-15 set, bit 6 (always read as 1) clear
    copy.put(dial_facts().value_callback,
             {0x68, 0x3F, 0xE2, 0, 0, 0xD9, 0x2C, 0x24, 0x58, 0xD9, 0xEE, 0xC2, 0x04, 0x00});
    const auto r = run_patched(copy, {"--preferred-base"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// User code may not execute what only the kernel may: each such instruction stops the call,
// named with its address, whether or not --cpu is given.
TEST(HostContract, PrivilegedInstructionsAreRefusedByName) {
    const std::string who = "contract: needle 'quarn.dial1' element #1 value_callback ";
    const struct {
        std::vector<uint8_t> code;
        const char* text; // how the report begins to name it
    } cases[] = {
        {{0xF4}, "hlt"},
        {{0xFA}, "cli"},
        {{0xFB}, "sti"},
        {{0xEC}, "in al, dx"},
        {{0xEE}, "out dx, al"},
        {{0x6C}, "insb"},
        {{0x6F}, "outsd"},
        {{0x0F, 0x20, 0xC0}, "mov eax, cr0"},
        {{0x0F, 0x22, 0xD8}, "mov cr3, eax"},
        {{0x0F, 0x21, 0xF8}, "mov eax, dr7"},
        {{0x0F, 0x23, 0xC0}, "mov dr0, eax"},
        {{0x0F, 0x01, 0x10}, "lgdt"},
        {{0x0F, 0x01, 0x18}, "lidt"},
        {{0x0F, 0x00, 0xD0}, "lldt"},
        {{0x0F, 0x00, 0xD8}, "ltr"},
        {{0x0F, 0x01, 0xF0}, "lmsw"},
        {{0x0F, 0x06}, "clts"},
        {{0x0F, 0x08}, "invd"},
        {{0x0F, 0x09}, "wbinvd"},
        {{0x0F, 0x01, 0x38}, "invlpg"},
        {{0x0F, 0x32}, "rdmsr"},
        {{0x0F, 0x30}, "wrmsr"},
        {{0x0F, 0x33}, "rdpmc"},
        {{0x0F, 0x34}, "sysenter"},
        {{0x0F, 0x35}, "sysexit"},
        {{0x0F, 0x01, 0xC8}, "monitor"},
        {{0x0F, 0x01, 0xC9}, "mwait"},
        {{0x0F, 0x01, 0xD1}, "xsetbv"},
    };
    const uint32_t at = dial_facts().value_callback;
    for (const auto& c : cases) {
        for (const bool cpu : {false, true}) {
            GauCopy copy(hosttest::gau_path("quarn.dial1"));
            std::vector<uint8_t> code = c.code;
            code.insert(code.end(), {0xD9, 0xEE, 0xC2, 0x04, 0x00}); // never reached
            copy.put(at, code);
            std::vector<std::string> extra{"--preferred-base"};
            if (cpu) {
                extra.insert(extra.end(), {"--cpu", "haswell"});
            }
            const auto r = run_patched(copy, extra);
            EXPECT_EQ(r.status, 1) << c.text << ": " << r.err;
            EXPECT_EQ(r.err.rfind(who + "executed the privileged instruction '" + c.text, 0), 0u)
                << c.text << ": " << r.err;
            EXPECT_NE(r.err.find("' at " + gaugehost::hex32(at) + "\n"), std::string::npos)
                << c.text << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.text << ": " << r.err;
        }
    }
}

// The host's own memory is read-only to guest code, and a write there names the area; the
// thread block stays the module's to write, as on Windows.
TEST(HostContract, HostMemoryIsOutOfReachButTheThreadBlockIsNot) {
    const std::string who = "contract: needle 'quarn.dial1' element #1 value_callback ";
    GauCopy original(hosttest::gau_path("quarn.dial1"));
    const gaugehost::PeExport* imports = original.pe.find_export("ImportTable");
    ASSERT_NE(imports, nullptr);
    const uint32_t services = original.pe.image_base + imports->rva + 4;
    auto bytes32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                    uint8_t(v >> 24)};
    };
    auto store_at = [&](uint32_t address) { // mov dword [address], 0
        std::vector<uint8_t> code{0xC7, 0x05};
        for (uint32_t v : {address, 0u}) {
            const auto b = bytes32(v);
            code.insert(code.end(), b.begin(), b.end());
        }
        return code;
    };
    std::vector<uint8_t> into_services{0xA1}; // mov eax, [ImportTable.services]
    const auto s = bytes32(services);
    into_services.insert(into_services.end(), s.begin(), s.end());
    into_services.insert(into_services.end(), {0xC7, 0x40, 4 * 24, 0, 0, 0, 0}); // slot 24
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        const char* message; // empty: the call must pass
    } cases[] = {
        {"a panel service slot", into_services, "wrote to the panel services table at 0x"},
        {"the descriptor table", store_at(gaugehost::layout::GDT + 8),
         "wrote to the descriptor table at 0x00213008 (4 bytes)"},
        {"a routine stub", store_at(gaugehost::layout::STUBS + 0x40),
         "wrote to the host's routine stubs at 0x00200040 (4 bytes)"},
        {"the host's data", store_at(gaugehost::layout::HOST_DATA),
         "wrote to the host's data at 0x00210000 (4 bytes)"},
        // push fs:[0]; mov fs:[0], esp; pop eax; mov fs:[0], eax: an exception handler
        // registered and removed, then a TLS slot written.
        {"its own handler chain and TLS slot",
         {0x64, 0xFF, 0x35, 0, 0, 0,    0,    0x64, 0x89, 0x25, 0, 0, 0, 0, 0x58, 0x64,
          0xA3, 0,    0,    0, 0, 0x64, 0xC7, 0x05, 0x10, 0x0E, 0, 0, 1, 0, 0,    0},
         ""},
    };
    for (const auto& c : cases) {
        GauCopy copy(hosttest::gau_path("quarn.dial1"));
        std::vector<uint8_t> code = c.code;
        code.insert(code.end(), {0xD9, 0xEE, 0xC2, 0x04, 0x00});
        copy.put(dial_facts().value_callback, code);
        const auto r = run_patched(copy, {"--preferred-base"});
        if (*c.message == '\0') {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind(who + c.message, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    }
}

// A text buffer ends where a page begins that the module may read but not write: an overrun
// stops the callback at its first store past the end, however it was made. Copying the bytes
// that follow the buffer and putting them back after the overrun hides nothing.
TEST(HostContract, TextWrittenPastTheBufferIsStoppedAtTheStore) {
    const struct {
        const char* name;
        std::vector<uint8_t> body;
    } cases[] = {
        // mov [eax], "ABC"; mov [eax+4], "DEF": one dword past the buffer.
        {"one dword past", {0xC7, 0x00, 'A', 'B', 'C', 0, 0xC7, 0x40, 0x04, 'D', 'E', 'F', 0}},
        // push edi; lea edi, [eax+4]; mov ecx, 216; mov al, 0xA5; cld; rep stosb; pop edi
        {"a fill of 216 bytes",
         {0x57, 0x8D, 0x78, 0x04, 0xB9, 216, 0, 0, 0, 0xB0, 0xA5, 0xFC, 0xF3, 0xAA, 0x5F}},
        // push esi; push edi; sub esp, 256; the 256 bytes after the buffer to the stack
        // (lea esi, [eax+4]; mov edi, esp; mov ecx, 64; cld; rep movsd); mov [eax+4], "XYZ";
        // and back (mov esi, esp; lea edi, [eax+4]; mov ecx, 64; rep movsd); add esp, 256;
        // pop edi; pop esi
        {"an overrun put back",
         {0x56, 0x57, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x8D, 0x70, 0x04, 0x89,
          0xE7, 0xB9, 64,   0,    0,    0,    0xFC, 0xF3, 0xA5, 0xC7, 0x40, 0x04,
          'X',  'Y',  'Z',  0,    0x89, 0xE6, 0x8D, 0x78, 0x04, 0xB9, 64,   0,
          0,    0,    0xF3, 0xA5, 0x81, 0xC4, 0x00, 0x01, 0x00, 0x00, 0x5F, 0x5E}},
    };
    for (const auto& c : cases) {
        const auto r = run_patched(hosttest::dial_with_text(c.body), {"--preferred-base"});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("contract: string 'quarn.dial1' element #2 text_callback wrote past "
                              "a text buffer of 4 bytes: byte 4, at 0x",
                              0),
                  0u)
            << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(" by the instruction at 0x"), std::string::npos) << r.err;
    }
}

// bench holds the module to its contract as run does: one line, exit 1.
TEST(HostContract, BenchReportsAViolationAsRunDoes) {
    GauCopy copy(hosttest::gau_path("quarn.dial1"));
    copy.put(dial_facts().value_callback, {0xFD, 0xD9, 0xEE, 0xC2, 0x04, 0x00}); // std
    const auto r = hosttest::gaugehost(
        {"bench", copy.save("patched.gau"), "--frames", "10", "--cycles", "1", "--preferred-base"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "contract: needle 'quarn.dial1' element #1 value_callback returned with the "
                     "direction flag set\n");
    EXPECT_EQ(r.out, "");
}

// A violation on every frame of a long step: each is counted, a bounded number is listed.
TEST(HostContract, ViolationsOfALongRunAreCountedButKeptBounded) {
    GauCopy copy(hosttest::gau_path("quarn.dial1"));
    copy.put(dial_facts().value_callback, {0xFD, 0xD9, 0xEE, 0xC2, 0x04, 0x00}); // std
    const auto r = hosttest::gaugehost(
        {"run", copy.save("patched.gau"), "--preferred-base", "--script",
         hosttest::save_text("long.json", R"({"steps":[{"frame":3000},{"frame":1}]})")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "contract: needle 'quarn.dial1' element #1 value_callback returned with the "
                     "direction flag set (and 3000 more)\n");
    const auto lines = hosttest::json_lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const size_t kept = gaugehost::ViolationLog::MAX_KEPT;
    EXPECT_EQ(lines[1]["violations"].size(), kept);
    EXPECT_EQ(lines[1]["violations_not_kept"], 3000 - kept);
    EXPECT_EQ(lines[2]["violations"].size(), 0u);
    EXPECT_EQ(lines[2]["violations_not_kept"], 1);
}

// A callback that calls a panel service the host does not offer: the run stops and says which.
TEST(HostContract, AServiceSlotTheHostDoesNotOfferStopsTheRun) {
    GauCopy copy(hosttest::gau_path("quarn.dial1"));
    const gaugehost::PeExport* imports = copy.pe.find_export("ImportTable");
    ASSERT_NE(imports, nullptr);
    const uint32_t services = copy.pe.image_base + imports->rva + 4;
    // mov eax, [ImportTable.services]; call [eax + 4 * 30]; fldz; ret 4
    copy.put(dial_facts().value_callback,
             {0xA1, uint8_t(services), uint8_t(services >> 8), uint8_t(services >> 16),
              uint8_t(services >> 24), 0xFF, 0x50, 4 * 30, 0xD9, 0xEE, 0xC2, 0x04, 0x00});
    const auto r = run_patched(copy, {"--preferred-base"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("panel service slot 30 is not provided"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("value_callback"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
