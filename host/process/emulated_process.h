// The module in our emulator: our loader maps it and binds its imports to our Windows layer
// (KERNEL32, MSVCRT, USER32 and DirectSound, written from what a module may ask of them).
#pragma once

#include <memory>

#include "host/machine/emulator/guest.h"
#include "host/process/module_process.h"
#include "host/win32/dsound.h"
#include "host/win32/win32.h"

namespace gaugehost {

class EmulatedProcess : public ModuleProcess {
  public:
    EmulatedProcess(const PeFile& pe, const HostOptions& options,
                    std::function<void(const std::string& doing)> check_clock);
    ~EmulatedProcess() override;

    Machine& machine() override;
    const Machine& machine() const override;
    void load() override;
    const LoadedModule& module() const override { return module_; }
    StartUpRoutines start_up() const override;
    void finish() override;

    const CallLog<SoundCall>& sound_log() const override;
    void forget_sound_calls() override;

    std::optional<Leftovers> leftovers() const override;
    const std::vector<StreamWrite>* stream_writes() const override;
    void keep_played() override;
    std::vector<uint8_t> take_played() override;
    bool played_any() const override;

    // The emulator's own parts, for what looks inside them.
    Guest& emulator() { return *guest_; }
    DirectSound& sound() { return *sound_; }
    Win32& win32() { return *win32_; }

  private:
    const PeFile& pe_;
    bool preferred_base_;
    std::unique_ptr<Guest> guest_;
    std::unique_ptr<DirectSound> sound_;
    std::unique_ptr<Win32> win32_;
    LoadedModule module_;
};

// The emulated process behind `process`; throws std::logic_error where the module runs on
// another machine. Only what looks inside the emulator's Windows (its tests) needs it.
EmulatedProcess& emulated_process(ModuleProcess& process);

} // namespace gaugehost
