// A call into the module: the machine set as every call starts, the code run, and how it ended,
// decided in one order.
#include "host/machine/emulator/guest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/machine/emulator/guest_parts.h"
#include "host/machine/emulator/untranslatable.h"
#include "host/machine/stop_text.h"

namespace gaugehost {

using namespace guest_parts;

void Guest::request_stop(const std::string& message) {
    if (!stop_message_) {
        stop_message_ = message;
    }
    uc_emu_stop(uc_);
}

uint32_t Guest::reg(int uc_reg) const {
    uint32_t v = 0;
    uc_reg_read(uc_, uc_reg, &v);
    return v;
}

void Guest::set_reg(int uc_reg, uint32_t value) {
    uc_reg_write(uc_, uc_reg, &value);
}

// How the emulator left a call: its error, where it stopped, and the instruction a fault or
// hook stopped at.
struct Guest::Ending {
    uc_err err;
    uint32_t eip;
    std::string instruction;
    bool privileged = false; // the instruction is one only the kernel may execute
};

// Why a call stopped, in the order that decides it: the first rule that holds words the stop.
// A limit of the host's own comes first (the run cannot go on, whatever the module did); then
// what the module did that no processor would let it finish (code it wrote over, an
// instruction beyond --cpu, a store the host refuses, a privileged instruction); then what
// stopped it on the way (an exception, a host routine's stop, a fault); and last the budget,
// where nothing else stopped a call that did not return.
struct Guest::StopOrder {
    using Rule = bool (*)(Guest& g, Ending& e, CallOutcome& out);

    static bool stop(CallOutcome& out, StopKind kind, std::string message) {
        out.stop = kind;
        out.message = std::move(message);
        return true;
    }
    static bool host_limit(Guest& g, Ending&, CallOutcome& out) {
        return g.host_limit_ && stop(out, StopKind::HostLimit, *g.host_limit_);
    }
    static bool code_written_over(Guest& g, Ending&, CallOutcome& out) {
        return g.code_watch_.verdict() && stop(out, StopKind::Refused, *g.code_watch_.verdict());
    }
    static bool beyond_cpu(Guest& g, Ending&, CallOutcome& out) {
        return g.beyond_cpu_ && stop(out, StopKind::BeyondCpu, *g.beyond_cpu_);
    }
    static bool refused_write(Guest& g, Ending&, CallOutcome& out) {
        return g.refused_ && stop(out, StopKind::Refused, *g.refused_);
    }
    // However the emulator stopped at a privileged instruction (a fault of user code, an
    // invalid instruction, a hook, a memory access it makes first), that is what happened.
    static bool privileged(Guest& g, Ending& e, CallOutcome& out) {
        if (!g.trap_eip_) {
            return false;
        }
        if (!e.privileged && g.trap_hooked_ == nullptr) {
            return false;
        }
        return stop(out, StopKind::Refused,
                    privileged_text(e.privileged ? e.instruction : std::string(g.trap_hooked_),
                                    *g.trap_eip_));
    }
    static bool exception(Guest& g, Ending& e, CallOutcome& out) {
        if (!g.exception_) {
            return false;
        }
        const auto [number, at] = *g.exception_;
        return stop(out, StopKind::Fault,
                    software_interrupt(number)
                        ? vector_name(number) + " raised by the instruction before " + hex32(at)
                        : vector_name(number) + " at " + hex32(at) + " ('" + e.instruction + "')");
    }
    static bool host_stop(Guest& g, Ending&, CallOutcome& out) {
        return g.stop_message_ && stop(out, StopKind::HostStop, *g.stop_message_);
    }
    static bool fault(Guest& g, Ending& e, CallOutcome& out) {
        if (!g.fault_ && e.err == UC_ERR_OK) {
            return false;
        }
        return stop(out, StopKind::Fault,
                    g.fault_ ? *g.fault_
                    : e.err == UC_ERR_INSN_INVALID
                        ? invalid_instruction_text(e.eip, e.instruction)
                        : std::string(uc_strerror(e.err)) + " at " + hex32(e.eip));
    }
    static bool budget(Guest& g, Ending& e, CallOutcome& out) {
        if (e.eip == g.return_stub_) {
            return false;
        }
        bool privileged = false;
        return stop(out, StopKind::Budget,
                    still_running_text(std::to_string(g.executed_) + " instructions", e.eip) +
                        " ('" + g.instruction_at(e.eip, privileged) + "')");
    }

