// The x87 instructions whose results the emulator only approximates (the partial
// remainders, the transcendental instructions, square root, rounding to an integer, scaling,
// exponent extraction, and the comparisons and classifications that set C0-C3) are computed
// on this machine's own x87 with the guest's whole FPU state: the guest sees the real x87's
// result bits, condition codes and exception flags under any control word.
//
// The emulator computes FPREM and FPREM1 in double precision, the transcendental instructions
// through the C library on a double, and sets few exception flags; a real x87 computes the
// remainder exactly and reduces angles with its own 66-bit pi. These instructions take no
// memory operand, so the host runs the very same two bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

struct uc_struct;

namespace gaugehost {

// The whole x87 state as FNSAVE stores it in 32-bit protected mode.
struct X87State {
    uint16_t control, reserved0;
    uint16_t status, reserved1;
    uint16_t tags, reserved2; // two bits a physical register: 3 is empty
    uint32_t ip;
    uint16_t cs, opcode;
    uint32_t operand;
    uint16_t ds, reserved3;
    uint8_t st[8][10]; // ST(0) first, each an 80-bit value, little-endian
};
static_assert(sizeof(X87State) == 108);
static_assert(offsetof(X87State, status) == 4 && offsetof(X87State, tags) == 8);
static_assert(offsetof(X87State, ip) == 12 && offsetof(X87State, operand) == 20);
static_assert(offsetof(X87State, st) == 28);

// Status word: exception flags (invalid, denormal, zero divide, overflow, underflow,
// precision) and, in the control word, their masks at the same bits.
constexpr uint16_t X87_EXCEPTIONS = 0x003F;
// The control word as the x87 reads it back after FLDCW of written: its reserved bits 13-15
// read as 0 and bit 6 as 1, whatever was loaded.
constexpr uint16_t x87_control_as_read(uint16_t written) {
    return uint16_t((written & 0x1F3F) | 0x0040);
}
// The x87 vector a pending unmasked exception raises at the next x87 instruction.
constexpr uint32_t X87_ERROR_VECTOR = 16;

// Whether the register-form instruction of opcode byte op (0xD8..0xDF) and ModRM byte
// modrm is one the host computes.
bool host_computed(uint8_t op, uint8_t modrm);

// Runs that instruction on this machine's x87 with state as its whole FPU state, which then
// holds what the instruction left. The host's own x87 state is kept.
void run_on_host_x87(uint8_t op, uint8_t modrm, X87State& state);

// Every address in bytes (which start at base) where such an instruction may start: its two
// bytes, or legacy prefixes before them.
std::vector<uint32_t> host_computed_starts(const uint8_t* bytes, size_t size, uint32_t base);

// Places a code hook on each such instruction in the guest's executable memory, and runs it
// on the host when the guest reaches it. Executable memory that is also writable may gain
// such instructions at any time, and code crowded with their bytes would need hooks beyond
// number: the whole of such an area is hooked, at the cost of a callback for each
// instruction executed there (no module's code is either).
class X87Intercept {
  public:
    // raise(uc, X87_ERROR_VECTOR, user) is called where the guest would take an x87 error:
    // a pending unmasked exception when it reaches one of these instructions.
    using Raise = void (*)(uc_struct* uc, uint32_t vector, void* user);
    // read(address, out, size, user) copies guest memory the way the host reads it, and says
    // whether all of it is there.
    using Read = bool (*)(uint32_t address, void* out, uint32_t size, void* user);
    // worked(user) is called after each instruction the host ran: the guest's budget and the
    // run's clock must see that work, which costs the host many plain instructions' time.
    using Worked = void (*)(void* user);
    X87Intercept(uc_struct* uc, Raise raise, Read read, Worked worked, void* user)
        : uc_(uc), raise_(raise), read_(read), worked_(worked), user_(user) {}

    // Guest memory [base, base + size) now has unicorn protection perms (after a map or a
    // protect); its bytes are read from the engine.
    void protection_changed(uint32_t base, uint32_t size, uint32_t perms);

    // How many instructions the host has run for the guest: the emulator never sees them
    // execute, so no hook of its counts them.
    uint64_t executed() const { return executed_; }

    // Whether the emulator now goes on at address after an instruction the host ran, in the
    // middle of the block that instruction belongs to (asked once for each such resumption).
    bool resumed_at(uint32_t address) {
        const bool yes = resumed_ && address == resume_address_;
        resumed_ = false;
        return yes;
    }

  private:
    bool resumed_ = false;
    uint32_t resume_address_ = 0;
    static void on_instruction(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    void hook(uint32_t first, uint32_t last);

    // Whether the emulator's own instruction gives what the x87 gives here, so that it may run
    // it: a comparison or classification of ordinary numbers.
    static bool emulator_exact(uc_struct* uc, uint8_t op, uint8_t modrm);

    uc_struct* uc_;
    Raise raise_;
    Read read_;
    Worked worked_;
    void* user_;
    uint64_t executed_ = 0;
    std::set<uint32_t> hooked_;                               // instruction starts
    std::vector<std::pair<uint32_t, uint32_t>> hooked_areas_; // writable code: first, last
};

} // namespace gaugehost
