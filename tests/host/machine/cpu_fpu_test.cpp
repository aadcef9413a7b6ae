// The instruction set and floating-point state a module may rely on: --cpu against code the
// module holds or executes, --fpu as the control word every callee starts with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "host/machine/emulator/guest.h"
#include "tests/host/fixture.h"

namespace {

using hosttest::dial_facts;
using hosttest::GauCopy;
using Bytes = std::vector<uint8_t>;

const char* const FRAME_SCRIPT = R"({"steps":[{"var":{"0x98":1700}},{"frame":1}]})";

// The dial with nothing beyond the Pentium in its code but callback, its needle's callback.
std::string pentium_dial(const Bytes& callback) {
    GauCopy copy(hosttest::gau_path("quarn.dial1"));
    copy.strip_beyond(gaugehost::Cpu::Pentium);
    copy.put(dial_facts().value_callback, callback);
    return copy.save("patched.gau");
}

hosttest::CliResult run_frame(const std::string& gau, std::vector<std::string> extra) {
    std::vector<std::string> args{"run", gau, "--preferred-base", "--script",
                                  hosttest::save_text("frame.json", FRAME_SCRIPT)};
    args.insert(args.end(), extra.begin(), extra.end());
    return hosttest::gaugehost(args);
}

std::string at(uint32_t offset) {
    return gaugehost::hex32(dial_facts().value_callback + offset);
}

const Bytes RETURN_ZERO = {0xD9, 0xEE, 0xC2, 0x04, 0x00}; // fldz; ret 4

Bytes then_return_zero(Bytes code) {
    code.insert(code.end(), RETURN_ZERO.begin(), RETURN_ZERO.end());
    return code;
}

TEST(HostCpu, InstructionsBeyondTheChosenCpuBreakTheContract) {
    const std::string needle = "needle 'quarn.dial1' element #1 value_callback ";
    // cvtsi2sd xmm0, eax: in plain sight of the sweep of the module's code.
    const Bytes sse2 = then_return_zero({0xF2, 0x0F, 0x2A, 0xC0});
    // jmp +1 over the opcode of mov eax, imm32 into its immediate: cmove eax, ecx; nop. The
    // sweep reads only the mov; the check of executed blocks sees the cmove.
    const Bytes hidden_cmov = then_return_zero({0xEB, 0x01, 0xB8, 0x0F, 0x44, 0xC1, 0x90});
    const struct {
        const char* name;
        Bytes code;
        std::vector<std::string> options;
        int status;
        // The line on standard error, after "contract: 'FILE' " where the sweep found it
        // first, and before any "(and N more)"; and the line for its execution, if another.
        bool found_in_code;
        std::string first;
        std::string executed;
    } cases[] = {
        {"SSE2 on a Pentium",
         sse2,
         {"--cpu", "pentium"},
         1,
         true,
         "has cvtsi2sd at " + at(0) + " (SSE2, pentium4 and later), beyond --cpu pentium",
         needle + "executed cvtsi2sd at " + at(0) +
             " (SSE2, pentium4 and later), beyond --cpu pentium"},
        {"SSE2 on a Pentium 4", sse2, {"--cpu", "pentium4"}, 0, false, "", ""},
        {"SSE2 unchecked", sse2, {}, 0, false, "", ""},
        {"hidden CMOV on a Pentium",
         hidden_cmov,
         {"--cpu", "pentium"},
         1,
         false,
         needle + "executed cmove at " + at(3) +
             " (CMOV, pentium2 and later), beyond --cpu pentium",
         ""},
        {"hidden CMOV on a Pentium II", hidden_cmov, {"--cpu", "pentium2"}, 0, false, "", ""},
        {"3DNow! on the latest listed",
         then_return_zero({0x0F, 0x0E}), // femms
         {"--cpu", "haswell"},
         1,
         true,
         "has femms at " + at(0) + " (3DNow!, no listed CPU), beyond --cpu haswell",
         needle + "executed femms at " + at(0)},
        // Capstone files these under no group: each is placed by the CPU that brought it.
        {"endbr32 on a Pentium",
         then_return_zero({0xF3, 0x0F, 0x1E, 0xFB}),
         {"--cpu", "pentium"},
         1,
         true,
         "has endbr32 at " + at(0) + " (P6, pentium2 and later), beyond --cpu pentium",
         needle + "executed endbr32 at " + at(0)},
        {"endbr32 on a Pentium II",
         then_return_zero({0xF3, 0x0F, 0x1E, 0xFB}),
         {"--cpu", "pentium2"},
         0,
         false,
         "",
         ""},
        {"clwb on the latest listed",
         then_return_zero({0x66, 0x0F, 0xAE, 0x30}), // clwb [eax]
         {"--cpu", "haswell"},
         1,
         true,
         "has clwb at " + at(0) + " (later than haswell, no listed CPU), beyond --cpu haswell",
         needle + "executed clwb"},
    };
    for (const auto& c : cases) {
        const std::string gau = pentium_dial(c.code);
        const auto r = run_frame(gau, c.options);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.name;
            continue;
        }
        const std::string who =
            c.found_in_code ? "'" + std::filesystem::path(gau).filename().string() + "' " : "";
        EXPECT_EQ(r.err.rfind("contract: " + who + c.first, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find(c.executed), std::string::npos) << c.name << ": " << r.out;
    }
}

TEST(HostCpu, InspectNamesEachExtensionWithItsFirstAddress) {
    const struct {
        const char* name;
        Bytes code;
        const char* extension;
        const char* cpu;
        const char* mnemonic;
    } cases[] = {
        {"emms", {0x0F, 0x77}, "MMX", "pentium-mmx", "emms"},
        // Capstone files these two under the FPU alone.
        {"fcomip", {0xDF, 0xF1}, "CMOV", "pentium2", "fcomip"},
        {"fisttp", {0xDD, 0x08}, "SSE3", "prescott", "fisttp"},
        {"pshufw on MMX registers", {0x0F, 0x70, 0xC1, 0x1B}, "SSE", "pentium3", "pshufw"},
        {"multi-byte nop", {0x0F, 0x1F, 0x40, 0x00}, "P6", "pentium2", "nop"},
    };
    for (const auto& c : cases) {
        const auto r = hosttest::gaugehost(
            {"inspect", pentium_dial(then_return_zero(c.code)), "--json", "--cpu", "pentium"});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("has ") + c.mnemonic + " at " + at(0)), std::string::npos)
            << c.name << ": " << r.err;
        const auto set = nlohmann::json::parse(r.out).at("instruction_set");
        EXPECT_EQ(set.at("oldest_cpu"), c.cpu) << c.name;
        const auto uses = set.at("extensions");
        const auto use = std::find_if(uses.begin(), uses.end(), [&](const nlohmann::json& u) {
            return u.at("extension") == c.extension;
        });
        ASSERT_NE(use, uses.end()) << c.name << ": " << uses;
        EXPECT_EQ(use->at("cpu"), c.cpu) << c.name;
        EXPECT_EQ(use->at("first_address"), at(0)) << c.name;
        EXPECT_EQ(use->at("first_mnemonic"), c.mnemonic) << c.name;
        EXPECT_EQ(use->at("count"), 1) << c.name;
    }
}

