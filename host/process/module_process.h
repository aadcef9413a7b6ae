// A module loaded into a Windows process, on whichever machine runs it: the emulator, with
// our loader and our Windows layer (EmulatedProcess), or the real CPU under Wine, with
// Windows' own loader and DLLs (WineProcess). The panel host above drives either through this
// one interface and never asks which it has; what only one machine can tell is a capability
// the caller asks for, and gets nothing for where the machine cannot tell it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/call_log.h"
#include "host/loader/loader.h"
#include "host/machine/machine.h"
#include "host/pe/pe_file.h"
#include "host/process/host_options.h"
#include "host/win32/msvcrt.h"

namespace gaugehost {

// The routines the host calls itself when the module is loaded and unloaded, with the reason
// for each: none where Windows runs them as it loads and unloads the module.
struct StartUpRoutines {
    std::vector<uint32_t> tls_callbacks;
    uint32_t entry = 0; // 0: none
};

// What a module left allocated at unload.
struct Leftovers {
    size_t heap_blocks = 0;
    size_t sound_buffers = 0;
};

class ModuleProcess {
  public:
    virtual ~ModuleProcess() = default;

    virtual Machine& machine() = 0;
    virtual const Machine& machine() const = 0;
    // Maps the module and binds its imports, where that is not already done. The host sets up
    // its own areas (the panel services) between opening the process and this.
    virtual void load() = 0;
    virtual const LoadedModule& module() const = 0;
    virtual StartUpRoutines start_up() const = 0;
    // After the last call into the module: what its sound device still has to write.
    virtual void finish() {}

    // The DirectSound calls the module made, and forgetting those reported.
    virtual const CallLog<SoundCall>& sound_log() const = 0;
    virtual void forget_sound_calls() = 0;

    // Capabilities: where the machine's Windows is ours, it can count what a module left
    // behind, catch what it wrote to its C streams, and hand over what it played.
    virtual std::optional<Leftovers> leftovers() const { return std::nullopt; }
    virtual const std::vector<StreamWrite>* stream_writes() const { return nullptr; }
    // Keeps what Play plays from now on, for take_played(), even without a WAV file.
    virtual void keep_played() {}
    virtual std::vector<uint8_t> take_played() { return {}; }
    virtual bool played_any() const { return false; }
};

// Whether the machine the options ask for can run here and take them, checked before anything
// is made; throws BadInput with one line that says why not.
void check_machine(const HostOptions& options);
// Notes on options given that the machine takes otherwise than the emulator does (--cpu,
// --budget), one sentence each.
std::vector<std::string> machine_notes(MachineKind machine, bool cpu_given, bool budget_given);

// Opens the process the options ask for (options.machine). `check_clock` throws once the run
// is past its deadline; a call that spends its time in the host meets the deadline there.
// Throws BadInput, or ModuleBroke where Windows' loader refuses the module.
std::unique_ptr<ModuleProcess>
open_module_process(const PeFile& pe, const HostOptions& options,
                    std::function<void(const std::string& doing)> check_clock);

} // namespace gaugehost
