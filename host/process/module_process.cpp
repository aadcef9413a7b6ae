/*
 * Chooses between the two machines from options.machine: the Wine machine gets its own checks and
 * notes, while the emulator needs no check and gives no notes.
 */
#include "host/process/module_process.h"

#include "host/process/emulated_process.h"
#include "host/process/wine_process.h"

namespace gaugehost {

void check_machine(const HostOptions& options) {
    if (options.machine == MachineKind::Wine) {
        check_wine_machine(options);
    }
}

std::vector<std::string> machine_notes(MachineKind machine, bool cpu_given, bool budget_given) {
    return machine == MachineKind::Wine ? wine_machine_notes(cpu_given, budget_given)
                                        : std::vector<std::string>{};
}

std::unique_ptr<ModuleProcess>
open_module_process(const PeFile& pe, const HostOptions& options,
                    std::function<void(const std::string& doing)> check_clock) {
    if (options.machine == MachineKind::Wine) {
        return std::make_unique<WineProcess>(pe, options);
    }
    // Any machine other than Wine opens the emulator, the only one given check_clock, so its
    // host-side work can meet the deadline.
    return std::make_unique<EmulatedProcess>(pe, options, std::move(check_clock));
}

} // namespace gaugehost
