// What stops the module's code from inside: faults of memory, interrupts and exceptions, and
// instructions only the kernel may run.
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

// Vectors 3 and 4 (breakpoint and overflow in the table below) and every vector from 32 up count
// as raised on purpose. Any other vector below 32 is a processor fault: 13 gives false and 0x80
// gives true.
bool guest_parts::software_interrupt(uint32_t number) {
    return number == 3 || number == 4 || number >= 32;
}

// The processor's name for an exception or interrupt vector.
std::string guest_parts::vector_name(uint32_t number) {
    static const char* const NAMES[] = {
        "divide error",
        "debug exception",
        "non-maskable interrupt",
        "breakpoint",
        "overflow",
        "bound range exceeded",
        "invalid opcode",
        "x87 unavailable",
        "double fault",
        "coprocessor fault",
        "invalid TSS",
        "segment not present",
        "stack fault",
        "general-protection fault",
        "page fault",
        "reserved vector 15",
        "x87 floating-point error",
        "alignment check",
        "machine check",
        "SIMD floating-point exception",
    };
    // The table is indexed by vector number, 0 to 19. Any higher number is worded by its number
    // instead.
    if (number < std::size(NAMES)) {
        return NAMES[number];
    }
    // For example, 0x80 gives "interrupt 0x80". Even the widest 32-bit value fits this buffer with
    // room for the NUL.
    char text[32];
    std::snprintf(text, sizeof text, "interrupt 0x%02X", number);
    return text;
}

// Maps the emulator's kind of refused access onto the shared wording. The bool tells a protection
// fault (mapped but not allowed) from an unmapped address, and any other kind falls back to a
// generic phrase.
const char* guest_parts::access_name(int type) {
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
        return access_text(Access::Read, false);
    case UC_MEM_WRITE_UNMAPPED:
        return access_text(Access::Write, false);
    case UC_MEM_FETCH_UNMAPPED:
        return access_text(Access::Execute, false);
    case UC_MEM_WRITE_PROT:
        return access_text(Access::Write, true);
    case UC_MEM_READ_PROT:
        return access_text(Access::Read, true);
    case UC_MEM_FETCH_PROT:
        return access_text(Access::Execute, true);
    default:
        return "memory fault";
    }
}

// Callback with self as the Guest. It copies size bytes from the host's copy of guest memory and
// fails unless they lie wholly in one region, so a read straddling two adjacent regions fails too.
bool Guest::read_code(uint32_t address, void* out, uint32_t size, void* self) {
    const MemRegion* r = static_cast<Guest*>(self)->region_of(address, size);
    if (r == nullptr) {
        return false;
    }
    std::memcpy(out, r->bytes.data() + (address - r->base), size);
    return true;
}

// Hook for an access the emulator refused; returning false leaves it unhandled, so the run stops.
// While no refusal is recorded yet, a protected write that overruns a text buffer or hits a host
// area is recorded as a refused write and returns at once, setting neither fault_ nor trap_eip_.
bool Guest::on_bad_memory(uc_struct* uc, int type, uint64_t address, int size, int64_t,
                          void* self) {
    auto* g = static_cast<Guest*>(self);
    uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    if (type == UC_MEM_WRITE_PROT && !g->refused_) {
        if (auto overrun = g->text_overrun(uint32_t(address), uint32_t(size))) {
            g->refused_ =
                overrun_text(*overrun, uint32_t(address)) + " by the instruction at " + hex32(eip);
            return false;
        }
        if (auto area = g->host_area(uint32_t(address))) {
            g->refused_ = host_area_write_text(*area, uint32_t(address)) + " (" +
                          std::to_string(size) + " bytes) by the instruction at " + hex32(eip);
            return false;
        }
    }
    // Only the first fault of a call is worded; later ones leave it as it is.
    if (!g->fault_) {
        g->fault_ = std::string(access_name(type)) + " at " + hex32(uint32_t(address)) + " (" +
                    std::to_string(size) + " bytes) by the instruction at " + hex32(eip);
    }
    // A fetch fault leaves trap_eip_ unset. Any other kind records the instruction's EIP once,
    // with no hooked name, so a later trap() keeps it.
    if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT && !g->trap_eip_) {
        g->trap_eip_ = eip;
        g->trap_hooked_ = nullptr;
    }
    return false;
}

// Keeps only the first stop point and the hooked instruction's name (null when an exception
// trapped), then stops the emulator.
void Guest::trap(uc_struct* uc, const char* hooked) {
    if (!trap_eip_) {
        uint32_t eip = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        trap_eip_ = eip;
        trap_hooked_ = hooked;
    }
    uc_emu_stop(uc);
}

void Guest::on_interrupt(uc_struct* uc, uint32_t number, void* self) {
    auto* g = static_cast<Guest*>(self);
    uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    // The first exception or interrupt of a call is the one reported.
    if (!g->exception_) {
        g->exception_ = {number, eip};
    }
    // A software interrupt (int n, int3, into) leaves EIP after itself, a fault at the
    // instruction that faulted.
    if (!software_interrupt(number)) {
        g->trap(uc, nullptr);
    }
    uc_emu_stop(uc);
}

// The emulator runs these at any privilege; a module may not.
uint32_t Guest::on_in(uc_struct* uc, uint32_t, int, void* self) {
    // The port read yields 0, and the trap has already asked the emulator to stop.
    static_cast<Guest*>(self)->trap(uc, "in");
    return 0;
}

void Guest::on_out(uc_struct* uc, uint32_t, int, uint32_t, void* self) {
    static_cast<Guest*>(self)->trap(uc, "out");
}

void Guest::on_sysenter(uc_struct* uc, void* self) {
    static_cast<Guest*>(self)->trap(uc, "sysenter");
}

void Guest::on_syscall(uc_struct* uc, void* self) {
    static_cast<Guest*>(self)->trap(uc, "syscall");
}

std::string Guest::instruction_at(uint32_t eip, bool& privileged) {
    return describe_instruction(eip, privileged);
}

Disassembler& Guest::disassembler() {
    // The disassembler is built on first use and kept for the Guest's life, so runs that never
    // decode never build one.
    if (!disassembler_) {
        disassembler_ = std::make_unique<Disassembler>();
    }
    return *disassembler_;
}

} // namespace gaugehost
