// The emulated 32-bit x86 machine a module runs in: its memory, its one thread (stack,
// TEB through FS), host routines the guest can call, and calls from the host into guest
// code that report exactly how the callee left the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/machine/cpu.h"
#include "host/machine/emulator/code_watch.h"
#include "host/machine/emulator/x87.h"
#include "host/machine/fpu.h"
#include "host/machine/machine.h"

struct uc_struct;

namespace gaugehost {

// Fixed guest address map. The image goes elsewhere (its preferred base or IMAGE_BASE_ALT).
// The stack is the lowest region: the emulator finds the region of the address a guest store
// goes to by trying its lowest region first.
namespace layout {
constexpr uint32_t STACK = 0x00010000;
constexpr uint32_t STACK_SIZE = 0x00100000;
constexpr uint32_t STUBS = 0x00200000; // host routine stubs (executable)
constexpr uint32_t STUBS_SIZE = 0x00010000;
constexpr uint32_t HOST_DATA = 0x00210000; // TEB, PEB, GDT, services, host-owned buffers
constexpr uint32_t HOST_DATA_SIZE = 0x00040000;
constexpr uint32_t TEB = HOST_DATA + 0x1000;
constexpr uint32_t PEB = HOST_DATA + 0x2000;
constexpr uint32_t GDT = HOST_DATA + 0x3000;
// The host's own records (read-only to the guest), then what the module fills (text
// buffers, sound buffers, errno, TLS: writable).
constexpr uint32_t HOST_RECORDS = HOST_DATA + 0x4000;
constexpr uint32_t SHARED = HOST_RECORDS + Machine::HOST_RECORDS_BYTES;
constexpr uint32_t HOST_DATA_END = HOST_DATA + HOST_DATA_SIZE;
static_assert(HOST_DATA_END - SHARED == Machine::SHARED_BYTES);
// Text buffers, each on pages of its own that end where its guard page begins: the module
// may write its buffers' pages and only read the rest.
constexpr uint32_t TEXTS = HOST_DATA_END;
constexpr uint32_t TEXTS_END = TEXTS + Machine::TEXT_AREA_BYTES;
constexpr uint32_t HEAP = 0x00400000;
constexpr uint32_t HEAP_SIZE = 0x00400000;
constexpr uint32_t IMAGE_BASE_ALT = 0x10000000;
constexpr uint32_t THREAD_ID = 0x104;
constexpr uint32_t PROCESS_ID = 0x100;
} // namespace layout

// Page protections, as Guest::map and Guest::protect take them.
namespace prot {
constexpr uint32_t NONE = 0, READ = 1, WRITE = 2, EXEC = 4, ALL = READ | WRITE | EXEC;
} // namespace prot

struct MemRegion {
    uint32_t base;
    uint32_t size;
    std::vector<uint8_t> bytes;
};

// The emulator library this build runs modules on, with its version ("Unicorn 2.1.1"): its
// speed, and what it cannot translate, differ from one release to the next.
std::string emulator_version();

class Guest : public Machine {
  public:
    const char* name() const override { return "emulator"; }
    Guest();
    ~Guest() override;
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    // Maps a zero-filled region backed by host memory. perms are prot:: bits.
    void map(uint32_t base, uint32_t size, uint32_t perms);
    void protect(uint32_t base, uint32_t size, uint32_t perms);
    bool mapped(uint32_t address, uint32_t size) const override;
    // The mapped region that holds address, with the protection it was mapped with.
    struct Region {
        uint32_t begin = 0, end = 0, perms = 0; // end: the last byte
    };
    std::optional<Region> region_at(uint32_t address) const;

    // Host access: reads and writes ignore page protections, as the host owns the process.
    // Throws UnmappedGuestMemory for an address range that is not mapped. While a host routine
    // runs for the guest, the bytes it reads and writes count against the call's instruction
    // budget, as the instructions a guest loop would take for them.
    void read(uint32_t address, void* out, uint32_t size) const override;
    void write(uint32_t address, const void* data, uint32_t size) override;
    // NUL-terminated text of at most max bytes (stops early at unmapped memory).
    std::string read_cstring(uint32_t address, uint32_t max = 4096) const override;

    // The host filling a record of its own while a routine runs for the guest, which may not
    // write there itself (Guest::write refuses host memory then).
    void write_host32(uint32_t address, uint32_t value);

