// Broken files and scripts: exit status 2 and one clear line, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "host/panel/records.h"
#include "host/panel/session.h"
#include "tests/host/fixture.h"

namespace {

using hosttest::dial_facts;
using hosttest::GauCopy;

// One corruption of a gauge module. The patch changes the loaded bytes before they are saved, and
// message must appear in the lone line on standard error. The default gauge is the dial; only the
// import case uses the other module.
struct BrokenFile {
    const char* name;
    std::function<void(GauCopy&)> patch;
    const char* message; // what the one line on standard error must say
    const char* gauge = "quarn.dial1";
};

// Reads e_lfanew, the four little-endian bytes at 0x3C of the MZ header. This gives the offset of
// the PE signature that the patches below count from.
uint32_t pe_offset(const GauCopy& g) {
    return uint32_t(g.bytes[0x3C] | g.bytes[0x3D] << 8 | g.bytes[0x3E] << 16 | g.bytes[0x3F] << 24);
}

TEST(HostBadInput, BrokenModuleFilesExitTwoWithOneLine) {
    const BrokenFile cases[] = {
        {"empty", [](GauCopy& g) { g.bytes.clear(); }, "not a PE file: the file is empty"},
        {"truncated", [](GauCopy& g) { g.bytes.resize(g.bytes.size() / 2); }, "truncated: section"},
        {"headers cut", [](GauCopy& g) { g.bytes.resize(200); }, "truncated"},
        {"no MZ", [](GauCopy& g) { g.bytes[0] = 'X'; },
         "broken.gau: not a PE file: no MZ signature"},
        {"PE32+",
         [](GauCopy& g) {
             // The optional header magic lies 24 bytes past the signature (4 signature bytes plus
             // a 20-byte file header). Writing 0x0B then 0x02 stores 0x20B, the PE32+ magic.
             const uint32_t opt = pe_offset(g) + 24;
             g.bytes[opt] = 0x0B;
             g.bytes[opt + 1] = 0x02;
         },
         "not a 32-bit module: PE32+ (64-bit) image"},
        {"x64 machine",
         [](GauCopy& g) {
             // The machine field sits right after the signature. 0x64 then 0x86 stores 0x8664, the
             // x64 machine code that the expected message prints in eight hex digits.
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
        {"97 sections",
         [](GauCopy& g) {
             // NumberOfSections is the 16-bit field at signature + 6. Storing 97 with a zero high
             // byte puts it one above the 96 the message names as the limit.
             g.bytes[pe_offset(g) + 6] = 97;
             g.bytes[pe_offset(g) + 7] = 0;
         },
         "97 sections, more than the 96 a Windows loader accepts"},
        {"unsupported import", [](GauCopy& g) { g.replace_text("wsprintfA", "wsprintfQ"); },
         "unsupported import USER32.dll!wsprintfQ", "ranvel"},
        {"mouse list unbalanced", [](GauCopy& g) { g.put32(dial_facts().mouse_list, 3); },
         "mouse list record #0 closes a parent area that was never opened"},
    };
    // Both commands open the same broken file. The check is therefore expected to sit where
    // inspect and run both load the module, and to produce the same line.
    for (const BrokenFile& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy is written under the fixed name broken.gau, which is why the no-MZ case can
        // expect the message to begin with that file name.
        GauCopy copy(hosttest::gau_path(c.gauge));
        ASSERT_NO_THROW(c.patch(copy)) << c.name;
        const std::string file = copy.save("broken.gau");
        for (const char* command : {"inspect", "run"}) {
            std::vector<std::string> args{command, file};
            // An empty steps list keeps run from reaching any step, so a failure here can only
            // come from loading.
            if (std::string(command) == "run") {
                // Patched pointers carry no relocation: the image stays where they point.
                args.insert(args.end(), {"--preferred-base", "--script",
                                         hosttest::save_text("s.json", R"({"steps":[]})")});
            }
            const auto r = hosttest::gaugehost(args);
            EXPECT_EQ(r.status, 2) << c.name << " " << command << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos)
                << c.name << " " << command << ": " << r.err;
            // Exactly one newline on standard error rules out a crash report, a stack trace or a
            // second message line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        }
    }
}

TEST(HostBadInput, MouseListWithoutEndRecordIsRejected) {
    gaugehost::Session s(hosttest::gau_path("quarn.dial1"), {});
    // Child records right up to the end of the image, and no end record.
    const uint32_t end = s.module().base + s.module().size;
    // Worked layout for 44-byte records: list = end - 224. The loop fills records at end-224,
    // -180, -136, -92 and -48 with 2. It stops before end-4, whose record would end 40 bytes past
    // the image, so no end record is ever written.
    const uint32_t list = end - 5 * 44 - 4;
    for (uint32_t at = list; at + 44 <= end; at += 44) {
        s.guest().write32(at, 2);
    }
    try {
        // read_mouse_list is given the guest memory and module bounds directly. It must throw
        // BadInput on reaching the image's end, and it must not read past that end.
        gaugehost::read_mouse_list(s.guest(), s.module(), list);
        FAIL() << "accepted a mouse list without its end record";
    } catch (const gaugehost::BadInput& e) {
        EXPECT_NE(std::string(e.what()).find("has no end record"), std::string::npos) << e.what();
    }
}

TEST(HostBadInput, MalformedScriptsExitTwo) {
    const struct {
        const char* script;
        // Column numbers count from 1. For example, "{\"steps\": [" has 11 characters, so running
        // out of input is reported at column 12. In the trailing-comma case, the ']' is character
        // 23.
        const char* message;
    } cases[] = {
        {"{\"steps\": [", "line 1, column 12: the script ends before its JSON is complete"},
        {"{\"steps\": [\n  {frame: 1}]}", "line 2, column 5: this is no JSON value"},
        {R"({"steps":[{"frame":1},]})", "line 1, column 23: found ']' where a value belongs"},
        {"[]", "expected an object with a \"steps\" array"},
        {R"({"steps":[{"jump":1}]})", "step 1: \"jump\" is no step"},
        {R"({"steps":[{"frame":1},{"frame":0}]})", "step 2: frame count 0 is outside 1..100000"},
        {R"({"steps":[{"frame":-3}]})", "step 1: frame count -3 is outside 1..100000"},
        {R"({"steps":[{"frame":2,"calls":"some"}]})", "step 1: \"calls\" can only be \"all\""},
        {R"({"steps":[{"click":[1]}]})", "step 1: click takes [x, y]"},
        {R"({"steps":[{"click":[1,2],"button":3}]})", "\"button\" does not belong in a click step"},
        {R"({"steps":[{"set":{"altitude":3}}]})", "set has no \"altitude\""},
        {R"({"steps":[{"var":{"boost":3}}]})", "\"boost\" is no variable number"},
        {R"({"steps":[{"var":{"+12":3}}]})", "\"+12\" is no variable number"},
        {R"({"steps":[{"var":{" 12":3}}]})", "\" 12\" is no variable number"},
        {R"({"steps":[{"var":{"0x":3}}]})", "\"0x\" is no variable number"},
        {R"({"steps":[{"var":{"4294967296":3}}]})", "is no variable number"},
        {R"({"steps":[{"var":{"0x98":"high"}}]})", "must be a number"},
        {R"({"steps":[{"var":{"0x98":1,"0x98":2}}]})", "the key \"0x98\" appears twice"},
        {R"({"steps":[{"frame":1,"frame":2}]})", "the key \"frame\" appears twice"},
        {R"({"steps":[{"call":"explode"}]})", "there is no routine \"explode\""},
        {R"({"steps":[{"call":"kill"},{"call":"kill"}]})",
         "step 2: kill, but the gauge is not installed"},
        {R"({"steps":[{"call":"kill"},{"frame":1}]})",
         "step 2: frame, but the gauge was killed at step 1 and not installed again"},
        {R"({"steps":[{"call":"kill"},{"call":"install"},{"fly":{"knots":1,"seconds":1}},
            {"call":"kill"},{"fly":{"knots":1,"seconds":1}}]})",
         "step 5: fly, but the gauge was killed at step 4"},
        {R"({"steps":[{"set":{"lat_deg":50,"lon":3}}]})", "step 1: set mixes degrees"},
        {R"({"steps":[{"set":{"lat":50,"lat_deg":3}}]})", "step 1: set mixes degrees"},
        {R"({"steps":[],"speed":2})", "unknown key \"speed\""},
        // Numbers the module or the click could not take as they stand are refused, not cut.
        {R"({"install_value":4294967296,"steps":[]})", "install_value must be a whole number"},
        {R"({"steps":[{"call":"generate","value":99999999999}]})",
         "step 1: the value must be a whole number"},
        {R"({"steps":[{"click":[99999999999,3]}]})", "step 1: click takes [x, y]"},
        {R"({"steps":[{"click":[18446744073709551615,3]}]})", "step 1: click takes [x, y]"},
    };
    // Every script is saved under s.json and run against the dial. Each case must end with status
    // 2, the expected text, no output on standard output and a single line on standard error.
    for (const auto& c : cases) {
        const auto r = hosttest::gaugehost({"run", hosttest::gau_path("quarn.dial1"), "--script",
                                            hosttest::save_text("s.json", c.script)});
        EXPECT_EQ(r.status, 2) << c.script;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.script << ": " << r.err;
        // An empty standard output means validation finishes before the run starts. This includes
        // the cases that track kill and install across steps, which must be refused while the
        // script is read.
        EXPECT_EQ(r.out, "") << "a malformed script must not start the run: " << c.script;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A directory and /dev/zero can both be opened, but neither is a regular file. Reading /dev/zero
// to its end would never finish, so both must be refused by their file type.
TEST(HostBadInput, ADirectoryOrDeviceIsNoModuleOrScript) {
    const std::string dial = hosttest::gau_path("quarn.dial1");
    const std::string script = hosttest::save_text("s.json", R"({"steps":[]})");
    const std::string dir = hosttest::temp_path("a-directory");
    // create_directory returns false without throwing when the directory already exists from an
    // earlier run.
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
        // The second and last arguments identify the path at fault: the module for inspect, and
        // the script in the last two run cases.
        EXPECT_EQ(r.status, 2) << args[1] << " " << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

} // namespace

namespace {

// The command line as a newcomer meets it: a version, a mistyped command named with a pointer
// to the help, one meaning for each option on every command, and limits on time.
TEST(HostCommandLine, AnswersANewcomerInOneLine) {
    const std::string dial = hosttest::gau_path("quarn.dial1");
    const std::string script = hosttest::save_text("s.json", R"({"steps":[{"frame":1}]})");
    // The version line must start with "gaugehost " and name the Unicorn 2 engine that runs the
    // guest code.
    const auto version = hosttest::gaugehost({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("gaugehost ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find(" (Unicorn 2."), std::string::npos) << version.out; // what runs it

    const std::string duplicate = hosttest::save_text(
        "dup.json", "{\"steps\": [{\"var\": {\"0x98\": 1}},\n {\"var\": {\"0x99\": 1, \"0x98\": 2, "
                    "\"0x98\": 3}}]}");
    // 5555.6 seconds lies just above the maximum the message states, so the step is refused while
    // the script is read rather than cut short.
    const std::string long_flight = hosttest::save_text(
        "fly.json", R"({"steps": [{"fly": {"knots": 100, "seconds": 5555.6}}]})");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"rnu", dial}, "unknown command \"rnu\" (inspect, run, render, serve, bench, test)"},
        {{"run", dial, "--script", script, "--budget", "100000001"}, "--budget"},
        {{"run", dial, "--script", script, "--preferred-base", "--relocate"}, "excludes"},
        {{"render", dial, "--out", "x.png", "--var", "0x98=1", "--var", "+152=1"},
         "names no variable"},
        {{"render", dial, "--out", "x.png", "--click", "10.5,85"},
         "--click \"10.5,85\": X and Y must be whole gauge pixels"},
        {{"render", dial, "--out", "x.png", "--click", "10,85,3"},
         "--click \"10,85,3\" is not X,Y"},
        {{"inspect", "no/such.gau"}, "cannot open module no/such.gau: No such file or directory"},
        {{"run", dial, "--script", script, "--trace", "-"},
         "--trace takes a file name: standard output (-) carries the command's own lines"},
        // A typo is named before the missing option it may have been meant as.
        {{"run", dial, "--scrpt", script, "--tarce", "t.csv"},
         "run has no options --scrpt (did you mean --script?), --tarce (did you mean --trace?)"},
        // A message about a script names it, and says where in it.
        {{"run", dial, "--script", duplicate},
         "malformed script " + duplicate +
             ": line 2, column 33: the key \"0x98\" appears twice in one object"},
        {{"run", dial, "--script", long_flight},
         "malformed script " + long_flight +
             ": step 1: fly seconds must be above 0 and at most 5555.58 (100000 frames at 18 a "
             "second)"},
    };
    // Each refused command line must give status 2, contain its message and print exactly one line
    // on standard error.
    for (const auto& c : refused) {
        const auto r = hosttest::gaugehost(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The shared options are accepted by every command.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"inspect", dial},
          {"run", dial, "--script", script},
          {"bench", dial, "--frames", "2", "--cycles", "1"},
          {"render", dial, "--out", hosttest::temp_path("p.png")}}) {
        // The shared options are appended to each command's own arguments. Every command must then
        // still exit 0, so none of them rejects an option the others accept.
        std::vector<std::string> with = args;
        with.insert(with.end(), {"--relocate", "--budget", "50000", "--timeout", "30", "--no-sound",
                                 "--cpu", "pentium", "--fpu", "precision=24"});
        const auto r = hosttest::gaugehost(with);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    // A run past its time limit ends with one line rather than running on.
    const std::string long_script =
        hosttest::save_text("long.json", R"({"steps":[{"frame":100000},{"frame":100000}]})");
    // Two steps of 100000 frames against a 0.001 s limit make the timeout, not the script, end the
    // run.
    const auto slow =
        hosttest::gaugehost({"run", dial, "--script", long_script, "--timeout", "0.001"});
    EXPECT_EQ(slow.status, 2) << slow.err;
    EXPECT_NE(slow.err.find("longer than its --timeout of 0.001 s"), std::string::npos) << slow.err;
}

// A library with no gauge in it is told so before anything about its imports.
TEST(HostCommandLine, ALibraryWithoutLinkageIsNoGaugeModule) {
    // Both the Linkage name and an import are broken, and the error must be exactly the Linkage
    // one. So the gauge check has to come before imports are resolved.
    GauCopy copy(hosttest::gau_path("ranvel"));
    copy.replace_text("Linkage", "Linkagf");
    copy.replace_text("wsprintfA", "wsprintfQ");
    const auto r = hosttest::gaugehost({"inspect", copy.save("no-gauge.gau")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "gaugehost: no Linkage export: not a gauge module\n");
}

// Names and texts from a module are escaped wherever they are printed: no control character
// or terminal escape reaches standard error or inspect's text.
TEST(HostCommandLine, ModuleTextIsPrintedEscaped) {
    // The replacement has nine characters, like wsprintfA, so no later byte of the file moves. It
    // carries a newline and an ESC character that must come out as \n and \x1b.
    GauCopy copy(hosttest::gau_path("ranvel"));
    copy.replace_text("wsprintfA", "wsp\n\x1b[2JX");
    const auto r = hosttest::gaugehost({"inspect", copy.save("escapes.gau")});
    EXPECT_EQ(r.status, 2);
    // The whole of standard error is compared. The escaped text keeps the message on a single
    // line, and no raw escape byte reaches the terminal.
    EXPECT_EQ(r.err, "gaugehost: unsupported import USER32.dll!wsp\\n\\x1b[2JX\n");
}

} // namespace
