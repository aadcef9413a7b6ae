/*
 * Runs 32-bit x86 guest code in a Unicorn emulator over memory the host also touches directly:
 * each region is backed by a host buffer, so read and write bypass the emulator and its
 * protections. Host routines are reached through stubs in a read-and-execute area, where a code
 * hook runs the C++ routine before the stub's ret returns to the guest. call() builds a fresh
 * frame, seeds callee-saved registers and FPU state, runs to a return address, and reports how it
 * stopped and what the callee left behind. Hooks record faults, host stops and, after limit_cpu,
 * instructions beyond a chosen CPU.
 */
#include "host/guest.h"

#include <unicorn/unicorn.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace gaugehost {

namespace {

// Each stub occupies 16 bytes: slot 0 at STUBS is the return stub, and routine i sits in slot i +
// 1.
constexpr uint32_t STUB_SLOT = 16;
// Routine stubs are confined to the first half of the stub area, the only range the stub hook
// watches.
constexpr uint32_t ROUTINE_AREA_END = layout::STUBS + layout::STUBS_SIZE / 2;

// Values the callee-saved registers hold on entry to every call; any other value on
// return means the callee did not restore them.
struct SavedReg {
    int reg;
    const char* name;
    uint32_t canary;
};
// EBX, ESI, EDI and EBP are the registers the 32-bit Windows calling conventions require a callee
// to preserve.
constexpr SavedReg SAVED_REGS[] = {
    {UC_X86_REG_EBX, "EBX", 0xB0B0B0B1u},
    {UC_X86_REG_ESI, "ESI", 0x51515152u},
    {UC_X86_REG_EDI, "EDI", 0xD1D1D1D3u},
    {UC_X86_REG_EBP, "EBP", 0xEBEBEBE4u},
};

// Turns any Unicorn error into a runtime_error naming the step and carrying Unicorn's own message.
void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
    }
}

// A flat 32-bit data segment descriptor of the given base and byte-granular limit.
uint64_t data_descriptor(uint32_t base, uint32_t limit, unsigned dpl) {
    uint64_t d = 0;
    // Limit bits 0-15 and base bits 0-23 fill the low words, as the x86 descriptor layout places
    // them.
    d |= limit & 0xFFFFu;
    d |= uint64_t(base & 0xFFFFFFu) << 16;
    d |= uint64_t(0x80u | (dpl & 3u) << 5 | 0x10u | 0x2u) << 40; // present, data, writable
    // Limit bits 16-19, then the flags nibble, where 0x4 is the D/B bit; granularity stays clear
    // here, so the limit counts bytes unless a caller adds it.
    d |= uint64_t((limit >> 16) & 0xFu) << 48;
    d |= uint64_t(0x4u) << 52; // 32-bit
    d |= uint64_t(base >> 24) << 56;
    return d;
}

// Words a Unicorn invalid-access type for fault messages; any other type falls back to a generic
// phrase.
const char* access_name(int type) {
    switch (type) {
    case UC_MEM_READ_UNMAPPED:
        return "read of unmapped memory";
    case UC_MEM_WRITE_UNMAPPED:
        return "write to unmapped memory";
    case UC_MEM_FETCH_UNMAPPED:
        return "jump to unmapped memory";
    case UC_MEM_WRITE_PROT:
        return "write to read-only memory";
    case UC_MEM_READ_PROT:
        return "read of protected memory";
    case UC_MEM_FETCH_PROT:
        return "jump into non-executable memory";
    default:
        return "memory fault";
    }
}

} // namespace

// Always eight uppercase digits, e.g. 26 gives 0x0000001A; the 16-byte buffer holds those ten
// characters and the terminator.
std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// At a stub's first instruction ESP points at the caller's return address, so argument 0 is at
// ESP+4 and argument 2 at ESP+12.
uint32_t RoutineCall::arg(unsigned index) const {
    return guest.read32(esp_ + 4 + 4 * index);
}
uint32_t RoutineCall::return_address() const {
    return guest.read32(esp_);
}
// Halts emulation after the routine; only the first message of a call is the one call() reports.
void RoutineCall::stop(const std::string& message) {
    guest.request_stop(message);
}

