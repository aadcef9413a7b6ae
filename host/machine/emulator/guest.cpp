// Setting up the emulated machine: its memory laid out, its hooks, the descriptors and the switch
// to ring 3 that make the processor itself refuse what user code may not do.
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

namespace {

// A 32-bit descriptor of the given base and limit (in pages for a flat one, else bytes).
uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, bool pages) {
    uint64_t d = 0;
    d |= limit & 0xFFFFu;
    d |= uint64_t(base & 0xFFFFFFu) << 16;
    d |= uint64_t(access) << 40;
    d |= uint64_t((limit >> 16) & 0xFu) << 48;
    d |= uint64_t(pages ? 0xCu : 0x4u) << 52; // 32-bit, page-granular or byte-granular
    d |= uint64_t(base >> 24) << 56;
    return d;
}

} // namespace

void guest_parts::check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
    }
}

static_assert(prot::NONE == UC_PROT_NONE && prot::READ == UC_PROT_READ &&
              prot::WRITE == UC_PROT_WRITE && prot::EXEC == UC_PROT_EXEC &&
              prot::ALL == UC_PROT_ALL);

std::string emulator_version() {
    // major << 24 | minor << 16 | patch << 8 | release candidate
    const unsigned v = uc_version(nullptr, nullptr);
    return "Unicorn " + std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF);
}

Guest::Guest() {
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open");
    x87_ = std::make_unique<X87Intercept>(uc_, &Guest::on_interrupt, &Guest::read_code,
                                          &Guest::on_x87_work, this);
    // The emulator takes every guest store through its check for code written over, and that
    // check costs half as much again where its bookkeeping of code pages covers the page
    // stored to. The bookkeeping is kept per 4 MiB of the emulator's own numbering of memory,
    // which follows the order of mapping: the stack and heap, mapped first, fill the first
    // 4 MiB with no code beside them.
    map(layout::STACK, layout::STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    map(layout::HEAP, layout::HEAP_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    map(layout::STUBS, layout::STUBS_SIZE, UC_PROT_READ | UC_PROT_EXEC);
    map(layout::HOST_DATA, layout::HOST_DATA_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    map(layout::TEXTS, layout::TEXTS_END - layout::TEXTS, UC_PROT_READ);
    // Guest code writes its own thread and process blocks (an exception handler at fs:0, TLS
    // slots) and the buffers the host hands it, as on Windows; the rest is the host's.
    protect(layout::HOST_DATA, layout::SHARED - layout::HOST_DATA, UC_PROT_READ);
    protect(layout::TEB, layout::GDT - layout::TEB, UC_PROT_READ | UC_PROT_WRITE);
    // Guest code that jumps into the stub area outside a stub meets int3.
    std::vector<uint8_t> fill(layout::STUBS_SIZE, 0xCC);
    write(layout::STUBS, fill.data(), layout::STUBS_SIZE);
    return_stub_ = layout::STUBS;
    const uint8_t hlt = 0xF4;
    write(return_stub_, &hlt, 1);

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&Guest::on_bad_memory), this, 1, 0),
          "fault hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Guest::on_interrupt), this,
                      1, 0),
          "interrupt hook");
    // Instructions the emulator would run at any privilege.
    check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Guest::on_in), this, 1, 0,
                      UC_X86_INS_IN),
          "in hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Guest::on_out), this, 1, 0,
                      UC_X86_INS_OUT),
          "out hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Guest::on_sysenter), this,
                      1, 0, UC_X86_INS_SYSENTER),
          "sysenter hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Guest::on_syscall), this,
                      1, 0, UC_X86_INS_SYSCALL),
          "syscall hook");
    setup_thread();
    // One hook on each block of guest code, not on each instruction: it counts the block's
    // instructions against the call's budget, checks them against --cpu and runs the host
    // routine whose stub begins the block.
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Guest::on_block), this, 1,
                      0),
          "block hook");
    // From now on the emulator stops at its exits, the instructions it must not translate,
    // rather than at the return stub, which ends a call from the block hook.
    check(uc_ctl_exits_enable(uc_), "exits");
    exits_on_ = true;
    set_exits(false);
    code_watch_.on_code_store([this](uint32_t address, uint32_t size, uint64_t value) {
        const std::pair<uint32_t, uint64_t> store{size, value};
        code_changed(CodeChange{address, size, std::nullopt, &store});
    });
}

Guest::~Guest() {
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
}

void Guest::setup_thread() {
    // FS addresses the thread's TEB through a descriptor of its own, as on Windows.
    const uint64_t gdt[5] = {0, descriptor(0, 0xFFFFF, USER_CODE, true),
                             descriptor(0, 0xFFFFF, USER_DATA, true),
                             descriptor(layout::TEB, 0xFFF, USER_DATA, false),
                             descriptor(0, 0xFFFFF, KERNEL_DATA, true)};
    write(layout::GDT, gdt, sizeof gdt);
    uc_x86_mmr gdtr{};
    gdtr.base = layout::GDT;
    gdtr.limit = sizeof gdt - 1;
    check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");

    write32(layout::TEB + 0x00, 0xFFFFFFFFu); // no exception handler registered
    write32(layout::TEB + 0x04, layout::STACK + layout::STACK_SIZE); // stack base (top)
    write32(layout::TEB + 0x08, layout::STACK);                      // stack limit
    write32(layout::TEB + 0x18, layout::TEB);                        // self
    write32(layout::TEB + 0x20, layout::PROCESS_ID);
    write32(layout::TEB + 0x24, layout::THREAD_ID);
    write32(layout::TEB + 0x30, layout::PEB);
    enter_user_mode();
}

// The emulator starts in the kernel's ring 0, where every instruction is allowed. A return
// from interrupt to ring 3 leaves it running as user code from then on, so that the
// processor itself refuses what a module may not do.
void Guest::enter_user_mode() {
    const uint32_t kernel_stack = layout::STACK + layout::STACK_SIZE - 0x1000;
    check(uc_reg_write(uc_, UC_X86_REG_SS, &KERNEL_DATA_SELECTOR), "SS");
    check(uc_reg_write(uc_, UC_X86_REG_ESP, &kernel_stack), "ESP");
    const uint32_t eflags = 0x202;
    auto imm = [](std::vector<uint8_t>& code, uint32_t v) {
        code.push_back(0x68); // push imm32
        for (int i = 0; i < 4; ++i) {
            code.push_back(uint8_t(v >> (8 * i)));
        }
    };
    std::vector<uint8_t> code;
    imm(code, DATA_SELECTOR);
    imm(code, kernel_stack);
    imm(code, eflags);
    imm(code, CODE_SELECTOR);
    const size_t target_at = code.size() + 1;
    imm(code, 0);
    code.push_back(0xCF); // iretd
    code.push_back(0xCC);
    const uint32_t at = add_code(code);
    const uint32_t target = at + uint32_t(code.size()) - 1;
    write32(at + uint32_t(target_at), target);
    check(uc_emu_start(uc_, at, target, 0, 0), "entering user mode");
    for (const Segment& s : USER_SEGMENTS) {
        check(uc_reg_write(uc_, s.reg, &s.selector), "segment");
    }
    uint32_t cs = 0;
    uc_reg_read(uc_, UC_X86_REG_CS, &cs);
    if (exception_ || (cs & 3) != 3) {
        throw std::runtime_error("emulator: could not enter user mode");
    }
}

} // namespace gaugehost
