// The contract, checked on the real CPU: the dial with its callback's machine code replaced
// breaks it under Wine as under the emulator, and gaugehost names what broke in the same
// words, but for what only one machine can say (how long a runaway ran, the size of a
// faulting access).
#include <gtest/gtest.h>

#include "host/machine/emulator/guest.h"
#include "tests/host/fixture.h"
#include "tests/machines/wine_or_skip.h"

namespace {

using hosttest::dial_facts;
using hosttest::GauCopy;

hosttest::CliResult run_on(const std::string& machine, const GauCopy& copy) {
    return hosttest::gaugehost(
        {"run", copy.save("patched-" + machine + ".gau"), "--script",
         hosttest::save_text("frame.json", R"({"steps":[{"var":{"0x98":1700}},{"frame":1}]})"),
         "--preferred-base", "--machine", machine});
}

// The first line of standard error up to and with `until`, after which the machines may word
// it differently.
std::string head(const std::string& err, const std::string& until) {
    const size_t at = until.empty() ? err.find('\n') : err.find(until);
    return at == std::string::npos ? err : err.substr(0, at + until.size());
}

TEST(ContractOnWine, EachBreachIsNamedAsTheEmulatorNamesIt) {
    SKIP_WITHOUT_THE_WINE_MACHINE();
    const std::string who = "contract: needle 'quarn.dial1' element #1 value_callback ";
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        const char* same_until; // where the machines' words may part ("": the whole line)
    } cases[] = {
        {"cdecl return", {0xD9, 0xEE, 0xC3}, ""},
        {"clobbers EBX and ESI", {0x31, 0xDB, 0x31, 0xF6, 0xD9, 0xEE, 0xC2, 0x04, 0x00}, ""},
        {"two x87 values", {0xD9, 0xEE, 0xD9, 0xEE, 0xC2, 0x04, 0x00}, ""},
        {"leaves 64-bit precision",
         {0x68, 0x7F, 0x03, 0, 0, 0xD9, 0x2C, 0x24, 0x58, 0xD9, 0xEE, 0xC2, 0x04, 0x00},
         ""},
        {"leaves the direction flag set", {0xFD, 0xD9, 0xEE, 0xC2, 0x04, 0x00}, ""},
        {"leaves flush to zero on",
         {0x68, 0x80, 0x9F, 0, 0, 0x0F, 0xAE, 0x14, 0x24, 0x58, 0xD9, 0xEE, 0xC2, 0x04, 0x00},
         ""},
        {"reads address 0", {0xA1, 0x00, 0x00, 0x00, 0x00}, "at 0x00000000"},
        {"hlt", {0xF4}, ""},
        {"lock cmpsd", {0xF0, 0xA7}, ""},
        {"jmp far esp", {0xFF, 0xEC}, ""},
        {"in al, dx", {0xEC}, ""},
        {"mov eax, cr0", {0x0F, 0x20, 0xC0}, ""},
        {"loops forever", {0xEB, 0xFE}, "(runaway)"},
        {"recurses without end", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, "crashed: "},
    };
    for (const auto& c : cases) {
        GauCopy copy(hosttest::gau_path("quarn.dial1"));
        std::vector<uint8_t> code = c.code;
        code.insert(code.end(), {0xD9, 0xEE, 0xC2, 0x04, 0x00});
        copy.put(dial_facts().value_callback, code);
        const auto emulator = run_on("emulator", copy);
        const auto wine = run_on("wine", copy);
        EXPECT_EQ(emulator.status, 1) << c.name << ": " << emulator.err;
        EXPECT_EQ(wine.status, 1) << c.name << ": " << wine.err;
        EXPECT_EQ(wine.err.rfind(who, 0), 0u) << c.name << ": " << wine.err;
        EXPECT_EQ(std::count(wine.err.begin(), wine.err.end(), '\n'), 1)
            << c.name << ": " << wine.err;
        EXPECT_EQ(head(wine.err, c.same_until), head(emulator.err, c.same_until))
            << c.name << "\n  emulator: " << emulator.err << "  wine:     " << wine.err;
    }
}

// A text overrun stops at its store on the real CPU too, however the module hid it: the page
// after the buffer is read-only there as well.
TEST(ContractOnWine, ATextOverrunStopsAtTheStore) {
    SKIP_WITHOUT_THE_WINE_MACHINE();
    // push esi; push edi; copy the 8 bytes after the buffer to the stack (lea esi, [eax+4];
    // push dword [esi+4]; push dword [esi]); mov [eax+4], "XYZ"; put them back (pop dword
    // [esi]; pop dword [esi+4]); pop edi; pop esi
    const GauCopy copy = hosttest::dial_with_text({0x56, 0x57, 0x8D, 0x70, 0x04, 0xFF, 0x76, 0x04,
                                                   0xFF, 0x36, 0xC7, 0x40, 0x04, 'X',  'Y',  'Z',
                                                   0,    0x8F, 0x06, 0x8F, 0x46, 0x04, 0x5F, 0x5E});
    const auto emulator = run_on("emulator", copy);
    const auto wine = run_on("wine", copy);
    const std::string expected = "contract: string 'quarn.dial1' element #2 text_callback wrote "
                                 "past a text buffer of 4 bytes: byte 4, at ";
    EXPECT_EQ(emulator.status, 1) << emulator.err;
    EXPECT_EQ(wine.status, 1) << wine.err;
    EXPECT_EQ(head(emulator.err, ", at "), expected) << emulator.err;
    EXPECT_EQ(head(wine.err, ", at "), expected) << wine.err;
}

} // namespace
