#include "host/machine/emulator/guest.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/machine/both_machines.h"
#include "host/machine/emulator/untranslatable.h"
#include "host/machine/stop_text.h"

namespace gaugehost {

static_assert(prot::NONE == UC_PROT_NONE && prot::READ == UC_PROT_READ &&
              prot::WRITE == UC_PROT_WRITE && prot::EXEC == UC_PROT_EXEC &&
              prot::ALL == UC_PROT_ALL);

namespace {

constexpr uint32_t STUB_SLOT = 16;
constexpr uint32_t ROUTINE_AREA_END = layout::STUBS + layout::STUBS_SIZE / 2;

// Values the callee-saved registers hold on entry to every call; any other value on
// return means the callee did not restore them.
struct SavedReg {
    int reg;
    const char* name;
    uint32_t canary;
};
constexpr SavedReg SAVED_REGS[] = {
    {UC_X86_REG_EBX, "EBX", CANARY_EBX},
    {UC_X86_REG_ESI, "ESI", CANARY_ESI},
    {UC_X86_REG_EDI, "EDI", CANARY_EDI},
    {UC_X86_REG_EBP, "EBP", CANARY_EBP},
};

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
    }
}

// Segment descriptors: the one code segment and the data segments of user code (DPL 3),
// and a flat data segment of the kernel's that only the switch to user mode uses. Each is
// marked accessed, so that loading it never writes the (read-only) descriptor table.
constexpr uint8_t USER_CODE = 0xFB, USER_DATA = 0xF3, KERNEL_DATA = 0x93;
constexpr uint32_t CODE_SELECTOR = 1 << 3 | 3, DATA_SELECTOR = 2 << 3 | 3,
                   TEB_SELECTOR = 3 << 3 | 3, KERNEL_DATA_SELECTOR = 4 << 3;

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

struct Segment {
    int reg;
    uint32_t selector;
};
// What each call starts with, as Windows gives user code (GS unused).
constexpr Segment USER_SEGMENTS[] = {{UC_X86_REG_SS, DATA_SELECTOR},
                                     {UC_X86_REG_DS, DATA_SELECTOR},
                                     {UC_X86_REG_ES, DATA_SELECTOR},
                                     {UC_X86_REG_FS, TEB_SELECTOR},
                                     {UC_X86_REG_GS, 0}};

constexpr uint32_t DIRECTION_FLAG = 0x400;

bool software_interrupt(uint32_t number) {
    return number == 3 || number == 4 || number >= 32;
}

// The processor's name for an exception or interrupt vector.
std::string vector_name(uint32_t number) {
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
    if (number < std::size(NAMES)) {
        return NAMES[number];
    }
    char text[32];
    std::snprintf(text, sizeof text, "interrupt 0x%02X", number);
    return text;
}

const char* access_name(int type) {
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

} // namespace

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
        watch_untranslatable(address, size, &store);
    });
}

// The emulator throws away its translation of the code at each of its exits at the end of
// every run, and an exit may lie inside an instruction of a block it runs often: the exits
// are in place only while the module's code runs, and gone by the time a call returns.
void Guest::set_exits(bool in_call) {
    if (!exits_on_ || (!in_call && !exits_set_)) {
        return;
    }
    std::vector<uint64_t> exits;
    if (in_call) {
        exits.assign(untranslatable_.begin(), untranslatable_.end());
    }
    check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "exits");
    exits_set_ = !exits.empty();
}

