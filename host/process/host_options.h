// What the user asked of a run: which machine runs the module, how it is loaded, what it may
// use, and how long the run may take.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "host/machine/cpu.h"
#include "host/machine/fpu.h"

namespace gaugehost {

// The machines a module can run on.
enum class MachineKind { Emulator, Wine };

struct HostOptions {
    MachineKind machine = MachineKind::Emulator;
    bool preferred_base = false;
    bool sound_device = true;
    std::string wav_out;
    uint64_t budget = 2'000'000; // instructions per call into the module
    uint32_t install_value = 0;
    std::optional<Cpu> cpu;                     // none: any instruction is allowed
    uint16_t x87_control = DEFAULT_X87_CONTROL; // what every call into the module starts with
    // When the whole run must have ended: no call into the module starts after it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    double timeout_seconds = 0; // what the deadline came from, for the message
};

// Throws BadInput once the run is past its deadline; `doing` says what it was at ("before
// calling ...", "while reading the script").
void check_deadline(const HostOptions& options, const std::string& doing);

} // namespace gaugehost
