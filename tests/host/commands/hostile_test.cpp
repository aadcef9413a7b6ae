// Hostile modules and scripts: copies of the built modules whose code is replaced by a few
// instructions assembled here, each aimed at one of gaugehost's promises (exit 0, 1 or 2 with
// one line, bounded memory and time, the host's memory out of the module's reach).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "frame/contract.h"
#include "host/commands/cli.h"
#include "host/commands/picture.h"
#include "host/panel/records.h"
#include "host/panel/session.h"
#include "tests/host/fixture.h"
#include "tests/support/hand_code.h"

namespace {

using namespace gaugehost;
using hosttest::Code;
using hosttest::GauCopy;
using hosttest::gaugehost;

// The dial's needle callback (stdcall, one argument, a double in ST0) replaced by code.
GauCopy dial_with_callback(Code code) {
    GauCopy dial(hosttest::gau_path("quarn.dial1"));
    dial.put(hosttest::dial_facts().value_callback, code.op({0xD9, 0xEE, 0xC2, 0x04, 0x00}).bytes);
    return dial; // ...; fldz; ret 4
}

// A module's library entry routine (stdcall, three arguments) replaced by code that ends by
// returning TRUE.
GauCopy with_entry(const std::string& gauge, Code code) {
    GauCopy copy(hosttest::gau_path(gauge));
    copy.put(copy.pe.image_base + copy.pe.entry_rva,
             code.op({0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00}).bytes); // mov eax, 1; ret 12
    return copy;
}

uint32_t iat_of(const GauCopy& copy, const std::string& name) {
    for (const PeImport& i : copy.pe.imports) {
        if (i.name == name) {
            return copy.pe.image_base + i.iat_rva;
        }
    }
    throw std::runtime_error("no import " + name);
}

// Marks the section that holds va writable, as a packer's or a self-patching module's is.
void make_writable(GauCopy& copy, uint32_t va) {
    const auto le32 = [&](size_t at) {
        return uint32_t(copy.bytes[at]) | uint32_t(copy.bytes[at + 1]) << 8 |
               uint32_t(copy.bytes[at + 2]) << 16 | uint32_t(copy.bytes[at + 3]) << 24;
    };
    const size_t nt = le32(0x3C);
    const size_t sections = nt + 24 + (le32(nt + 20) & 0xFFFF);
    for (unsigned i = 0; i < (le32(nt + 4) >> 16); ++i) {
        const size_t h = sections + 40 * i;
        const uint32_t rva = le32(h + 12), size = le32(h + 8);
        if (va - copy.pe.image_base >= rva && va - copy.pe.image_base < rva + size) {
            copy.bytes[h + 39] |= 0x80; // IMAGE_SCN_MEM_WRITE
        }
    }
}

// The dial with its callback's code replaced, in a section it may write, as a self-patching
// module's is.
GauCopy writable_callback(const Code& code) {
    GauCopy copy = dial_with_callback(code);
    make_writable(copy, hosttest::dial_facts().value_callback);
    return copy;
}

const std::string ONE_FRAME = R"({"steps": [{"frame": 1}]})";

hosttest::CliResult run_with(const GauCopy& copy, const std::string& script,
                             std::vector<std::string> more = {}) {
    std::vector<std::string> args{"run", copy.save("hostile.gau"), "--preferred-base", "--script",
                                  hosttest::save_text("s.json", script)};
    args.insert(args.end(), more.begin(), more.end());
    return gaugehost(args);
}

// Code that rewrites the instruction it is about to run, in a loop: each rewrite makes the
// emulator translate the code again. A few are run as a processor runs them (the rewritten
// instruction takes effect); a flood is stopped as a contract violation.
TEST(HostHostile, SelfModifyingCodeRunsAsWrittenUntilItFloods) {
    // call $+5; pop eax; mov byte [eax + 12], 0xE8: the fldz that follows becomes fld1.
    Code patch_once;
    patch_once.op({0xE8, 0, 0, 0, 0, 0x58, 0xC6, 0x40, 0x09, 0xE8, 0x90, 0x90, 0x90});
    const auto ran = run_with(writable_callback(patch_once), R"({"steps": [{"frame": 2}]})");
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(hosttest::json_lines(ran.out).at(1)["elements"][1]["value_callback"], 1.0);

    // call $+5; pop eax; mov ecx, count; top: mov byte [eax + 10], 0x90; nop; dec ecx; jnz top
    const auto rewriting = [](uint32_t count) {
        Code code;
        code.op({0xE8, 0, 0, 0, 0, 0x58, 0xB9}).imm32(count);
        const size_t top = code.here();
        code.op({0xC6, 0x40, 0x0A, 0x90, 0x90, 0x49}).jnz(top);
        return writable_callback(code);
    };
    const auto stopped = run_with(rewriting(100000), ONE_FRAME);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.err.find("(self-modifying code)"), std::string::npos) << stopped.err;