void Guest::watch_untranslatable(uint32_t address, uint32_t size,
                                 const std::pair<uint32_t, uint64_t>* store) {
    constexpr uint32_t REACH = 14; // the bytes of an instruction after its first
    const MemRegion* r = region_of(address, 1);
    if (r == nullptr || size == 0) {
        return;
    }
    // Every start whose instruction may hold a changed byte, and the bytes it may hold.
    const uint64_t region_end = uint64_t(r->base) + r->size;
    const uint32_t first = address - std::min(address - r->base, REACH);
    const uint64_t end = std::min<uint64_t>(uint64_t(address) + size, region_end);
    const uint32_t from = first - std::min(first - r->base, REACH);
    const uint64_t to = std::min<uint64_t>(end + REACH, region_end);
    std::vector<uint8_t> bytes(r->bytes.begin() + (from - r->base),
                               r->bytes.begin() + std::ptrdiff_t(to - r->base));
    if (store != nullptr) {
        for (uint32_t i = 0; i < store->first && address + i < to; ++i) {
            bytes[address + i - from] = uint8_t(store->second >> (8 * i));
        }
    }
    // Those the range held before, and those it holds now.
    const auto old_first = untranslatable_.lower_bound(first);
    const auto old_end = untranslatable_.lower_bound(uint32_t(end));
    bool changed = old_first != old_end;
    untranslatable_.erase(old_first, old_end);
    for (const uint32_t at : untranslatable_starts(bytes.data(), bytes.size(), from)) {
        if (at >= first && at < end) {
            untranslatable_.insert(at);
            changed = true;
        }
    }
    if (in_call_ && changed) {
        set_exits(true);
    }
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

void Guest::map(uint32_t base, uint32_t size, uint32_t perms) {
    auto region = std::make_unique<MemRegion>();
    region->base = base;
    region->size = size;
    region->bytes.assign(size, 0);
    check(uc_mem_map_ptr(uc_, base, size, perms, region->bytes.data()), "map");
    regions_.push_back(std::move(region));
    x87_->protection_changed(base, size, perms);
    code_watch_.protection_changed(uc_, base, size, perms);
}

std::optional<Guest::Region> Guest::region_at(uint32_t address) const {
    uc_mem_region* regions = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(uc_, &regions, &count) != UC_ERR_OK) {
        return std::nullopt;
    }
    std::optional<Region> found;
    for (uint32_t i = 0; i < count && !found; ++i) {
        if (address >= regions[i].begin && address <= regions[i].end) {
            found = Region{uint32_t(regions[i].begin), uint32_t(regions[i].end), regions[i].perms};
        }
    }
    uc_free(regions);
    return found;
}

void Guest::protect(uint32_t base, uint32_t size, uint32_t perms) {
    check(uc_mem_protect(uc_, base, size, perms), "protect");
    x87_->protection_changed(base, size, perms);
    code_watch_.protection_changed(uc_, base, size, perms);
    if (perms & UC_PROT_EXEC) {
        watch_untranslatable(base, size);
    }
}

