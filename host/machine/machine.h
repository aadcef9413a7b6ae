// What gaugehost runs a module on: a 32-bit x86 machine with memory the host reads and
// writes, host routines the module may call, and calls into the module that report exactly
// how the callee left the machine. Two machines implement it: the emulator (`Guest`) and the
// real CPU under Wine (`WineMachine`); the panel host above drives either the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/base/call_log.h"

namespace gaugehost {

enum class CallConv { Stdcall, Cdecl };

class Machine;

// What a host routine sees of the guest's call: its arguments, and a way to stop the run.
class RoutineCall {
  public:
    RoutineCall(Machine& m, uint32_t esp) : guest(m), esp_(esp) {}
    Machine& guest;
    uint32_t arg(unsigned index) const; // 32-bit argument n, counting from 0
    uint32_t return_address() const;
    uint32_t esp() const { return esp_; }
    // Stops the whole run; the message says what the module did.
    void stop(const std::string& message);

  private:
    uint32_t esp_;
};

struct HostRoutine {
    std::string name; // e.g. "KERNEL32.dll!Sleep", "panel service slot 40"
    CallConv conv;
    uint16_t arg_bytes; // what a stdcall routine removes; the least a cdecl one is given
    std::function<uint32_t(RoutineCall&)> run; // returns EAX
};

// Thrown by a machine's write where a host routine was handed the host's own memory to write
// into: the module's fault, which stops the call.
struct RefusedWrite : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a host routine the module called ended, the same on every machine: it returned EAX; it
// met a limit of the host's own (bad input); it was handed host memory to write into; or it
// failed another way. Each but the first stops the call, `message` saying why.
struct RoutineEnd {
    enum class How { Returned, HostLimit, RefusedWrite, Failed } how = How::Returned;
    uint32_t eax = 0;
    std::string message;
};
// Runs the routine; whatever it throws ends as a RoutineEnd, and nothing escapes into the
// machine's call. `before`, where given, runs first (a clock that may end the run).
RoutineEnd run_host_routine(const HostRoutine& routine, RoutineCall& call,
                            const std::function<void(const std::string&)>& before = {});

// Refused: the guest did what user code may not (a privileged instruction, a write to the
// host's own memory); the message says what, where. HostLimit: a host routine met a limit of
// the host's own (its memory for records and buffers, the run's deadline), which is bad input
// rather than a broken contract.
enum class StopKind { Returned, Budget, Fault, HostStop, BeyondCpu, Refused, HostLimit };

// How a call from the host into guest code ended and how it left the machine.
struct CallOutcome {
    StopKind stop = StopKind::Returned;
    std::string message; // fault or host stop: what happened
    uint32_t eax = 0;
    int64_t removed_bytes = 0;          // argument bytes the callee took off the stack
    std::vector<std::string> clobbered; // callee-saved registers not preserved
    int fpu_depth = 0;                  // values left on the x87 stack
    double st0 = 0.0;
    uint16_t x87_control_entry = 0, x87_control = 0; // as the host set it, as the callee left it
    uint32_t mxcsr_entry = 0, mxcsr = 0;
    bool direction_set = false; // EFLAGS.DF, which every caller may expect clear
};

// A call a module made to DirectSound, as the machine's DirectSound recorded it.
struct SoundCall {
    std::string object; // "DirectSoundCreate", "device 1", "buffer 2"
    std::string method;
    std::vector<uint32_t> args; // without the object itself
    uint32_t result = 0;
};

class Machine {
  public:
    virtual ~Machine() = default;

    // "emulator" or "wine".
    virtual const char* name() const = 0;