Guest::Guest() {
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open");
    // The regions are mapped before anything is written, since write() reaches memory only through
    // a mapped region.
    map(layout::STUBS, layout::STUBS_SIZE, UC_PROT_READ | UC_PROT_EXEC);
    map(layout::HOST_DATA, layout::HOST_DATA_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    map(layout::STACK, layout::STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    map(layout::HEAP, layout::HEAP_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    // Guest code that jumps into the stub area outside a stub meets int3.
    std::vector<uint8_t> fill(layout::STUBS_SIZE, 0xCC);
    write(layout::STUBS, fill.data(), layout::STUBS_SIZE);
    // The first slot is the return address every call() pushes; emulation ends when EIP arrives
    // there, before its hlt executes.
    return_stub_ = layout::STUBS;
    const uint8_t hlt = 0xF4;
    write(return_stub_, &hlt, 1);

    uc_hook hook;
    // The hook covers only routine slots, so it fires at a stub's ret: on_stub runs the routine
    // and sets EAX, then the ret returns to the guest, popping arguments for stdcall stubs.
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Guest::on_stub), this,
                      layout::STUBS + STUB_SLOT, ROUTINE_AREA_END - 1),
          "stub hook");
    // A begin above end makes Unicorn apply the hook to every address.
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void*>(&Guest::on_bad_memory), this, 1, 0),
          "fault hook");
    // write() throws unless the GDT and TEB addresses lie in a region mapped above.
    setup_thread();
}

// uc_close runs in the body, before regions_ is destroyed, so the emulator never outlives the
// buffers it maps.
Guest::~Guest() {
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
}

void Guest::setup_thread() {
    // FS addresses the thread's TEB through a descriptor of its own, as on Windows.
    // Flat 4 GiB data (DS, ES, SS: 32-bit stack) and the TEB's own segment for FS.
    const uint64_t gdt[4] = {0, 0, data_descriptor(0, 0xFFFFF, 0) | uint64_t(0x8) << 52,
                             data_descriptor(layout::TEB, 0xFFF, 3)};
    // Entry 0 is the null descriptor and entry 1 is unused. Entry 2 is flat, its extra 0x8 setting
    // the granularity bit so that limit 0xFFFFF spans 4 GiB. Entry 3 is the TEB's 4 KiB segment at
    // privilege 3.
    write(layout::GDT, gdt, sizeof gdt);
    uc_x86_mmr gdtr{};
    gdtr.base = layout::GDT;
    gdtr.limit = sizeof gdt - 1;
    check(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), "GDTR");
    // Selector = index << 3 with table bit and RPL 0: index 2, the flat descriptor.
    const uint32_t flat = 2 << 3;
    check(uc_reg_write(uc_, UC_X86_REG_SS, &flat), "SS");
    check(uc_reg_write(uc_, UC_X86_REG_DS, &flat), "DS");
    check(uc_reg_write(uc_, UC_X86_REG_ES, &flat), "ES");
    // Index 3 with RPL 3, matching the TEB descriptor's DPL; FS:0 then reads the TEB's first
    // dword.
    const uint32_t fs = 3 << 3 | 3;
    check(uc_reg_write(uc_, UC_X86_REG_FS, &fs), "FS");

    write32(layout::TEB + 0x00, 0xFFFFFFFFu); // no exception handler registered
    write32(layout::TEB + 0x04, layout::STACK + layout::STACK_SIZE); // stack base (top)
    write32(layout::TEB + 0x08, layout::STACK);                      // stack limit
    write32(layout::TEB + 0x18, layout::TEB);                        // self
    // Offsets 0x20 and 0x24 hold the client ID and 0x30 the PEB pointer, as in the Windows TEB.
    write32(layout::TEB + 0x20, layout::PROCESS_ID);
    write32(layout::TEB + 0x24, layout::THREAD_ID);
    write32(layout::TEB + 0x30, layout::PEB);
}