    // Within the limit of a call, but frame after frame: the run's own limit stops it.
    const auto run_out = run_with(rewriting(450), R"({"steps": [{"frame": 120}]})");
    EXPECT_EQ(run_out.status, 1);
    EXPECT_NE(run_out.err.find("100000 times in the run (self-modifying code)"), std::string::npos)
        << run_out.err;
}

// A callback that calls a panel service in a loop: however many calls a step lists, the run
// keeps a bounded number and counts the rest.
TEST(HostHostile, AFloodOfServiceCallsIsCountedNotKept) {
    constexpr uint32_t CALLS = 12000;
    GauCopy probe(hosttest::gau_path("quarn.dial1"));
    uint32_t import_table = 0;
    for (const PeExport& e : probe.pe.exports) {
        if (e.name == "ImportTable") {
            import_table = probe.pe.image_base + e.rva;
        }
    }
    Code code;
    code.loop_ebx(CALLS);
    const size_t top = code.here();
    // push 0; push 0; mov eax, [ImportTable.services]; call [eax + 4 * slot]
    code.op({0x6A, 0, 0x6A, 0, 0xA1})
        .imm32(import_table + uint32_t(offsetof(GImportTable, services)))
        .op({0xFF, 0x90})
        .imm32(4 * SERVICE_EVENT_TRIGGER)
        .end_loop_ebx(top);
    const GauCopy dial = dial_with_callback(code);
    const auto r = run_with(dial, R"({"steps": [{"frame": 2, "calls": "all"}, {"frame": 2}]})");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = hosttest::json_lines(r.out);
    EXPECT_EQ(lines.at(1)["services"].size(), CallLog<ServiceCall>::MAX_KEPT);
    EXPECT_GE(lines.at(1)["services_not_kept"].get<uint64_t>(),
              2 * CALLS - CallLog<ServiceCall>::MAX_KEPT);
    EXPECT_EQ(lines.at(2)["service_counts"]["event_trigger"], 2 * CALLS);
}

// ranvel with its one import turned into msvcrt's memcmp, and an entry routine that compares
// the 4 MiB heap with itself: the routine's work counts against the call's budget, and the
// clock is looked at between routines.
TEST(HostHostile, RoutineWorkCountsAgainstTheBudgetAndTheClock) {
    GauCopy ranvel(hosttest::gau_path("ranvel"));
    ranvel.replace_text("USER32.dll", "msvcrt.dll");
    ranvel.replace_text("wsprintfA", std::string("memcmp\0\0\0", 9));
    const uint32_t memcmp_iat = iat_of(GauCopy(hosttest::gau_path("ranvel")), "wsprintfA");
    Code code;
    code.loop_ebx(1000);
    const size_t top = code.here();
    code.op({0x68})
        .imm32(layout::HEAP_SIZE)
        .op({0x68})
        .imm32(layout::HEAP)
        .op({0x68})
        .imm32(layout::HEAP)
        .call_import(memcmp_iat)
        .op({0x83, 0xC4, 0x0C}) // add esp, 12: cdecl
        .end_loop_ebx(top);
    ranvel.put(ranvel.pe.image_base + ranvel.pe.entry_rva,
               code.op({0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00}).bytes);
    const auto budget = run_with(ranvel, ONE_FRAME);
    EXPECT_EQ(budget.status, 1);
    EXPECT_NE(budget.err.find("work of the host routines"), std::string::npos) << budget.err;

    const auto timeout =
        run_with(ranvel, ONE_FRAME, {"--budget", "100000000", "--timeout", "0.02"});
    EXPECT_EQ(timeout.status, 2) << timeout.err;
    EXPECT_NE(timeout.err.find("--timeout of 0.02 s"), std::string::npos) << timeout.err;
}