    // Host-owned guest memory that lives as long as the guest, read-only to guest code; what
    // names it in a report of a guest write.
    uint32_t alloc_host(uint32_t size, uint32_t align, const std::string& what) override;
    // Guest memory the host hands the module to fill, writable by guest code.
    uint32_t alloc_shared(uint32_t size, uint32_t align = 8) override;
    uint32_t alloc_text(uint32_t size) override;
    // The host-owned area that holds address ("the panel services table"), if any.
    std::optional<std::string> host_area(uint32_t address) const override;
    // Whether [address, address + size) touches memory the host owns (stubs, thread and
    // process blocks, descriptor table, records, shared buffers, text buffers).
    static bool host_owned(uint32_t address, uint32_t size);

    // A stub address that runs the routine when guest code calls it. The stub ends in
    // the return the declaration implies (ret N for stdcall), so the stack is cleaned by
    // the declaration, never by the routine.
    uint32_t add_routine(HostRoutine routine) override;
    // Guest code placed among the stubs (routines that must call back into guest code).
    uint32_t add_code(const std::vector<uint8_t>& code);
    const HostRoutine* routine_at(uint32_t stub) const;

    // Calls guest code at fn with the given 32-bit arguments pushed right to left, and
    // runs it until it returns to the host or executes budget instructions.
    CallOutcome call(uint32_t fn, const std::vector<uint32_t>& args, uint64_t budget) override;

    // Stops the running call with a message (used by host routines).
    void request_stop(const std::string& message) override;
    // Looks at the run's clock wherever the host works for the guest: before every host
    // routine the guest calls, and every so many x87 instructions the host computes for it.
    // It is told what the host is doing, and may throw BadInput (a deadline passed), which
    // stops the call as a host limit.
    void check_clock_with(std::function<void(const std::string& doing)> check) {
        check_clock_ = std::move(check);
    }

    // The x87 control word every call starts with (MXCSR always starts as DEFAULT_MXCSR).
    void set_x87_control(uint16_t control) override { x87_control_ = control; }

    // From now on each block of code the guest is about to execute is disassembled (once,
    // and again if its bytes change) and the call stops at an instruction beyond cpu.
    void limit_cpu(Cpu cpu);

    // Every executed instruction is counted, block by block, as part of each call's budget;
    // counting costs nothing more, so set_counting is kept only for callers that ask for it.
    bool counts_instructions() const override { return true; }
    void set_counting(bool) override {}
    // The instructions the host's x87 ran for the guest were counted with their blocks.
    uint64_t instructions() const override { return instructions_; }

    uint32_t reg(int uc_reg) const;
    void set_reg(int uc_reg, uint32_t value);

  private:
    struct Ending;    // how the emulator left a call (guest_call.cpp)
    struct StopOrder; // the reasons a call stops, in the order that decides it (guest_call.cpp)
    // A call's three parts: the machine set as every call starts (returns ESP), the module's
    // code run to its end or its budget, and how it ended (call itself).
    uint32_t enter_call(const std::vector<uint32_t>& args, uint64_t budget);
    int run_call(uint32_t fn, uint64_t budget); // the engine's error code
    // What the guest last ran at an address: a block of code as the emulator translated it.
    struct Block {
        std::vector<uint8_t> bytes;
        const uint8_t* memory = nullptr; // where the guest's memory holds them now
        uint32_t instructions = 0;
    };

    void setup_thread();
    MemRegion* region_of(uint32_t address, uint32_t size);
    const MemRegion* region_of(uint32_t address, uint32_t size) const;
    static bool read_code(uint32_t address, void* out, uint32_t size, void* self);
    static bool on_bad_memory(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                              void* self);
    static void on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    static void on_interrupt(uc_struct* uc, uint32_t number, void* self);
    static uint32_t on_in(uc_struct* uc, uint32_t port, int size, void* self);
    static void on_out(uc_struct* uc, uint32_t port, int size, uint32_t value, void* self);
    static void on_sysenter(uc_struct* uc, void* self);
    static void on_syscall(uc_struct* uc, void* self);
    // The instructions of the block at address, decoded when first seen or changed; 0 when
    // one of them is beyond the CPU limit.
    uint32_t block_instructions(uint32_t address, uint32_t size);
    void run_routine(uc_struct* uc, uint32_t stub);
    // Stops the call at the instruction EIP holds; hooked names what the hook saw run.
    void trap(uc_struct* uc, const char* hooked);
    void enter_user_mode();
    // The instruction at eip as text, and whether only the kernel may execute it.
    std::string instruction_at(uint32_t eip, bool& privileged);
    Disassembler& disassembler();

