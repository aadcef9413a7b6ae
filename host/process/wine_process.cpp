/*
 * Checks that Wine can run a module with the given options, words how Wine treats --cpu and
 * --budget, and builds a WineProcess. Its module description comes from the Wine machine plus the
 * executable sections of the file.
 */
#include "host/process/wine_process.h"

#include <algorithm>

#include "host/base/errors.h"
#include "host/machine/wine_sandbox.h"

namespace gaugehost {

void check_wine_machine(const HostOptions& options) {
    // Checked before Wine's availability, so this option is refused even where Wine is present.
    if (!options.wav_out.empty()) {
        throw BadInput("--wav-out needs --machine emulator: on the real CPU the click plays "
                       "through Wine's DirectSound, which gaugehost does not hear");
    }
    if (const std::optional<std::string> why = wine_machine_unavailable()) {
        throw BadInput(wine_machine_refusal(*why));
    }
}

std::vector<std::string> wine_machine_notes(bool cpu_given, bool budget_given) {
    std::vector<std::string> notes;
    if (cpu_given) {
        notes.push_back("on --machine wine, --cpu checks the module's code as it lies in the "
                        "image; only the emulator checks every instruction it executes");
    }
    if (budget_given) {
        notes.push_back("on --machine wine a call's budget is " +
                        std::to_string(WineMachine::WINE_CALL_MILLISECONDS) +
                        " ms of the real CPU; only the emulator counts instructions");
    }
    return notes;
}

WineProcess::WineProcess(const PeFile& pe, const HostOptions& options)
    : wine_(
          std::make_unique<WineMachine>(WineSetup{pe.path, pe.image_base, pe.size_of_image,
                                                  !options.preferred_base, options.sound_device})) {
    module_.base = wine_->module_base();
    module_.size = wine_->module_size();
    module_.windows_path = wine_->windows_path();
    module_.pe = &pe;
    for (const PeSection& section : pe.sections) {
        constexpr uint32_t SCN_EXECUTE = 0x20000000;
        // The larger of the two sizes; for example, virtual 0x800 and raw 0xA00 give 0xA00.
        const uint32_t size = std::max(section.virtual_size, section.raw_size);
        // Sections with no size, or reaching past the image size Wine reports, are left out of
        // module_.code; the 64-bit sum keeps a large RVA plus size from wrapping round to a small
        // value.
        if ((section.characteristics & SCN_EXECUTE) != 0 && size > 0 &&
            uint64_t(section.rva) + size <= module_.size) {
            module_.code.push_back({module_.base + section.rva, size});
        }
    }
}

} // namespace gaugehost