// ostrel's entry routine asks DirectSound for devices: without end, the host runs out of room
// for its objects (bad input, as at load, naming the limit); aimed at the object about to be
// made, the out-pointer is refused as a write to the host's memory.
TEST(HostHostile, DirectSoundCreateNeitherExhaustsNorOverwritesTheHost) {
    const uint32_t create = iat_of(GauCopy(hosttest::gau_path("ostrel")), "DirectSoundCreate");
    Code flood;
    flood.op({0x50}).loop_ebx(100000); // push eax: the out-pointer's target, then the loop
    const size_t top = flood.here();
    // push 0; lea eax, [esp + 8]; push eax; push 0; call [DirectSoundCreate]
    flood.op({0x6A, 0, 0x8D, 0x44, 0x24, 0x08, 0x50, 0x6A, 0})
        .call_import(create)
        .end_loop_ebx(top)
        .op({0x58});
    const auto exhausted = run_with(with_entry("ostrel", flood), ONE_FRAME);
    EXPECT_EQ(exhausted.status, 2);
    EXPECT_EQ(exhausted.err, "gaugehost: the module needs more than the host's 112 KiB for its "
                             "elements and resources\n");

    Code aimed;
    // push eax; push 0; push esp + 4; push 0; call; then the same at [esp] + 8, the next object
    aimed.op({0x50, 0x6A, 0, 0x8D, 0x44, 0x24, 0x04, 0x50, 0x6A, 0})
        .call_import(create)
        .op({0x8B, 0x04, 0x24, 0x83, 0xC0, 0x08, 0x6A, 0, 0x50, 0x6A, 0}) // mov eax,[esp]; add 8
        .call_import(create)
        .op({0x58});
    const auto refused = run_with(with_entry("ostrel", aimed), ONE_FRAME);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("had DSOUND.dll!DirectSoundCreate write to an IDirectSound object"),
              std::string::npos)
        << refused.err;
}

// The host's memory for a module's texts is as large as 128 of the longest strings; one more is
// the host's shortage, said as every other one is, never a null buffer handed to the module.
TEST(HostHostile, TheHostsShortageOfTextMemoryIsBadInputNotTheModulesFault) {
    const std::vector<uint8_t> writes_its_last_byte{0xC6, 0x80, 0x00, 0x04, 0, 0, 0}; // [eax+1024]
    const auto fits =
        run_with(hosttest::dial_with_text(writes_its_last_byte, 128, 1024), ONE_FRAME);
    EXPECT_EQ(fits.status, 0) << fits.err;
    const auto short_by_one =
        run_with(hosttest::dial_with_text(writes_its_last_byte, 129, 1024), ONE_FRAME);
    EXPECT_EQ(short_by_one.status, 2);
    EXPECT_EQ(short_by_one.err,
              "gaugehost: the module needs more than the host's 1024 KiB for its texts\n");
}