// No instruction anywhere in a module's code beyond the Pentium's; inspect says so in one line.
TEST(HostCpu, EveryModuleRunsOnAPentium) {
    for (const char* gauge : {"quarn.dial1", "ranvel", "ostrel"}) {
        const std::string file = hosttest::gau_path(gauge);
        const auto r = hosttest::gaugehost({"inspect", file, "--cpu", "pentium"});
        EXPECT_EQ(r.status, 0) << gauge << ": " << r.err;
        EXPECT_EQ(r.out.rfind(file + " runs on the pentium: its code needs the ", 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}

// The callback returns the control word it finds, and sets an exception flag in MXCSR, which
// a callee may leave behind.
TEST(HostFpu, TheCalleeStartsWithTheControlWordChosen) {
    const Bytes report_control_word = {
        0x83, 0xEC, 0x04,       // sub esp, 4
        0x0F, 0xAE, 0x1C, 0x24, // stmxcsr [esp]
        0x83, 0x0C, 0x24, 0x20, // or dword [esp], 0x20: the precision flag
        0x0F, 0xAE, 0x14, 0x24, // ldmxcsr [esp]
        0xD9, 0x3C, 0x24,       // fnstcw [esp]
        0xDF, 0x04, 0x24,       // fild word [esp]
        0x83, 0xC4, 0x04,       // add esp, 4
        0xC2, 0x04, 0x00,       // ret 4
    };
    const std::string gau = pentium_dial(report_control_word);
    const struct {
        std::vector<std::string> options;
        int control_word;
    } cases[] = {
        {{}, 0x027F},
        {{"--fpu", "precision=53,rounding=nearest"}, 0x027F},
        {{"--fpu", "precision=24"}, 0x007F},
        {{"--fpu", "precision=64"}, 0x037F},
        {{"--fpu", "rounding=down"}, 0x067F},
        {{"--fpu", "rounding=up"}, 0x0A7F},
        {{"--fpu", "rounding=zero,precision=24"}, 0x0C7F},
    };
    for (const auto& c : cases) {
        const auto r = run_frame(gau, c.options);
        const std::string seen = R"("value_callback":)" + std::to_string(c.control_word) + ".0";
        EXPECT_EQ(r.status, 0) << c.control_word << ": " << r.err;
        EXPECT_NE(r.out.find(seen), std::string::npos) << c.control_word << ": " << r.out;
    }
}

TEST(HostFpu, BadCpuOrFpuValuesAreBadInput) {
    const std::string gau = hosttest::gau_path("quarn.dial1");
    const std::string script = hosttest::save_text("frame.json", FRAME_SCRIPT);
    const std::vector<std::string> cases[] = {
        {"run", gau, "--script", script, "--fpu", "precision=32"},
        {"run", gau, "--script", script, "--fpu", "rounding=nearest,rounding=up"},
        {"run", gau, "--script", script, "--fpu", "precision"},
        {"run", gau, "--script", script, "--fpu", "precision=53,"},
        {"run", gau, "--script", script, "--fpu", ""},
        {"run", gau, "--script", script, "--fpu", "Precision=53"},
        {"run", gau, "--script", script, "--fpu", "precision=53;rounding=up"},
        {"render", gau, "--out", hosttest::temp_path("x.png"), "--fpu", "rounding=even"},
        {"run", gau, "--script", script, "--cpu", "pentium5"},
        {"run", gau, "--script", script, "--cpu", ""},
        {"render", gau, "--out", hosttest::temp_path("x.png"), "--cpu", "Pentium"},
        {"inspect", gau, "--cpu", "k6"},
    };
    for (const auto& args : cases) {
        const auto r = hosttest::gaugehost(args);
        const std::string option = args[args.size() - 2];
        EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
        EXPECT_EQ(r.err.rfind("gaugehost: " + option + " \"" + args.back() + "\"", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