// Each zeroed host buffer is the guest memory itself for Unicorn, so it must never be resized or
// freed while mapped; unique_ptr keeps MemRegion pointers stable as regions_ grows.
void Guest::map(uint32_t base, uint32_t size, uint32_t perms) {
    auto region = std::make_unique<MemRegion>();
    region->base = base;
    region->size = size;
    region->bytes.assign(size, 0);
    check(uc_mem_map_ptr(uc_, base, size, perms, region->bytes.data()), "map");
    regions_.push_back(std::move(region));
}

// Changes only the emulator's permissions; host-side read and write still reach the buffer
// whatever the protection.
void Guest::protect(uint32_t base, uint32_t size, uint32_t perms) {
    check(uc_mem_protect(uc_, base, size, perms), "protect");
}

// Finds a region containing the whole range, computed in 64 bits so a range ending past 4 GiB
// cannot wrap; a range spanning two adjacent regions is not found.
MemRegion* Guest::region_of(uint32_t address, uint32_t size) {
    for (auto& r : regions_) {
        if (address >= r->base && uint64_t(address) + size <= uint64_t(r->base) + r->size) {
            return r.get();
        }
    }
    return nullptr;
}

const MemRegion* Guest::region_of(uint32_t address, uint32_t size) const {
    return const_cast<Guest*>(this)->region_of(address, size);
}

bool Guest::mapped(uint32_t address, uint32_t size) const {
    return region_of(address, size) != nullptr;
}

// Copies straight from the backing buffer, so it sees guest stores at once and ignores page
// protections.
void Guest::read(uint32_t address, void* out, uint32_t size) const {
    const MemRegion* r = region_of(address, size);
    if (r == nullptr) {
        throw std::out_of_range("read of unmapped guest memory at " + hex32(address));
    }
    std::memcpy(out, r->bytes.data() + (address - r->base), size);
}

void Guest::write(uint32_t address, const void* data, uint32_t size) {
    MemRegion* r = region_of(address, size);
    if (r == nullptr) {
        throw std::out_of_range("write to unmapped guest memory at " + hex32(address));
    }
    std::memcpy(r->bytes.data() + (address - r->base), data, size);
}

// Assembles little-endian bytes, matching x86 memory order whatever the host's byte order.
uint32_t Guest::read32(uint32_t address) const {
    uint8_t b[4];
    read(address, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void Guest::write32(uint32_t address, uint32_t value) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                          uint8_t(value >> 24)};
    write(address, b, 4);
}

