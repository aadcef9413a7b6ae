// The emulated machine's own accounting of a call: its instruction budget, which ends a
// runaway call at exactly the budget's last instruction, and the frame every call starts with.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include "host/machine/emulator/guest.h"

namespace {

using namespace gaugehost;

// A loop of four instructions that the emulator translates as one block:
//   again: inc eax; inc eax; inc eax; jmp again
const std::vector<uint8_t> LOOP = {0x40, 0x40, 0x40, 0xEB, 0xFB};

TEST(HostGuest, BudgetEndsTheCallAtItsLastInstructionEvenWithinABlock) {
    const struct {
        uint64_t budget;
        uint32_t incs;   // EAX after the budget: the incs executed
        uint32_t offset; // where the call stopped, from the loop's start
        const char* instruction;
    } cases[] = {{1, 1, 1, "inc eax"},     {3, 3, 3, "jmp"},          {4, 3, 0, "inc eax"},
                 {6, 5, 2, "inc eax"},     {1000, 750, 0, "inc eax"}, {1001, 751, 1, "inc eax"},
                 {100003, 75003, 3, "jmp"}};
    Guest g;
    const uint32_t at = g.add_code(LOOP);
    for (const auto& c : cases) {
        g.set_reg(UC_X86_REG_EAX, 0);
        const uint64_t before = g.instructions();
        // EAX is the callee's to use; the call leaves it as the loop had it.
        const CallOutcome out = g.call(at, {}, c.budget);
        ASSERT_EQ(out.stop, StopKind::Budget) << c.budget << ": " << out.message;
        EXPECT_EQ(out.eax, c.incs) << c.budget;
        EXPECT_EQ(g.instructions() - before, c.budget);
        const std::string where = hex32(at + c.offset);
        EXPECT_EQ(out.message.rfind("still running after " + std::to_string(c.budget) +
                                        " instructions, at " + where + " ('" + c.instruction,
                                    0),
                  0u)
            << out.message;
    }
}

TEST(HostGuest, CallThatFitsItsBudgetReturnsAndIsCountedExactly) {
    Guest g;
    // inc eax; inc eax; ret 4
    const uint32_t fn = g.add_code({0x40, 0x40, 0xC2, 0x04, 0x00});
    // The block that once met the budget's end runs again in full afterwards.
    EXPECT_EQ(g.call(fn, {7}, 2).stop, StopKind::Budget);
    for (const uint64_t budget : {3, 1000}) {
        const uint64_t before = g.instructions();
        const CallOutcome out = g.call(fn, {7}, budget);
        EXPECT_EQ(out.stop, StopKind::Returned) << out.message;
        EXPECT_EQ(out.removed_bytes, 4);
        EXPECT_EQ(g.instructions() - before, 3u);
    }
}

// Every call starts as a compiler expects: its arguments on a 16-byte boundary.
TEST(HostGuest, ArgumentsStartOnA16ByteBoundary) {
    Guest g;
    // lea eax, [esp + 4]; ret
    const uint32_t fn = g.add_code({0x8D, 0x44, 0x24, 0x04, 0xC3});
    for (size_t n = 0; n < 6; ++n) {
        const std::vector<uint32_t> args(n, 0x5A5A5A5A);
        const CallOutcome out = g.call(fn, args, 100);
        ASSERT_EQ(out.stop, StopKind::Returned) << out.message;
        EXPECT_EQ(out.eax % 16, 0u) << n << " arguments";
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(g.read32(out.eax + 4 * uint32_t(i)), 0x5A5A5A5Au);
        }
    }
}

} // namespace