    // Host access: reads and writes ignore page protections, as the host owns the process.
    // Throws UnmappedGuestMemory for an address range the module's process does not have.
    virtual void read(uint32_t address, void* out, uint32_t size) const = 0;
    virtual void write(uint32_t address, const void* data, uint32_t size) = 0;
    virtual bool mapped(uint32_t address, uint32_t size) const = 0;
    virtual uint32_t read32(uint32_t address) const;
    virtual void write32(uint32_t address, uint32_t value);
    double read_f64(uint32_t address) const;
    void write_f64(uint32_t address, double value);
    // NUL-terminated text of at most max bytes (stops early at unreadable memory).
    virtual std::string read_cstring(uint32_t address, uint32_t max = 4096) const;
    // The instruction at eip as text ("in al, dx"), and whether only the kernel may execute it.
    std::string describe_instruction(uint32_t eip, bool& privileged) const;
    template <class T> T view(uint32_t address) const {
        T out;
        read(address, &out, sizeof out);
        return out;
    }

    // Host-owned memory that lives as long as the machine, read-only to the module; what
    // names it in a report of a write by the module.
    virtual uint32_t alloc_host(uint32_t size, uint32_t align, const std::string& what) = 0;
    // Memory the host hands the module to fill, writable by the module.
    virtual uint32_t alloc_shared(uint32_t size, uint32_t align = 8) = 0;
    // The host-owned area that holds address ("the panel services table"), if any.
    virtual std::optional<std::string> host_area(uint32_t address) const = 0;
    // A buffer of size bytes the module fills with a text. It ends where a page begins that
    // the module may read but never write, so a store past its end stops the call at that
    // store, whatever the module read or put back before.
    virtual uint32_t alloc_text(uint32_t size) = 0;
    // Whether a store to [address, address + size) reaches past the end of a text buffer, and
    // how a report says so ("past a text buffer of 4 bytes: byte 4").
    std::optional<std::string> text_overrun(uint32_t address, uint32_t size) const;
    // The room the host has, the same on every machine: for its records (read-only to the
    // module), for the buffers the module fills, and for text buffers, each with the page
    // after it.
    static constexpr uint32_t HOST_RECORDS_BYTES = 0x1C000;
    static constexpr uint32_t SHARED_BYTES = 0x20000;
    static constexpr uint32_t TEXT_AREA_BYTES = 0x100000;
    static constexpr uint32_t PAGE = 0x1000;

    // An address that runs the routine when the module calls it; it returns as the
    // declaration implies (ret N for stdcall), so the stack is cleaned by the declaration.
    virtual uint32_t add_routine(HostRoutine routine) = 0;

    // Calls the module's code at fn with the given 32-bit arguments pushed right to left,
    // and runs it until it returns or its budget is spent: instructions on the emulator,
    // time on the real CPU.
    virtual CallOutcome call(uint32_t fn, const std::vector<uint32_t>& args, uint64_t budget) = 0;
    // Stops the running call with a message (used by host routines).
    virtual void request_stop(const std::string& message) = 0;

    // The x87 control word every call starts with.
    virtual void set_x87_control(uint16_t control) = 0;

    // What only an emulator can know: every executed instruction. Counting costs time, so
    // only benchmarks turn it on; a machine that cannot count says so.
    virtual bool counts_instructions() const { return false; }
    virtual void set_counting(bool) {}
    virtual uint64_t instructions() const { return 0; }
    // What only the real CPU can tell: the time the module's own code took on it, summed over
    // every call, without the host routines it called.
    virtual std::optional<uint64_t> own_nanoseconds() const { return std::nullopt; }

  protected:
    // The next block of size bytes in [next, end) of one of the host's areas. Only a module's
    // own sizes and counts (text lengths, elements, resources, sound buffers) fill them, so
    // running out says something about the module, not the host: bad input that names the
    // limit (`what` the area holds).
    static uint32_t take(uint32_t& next, uint32_t begin, uint32_t end, uint32_t size,
                         uint32_t align, const char* what);
    // The pages a text buffer of size bytes takes, its guard page included.
    static uint32_t text_pages(uint32_t size) { return (size + PAGE - 1) / PAGE + 1; }
    // A text buffer now lies at [at, at + size), its guard page after it.
    void add_text(uint32_t at, uint32_t size) { texts_.emplace_back(at, size); }

  private:
    std::vector<std::pair<uint32_t, uint32_t>> texts_; // start, size
};

} // namespace gaugehost