    static constexpr Rule RULES[] = {host_limit, code_written_over, beyond_cpu, refused_write,
                                     privileged, exception,         host_stop,  fault,
                                     budget};
};

uint32_t Guest::enter_call(const std::vector<uint32_t>& args, uint64_t budget) {
    // A fresh frame for each call, well below the top so that a callee which removes too
    // many bytes still reads mapped stack. The arguments start on a 16-byte boundary, as a
    // compiler expects of every call, so that the callee's 8-byte locals are aligned: the
    // emulator takes a misaligned store apart into one store per byte.
    const uint32_t top = layout::STACK + layout::STACK_SIZE - 0x1000;
    const uint32_t args_at = (top - 4 * uint32_t(args.size())) & ~15u;
    const uint32_t esp = args_at - 4;
    write32(esp, return_stub_);
    for (size_t i = 0; i < args.size(); ++i) {
        write32(args_at + 4 * uint32_t(i), args[i]);
    }

    // The registers as every call starts: the canaries in the callee-saved ones, an empty
    // x87 stack with the chosen control word, MXCSR as Windows sets it, the direction flag
    // clear.
    const uint16_t fpsw = 0, fptag = 0xFFFF;
    const uint32_t mxcsr = DEFAULT_MXCSR, eflags = 0x202;
    int entry_regs[] = {UC_X86_REG_ESP,   UC_X86_REG_EBX,   UC_X86_REG_ESI,   UC_X86_REG_EDI,
                        UC_X86_REG_EBP,   UC_X86_REG_FPCW,  UC_X86_REG_MXCSR, UC_X86_REG_FPSW,
                        UC_X86_REG_FPTAG, UC_X86_REG_EFLAGS};
    const void* entry_values[] = {&esp,
                                  &SAVED_REGS[0].canary,
                                  &SAVED_REGS[1].canary,
                                  &SAVED_REGS[2].canary,
                                  &SAVED_REGS[3].canary,
                                  &x87_control_,
                                  &mxcsr,
                                  &fpsw,
                                  &fptag,
                                  &eflags};
    check(uc_reg_write_batch(uc_, entry_regs, const_cast<void* const*>(entry_values),
                             int(std::size(entry_regs))),
          "registers");
    stop_message_.reset();
    fault_.reset();
    beyond_cpu_.reset();
    invalid_at_.reset();
    refused_.reset();
    host_limit_.reset();
    exception_.reset();
    trap_eip_.reset();
    budget_edge_.reset();
    budget_ = budget;
    executed_ = 0;
    charged_ = 0;
    code_watch_.start_call();
    return esp;
}

int Guest::run_call(uint32_t fn, uint64_t budget) {
    in_call_ = true;
    if (!untranslatable_.empty()) {
        set_exits(true);
    }
    uc_err err = uc_emu_start(uc_, fn, return_stub_, 0, 0);
    if (budget_edge_ && err == UC_ERR_OK && executed_ < budget) {
        // The block at the edge would pass the budget: its first instructions run one by one,
        // counted by the emulator, to exactly the budget. Its translation without that count
        // is set aside first, and the one with it after.
        const uint32_t edge = *budget_edge_;
        const uint64_t left = budget - executed_;
        uc_ctl_remove_cache(uc_, uint64_t(edge), uint64_t(edge) + 1);
        counted_by_emulator_ = true;
        err = uc_emu_start(uc_, edge, return_stub_, 0, left);
        counted_by_emulator_ = false;
        uc_ctl_remove_cache(uc_, uint64_t(edge), uint64_t(edge) + 1);
        executed_ += left;
        instructions_ += left;
    }

    in_call_ = false;
    set_exits(false);
    return err;
}

CallOutcome Guest::call(uint32_t fn, const std::vector<uint32_t>& args, uint64_t budget) {
    const uint32_t esp = enter_call(args, budget);
    uc_err err = uc_err(run_call(fn, budget));

    // How the callee left the machine, in one read.
    uint32_t eip = 0, eax = 0, esp_after = 0, eflags_after = 0;
    uint32_t saved[std::size(SAVED_REGS)] = {};
    uint16_t sw = 0, tags = 0, control = 0;
    uint32_t mxcsr_after = 0;
    uint32_t segments[std::size(USER_SEGMENTS)] = {};
    int exit_regs[] = {UC_X86_REG_EIP,       UC_X86_REG_EAX,       UC_X86_REG_ESP,
                       UC_X86_REG_EFLAGS,    UC_X86_REG_EBX,       UC_X86_REG_ESI,
                       UC_X86_REG_EDI,       UC_X86_REG_EBP,       UC_X86_REG_FPCW,
                       UC_X86_REG_MXCSR,     UC_X86_REG_FPSW,      UC_X86_REG_FPTAG,
                       USER_SEGMENTS[0].reg, USER_SEGMENTS[1].reg, USER_SEGMENTS[2].reg,
                       USER_SEGMENTS[3].reg, USER_SEGMENTS[4].reg};
    void* exit_values[] = {&eip,         &eax,        &esp_after,   &eflags_after, &saved[0],
                           &saved[1],    &saved[2],   &saved[3],    &control,      &mxcsr_after,
                           &sw,          &tags,       &segments[0], &segments[1],  &segments[2],
                           &segments[3], &segments[4]};
    static_assert(std::size(SAVED_REGS) == 4 && std::size(USER_SEGMENTS) == 5);
    check(uc_reg_read_batch(uc_, exit_regs, exit_values, int(std::size(exit_regs))), "registers");
    // A segment register the callee left changed is its own fault, not the next callee's.
    for (size_t i = 0; i < std::size(USER_SEGMENTS); ++i) {
        if (segments[i] != USER_SEGMENTS[i].selector) {
            set_reg(USER_SEGMENTS[i].reg, USER_SEGMENTS[i].selector);
        }
    }

    // Stopped before an instruction the emulator must not translate, or would run: the
    // processor refuses it.
    if (err == UC_ERR_OK && eip != return_stub_ && untranslatable_.count(eip) != 0 && !trap_eip_ &&
        !exception_ && !stop_message_ && !fault_ && !budget_edge_) {
        err = UC_ERR_INSN_INVALID;
    }
    if (invalid_at_ && !trap_eip_ && !exception_ && !stop_message_ && !fault_) {
        eip = *invalid_at_;
        err = UC_ERR_INSN_INVALID;
    }
    if (err == UC_ERR_INSN_INVALID && !trap_eip_) {
        trap_eip_ = eip;
    }
    CallOutcome out;
    out.eax = eax;
    Ending ending{err, eip, {}};
    if (trap_eip_) {
        ending.instruction = instruction_at(*trap_eip_, ending.privileged);
    }
    for (const StopOrder::Rule rule : StopOrder::RULES) {
        if (rule(*this, ending, out)) {
            return out;
        }
    }
    out.removed_bytes = int64_t(esp_after) - int64_t(esp + 4);
    out.direction_set = (eflags_after & DIRECTION_FLAG) != 0;
    for (size_t i = 0; i < std::size(SAVED_REGS); ++i) {
        if (saved[i] != SAVED_REGS[i].canary) {
            out.clobbered.push_back(SAVED_REGS[i].name);
        }
    }
    out.x87_control_entry = x87_control_;
    out.mxcsr_entry = DEFAULT_MXCSR;
    // The emulator keeps reserved bits a CPU drops: the word as the module would read it on one.
    out.x87_control = x87_control_as_read(control);
    out.mxcsr = mxcsr_after;
    out.fpu_depth = x87_depth(sw, tags);
    if (out.fpu_depth >= 1) {
        uint8_t raw[16] = {};
        uc_reg_read(uc_, UC_X86_REG_ST0, raw);
        out.st0 = extended_to_double(raw);
    }
    return out;
}

} // namespace gaugehost
