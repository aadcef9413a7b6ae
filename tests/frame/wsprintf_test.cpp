// The native wsprintfA and its shared formatting core, against Windows' documented rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/win32.h"
#include "frame/wsprintf/wsprintf_format.h"

namespace {

// Arguments as gaugehost would read them: 32-bit slots, strings by slot index.
class TableArgs final : public WsprintfArgs {
  public:
    TableArgs(std::vector<uint32_t> slots, std::vector<std::string> strings = {})
        : slots_(std::move(slots)), strings_(std::move(strings)) {}
    uint32_t next_u32() override { return slots_.at(next_++); }
    std::string next_string(size_t max_chars) override {
        const uint32_t slot = next_u32();
        return slot == 0 ? "(null)" : strings_.at(slot - 1).substr(0, max_chars);
    }
    std::string next_wide_string(size_t max_chars) override { return next_string(max_chars); }
    size_t used() const { return next_; }

  private:
    std::vector<uint32_t> slots_;
    std::vector<std::string> strings_;
    size_t next_ = 0;
};

struct Case {
    const char* format;
    std::vector<uint32_t> slots;
    const char* expected;
};

TEST(WsprintfFormat, FollowsWindowsRules) {
    const uint32_t minus_five = static_cast<uint32_t>(-5);
    const Case cases[] = {
        {"%5d", {123}, "  123"},
        {"%5d", {123456}, "123456"}, // width is a minimum
        {"%3d", {1}, "  1"},
        {"%3d", {100}, "100"},
        {"%d", {minus_five}, "-5"},
        {"%05d", {minus_five}, "-0005"},
        {"%-5d|", {42}, "42   |"},
        {"%-05d|", {42}, "42   |"}, // left alignment pads with blanks
        {"%.3d", {7}, "007"},
        {"%6.3d", {minus_five}, "  -005"},
        {"%i", {0x80000000u}, "-2147483648"},
        {"%u", {0xFFFFFFFFu}, "4294967295"},
        {"%x %X", {0xBEEFu, 0xBEEFu}, "beef BEEF"},
        {"%#x %#X", {255, 255}, "0xff 0XFF"},
        {"%#06x", {255}, "0x00ff"},
        {"%hd", {0x18000u}, "-32768"}, // h keeps the low 16 bits
        {"%hu %hx", {0x12345u, 0x12345u}, "9029 2345"},
        {"%ld %lu", {minus_five, 7}, "-5 7"},
        {"%c%c", {'O', 'K'}, "OK"},
        {"%3c|", {'a'}, "  a|"},
        {"%lc%C", {0x41u, 0x263Au}, "A?"},
        {"%s", {1}, "BIGGINHILL"},
        {"%.4s", {1}, "BIGG"},
        {"%12s|", {1}, "  BIGGINHILL|"},
        {"%-12s|", {1}, "BIGGINHILL  |"},
        {"%s", {0}, "(null)"},
        {"100%%", {}, "100%"},
        {"%q", {}, "q"},         // unknown type: the character itself, no argument
        {"tail %", {}, "tail "}, // lone '%' at the end
    };
    for (const Case& c : cases) {
        TableArgs args(c.slots, {"BIGGINHILL"});
        EXPECT_EQ(wsprintf_format(c.format, args), c.expected) << c.format;
        EXPECT_EQ(args.used(), c.slots.size()) << c.format;
    }
}

TEST(WsprintfFormat, StopsAt1023Characters) {
    TableArgs args({1, 1});
    EXPECT_EQ(wsprintf_format("%1000d%1000d", args).size(), WSPRINTF_BUFFER_BYTES - 1);
    TableArgs huge({5});
    EXPECT_EQ(wsprintf_format("%99999999999999999999d", huge).size(), WSPRINTF_BUFFER_BYTES - 1);
}

TEST(Wsprintf, NativeStandInWritesTextAndNul) {
    char buffer[32];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(wsprintfA(buffer, "%5d|%.3s|%c|%x", -42, "NAMES", 'k', 0xABCu), 15);
    EXPECT_STREQ(buffer, "  -42|NAM|k|abc");
    EXPECT_EQ(buffer[16], 'Z');
    // A name without a terminator inside its width is read no further than the precision.
    const char unterminated[4] = {'W', 'X', 'Y', 'Z'};
    EXPECT_EQ(wsprintfA(buffer, "%.4s", unterminated), 4);
    EXPECT_STREQ(buffer, "WXYZ");
    EXPECT_EQ(wsprintfA(buffer, "%S", u"\u00e9t\u00e9\u2603"), 4);
    EXPECT_STREQ(buffer, "\xe9t\xe9?");
}

} // namespace
