#include "host/machine/emulator/x87.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "host/machine/prefixes.h"

#if !defined(__x86_64__) && !defined(__i386__)
// Only an x87 gives the x87's own results (its remainders, its 66-bit reduction of angles):
// gaugehost computes those instructions on the host's, so it builds for x86 hosts only.
#error "gaugehost needs an x86 host: it computes the module's x87 instructions on the host's x87"
#endif

namespace gaugehost {

namespace {

// The instructions, as opcode byte << 8 | ModRM byte.
constexpr std::array<uint16_t, 50> HOST_COMPUTED = [] {
    std::array<uint16_t, 50> ops{};
    size_t n = 0;
    // ftst, fxam; f2xm1, fyl2x, fptan, fpatan, fxtract, fprem1; fprem, fyl2xp1, fsqrt,
    // fsincos, frndint, fscale, fsin, fcos
    for (const int modrm : {0xE4, 0xE5, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF8, 0xF9, 0xFA, 0xFB,
                            0xFC, 0xFD, 0xFE, 0xFF}) {
        ops[n++] = uint16_t(0xD900 | modrm);
    }
    for (uint16_t i = 0; i < 16; ++i) {
        ops[n++] = uint16_t(0xD8D0 + i); // fcom, fcomp st(i)
        ops[n++] = uint16_t(0xDDE0 + i); // fucom, fucomp st(i)
    }
    ops[n++] = 0xDED9; // fcompp
    ops[n++] = 0xDAE9; // fucompp
    return ops;
}();

// FNSAVE stores the guest's state and leaves the x87 initialised, with no exception pending,
// so nothing the instruction raised can trap in the host; FRSTOR gives the host its own back.
template <uint16_t OP> void run(X87State& state) {
    X87State host;
    __asm__ volatile("fnsave %[host]\n\t"
                     "frstor %[state]\n\t"
                     ".byte %c[op], %c[modrm]\n\t"
                     "fnsave %[state]\n\t"
                     "frstor %[host]"
                     : [state] "+m"(state), [host] "=m"(host)
                     : [op] "i"(OP >> 8), [modrm] "i"(OP & 0xFF));
}

using Runner = void (*)(X87State&);

template <size_t... I>
constexpr std::array<Runner, sizeof...(I)> runners(std::index_sequence<I...>) {
    return {&run<HOST_COMPUTED[I]>...};
}
constexpr std::array<Runner, HOST_COMPUTED.size()> RUNNERS =
    runners(std::make_index_sequence<HOST_COMPUTED.size()>());

// By opcode byte (0xD8..0xDF) and register-form ModRM byte (0xC0..0xFF): the runner, if any.
constexpr std::array<std::array<Runner, 64>, 8> BY_OPCODE = [] {
    std::array<std::array<Runner, 64>, 8> table{};
    for (size_t i = 0; i < HOST_COMPUTED.size(); ++i) {
        table[(HOST_COMPUTED[i] >> 8) - 0xD8][(HOST_COMPUTED[i] & 0xFF) - 0xC0] = RUNNERS[i];
    }
    return table;
}();

Runner runner(uint8_t op, uint8_t modrm) {
    if (op < 0xD8 || op > 0xDF || modrm < 0xC0) {
        return nullptr;
    }
    return BY_OPCODE[op - 0xD8][modrm - 0xC0];
}

// Prefixes that may stand before these instructions and change nothing in them (operand and
// address size, segments, rep). A lock prefix makes them invalid, which the emulator reports.
bool inert_prefix(uint8_t b) {
    return b != LOCK_PREFIX && legacy_prefix(b);
}

// A module's code holds a few dozen of these instructions.
constexpr size_t MAX_POINT_HOOKS = 1024;

// The registers an instruction reads and leaves: the control word is read only.
constexpr int STATE_REGS[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_ST0,  UC_X86_REG_ST1,
                              UC_X86_REG_ST2,  UC_X86_REG_ST3,  UC_X86_REG_ST4,  UC_X86_REG_ST5,
                              UC_X86_REG_ST6,  UC_X86_REG_ST7,  UC_X86_REG_FPTAG};
constexpr int REG_COUNT = int(std::size(STATE_REGS));

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
    }
}

} // namespace

