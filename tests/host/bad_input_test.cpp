// Broken files and scripts: exit status 2 and one clear line, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "host/records.h"
#include "host/session.h"
#include "tests/host/fixture.h"

namespace {

using hosttest::dial_facts;
using hosttest::GauCopy;

// One corruption of a gauge module. The patch edits a private copy of the file's bytes, and
// message is a substring the single error line must contain. Gauge names the module that is
// copied; only the unsupported-import case changes it from the default dial.
struct BrokenFile {
    const char* name;
    std::function<void(GauCopy&)> patch;
    const char* message; // what the one line on standard error must say
    const char* gauge = "quarn.dial1";
};

// Reads the PE header offset that the MZ header stores at 0x3C, assembling the four bytes
// little-endian, so patches find the file and optional headers wherever the image puts them.
uint32_t pe_offset(const GauCopy& g) {
    return uint32_t(g.bytes[0x3C] | g.bytes[0x3D] << 8 | g.bytes[0x3E] << 16 | g.bytes[0x3F] << 24);
}

TEST(HostBadInput, BrokenModuleFilesExitTwoWithOneLine) {
    const BrokenFile cases[] = {
        {"empty", [](GauCopy& g) { g.bytes.clear(); }, "not a PE file: the file is empty"},
        {"truncated", [](GauCopy& g) { g.bytes.resize(g.bytes.size() / 2); }, "truncated: section"},
        {"headers cut", [](GauCopy& g) { g.bytes.resize(200); }, "truncated"},
        {"no MZ", [](GauCopy& g) { g.bytes[0] = 'X'; }, "not a PE file: no MZ signature"},
        {"PE32+",
         [](GauCopy& g) {
             // The optional header begins 24 bytes past the PE signature: 4 signature bytes plus
             // the 20-byte file header. The magic 0x20B, written low byte first, marks a PE32+
             // image.
             const uint32_t opt = pe_offset(g) + 24;
             g.bytes[opt] = 0x0B;
             g.bytes[opt + 1] = 0x02;
         },
         "not a 32-bit module: PE32+ (64-bit) image"},
        {"x64 machine",
         [](GauCopy& g) {
             // The machine field follows the 4-byte signature. The bytes 0x64, 0x86 make it
             // 0x8664, the x64 machine, which the error prints as 0x00008664.
             g.bytes[pe_offset(g) + 4] = 0x64;
             g.bytes[pe_offset(g) + 5] = 0x86;
         },
         "not a 32-bit x86 module: machine 0x00008664"},
        {"no Linkage", [](GauCopy& g) { g.replace_text("Linkage", "Linkagf"); },
         "no Linkage export"},
        {"no ImportTable", [](GauCopy& g) { g.replace_text("ImportTable", "ImportTablf"); },
         "no ImportTable export"},
        {"gauge name outside", [](GauCopy& g) { g.put32(dial_facts().header + 4, 0x10); },
         "header_name at 0x00000010 lies outside the image"},
        {"linkage_id", [](GauCopy& g) { g.put32(dial_facts().linkage, 0x14); },
         "linkage_id is 0x00000014, expected 0x00000013"},
        {"cycle", [](GauCopy& g) { g.put32(dial_facts().needle + 40, dial_facts().face_children); },
         "the element tree has a cycle: element #2"},
        {"failure list outside", [](GauCopy& g) { g.put32(dial_facts().needle + 44, 0x10); },
         "the failure list of element #1 at 0x00000010 lies outside the image"},
        {"element type 5", [](GauCopy& g) { g.put32(dial_facts().needle, 5); },
         "unknown element_type 5 in element #1"},
        {"unsupported import", [](GauCopy& g) { g.replace_text("wsprintfA", "wsprintfQ"); },
         "unsupported import USER32.dll!wsprintfQ", "ranvel"},
        {"mouse list unbalanced", [](GauCopy& g) { g.put32(dial_facts().mouse_list, 3); },
         "mouse list record #0 closes a parent area that was never opened"},
    };
    // Every case goes through both inspect and run, so either command must reject the corrupted
    // file with the same status and message.
    for (const BrokenFile& c : cases) {
        SCOPED_TRACE(c.name);
        GauCopy copy(hosttest::gau_path(c.gauge));
        // ASSERT ends the test if a patch throws, rather than running commands on a half-patched
        // copy.
        ASSERT_NO_THROW(c.patch(copy)) << c.name;
        const std::string file = copy.save("broken.gau");
        for (const char* command : {"inspect", "run"}) {
            std::vector<std::string> args{command, file};
            // Run needs a script. An empty steps list means any failure comes from loading the
            // module, not from a step.
            if (std::string(command) == "run") {
                // Patched pointers carry no relocation: the image stays where they point.
                args.insert(args.end(), {"--preferred-base", "--script",
                                         hosttest::save_text("s.json", R"({"steps":[]})")});
            }
            const auto r = hosttest::gaugehost(args);
            // A status of 2 alone does not pass. Standard error must also contain the expected
            // text and exactly one newline, so a crash trace or a second line fails the case.
            EXPECT_EQ(r.status, 2) << c.name << " " << command << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos)
                << c.name << " " << command << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        }
    }
}

