// The emulated machine's own accounting of a call: its instruction budget, which ends a
// runaway call at exactly the budget's last instruction, and the frame every call starts with.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include "host/base/errors.h"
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

std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each reason a call can stop for, with the words it is told in: the first words of every
// report of a broken module.
TEST(HostGuest, EachStopIsTheOneItsCauseNamesInItsOwnWords) {
    Guest g;
    const uint32_t record = g.alloc_host(16, 4, "a record of the host's");
    const uint32_t stops = g.add_routine(
        {"a routine that stops", CallConv::Stdcall, 0, [](RoutineCall& c) -> uint32_t {
             c.stop("the routine stopped the call");
             return 0;
         }});
    const uint32_t limited = g.add_routine(
        {"a routine at the host's limit", CallConv::Stdcall, 0,
         [](RoutineCall&) -> uint32_t { throw BadInput("the host's memory is full"); }});
    const uint32_t writes = g.add_routine({"a routine handed the host's record", CallConv::Stdcall,
                                           0, [record](RoutineCall& c) -> uint32_t {
                                               c.guest.write32(record, 1);
                                               return 0;
                                           }});
    const auto calls = [](uint32_t routine) {
        // mov eax, routine; call eax; ret
        return std::vector<uint8_t>{0xB8} + le32(routine) + std::vector<uint8_t>{0xFF, 0xD0, 0xC3};
    };
    const struct {
        const char* cause;
        std::vector<uint8_t> code;
        StopKind stop;
        std::string words; // how the message begins
    } cases[] = {
        {"a return", {0xC3}, StopKind::Returned, ""},
        {"a loop past its budget", LOOP, StopKind::Budget, "still running after 50 instructions"},
        {"a privileged instruction",
         {0xFA},
         StopKind::Refused,
         "executed the privileged instruction 'cli'"},
        {"a breakpoint", {0xCC}, StopKind::Fault, "breakpoint raised by the instruction before"},
        {"an undefined instruction", {0x0F, 0x0B}, StopKind::Fault, "invalid instruction at"},
        {"a read of nothing", std::vector<uint8_t>{0xA1} + le32(0), StopKind::Fault,
         "read of unmapped memory at 0x00000000"},
        {"a store to the host's record",
         std::vector<uint8_t>{0xC7, 0x05} + le32(record) + le32(7) + std::vector<uint8_t>{0xC3},
         StopKind::Refused, "wrote to a record of the host's at " + hex32(record)},
        {"a routine's stop", calls(stops), StopKind::HostStop, "the routine stopped the call"},
        {"a host limit in a routine", calls(limited), StopKind::HostLimit,
         "the host's memory is full"},
        {"a routine's store to the host's record", calls(writes), StopKind::Refused,
         "had a routine handed the host's record write to a record of the host's"},
    };
    for (const auto& c : cases) {
        const CallOutcome out = g.call(g.add_code(c.code), {}, 50);
        EXPECT_EQ(out.stop, c.stop) << c.cause << ": " << out.message;
        EXPECT_EQ(out.message.rfind(c.words, 0), 0u) << c.cause << ": " << out.message;
    }
    // An instruction beyond the CPU the module must run on: cpuid, new with the Pentium.
    g.limit_cpu(Cpu::I486);
    const CallOutcome beyond = g.call(g.add_code({0x0F, 0xA2, 0xC3}), {}, 50);
    EXPECT_EQ(beyond.stop, StopKind::BeyondCpu) << beyond.message;
}

} // namespace