// Segment loads of a bad selector fault as user code's do; they are no privileged instructions.
TEST(HostHostile, BadSegmentLoadsAreFaultsNotPrivilegedInstructions) {
    const struct {
        std::vector<uint8_t> code;
        const char* instruction;
    } cases[] = {
        {{0x68, 0x34, 0x12, 0, 0, 0x07}, "pop es"},       // push 0x1234; pop es
        {{0x68, 0x34, 0x12, 0, 0, 0x0F, 0xA1}, "pop fs"}, // push 0x1234; pop fs
        {{0x66, 0xB8, 0x34, 0x12, 0x8E, 0xD0}, "mov ss"}, // mov ax, 0x1234; mov ss
    };
    for (const auto& c : cases) {
        const auto r = run_with(dial_with_callback(Code{c.code}), ONE_FRAME);
        EXPECT_EQ(r.status, 1) << c.instruction;
        EXPECT_NE(r.err.find("general-protection fault"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.instruction), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("privileged"), std::string::npos) << r.err;
    }
}

// Instructions no processor runs, which made the emulator abort the process as it translated
// them (a far CALL or JMP through a register, a lock prefix on CMP, CMPS or BT) or which it
// ran (a lock prefix on anything but a read-modify-write of memory, the x87 included): each
// is the invalid instruction it is, in one line, whether it starts the code or hides behind
// other prefixes, and whether or not the instruction before it shares its bytes. The forms
// that may take a lock still run.
TEST(HostHostile, InstructionsNoProcessorRunsAreInvalid) {
    const struct {
        std::vector<uint8_t> code;
        const char* instruction;
    } cases[] = {
        {{0x67, 0xF0, 0xA7}, "lock cmpsd with 16-bit addresses"},
        {{0xF0, 0x39, 0x00}, "lock cmp [eax], eax"},
        {{0x2E, 0xF0, 0x81, 0x3C, 0x24, 1, 0, 0, 0}, "lock cmp dword [esp], 1"},
        {{0xF0, 0x0F, 0xA3, 0xC0}, "lock bt eax, eax"},
        {{0xF0, 0x0F, 0xBA, 0xE8, 0x01}, "lock bts eax, 1"},
        {{0xFF, 0xD8}, "call far through a register"},
        {{0x66, 0xFF, 0xEC}, "jmp far through a register"},
        // mov al, 0xF0 (whose immediate is a lock prefix), then lock cmpsb
        {{0xB0, 0xF0, 0xF0, 0xA6}, "after an instruction ending in 0xF0"},
        {{0xD9, 0xE8, 0xF0, 0xD9, 0xFE}, "lock fsin"},
        {{0xD9, 0xE8, 0xF0, 0xD8, 0xC1}, "lock fadd st(1)"},
        {{0xF0, 0x9B}, "lock wait"},
        {{0xF0, 0x8B, 0x04, 0x24}, "lock mov eax, [esp]"},
        {{0xF0, 0x8D, 0x04, 0x24}, "lock lea eax, [esp]"},
        {{0xF0, 0x0F, 0xB6, 0x04, 0x24}, "lock movzx eax, byte [esp]"},
        {{0xF0, 0x0F, 0xA2}, "lock cpuid"},
        {{0xF0, 0x9C}, "lock pushf"},
        {{0xF0, 0x01, 0xC0}, "lock add eax, eax: a register destination"},
        {{0xF0, 0xF7, 0xD8}, "lock neg eax"},
    };
    for (const auto& c : cases) {
        const auto r = run_with(dial_with_callback(Code{c.code}), ONE_FRAME);
        EXPECT_EQ(r.status, 1) << c.instruction << ": " << r.err;
        EXPECT_NE(r.err.find("value_callback crashed: invalid instruction at 0x"),
                  std::string::npos)
            << c.instruction << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (std::string(c.instruction).rfind("lock f", 0) == 0 ||
            std::string(c.instruction) == "lock wait") {
            EXPECT_NE(r.err.find("('" + std::string(c.instruction) + "')"), std::string::npos)
                << r.err;
        }
    }
    const std::vector<uint8_t> lockable[] = {
        {0xF0, 0x83, 0x04, 0x24, 0x00},                   // lock add dword [esp], 0
        {0xF0, 0xFF, 0x04, 0x24, 0xF0, 0xFF, 0x0C, 0x24}, // lock inc, lock dec dword [esp]
        {0x66, 0xF0, 0x0F, 0xBA, 0x2C, 0x24, 0x1F},       // lock bts word [esp], 31
        {0xF0, 0x87, 0x04, 0x24, 0x87, 0x04, 0x24},       // lock xchg [esp], eax; xchg back
        {0xF0, 0x0F, 0xC1, 0x0C, 0x24},                   // lock xadd [esp], ecx, ecx = 0
    };
    for (const auto& code : lockable) {
        Code c;
        c.op({0x31, 0xC9}).bytes.insert(c.bytes.end(), code.begin(), code.end()); // xor ecx, ecx
        // A word of the callback's own argument is changed, never the return address.
        Code wrapped;
        wrapped.op({0x83, 0xEC, 0x08})
            .bytes.insert(wrapped.bytes.end(), c.bytes.begin(), c.bytes.end());
        wrapped.op({0x83, 0xC4, 0x08}); // sub esp, 8 ... add esp, 8
        const auto r = run_with(dial_with_callback(wrapped), ONE_FRAME);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Under --cpu the module's code is judged before anything runs, by inspect and run alike: an
// instruction no processor runs breaks the contract there, wherever it lies.
TEST(HostHostile, InspectAndRunJudgeAnInstructionNoProcessorRunsAlike) {
    const GauCopy dial = dial_with_callback(Code{{0xD9, 0xE8, 0xF0, 0xD9, 0xFE, 0xDD, 0xD8}});
    const std::string file = dial.save("lock_fsin.gau");
    const std::string script = hosttest::save_text("s.json", ONE_FRAME);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"inspect", file, "--cpu", "pentium"},
             {"run", file, "--script", script, "--cpu", "pentium"}}) {
        const auto r = gaugehost(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("has an instruction no processor runs: lock fsin at 0x"),
                  std::string::npos)
            << args[0] << ": " << r.err;
    }
    // inspect's verdict, in one line
    const auto verdict = gaugehost({"inspect", file, "--cpu", "pentium"});
    EXPECT_EQ(verdict.out.rfind(file + " does not run on the pentium: contract: '", 0), 0u)
        << verdict.out;
    EXPECT_NE(verdict.out.find("has an instruction no processor runs: lock fsin at 0x"),
              std::string::npos)
        << verdict.out;
}

