// The module on the real CPU under Wine: Windows' own loader maps it, binds its imports to
// Wine's DLLs and runs its start-up code as it loads it.
#pragma once

#include <memory>

#include "host/machine/wine_machine.h"
#include "host/process/module_process.h"

namespace gaugehost {

// Whether the wine machine can run here and take the options; throws BadInput naming why not.
void check_wine_machine(const HostOptions& options);
// What the real CPU checks otherwise than the emulator, for the options given.
std::vector<std::string> wine_machine_notes(bool cpu_given, bool budget_given);

class WineProcess : public ModuleProcess {
  public:
    WineProcess(const PeFile& pe, const HostOptions& options);

    Machine& machine() override { return *wine_; }
    const Machine& machine() const override { return *wine_; }
    void load() override {} // Windows loaded it as the process started
    const LoadedModule& module() const override { return module_; }
    // Windows runs the TLS callbacks and the entry routine itself, at load and at unload.
    StartUpRoutines start_up() const override { return {}; }

    const CallLog<SoundCall>& sound_log() const override { return wine_->sound_calls(); }
    void forget_sound_calls() override { wine_->forget_sound_calls(); }

  private:
    std::unique_ptr<WineMachine> wine_;
    LoadedModule module_;
};

} // namespace gaugehost