MemRegion* Guest::region_of(uint32_t address, uint32_t size) {
    auto holds = [&](const MemRegion& r) {
        return address >= r.base && uint64_t(address) + size <= uint64_t(r.base) + r.size;
    };
    // Lookups come in runs on one region (a block of code, a frame's arguments).
    if (last_region_ < regions_.size() && holds(*regions_[last_region_])) {
        return regions_[last_region_].get();
    }
    for (size_t i = 0; i < regions_.size(); ++i) {
        if (holds(*regions_[i])) {
            last_region_ = i;
            return regions_[i].get();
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

void Guest::read(uint32_t address, void* out, uint32_t size) const {
    const MemRegion* r = region_of(address, size);
    if (r == nullptr) {
        throw UnmappedGuestMemory("read of unmapped guest memory at " + hex32(address), address);
    }
    if (in_routine_) {
        charge(size);
    }
    std::memcpy(out, r->bytes.data() + (address - r->base), size);
}

void Guest::check_routine_write(uint32_t address, uint32_t size) const {
    // The read-only parts of the host's memory; records made by this routine are its own.
    const std::pair<uint64_t, uint64_t> host_only[] = {
        {layout::STUBS, layout::STUBS + layout::STUBS_SIZE},
        {layout::HOST_DATA, layout::TEB},
        {layout::GDT, layout::SHARED},
    };
    if (const auto overrun = text_overrun(address, size)) {
        throw RefusedWrite(*overrun);
    }
    const uint64_t end = uint64_t(address) + size;
    for (const auto& [from, to] : host_only) {
        const uint64_t first = std::max<uint64_t>(from, address);
        if (first < std::min<uint64_t>(to, end)) {
            throw RefusedWrite("to " + host_area(uint32_t(first)).value_or("the host's data") +
                               " at " + hex32(uint32_t(first)));
        }
    }
}

void Guest::write(uint32_t address, const void* data, uint32_t size) {
    MemRegion* r = region_of(address, size);
    if (r == nullptr) {
        throw UnmappedGuestMemory("write to unmapped guest memory at " + hex32(address), address);
    }
    if (in_routine_) {
        check_routine_write(address, size);
        charge(size);
    }
    std::memcpy(r->bytes.data() + (address - r->base), data, size);
    if (in_routine_ && code_watch_.host_wrote(uc_, address, size)) {
        forget_blocks();
    }
    if (in_routine_ && code_watch_.executable(address, size)) {
        watch_untranslatable(address, size);
    }
}

void Guest::write_host32(uint32_t address, uint32_t value) {
    const bool in_routine = in_routine_;
    in_routine_ = false;
    write32(address, value);
    in_routine_ = in_routine;
}

std::string Guest::read_cstring(uint32_t address, uint32_t max) const {
    std::string text;
    // Region by region: the text may run on into a region that follows without a gap.
    while (text.size() < max) {
        const uint32_t at = address + uint32_t(text.size());
        const MemRegion* r = region_of(at, 1);
        if (r == nullptr) {
            break;
        }
        const char* from = reinterpret_cast<const char*>(r->bytes.data()) + (at - r->base);
        const size_t within =
            std::min<uint64_t>(max - text.size(), uint64_t(r->base) + r->size - at);
        const void* nul = std::memchr(from, '\0', within);
        if (nul != nullptr) {
            text.append(from, static_cast<const char*>(nul) - from);
            break;
        }
        text.append(from, within);
    }
    return text;
}

uint32_t Guest::alloc_host(uint32_t size, uint32_t align, const std::string& what) {
    const uint32_t at = take(host_next_, layout::HOST_RECORDS, layout::SHARED, size, align,
                             "elements and resources");
    host_areas_.emplace_back(at, what);
    return at;
}

uint32_t Guest::alloc_shared(uint32_t size, uint32_t align) {
    return take(shared_next_, layout::SHARED, layout::HOST_DATA_END, size, align,
                "sound buffers and run-time data");
}

uint32_t Guest::alloc_text(uint32_t size) {
    const uint32_t pages = text_pages(size);
    const uint32_t first =
        take(text_next_, layout::TEXTS, layout::TEXTS_END, pages * PAGE, PAGE, "texts");
    const uint32_t writable = (pages - 1) * PAGE;
    protect(first, writable, UC_PROT_READ | UC_PROT_WRITE);
    const uint32_t at = first + writable - size;
    add_text(at, size);
    return at;
}

bool Guest::host_owned(uint32_t address, uint32_t size) {
    const uint64_t end = uint64_t(address) + size;
    return address < layout::TEXTS_END && end > layout::STUBS;
}

std::optional<std::string> Guest::host_area(uint32_t address) const {
    if (address >= layout::STUBS && address < layout::STUBS + layout::STUBS_SIZE) {
        return "the host's routine stubs";
    }
    if (address >= layout::GDT && address < layout::GDT + 0x1000) {
        return "the descriptor table";
    }
    if (address >= layout::HOST_RECORDS && address < host_next_) {
        // The last area that starts at or before address.
        auto it = std::upper_bound(host_areas_.begin(), host_areas_.end(), address,
                                   [](uint32_t a, const std::pair<uint32_t, std::string>& area) {
                                       return a < area.first;
                                   });
        if (it != host_areas_.begin()) {
            return std::prev(it)->second;
        }
    }
    if (address >= layout::HOST_DATA && address < layout::HOST_DATA_END) {
        return "the host's data";
    }
    return std::nullopt;
}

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

uint32_t Guest::add_code(const std::vector<uint8_t>& code) {
    const uint32_t at = (code_next_ + 15) / 16 * 16;
    if (at + code.size() > layout::STUBS + layout::STUBS_SIZE) {
        throw std::runtime_error("host code area exhausted");
    }
    write(at, code.data(), uint32_t(code.size()));
    code_next_ = at + uint32_t(code.size());
    return at;
}

const HostRoutine* Guest::routine_at(uint32_t stub) const {
    if (stub < layout::STUBS + STUB_SLOT || stub >= ROUTINE_AREA_END ||
        (stub - layout::STUBS) % STUB_SLOT != 0) {
        return nullptr;
    }
    const size_t index = (stub - layout::STUBS) / STUB_SLOT - 1;
    return index < routines_.size() ? &routines_[index] : nullptr;
}

void Guest::run_routine(uc_struct* uc, uint32_t stub) {
    const HostRoutine* routine = routine_at(stub);
    if (routine == nullptr) {
        request_stop("jump into the host's stub area at " + hex32(stub));
        return;
    }
    uint32_t esp = 0;
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    RoutineCall call(*this, esp);
    in_routine_ = true;
    const RoutineEnd end = run_host_routine(*routine, call, check_clock_);
    switch (end.how) {
    case RoutineEnd::How::Returned:
        uc_reg_write(uc, UC_X86_REG_EAX, &end.eax);
        break;
    case RoutineEnd::How::RefusedWrite:
        if (!refused_) {
            refused_ = end.message;
        }
        uc_emu_stop(uc);
        break;
    case RoutineEnd::How::HostLimit:
        stop_at_host_limit(end.message);
        break;
    case RoutineEnd::How::Failed:
        request_stop(end.message);
        break;
    }
    in_routine_ = false;
}

bool Guest::read_code(uint32_t address, void* out, uint32_t size, void* self) {
    const MemRegion* r = static_cast<Guest*>(self)->region_of(address, size);
    if (r == nullptr) {
        return false;
    }
    std::memcpy(out, r->bytes.data() + (address - r->base), size);
    return true;
}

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
    if (!g->fault_) {
        g->fault_ = std::string(access_name(type)) + " at " + hex32(uint32_t(address)) + " (" +
                    std::to_string(size) + " bytes) by the instruction at " + hex32(eip);
    }
    if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT && !g->trap_eip_) {
        g->trap_eip_ = eip;
        g->trap_hooked_ = nullptr;
    }
    return false;
}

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
    if (!disassembler_) {
        disassembler_ = std::make_unique<Disassembler>();
    }
    return *disassembler_;
}