// Low dword first, as x86 stores a double; memcpy moves the exact bit pattern into the double.
double Guest::read_f64(uint32_t address) const {
    uint64_t bits = uint64_t(read32(address)) | uint64_t(read32(address + 4)) << 32;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void Guest::write_f64(uint32_t address, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    write32(address, uint32_t(bits));
    write32(address + 4, uint32_t(bits >> 32));
}

// Goes byte by byte, so text may run into an adjacent region; stops at NUL, at max bytes or at the
// first unmapped byte, returning what it has instead of throwing.
std::string Guest::read_cstring(uint32_t address, uint32_t max) const {
    std::string text;
    for (uint32_t i = 0; i < max; ++i) {
        const MemRegion* r = region_of(address + i, 1);
        if (r == nullptr) {
            break;
        }
        const char c = static_cast<char>(r->bytes[address + i - r->base]);
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

// Bump allocator over the host data area, never freed; align must be nonzero, e.g. a next address
// ending 0x13 with align 4 yields one ending 0x14.
uint32_t Guest::alloc_host(uint32_t size, uint32_t align) {
    const uint32_t at = (host_next_ + align - 1) / align * align;
    if (uint64_t(at) + size > uint64_t(layout::HOST_DATA) + layout::HOST_DATA_SIZE) {
        // Only a module's own sizes (text lengths, element and resource counts) fill this
        // area, so running out of it says something about the module, not the host.
        throw BadInput("the module needs more than the host's " +
                       std::to_string(layout::HOST_DATA_SIZE / 1024) +
                       " KiB for its texts, elements and resources");
    }
    host_next_ = at + size;
    return at;
}

// Writes a single ret, or ret n for stdcall with arguments so the stub pops them, e.g. 8 argument
// bytes give C2 08 00; the routine is stored at the index routine_at computes back.
uint32_t Guest::add_routine(HostRoutine routine) {
    const uint32_t stub = layout::STUBS + STUB_SLOT * uint32_t(routines_.size() + 1);
    if (stub + STUB_SLOT > ROUTINE_AREA_END) {
        throw std::runtime_error("too many host routines");
    }
    if (routine.conv == CallConv::Stdcall && routine.arg_bytes > 0) {
        const uint8_t ret_n[3] = {0xC2, uint8_t(routine.arg_bytes),
                                  uint8_t(routine.arg_bytes >> 8)};
        write(stub, ret_n, 3);
    } else {
        const uint8_t ret = 0xC3;
        write(stub, &ret, 1);
    }
    routines_.push_back(std::move(routine));
    return stub;
}

// Places each block on a 16-byte boundary after the previous one and throws rather than run past
// the stub area's end.
uint32_t Guest::add_code(const std::vector<uint8_t>& code) {
    const uint32_t at = (code_next_ + 15) / 16 * 16;
    if (at + code.size() > layout::STUBS + layout::STUBS_SIZE) {
        throw std::runtime_error("host code area exhausted");
    }
    write(at, code.data(), uint32_t(code.size()));
    code_next_ = at + uint32_t(code.size());
    return at;
}

// Inverts add_routine: only a slot's first byte maps to a routine, e.g. STUBS+32 is routine 1,
// while STUBS+33 or an unused slot gives null.
const HostRoutine* Guest::routine_at(uint32_t stub) const {
    if (stub < layout::STUBS + STUB_SLOT || stub >= ROUTINE_AREA_END ||
        (stub - layout::STUBS) % STUB_SLOT != 0) {
        return nullptr;
    }
    const size_t index = (stub - layout::STUBS) / STUB_SLOT - 1;
    return index < routines_.size() ? &routines_[index] : nullptr;
}

// Runs inside Unicorn's C callback, so the routine's exceptions are caught here and turned into a
// stop instead of propagating.
void Guest::on_stub(uc_struct* uc, uint64_t address, uint32_t, void* self) {
    auto* g = static_cast<Guest*>(self);
    const HostRoutine* routine = g->routine_at(uint32_t(address));
    if (routine == nullptr) {
        g->request_stop("jump into the host's stub area at " + hex32(uint32_t(address)));
        return;
    }
    uint32_t esp = 0;
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    RoutineCall call(*g, esp);
    try {
        const uint32_t eax = routine->run(call);
        uc_reg_write(uc, UC_X86_REG_EAX, &eax);
    } catch (const std::exception& e) {
        g->request_stop(routine->name + ": " + e.what());
    }
}

// Keeps only the first fault of a call; returning false has Unicorn stop with an error that call()
// then reports.
bool Guest::on_bad_memory(uc_struct* uc, int type, uint64_t address, int size, int64_t,
                          void* self) {
    auto* g = static_cast<Guest*>(self);
    uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    if (!g->fault_) {
        g->fault_ = std::string(access_name(type)) + " at " + hex32(uint32_t(address)) + " (" +
                    std::to_string(size) + " bytes) by the instruction at " + hex32(eip);
    }
    return false;
}

// Fires before every instruction while counting is on, which is why set_counting installs it only
// on request.
void Guest::on_count(uc_struct*, uint64_t, uint32_t, void* self) {
    ++static_cast<Guest*>(self)->instructions_;
}

// The block hook and disassembler are installed once; later calls only change the limit. Clearing
// the cache makes blocks approved under an older limit be checked again.
void Guest::limit_cpu(Cpu cpu) {
    if (!cpu_limit_) {
        disassembler_ = std::make_unique<Disassembler>();
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Guest::on_block),
                          this, 1, 0),
              "block hook");
    }
    cpu_limit_ = cpu;
    checked_blocks_.clear();
}

