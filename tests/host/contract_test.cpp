// Modules that break the calling contract: the dial with its callback's machine code
// replaced. gaugehost must name the element and what broke, and exit 1.
#include <gtest/gtest.h>

#include "host/records.h"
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

// A string element added to the dial whose callback writes one dword past its buffer.
TEST(HostContract, TextWrittenPastTheBufferIsCaught) {
    GauCopy copy(hosttest::gau_path("quarn.dial1"));
    const auto& f = dial_facts();
    // Records go over the face bitmap's pixels, which no code reads.
    const gaugehost::PeResource* face = nullptr;
    for (const auto& r : copy.pe.resources) {
        if (!r.type.named && r.type.id == 2 && r.name.id == 4096) {
            face = &r;
        }
    }
    ASSERT_NE(face, nullptr);
    const uint32_t text = copy.pe.image_base + face->rva + 0x100;
    const uint32_t children = text + sizeof(gaugehost::GString);
    copy.put(text, std::vector<uint8_t>(sizeof(gaugehost::GString) + 8, 0));
    copy.put32(text + 0, gaugehost::KIND_STRING);
    copy.put32(text + 4, 0xFFFFFFFFu);
    copy.put32(text + 32, f.header);
    copy.put32(text + 180, f.value_callback);
    copy.put32(text + 292, 3); // char_count: a buffer of 4 bytes
    copy.put32(children, text);
    copy.put32(f.needle + 40, children);
    copy.put32(f.needle + 88, 0); // the needle calls nothing now
    const uint32_t field = text + gaugehost::TEXT_BUFFER_OFFSET;
    copy.put(f.value_callback, {
                                   0xA1,
                                   uint8_t(field),
                                   uint8_t(field >> 8),
                                   uint8_t(field >> 16),
                                   uint8_t(field >> 24), // mov eax, [text_buffer]
                                   0xC7,
                                   0x00,
                                   'A',
                                   'B',
                                   'C',
                                   0, // mov [eax], "ABC"
                                   0xC7,
                                   0x40,
                                   0x04,
                                   'D',
                                   'E',
                                   'F',
                                   0, // mov [eax+4], "DEF"
                                   0xD9,
                                   0xEE, // fldz
                                   0xC2,
                                   0x08,
                                   0x00, // ret 8
                               });
    const auto r = run_patched(copy, {"--preferred-base"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "contract: string 'quarn.dial1' element #2 text_callback wrote past its text "
                     "buffer: byte 4 of a buffer of char_count + 1 = 4 bytes\n");
    EXPECT_NE(r.out.find(R"("text":"ABC")"), std::string::npos) << r.out;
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