// Such an instruction written by the module's own code is found as it is written.
TEST(HostHostile, AnUntranslatableInstructionWrittenByTheModuleIsInvalid) {
    // call $+5; pop eax; mov word [eax + 10], 0xD8FF (call far eax); three nops; then the two
    // nops that become that instruction
    Code rewrite;
    rewrite.op(
        {0xE8, 0, 0, 0, 0, 0x58, 0x66, 0xC7, 0x40, 0x0A, 0xFF, 0xD8, 0x90, 0x90, 0x90, 0x90, 0x90});
    const auto r = run_with(writable_callback(rewrite), ONE_FRAME);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("value_callback crashed: invalid instruction at 0x"), std::string::npos)
        << r.err;
}

// Scripts that are not what they seem: refused as bad input before the module is loaded.
TEST(HostHostile, HostileScriptsAreBadInput) {
    std::string deep = R"({"steps": [)";
    deep += std::string(100, '[') + std::string(100, ']') + "]}";
    const struct {
        std::string script;
        const char* says;
    } cases[] = {
        {std::string(R"({"steps": []})") + '\0' + "garbage", "a NUL byte at offset 13"},
        {R"({"steps": []} {"steps": []})", "more text after the script's JSON has ended"},
        {deep, "nested deeper than 64 levels"},
        {R"({"steps": [{"frame": 1e400}]})", "malformed script"},
        {R"({"steps": [{"var": {"0x98": 1, "0x98": 2}}]})", "appears twice"},
    };
    for (const auto& c : cases) {
        const auto r = gaugehost({"run", hosttest::gau_path("quarn.dial1"), "--script",
                                  hosttest::save_text("s.json", c.script)});
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A script far too long to read within the deadline meets it while it is read.
    std::string steps = R"({"steps": [)";
    for (int i = 0; i < 400000; ++i) {
        steps += R"({"var": {"0x98": 1}},)";
    }
    steps += R"({"frame": 1}]})";
    const auto slow = gaugehost({"run", hosttest::gau_path("quarn.dial1"), "--timeout", "0.001",
                                 "--script", hosttest::save_text("s.json", steps)});
    EXPECT_EQ(slow.status, 2);
    EXPECT_NE(slow.err.find("--timeout of 0.001 s (while"), std::string::npos) << slow.err;
    const auto nan = gaugehost({"run", hosttest::gau_path("quarn.dial1"), "--timeout", "nan",
                                "--script", hosttest::save_text("s.json", ONE_FRAME)});
    EXPECT_EQ(nan.status, 2);
}

// A standard output that cannot be written (closed, a full disk) fails the command, with its
// one line, whatever the command; a run stops at its first line, not at the end of its work
// (which would take longer than its --timeout here).
TEST(HostHostile, AnOutputThatCannotBeWrittenIsBadOutput) {
    const std::string script = hosttest::save_text("s.json", ONE_FRAME);
    const std::string dial = hosttest::gau_path("quarn.dial1");
    const std::string long_run =
        hosttest::save_text("long.json", R"({"steps": [{"frame": 100000}, {"frame": 100000}]})");
    const std::vector<std::vector<std::string>> commands = {
        {"inspect", dial},
        {"run", dial, "--script", script},
        {"run", hosttest::gau_path("ostrel"), "--script", long_run, "--timeout", "2"},
        {"bench", dial, "--frames", "1", "--cycles", "1"},
        {"serve", dial, "--port", "0"}, // ends before it answers anyone: nobody has its address
        {"--version"},
    };
    for (const auto& args : commands) {
        std::vector<const char*> argv{"gaugehost"};
        for (const auto& a : args) {
            argv.push_back(a.c_str());
        }
        std::ostream closed(nullptr); // every write fails, as to a closed descriptor
        std::ostringstream err;
        EXPECT_EQ(gaugehost_main(int(argv.size()), argv.data(), closed, err), 2) << args[0];
        EXPECT_EQ(err.str(), "gaugehost: cannot write standard output\n") << args[0];
    }
    const auto anim = gaugehost({"run", dial, "--script", script, "--anim", "/dev/full"});
    EXPECT_EQ(anim.status, 2);
    EXPECT_EQ(anim.err, "gaugehost: cannot write /dev/full\n");
}

// A reader that leaves (`gaugehost inspect x.gau | head -1`) ends the command at once and
// quietly, as a Unix tool ends: status 141, nothing on standard error. A run stops within its
// first steps (what fills its output's buffer), not at the end of its work (which would take
// longer than its --timeout here). The command runs in a child whose standard output is a
// pipe nobody reads.
TEST(HostHostile, AReaderThatLeavesEndsTheCommandQuietly) {
    const std::string dial = hosttest::gau_path("quarn.dial1");
    std::string steps = R"({"steps": [{"frame": 200})";
    for (int i = 0; i < 1000; ++i) {
        steps += R"(, {"frame": 200})";
    }
    const std::string long_run = hosttest::save_text("long.json", steps + "]}");
    const std::vector<std::vector<std::string>> commands = {
        {"inspect", dial},
        {"run", hosttest::gau_path("ostrel"), "--script", long_run, "--timeout", "5"},
    };
    for (const auto& args : commands) {
        int gone[2], said[2];
        ASSERT_EQ(pipe(gone), 0);
        ASSERT_EQ(pipe(said), 0);
        close(gone[0]);
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(gone[1], 1);
            std::signal(SIGPIPE, SIG_IGN); // as gaugehost's main does
            std::vector<const char*> argv{"gaugehost"};
            for (const auto& a : args) {
                argv.push_back(a.c_str());
            }
            std::ostringstream err;
            const int status = gaugehost_main(int(argv.size()), argv.data(), std::cout, err);
            const std::string text = err.str();
            (void)!write(said[1], text.data(), text.size());
            _exit(status);
        }
        close(gone[1]);
        close(said[1]);
        std::string err;
        char buffer[512];
        for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;) {
            err.append(buffer, size_t(n));
        }
        close(said[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << args[0];
        EXPECT_EQ(WEXITSTATUS(status), 141) << args[0] << ": " << err;
        EXPECT_EQ(err, "") << args[0];
    }
}

// Two outputs on one file would leave only the last one written, and an output on an input
// would destroy it: refused before the module is loaded, naming both, and nothing written.
TEST(HostHostile, TwoFilesOnOnePathAreRefusedBeforeAnythingIsWritten) {
    const std::string script = hosttest::save_text("same.json", ONE_FRAME);
    const std::string dial = hosttest::gau_path("quarn.dial1");
    const std::string out = hosttest::temp_path("same.out");
    const std::string via_dot =
        out.substr(0, out.rfind('/')) + "/./" + out.substr(out.rfind('/') + 1);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"run", dial, "--script", script, "--wav-out", out, "--trace", out},
         "--wav-out and --trace name the same file " + out},
        {{"run", dial, "--script", script, "--plot", out, "--anim", via_dot},
         "--anim and --plot name the same file " + out},
        {{"run", dial, "--script", script, "--trace", script},
         "--script and --trace name the same file " + script},
        {{"render", dial, "--out", dial},
         "the module " + dial + " and --out name the same file " + dial},
        {{"render", dial, "--out", out, "--wav-out", dial},
         "the module " + dial + " and --wav-out name the same file " + dial},
    };
    const auto bytes_of = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string dial_before = bytes_of(dial);
    for (const auto& c : cases) {
        const auto r = gaugehost(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, "gaugehost: " + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
    }
    EXPECT_EQ(bytes_of(script), ONE_FRAME);
    EXPECT_TRUE(bytes_of(dial) == dial_before);
}