TEST(HostBadInput, MouseListWithoutEndRecordIsRejected) {
    gaugehost::Session s(hosttest::gau_path("quarn.dial1"), {});
    // Child records right up to the end of the image, and no end record.
    const uint32_t end = s.module().base + s.module().size;
    // Records sit 44 bytes apart. With end = base + size, list is end - 224. The loop writes 2 at
    // end-224, -180, -136, -92 and -48. The next record, at end-4, would reach end+40, so the loop
    // stops with the last 4 bytes untouched.
    const uint32_t list = end - 5 * 44 - 4;
    for (uint32_t at = list; at + 44 <= end; at += 44) {
        s.guest().write32(at, 2);
    }
    try {
        // Only BadInput is caught. A normal return reaches FAIL, and any other exception also
        // fails the test, so the reader must stop at the image's end and say so.
        s.read_mouse_list(list);
        FAIL() << "accepted a mouse list without its end record";
    } catch (const gaugehost::BadInput& e) {
        EXPECT_NE(std::string(e.what()).find("has no end record"), std::string::npos) << e.what();
    }
}

TEST(HostBadInput, MalformedScriptsExitTwo) {
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"{\"steps\": [", "malformed script"},
        {"[]", "expected an object with a \"steps\" array"},
        {R"({"steps":[{"glide":1}]})", "step 1 is not one of"},
        {R"({"steps":[{"frame":0}]})", "step 1 is not one of"},
        {R"({"steps":[{"click":[1]}]})", "step 1 is not one of"},
        {R"({"steps":[{"set":{"altitude":3}}]})", "sets unknown \"altitude\""},
        {R"({"steps":[{"var":{"boost":3}}]})", "'boost' is no variable id"},
        {R"({"steps":[{"var":{"0x98":"high"}}]})", "must be a number"},
        {R"({"steps":[{"call":"explode"}]})", "calls unknown routine \"explode\""},
        {R"({"steps":[],"speed":2})", "unknown key \"speed\""},
        // Numbers the module or the click could not take as they stand are refused, not cut.
        {R"({"install_value":4294967296,"steps":[]})", "install_value must be a whole number"},
        {R"({"steps":[{"call":"generate","value":99999999999}]})", "step 1 is not one of"},
        {R"({"steps":[{"click":[99999999999,3]}]})", "step 1 is not one of"},
        {R"({"steps":[{"click":[18446744073709551615,3]}]})", "step 1 is not one of"},
    };
    for (const auto& c : cases) {
        const auto r = hosttest::gaugehost({"run", hosttest::gau_path("quarn.dial1"), "--script",
                                            hosttest::save_text("s.json", c.script)});
        EXPECT_EQ(r.status, 2) << c.script;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.script << ": " << r.err;
        // Empty standard output shows each script was refused while it was read, before the run
        // printed anything.
        EXPECT_EQ(r.out, "") << "a malformed script must not start the run: " << c.script;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(HostBadInput, ADirectoryOrDeviceIsNoModuleOrScript) {
    const std::string dial = hosttest::gau_path("quarn.dial1");
    const std::string script = hosttest::save_text("s.json", R"({"steps":[]})");
    const std::string dir = hosttest::temp_path("a-directory");
    // If the directory is left from an earlier run, create_directory returns false and does not
    // throw.
    std::filesystem::create_directory(dir);
    const std::vector<std::string> cases[] = {
        {"inspect", dir},
        {"inspect", "/dev/zero"},
        {"run", dir, "--script", script},
        {"run", dial, "--script", dir},
        {"run", dial, "--script", "/dev/zero"},
    };
    for (const auto& args : cases) {
        const auto r = hosttest::gaugehost(args);
        // args[1] and the last argument between them name the path under test: the module for
        // inspect, and the script for the last two run cases.
        EXPECT_EQ(r.status, 2) << args[1] << " " << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

} // namespace