void Guest::limit_cpu(Cpu cpu) {
    cpu_limit_ = cpu;
    forget_blocks();
}

void Guest::on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self) {
    auto* g = static_cast<Guest*>(self);
    if (address == g->return_stub_) {
        // The callee returned: the call ends here, its exits gone before the emulator ends
        // its run.
        g->set_exits(false);
        uc_emu_stop(uc);
        return;
    }
    if (g->counted_by_emulator_) {
        return;
    }
    const uint32_t at = uint32_t(address);
    uint32_t instructions = g->block_instructions(at, size);
    if (g->x87_->resumed_at(at) && at > g->block_start_ && at < g->block_end_) {
        // The rest of a block the host's x87 interrupted: its instructions were counted with
        // the block, and only what runs on beyond that block's end counts now.
        if (uint64_t(at) + size <= g->block_end_) {
            return;
        }
        instructions = g->block_instructions(g->block_end_, uint32_t(at + size - g->block_end_));
        g->block_end_ = at + size;
    } else {
        g->block_start_ = at;
        g->block_end_ = at + size;
    }
    if (instructions == 0) {
        uc_emu_stop(uc);
        return;
    }
    if (g->executed_ + instructions > g->budget_) {
        g->budget_edge_ = at;
        uc_emu_stop(uc);
        return;
    }
    g->executed_ += instructions;
    g->instructions_ += instructions;
    if (at >= layout::STUBS + STUB_SLOT && at < ROUTINE_AREA_END) {
        g->run_routine(uc, at);
    }
}

uint32_t Guest::block_instructions(uint32_t address, uint32_t size) {
    auto [it, fresh] = blocks_.try_emplace(address);
    Block& known = it->second;
    // Until code can be rewritten, a block known at this address is the same block. From
    // then on it is compared where it lies (guest memory stays where it was mapped).
    if (!fresh && known.bytes.size() == size &&
        (!code_watch_.rewritable() || std::memcmp(known.bytes.data(), known.memory, size) == 0)) {
        return known.instructions;
    }
    const MemRegion* r = region_of(address, size);
    if (r == nullptr || size == 0) {
        blocks_.erase(it);
        return 1; // the fetch itself faults and is reported as a crash
    }
    const uint8_t* bytes = r->bytes.data() + (address - r->base);
    // New code, or code the guest has rewritten since.
    uint32_t count = 0;
    bool within = true;
    // A block the emulator ends at an instruction that faults may stop short of its last
    // bytes: that one is decoded in full.
    const uint64_t end = uint64_t(address) + size;
    const size_t readable =
        size_t(std::min<uint64_t>(end + 15, uint64_t(r->base) + r->size) - address);
    disassembler().sweep(bytes, readable, address, [&](const Decoded& d) {
        if (d.address >= end) {
            return false;
        }
        ++count;
        // An instruction a processor refuses, which the emulator would run: the call stops
        // there, before the block.
        if (!d.decoded &&
            invalid_instruction(bytes + (d.address - address), readable - (d.address - address))) {
            invalid_at_ = d.address;
            within = false;
            return false;
        }
        if (!cpu_limit_) {
            return true;
        }
        if (!d.decoded) {
            beyond_cpu_ = "executed bytes at " + hex32(d.address) +
                          " that decode as no x86 instruction gaugehost knows";
        } else if (d.extension != nullptr && d.extension->cpu > *cpu_limit_) {
            beyond_cpu_ =
                "executed " + beyond_cpu(d.mnemonic, d.address, *d.extension, *cpu_limit_);
        } else {
            return true;
        }
        within = false;
        return false;
    });
    if (!within) {
        blocks_.erase(it);
        return 0;
    }
    known.bytes.assign(bytes, bytes + size);
    known.memory = bytes;
    known.instructions = count;
    return count;
}

