/*
 * Builds the emulated side of a module process: a guest machine, a DirectSound on it, and a Win32
 * layer over both. The module is then mapped with its imports resolved through that layer. The
 * remaining methods forward to the sound device or to the Win32 heap and streams. load() must run
 * before start_up(), because the start-up addresses are taken from the mapped module.
 */
#include "host/process/emulated_process.h"

#include <stdexcept>

namespace gaugehost {

EmulatedProcess::EmulatedProcess(const PeFile& pe, const HostOptions& options,
                                 std::function<void(const std::string& doing)> check_clock)
    : pe_(pe), preferred_base_(options.preferred_base), guest_(std::make_unique<Guest>()) {
    // Built before win32_, which is handed this object; the declared member order also destroys
    // win32_ before sound_ and guest_.
    sound_ = std::make_unique<DirectSound>(*guest_);
    sound_->device_present = options.sound_device;
    sound_->wav_out = options.wav_out;
    win32_ = std::make_unique<Win32>(*guest_, *sound_);
    // A call that spends its time in host routines, or in x87 instructions the host computes,
    // meets the deadline there.
    guest_->check_clock_with(std::move(check_clock));
    if (options.cpu) {
        guest_->limit_cpu(*options.cpu);
    }
}

EmulatedProcess::~EmulatedProcess() = default;

Machine& EmulatedProcess::machine() {
    return *guest_;
}

const Machine& EmulatedProcess::machine() const {
    return *guest_;
}

void EmulatedProcess::load() {
    // The loader looks up each import in the Win32 layer by DLL and name, and set_module then
    // gives that layer the mapped result.
    module_ = load_image(
        *guest_,
        [this](const std::string& dll, const std::string& name) {
            return win32_->resolve(dll, name);
        },
        pe_, LoadOptions{preferred_base_});
    win32_->set_module(&module_);
}

StartUpRoutines EmulatedProcess::start_up() const {
    // An entry RVA of 0 means there is no entry; for example, base 0x10000000 and RVA 0x1234 give
    // 0x10001234.
    return StartUpRoutines{tls_callbacks(*guest_, module_),
                           pe_.entry_rva != 0 ? module_.base + pe_.entry_rva : 0};
}

void EmulatedProcess::finish() {
    sound_->finish();
}

const CallLog<SoundCall>& EmulatedProcess::sound_log() const {
    return sound_->call_log();
}

void EmulatedProcess::forget_sound_calls() {
    sound_->forget_calls();
}

std::optional<Leftovers> EmulatedProcess::leftovers() const {
    return Leftovers{win32_->heap().live_blocks(), sound_->live_buffers()};
}

const std::vector<StreamWrite>* EmulatedProcess::stream_writes() const {
    return &win32_->stream_writes();
}

void EmulatedProcess::keep_played() {
    sound_->keep_played = true;
}

std::vector<uint8_t> EmulatedProcess::take_played() {
    return sound_->take_played();
}

bool EmulatedProcess::played_any() const {
    return sound_->played_any();
}

EmulatedProcess& emulated_process(ModuleProcess& process) {
    if (auto* emulated = dynamic_cast<EmulatedProcess*>(&process)) {
        return *emulated;
    }
    throw std::logic_error("only the emulator has its own Windows layer");
}

} // namespace gaugehost
