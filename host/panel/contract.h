// The binary contract every call into a module must keep, checked after each call.
#pragma once

#include <string>
#include <vector>

#include "host/machine/fpu.h"
#include "host/machine/machine.h"

namespace gaugehost {

struct Violation {
    std::string message; // "contract: <who> <what broke>"
    bool fatal = false;  // the module can no longer be driven (fault, runaway, stop)
};

// What the host expects of one call.
struct CallExpectation {
    std::string who;            // e.g. "needle 'quarn.dial1' element #1 value_callback"
    uint32_t arg_bytes = 0;     // what the callee must remove (stdcall)
    bool returns_float = false; // exactly one value left in ST0
};

// The violations of one call: stack cleanup, callee-saved registers, x87 stack, x87 control
// word and MXCSR's control bits, and how the call ended (fault, runaway, a stop from a host
// routine, an instruction beyond the chosen CPU).
std::vector<Violation> check_call(const CallExpectation& expected, const CallOutcome& outcome);

// A run's violations. Every one is counted, the first MAX_KEPT are kept with their message: a
// module that breaks its contract on every call of a long run costs bounded memory.
class ViolationLog {
  public:
    static constexpr size_t MAX_KEPT = 1000;

    void add(Violation v);
    bool empty() const { return count_ == 0; }
    uint64_t count() const { return count_; }
    const std::vector<Violation>& kept() const { return kept_; }

  private:
    std::vector<Violation> kept_;
    uint64_t count_ = 0;
};

// The one line that reports a run's violations: the first, and how many more.
std::string summary_line(const ViolationLog& violations);

} // namespace gaugehost
