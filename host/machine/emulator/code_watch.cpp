/*
 * Detects self-modifying code in a Unicorn guest by tracking, per 4 KiB page, which pages were
 * ever executable and which ran code after watching began. Block and write hooks are installed
 * lazily, once: when a page becomes writable and executable, when a page that was executable
 * becomes writable, or when the host writes into executable memory. Each rewrite of a page that
 * has run bumps a per-call and a per-run counter. Crossing either limit records a verdict once and
 * stops emulation. start_call clears the per-call count and the verdict before each call.
 */
#include "host/machine/emulator/code_watch.h"

#include <unicorn/unicorn.h>

#include <stdexcept>

#include "host/base/printable.h"

namespace gaugehost {

namespace {

constexpr uint32_t PAGE_SHIFT = 12;

uint32_t first_page(uint32_t address) {
    return address >> PAGE_SHIFT;
}
// A size of 0 counts as 1, so every range covers at least its first page; the 64-bit sum avoids
// wrapping at the top of memory. For address 0x1FFF and size 2: 0x1FFF+2-1 = 0x2000, giving last
// page 2 and first page 1.
uint32_t last_page(uint32_t address, uint32_t size) {
    return uint32_t((uint64_t(address) + (size == 0 ? 1 : size) - 1) >> PAGE_SHIFT);
}

} // namespace

// Pages made executable are added to the set but never removed, so a page that loses execute
// permission still counts as code. was_executable catches a range turned from executable to
// writable, as in a change from read-execute to read-write.
void CodeWatch::protection_changed(uc_struct* uc, uint32_t base, uint32_t size, uint32_t perms) {
    bool was_executable = false;
    for (uint32_t p = first_page(base); p <= last_page(base, size); ++p) {
        if (perms & UC_PROT_EXEC) {
            executable_pages_.insert(p);
        } else if (!was_executable && executable_pages_.count(p) != 0) {
            was_executable = true;
        }
    }
    const bool rewritable = (perms & UC_PROT_WRITE) && ((perms & UC_PROT_EXEC) || was_executable);
    if (rewritable) {
        watch(uc);
    }
}

// Hooks are added only once. A begin of 1 and end of 0 (begin greater than end) asks Unicorn to
// hook the whole address space.
void CodeWatch::watch(uc_struct* uc) {
    if (hooked_) {
        return;
    }
    uc_hook hook;
    if (uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&CodeWatch::on_block), this,
                    1, 0) != UC_ERR_OK ||
        uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&CodeWatch::on_write),
                    this, 1, 0) != UC_ERR_OK) {
        throw std::runtime_error("emulator: cannot watch for self-modifying code");
    }
    hooked_ = true;
}

// Pages are recorded only once the hook exists, so code that ran before watching began is not
// counted as executed.
void CodeWatch::on_block(uc_struct*, uint64_t address, uint32_t size, void* self) {
    auto* w = static_cast<CodeWatch*>(self);
    for (uint32_t p = first_page(uint32_t(address)); p <= last_page(uint32_t(address), size); ++p) {
        w->executed_pages_.insert(p);
    }
}

bool CodeWatch::executed(uint32_t address, uint32_t size) const {
    for (uint32_t p = first_page(address); p <= last_page(address, size); ++p) {
        if (executed_pages_.count(p) != 0) {
            return true;
        }
    }
    return false;
}

bool CodeWatch::executable(uint32_t address, uint32_t size) const {
    for (uint32_t p = first_page(address); p <= last_page(address, size); ++p) {
        if (executable_pages_.count(p) != 0) {
            return true;
        }
    }
    return false;
}

void CodeWatch::on_write(uc_struct* uc, int, uint64_t address, int size, int64_t value,
                         void* self) {
    auto* w = static_cast<CodeWatch*>(self);
    // Stores into executable pages go to the callback whether or not that code has run; only
    // stores into pages that have run count toward the limits.
    if (w->on_code_store_ && w->executable(uint32_t(address), uint32_t(size))) {
        w->on_code_store_(uint32_t(address), uint32_t(size), uint64_t(value));
    }
    if (w->executed(uint32_t(address), uint32_t(size))) {
        uint32_t eip = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        w->count(uc, uint32_t(address), eip);
    }
}

// Returns true when cached translations for the range were dropped. Before hooking no page is
// recorded as executed, so the test is whether the range is executable at all, and that write
// turns watching on.
bool CodeWatch::host_wrote(uc_struct* uc, uint32_t address, uint32_t size) {
    if (size == 0) {
        return false;
    }
    if (!hooked_) {
        // A routine handed an address in code the module may not write itself: from now on
        // code can change, and is watched.
        if (!executable(address, size)) {
            return false;
        }
        watch(uc);
        uc_ctl_remove_cache(uc, uint64_t(address), uint64_t(address) + size);
        return true;
    }
    if (!executed(address, size)) {
        return false;
    }
    // The emulator sees only the guest's own stores: code a routine rewrote must be translated
    // afresh, as a processor would run what is there now.
    uc_ctl_remove_cache(uc, uint64_t(address), uint64_t(address) + size);
    // An eip of 0 makes the verdict say the rewrite came through a routine rather than an
    // instruction.
    count(uc, address, 0);
    return true;
}

void CodeWatch::count(uc_struct* uc, uint32_t address, uint32_t eip) {
    // Both counters advance on every rewrite. The verdict is set only at the first crossing, so it
    // names the rewrite that went past the limit.
    const bool call_past = ++in_call_ > MAX_PER_CALL;
    // The emulator's bookkeeping suffers across calls too: a run has its own limit.
    const bool run_past = ++in_run_ > MAX_PER_RUN;
    if ((call_past || run_past) && !verdict_) {
        verdict_ =
            "rewrote code it had already executed more than " +
            (call_past ? std::to_string(MAX_PER_CALL) + " times in one call"
                       : std::to_string(MAX_PER_RUN) + " times in the run") +
            " (self-modifying code), the last at " + hex32(address) +
            (eip != 0 ? " by the instruction at " + hex32(eip) : std::string(" through a routine"));
        uc_emu_stop(uc);
    }
}

// Must run before each call into the module. in_run_ is not reset here, so the per-run limit keeps
// counting across calls.
void CodeWatch::start_call() {
    in_call_ = 0;
    verdict_.reset();
}

} // namespace gaugehost