// Checks each block before it runs, caching the bytes of blocks that passed; a block is swept
// again when its size or bytes differ, so rewritten code is caught.
void Guest::on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self) {
    auto* g = static_cast<Guest*>(self);
    const MemRegion* r = g->region_of(uint32_t(address), size);
    if (r == nullptr || size == 0) {
        return; // the fetch itself faults and is reported as a crash
    }
    const uint8_t* bytes = r->bytes.data() + (uint32_t(address) - r->base);
    auto [it, fresh] = g->checked_blocks_.try_emplace(uint32_t(address));
    std::vector<uint8_t>& known = it->second;
    if (!fresh && known.size() == size && std::memcmp(known.data(), bytes, size) == 0) {
        return;
    }
    // New code, or code the guest has rewritten since.
    known.clear();
    bool within = true;
    // The callback returns true to go on and false to end at the first undecodable or too-new
    // instruction, whose message call() reports ahead of any other outcome.
    g->disassembler_->sweep(bytes, size, uint32_t(address), [&](const Decoded& d) {
        if (!d.decoded) {
            g->beyond_cpu_ = "executed bytes at " + hex32(d.address) +
                             " that decode as no x86 instruction gaugehost knows";
        } else if (d.extension != nullptr && d.extension->cpu > *g->cpu_limit_) {
            g->beyond_cpu_ =
                "executed " + beyond_cpu(d.mnemonic, d.address, *d.extension, *g->cpu_limit_);
        } else {
            return true;
        }
        within = false;
        return false;
    });
    if (within) {
        known.assign(bytes, bytes + size);
    } else {
        uc_emu_stop(uc);
    }
}

// count_hook_ of 0 means no hook is installed; the handle is kept so that the hook can be removed.
void Guest::set_counting(bool on) {
    if (on && count_hook_ == 0) {
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Guest::on_count), this,
                          1, 0),
              "count hook");
        count_hook_ = hook;
    } else if (!on && count_hook_ != 0) {
        uc_hook_del(uc_, count_hook_);
        count_hook_ = 0;
    }
}

// The first message is kept, so later stops in the same call do not hide the cause.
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