bool host_computed(uint8_t op, uint8_t modrm) {
    return runner(op, modrm) != nullptr;
}

void run_on_host_x87(uint8_t op, uint8_t modrm, X87State& state) {
    const Runner r = runner(op, modrm);
    if (r == nullptr) {
        throw std::logic_error("not an instruction the host computes");
    }
    r(state);
}

std::vector<uint32_t> host_computed_starts(const uint8_t* bytes, size_t size, uint32_t base) {
    std::vector<uint32_t> starts;
    for (size_t i = 0; i + 1 < size; ++i) {
        if (!host_computed(bytes[i], bytes[i + 1])) {
            continue;
        }
        starts.push_back(base + uint32_t(i));
        for (size_t p = i;
             p > 0 && i - (p - 1) + 2 <= MAX_INSTRUCTION_BYTES && inert_prefix(bytes[p - 1]); --p) {
            starts.push_back(base + uint32_t(p - 1));
        }
    }
    return starts;
}

void X87Intercept::hook(uint32_t first, uint32_t last) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&X87Intercept::on_instruction),
                      this, first, last),
          "x87 hook");
    // Code translated before the hook existed runs without it.
    check(uc_ctl_remove_cache(uc_, first, uint64_t(last) + 1), "x87 hook");
}

void X87Intercept::protection_changed(uint32_t base, uint32_t size, uint32_t perms) {
    if ((perms & UC_PROT_EXEC) == 0 || size == 0) {
        return;
    }
    const uint32_t last = base + (size - 1);
    const auto hook_whole_area = [&] {
        for (const auto& [first, end] : hooked_areas_) {
            if (first <= base && last <= end) {
                return;
            }
        }
        hooked_areas_.emplace_back(base, last);
        hook(base, last);
    };
    if (perms & UC_PROT_WRITE) {
        hook_whole_area();
        return;
    }
    // An instruction may straddle the area's edges: read a little either side where mapped.
    const uint32_t before = base >= MAX_INSTRUCTION_BYTES ? MAX_INSTRUCTION_BYTES : base;
    std::vector<uint8_t> bytes(size_t(size) + before + 1);
    uint32_t from = base - before;
    if (uc_mem_read(uc_, from, bytes.data(), bytes.size()) != UC_ERR_OK) {
        from = base;
        bytes.resize(size);
        check(uc_mem_read(uc_, from, bytes.data(), bytes.size()), "reading code");
    }
    const std::vector<uint32_t> starts = host_computed_starts(bytes.data(), bytes.size(), from);
    // Each hook costs every translation a look: code made of little else is watched whole.
    if (hooked_.size() + starts.size() > MAX_POINT_HOOKS) {
        hook_whole_area();
        return;
    }
    for (const uint32_t at : starts) {
        if (hooked_.insert(at).second) {
            hook(at, at);
        }
    }
}

namespace {

// The comparisons and classifications: FCOM, FCOMP, FUCOM, FUCOMP (register forms), FCOMPP,
// FUCOMPP, FTST, FXAM.
bool compares(uint8_t op, uint8_t modrm) {
    return (op == 0xD8 && modrm >= 0xD0 && modrm <= 0xDF) ||
           (op == 0xDD && modrm >= 0xE0 && modrm <= 0xEF) || (op == 0xDE && modrm == 0xD9) ||
           (op == 0xDA && modrm == 0xE9) || (op == 0xD9 && (modrm == 0xE4 || modrm == 0xE5));
}

// A zero or a normal number: nothing an x87 flags when it compares or classifies it (no
// denormal, NaN, infinity or unsupported encoding).
bool ordinary(const uint8_t (&st)[16]) {
    uint64_t mantissa = 0;
    std::memcpy(&mantissa, st, 8);
    const unsigned exponent = (st[8] | unsigned(st[9]) << 8) & 0x7FFFu;
    return exponent == 0 ? mantissa == 0 : exponent != 0x7FFF && (mantissa >> 63) != 0;
}

constexpr uint16_t C1 = 0x0200;

} // namespace