// A guest loop moves or compares four bytes an instruction at best (rep movsd).
constexpr uint64_t BYTES_PER_INSTRUCTION = 4;

// What the host's x87 work for one instruction (its state read from the emulator, computed,
// written back, the emulator resumed) costs, in plain guest instructions' time: measured at
// about forty on FSIN in a loop.
constexpr uint64_t X87_INSTRUCTION_COST = 40;
constexpr uint64_t X87_CLOCK_EVERY = 256;

void Guest::on_x87_work(void* self) {
    auto* g = static_cast<Guest*>(self);
    g->charge_instructions(X87_INSTRUCTION_COST);
    if (++g->x87_worked_ % X87_CLOCK_EVERY == 0 && g->check_clock_) {
        try {
            g->check_clock_("computing x87 instructions");
        } catch (const BadInput& e) {
            g->stop_at_host_limit(e.what());
        }
    }
}

void Guest::stop_at_host_limit(const std::string& why) {
    if (!host_limit_) {
        host_limit_ = why;
    }
    uc_emu_stop(uc_);
}

void Guest::charge(uint64_t bytes) const {
    charge_instructions((bytes + BYTES_PER_INSTRUCTION - 1) / BYTES_PER_INSTRUCTION);
}

void Guest::charge_instructions(uint64_t instructions) const {
    charged_ += instructions;
    if (charged_ > budget_) {
        const_cast<Guest*>(this)->request_stop(
            "the work of the host routines it called and of the x87 instructions the host "
            "computed for it (" +
            std::to_string(charged_) + " instructions' worth) ran past its budget of " +
            std::to_string(budget_) + " instructions");
    }
}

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

    CallOutcome out;
    out.eax = eax;
    if (host_limit_) {
        out.stop = StopKind::HostLimit;
        out.message = *host_limit_;
        return out;
    }
    if (code_watch_.verdict()) {
        out.stop = StopKind::Refused;
        out.message = *code_watch_.verdict();
        return out;
    }
    if (beyond_cpu_) {
        out.stop = StopKind::BeyondCpu;
        out.message = *beyond_cpu_;
        return out;
    }
    if (refused_) {
        out.stop = StopKind::Refused;
        out.message = *refused_;
        return out;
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
    // However the emulator stopped at a privileged instruction (a fault of user code, an
    // invalid instruction, a hook, a memory access it makes first), that is what happened.
    std::string instruction;
    if (trap_eip_) {
        bool privileged = false;
        instruction = instruction_at(*trap_eip_, privileged);
        if (privileged || trap_hooked_ != nullptr) {
            out.stop = StopKind::Refused;
            out.message =
                privileged_text(privileged ? instruction : std::string(trap_hooked_), *trap_eip_);
            return out;
        }
    }
    if (exception_) {
        const auto [number, at] = *exception_;
        out.stop = StopKind::Fault;
        out.message = software_interrupt(number)
                          ? vector_name(number) + " raised by the instruction before " + hex32(at)
                          : vector_name(number) + " at " + hex32(at) + " ('" + instruction + "')";
        return out;
    }
    if (stop_message_) {
        out.stop = StopKind::HostStop;
        out.message = *stop_message_;
        return out;
    }
    if (fault_ || err != UC_ERR_OK) {
        out.stop = StopKind::Fault;
        out.message = fault_ ? *fault_
                      : err == UC_ERR_INSN_INVALID
                          ? invalid_instruction_text(eip, instruction)
                          : std::string(uc_strerror(err)) + " at " + hex32(eip);
        return out;
    }
    if (eip != return_stub_) {
        bool privileged = false;
        out.stop = StopKind::Budget;
        out.message = still_running_text(std::to_string(executed_) + " instructions", eip) + " ('" +
                      instruction_at(eip, privileged) + "')";
        return out;
    }
    out.removed_bytes = int64_t(esp_after) - int64_t(esp + 4);
    out.direction_set = (eflags_after & DIRECTION_FLAG) != 0;
    for (size_t i = 0; i < std::size(SAVED_REGS); ++i) {
        if (saved[i] != SAVED_REGS[i].canary) {
            out.clobbered.push_back(SAVED_REGS[i].name);
        }
    }
    out.x87_control_entry = x87_control_;
    out.mxcsr_entry = mxcsr;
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