CallOutcome Guest::call(uint32_t fn, const std::vector<uint32_t>& args, uint64_t budget) {
    // A fresh frame for each call, well below the top so that a callee which removes too
    // many bytes still reads mapped stack.
    const uint32_t top = layout::STACK + layout::STACK_SIZE - 0x1000;
    uint32_t esp = top;
    // Pushed last to first, so argument 0 sits next to the return address, as cdecl and stdcall
    // expect.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        esp -= 4;
        write32(esp, *it);
    }
    esp -= 4;
    write32(esp, return_stub_);
    set_reg(UC_X86_REG_ESP, esp);
    // Canary values go into the callee-saved registers; they are compared only after a normal
    // return.
    for (const SavedReg& r : SAVED_REGS) {
        set_reg(r.reg, r.canary);
    }
    // An empty x87 stack with the chosen control word, and MXCSR as Windows sets it.
    const uint16_t fpsw = 0, fptag = 0xFFFF;
    const uint32_t mxcsr = DEFAULT_MXCSR;
    uc_reg_write(uc_, UC_X86_REG_FPCW, &x87_control_);
    uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr);
    uc_reg_write(uc_, UC_X86_REG_FPSW, &fpsw);
    uc_reg_write(uc_, UC_X86_REG_FPTAG, &fptag);
    // Bit 1 is always set in EFLAGS and 0x200 is IF; DF stays clear, as the Windows ABI requires
    // at a call.
    const uint32_t direction_clear = 0x202;
    uc_reg_write(uc_, UC_X86_REG_EFLAGS, &direction_clear);

    // Hook results from the previous call are cleared so that they cannot decide this outcome.
    stop_message_.reset();
    fault_.reset();
    beyond_cpu_.reset();
    // Runs until EIP equals return_stub_ or `budget` instructions have run; a timeout of 0 sets no
    // time limit.
    const uc_err err = uc_emu_start(uc_, fn, return_stub_, 0, budget);

    CallOutcome out;
    const uint32_t eip = reg(UC_X86_REG_EIP);
    out.eax = reg(UC_X86_REG_EAX);
    // Precedence: a CPU-limit stop, a host stop, a fault, then an exhausted budget; only a clean
    // return reaches the checks after these.
    if (beyond_cpu_) {
        out.stop = StopKind::BeyondCpu;
        out.message = *beyond_cpu_;
        return out;
    }
    if (stop_message_) {
        out.stop = StopKind::HostStop;
        out.message = *stop_message_;
        return out;
    }
    if (fault_ || err != UC_ERR_OK) {
        out.stop = StopKind::Fault;
        out.message = fault_ ? *fault_ : std::string(uc_strerror(err)) + " at " + hex32(eip);
        return out;
    }
    if (eip != return_stub_) {
        out.stop = StopKind::Budget;
        out.message =
            "still running after " + std::to_string(budget) + " instructions, at " + hex32(eip);
        return out;
    }
    // A plain ret pops only the return address, leaving ESP at esp+4; the excess is what the
    // callee removed, e.g. 8 for a two-argument stdcall (ret 8), 0 for cdecl.
    out.removed_bytes = int64_t(reg(UC_X86_REG_ESP)) - int64_t(esp + 4);
    for (const SavedReg& r : SAVED_REGS) {
        if (reg(r.reg) != r.canary) {
            out.clobbered.push_back(r.name);
        }
    }
    out.x87_control_entry = x87_control_;
    out.mxcsr_entry = mxcsr;
    uc_reg_read(uc_, UC_X86_REG_FPCW, &out.x87_control);
    uc_reg_read(uc_, UC_X86_REG_MXCSR, &out.mxcsr);
    uint16_t sw = 0, tags = 0;
    uc_reg_read(uc_, UC_X86_REG_FPSW, &sw);
    uc_reg_read(uc_, UC_X86_REG_FPTAG, &tags);
    int valid = 0;
    // A tag pair of 11 marks an empty register; every other pair counts as holding a value.
    for (int i = 0; i < 8; ++i) {
        if (((tags >> (2 * i)) & 3) != 3) {
            ++valid;
        }
    }
    const int fpu_top = (sw >> 11) & 7;
    // The stack depth as TOP tells it; tags that disagree count as an unbalanced stack.
    out.fpu_depth = (8 - fpu_top) & 7;
    // One pushed value moves TOP from 0 to 7, giving depth (8-7)&7 = 1 with one valid tag; a full
    // stack has TOP 0 and depth 0 but eight valid tags, so it reports -1.
    if (valid != out.fpu_depth) {
        out.fpu_depth = -1;
    }
    if (out.fpu_depth >= 1) {
        uint8_t raw[16] = {};
        // ST0's first ten bytes are the 80-bit extended value, narrowed here to double.
        uc_reg_read(uc_, UC_X86_REG_ST0, raw);
        long double wide = 0;
        static_assert(sizeof(long double) >= 10);
        std::memcpy(&wide, raw, 10);
        out.st0 = static_cast<double>(wide);
    }
    return out;
}

} // namespace gaugehost