    uc_struct* uc_ = nullptr;
    std::unique_ptr<X87Intercept> x87_;        // the x87 instructions the host computes
    uint32_t block_start_ = 0, block_end_ = 0; // the block counted last
    std::vector<std::unique_ptr<MemRegion>> regions_;
    mutable size_t last_region_ = 0;    // where the last lookup found its address
    std::vector<HostRoutine> routines_; // stub i at STUBS + 16 * (i + 1)
    uint32_t code_next_ = layout::STUBS + layout::STUBS_SIZE / 2;
    uint32_t host_next_ = layout::HOST_RECORDS;
    uint32_t shared_next_ = layout::SHARED;
    uint32_t text_next_ = layout::TEXTS;
    std::vector<std::pair<uint32_t, std::string>> host_areas_; // start -> name, by address
    std::optional<std::string> refused_;
    // While a host routine runs for the guest, what it writes is written on the guest's word:
    // the host's read-only memory is no more the guest's to write through a routine than by
    // its own stores (an out-pointer aimed at a host object).
    bool in_routine_ = false;
    void check_routine_write(uint32_t address, uint32_t size) const;
    std::function<void(const std::string& doing)> check_clock_;
    std::optional<std::string> host_limit_;
    // Stops the running call because a limit of the host's own was met (a deadline passed).
    void stop_at_host_limit(const std::string& why);
    // The host's work for the running call so far, in plain instructions' worth, against its
    // budget: the routines it called (charge: a routine's bytes read, compared or written) and
    // the x87 instructions the host computed for it.
    mutable uint64_t charged_ = 0;
    void charge(uint64_t bytes) const;
    void charge_instructions(uint64_t instructions) const;
    // After each x87 instruction the host computed: charged, and the clock looked at every
    // X87_CLOCK_EVERY of them.
    static void on_x87_work(void* self);
    uint64_t x87_worked_ = 0;
    std::optional<std::pair<uint32_t, uint32_t>> exception_; // number, EIP
    std::optional<uint32_t> trap_eip_; // where a fault or hook stopped guest code
    const char* trap_hooked_ = nullptr;
    uint32_t return_stub_ = 0;
    std::optional<std::string> stop_message_;
    std::optional<std::string> fault_;
    uint64_t instructions_ = 0;
    // The running call's budget, what it has executed, and the block it stopped before
    // because that block would have passed the budget.
    uint64_t budget_ = 0;
    uint64_t executed_ = 0;
    std::optional<uint32_t> budget_edge_;
    bool counted_by_emulator_ = false; // the instructions up to the budget's end
    uint16_t x87_control_ = DEFAULT_X87_CONTROL;
    std::optional<Cpu> cpu_limit_;
    std::unique_ptr<Disassembler> disassembler_;
    std::unordered_map<uint32_t, Block> blocks_; // by address
    void forget_blocks() { blocks_.clear(); }
    std::optional<std::string> beyond_cpu_;
    std::optional<uint32_t> invalid_at_; // an instruction a processor refuses, about to run
    CodeWatch code_watch_;
    // Where an instruction the emulator cannot translate may start in executable memory
    // (see untranslatable.h): exits of the emulator's while a call runs, so that it stops
    // before it translates one, and the call reports the invalid instruction a processor
    // raises there.
    std::set<uint32_t> untranslatable_;
    bool exits_on_ = false;  // the emulator stops at its exits, not at an address it is given
    bool exits_set_ = false; // some are in place
    bool in_call_ = false;
    // Finds them again where [address, address + size) of executable memory has changed;
    // store, if given, is a store of the guest's about to be made there.
    void watch_untranslatable(uint32_t address, uint32_t size,
                              const std::pair<uint32_t, uint64_t>* store = nullptr);
    // A change to memory that may hold code, told to every watcher of code (the x87
    // intercept, the code watch, the untranslatable exits) in one place: a protection given
    // (a map, a protect), or bytes written by the host for a routine, or a store of the
    // module's own into its code (size and value), about to be made.
    struct CodeChange {
        uint32_t address, size;
        std::optional<uint32_t> perms;
        const std::pair<uint32_t, uint64_t>* store;
    };
    void code_changed(const CodeChange& change);
    void set_exits(bool in_call);
};

} // namespace gaugehost