bool X87Intercept::emulator_exact(uc_struct* uc, uint8_t op, uint8_t modrm) {
    if (!compares(op, modrm)) {
        return false;
    }
    // The operands: ST(0), and ST(i) for a comparison with a register (ST(1) for the pops of
    // two).
    const bool one = op == 0xD9;
    const int other = op == 0xDE || op == 0xDA ? 1 : modrm & 7;
    uint16_t control = 0, status = 0, tags = 0;
    uint8_t st0[16] = {}, sti[16] = {};
    int regs[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_ST0,
                  UC_X86_REG_ST0 + other};
    void* values[] = {&control, &status, &tags, st0, sti};
    uc_reg_read_batch(uc, regs, values, one ? 4 : 5);
    const unsigned top = (status >> 11) & 7;
    const auto empty = [&](int i) { return ((tags >> (2 * ((top + unsigned(i)) & 7))) & 3) == 3; };
    // The emulator leaves C1 as it found it where the x87 clears it (but for FXAM, which sets
    // it to the sign), and a pending unmasked exception is the host's to raise.
    return (status & C1) == 0 && (status & ~control & X87_EXCEPTIONS) == 0 && !empty(0) &&
           ordinary(st0) && (one || (!empty(other) && ordinary(sti)));
}

void X87Intercept::on_instruction(uc_struct* uc, uint64_t address, uint32_t, void* self) {
    auto* x = static_cast<X87Intercept*>(self);
    uint8_t code[MAX_INSTRUCTION_BYTES];
    size_t readable = sizeof code;
    while (readable >= 2 && !x->read_(uint32_t(address), code, uint32_t(readable), x->user_)) {
        --readable;
    }
    size_t at = 0;
    while (at + 2 < readable && inert_prefix(code[at])) {
        ++at;
    }
    if (readable < 2 || at + 2 > readable || !host_computed(code[at], code[at + 1])) {
        return; // not (or no longer) such an instruction: the emulator runs it
    }
    if (emulator_exact(uc, code[at], code[at + 1])) {
        return;
    }

    X87State state{};
    void* values[REG_COUNT] = {&state.control};
    values[1] = &state.status;
    uint8_t st[8][16] = {};
    for (int i = 0; i < 8; ++i) {
        values[2 + i] = st[i];
    }
    values[REG_COUNT - 1] = &state.tags;
    uc_reg_read_batch(uc, const_cast<int*>(STATE_REGS), values, REG_COUNT);
    for (int i = 0; i < 8; ++i) {
        std::memcpy(state.st[i], st[i], 10);
    }
    // A real x87 takes a pending unmasked exception before it executes the instruction.
    if ((state.status & ~state.control & X87_EXCEPTIONS) != 0) {
        x->raise_(uc, X87_ERROR_VECTOR, x->user_);
        return;
    }
    run_on_host_x87(code[at], code[at + 1], state);
    ++x->executed_;
    for (int i = 0; i < 8; ++i) {
        std::memcpy(st[i], state.st[i], 10);
    }
    // The status word first: its stack top says which register each ST(i) is. The tags last:
    // writing a register would mark it in use.
    uc_reg_write_batch(uc, const_cast<int*>(STATE_REGS) + 1, values + 1, REG_COUNT - 1);
    // Past the instruction: the emulator leaves the block here and goes on from there.
    const uint32_t next = uint32_t(address + at + 2);
    uc_reg_write(uc, UC_X86_REG_EIP, &next);
    x->resumed_ = true;
    x->resume_address_ = next;
    x->worked_(x->user_);
}

} // namespace gaugehost