// An entry routine that loops on FSIN, which the host computes on its own x87 at many plain
// instructions' cost: that work counts against the call's budget, and the clock is looked at
// while it goes on (a budget of 100 million such instructions once ran for 19 s past a
// one-second --timeout).
TEST(HostHostile, TheHostsX87WorkCountsAgainstTheBudgetAndTheClock) {
    const auto fsin_loop = [](uint32_t times) {
        Code code;
        code.loop_ebx(times);
        const size_t top = code.here();
        code.op({0xD9, 0xE8, 0xD9, 0xFE, 0xDD, 0xD8}) // fld1; fsin; fstp st(0)
            .end_loop_ebx(top);
        return with_entry("quarn.dial1", code);
    };
    // 100,000 of them are 500,000 instructions, but forty times that much of the host's work.
    const auto budget = run_with(fsin_loop(100000), ONE_FRAME);
    EXPECT_EQ(budget.status, 1) << budget.err;
    EXPECT_NE(budget.err.find("the x87 instructions the host computed for it"), std::string::npos)
        << budget.err;

    const auto timeout =
        run_with(fsin_loop(100000000), ONE_FRAME, {"--budget", "100000000", "--timeout", "0.2"});
    EXPECT_EQ(timeout.status, 2) << timeout.err;
    EXPECT_NE(timeout.err.find("--timeout of 0.2 s (computing x87 instructions"), std::string::npos)
        << timeout.err;
}

// A bitmap resource whose size runs past the image is a bad file, for whatever draws it.
TEST(HostHostile, ABitmapPastTheImageIsBadInput) {
    PeFile pe = read_pe(hosttest::gau_path("quarn.dial1"));
    for (PeResource& r : pe.resources) {
        if (!r.type.named && r.type.id == 2) {
            r.size = pe.size_of_image - r.rva + 1;
        }
    }
    HostOptions options;
    options.preferred_base = true;
    Session s(std::move(pe), options);
    try {
        module_bitmaps(s);
        ADD_FAILURE() << "no error";
    } catch (const BadInput& e) {
        EXPECT_NE(std::string(e.what()).find("run past the module's image"), std::string::npos)
            << e.what();
    }
}

} // namespace
