/*
 * Runs a module's gauge once to describe it, then prints the description as JSON or text or, with
 * a CPU given and no JSON, a one-line verdict on whether the module runs on that CPU; the exit
 * status comes from the session's violations either way.
 */
#include "host/commands/inspect.h"

#include <ostream>

#include "host/base/printable.h"
#include "host/commands/describe.h"
#include "host/commands/outputs.h"
#include "host/driver/frame_driver.h"
#include "host/machine/cpu.h"

namespace gaugehost {

int inspect(const std::string& file, bool as_json, HostOptions options, std::ostream& out,
            std::ostream& err) {
    Session s(file, options);
    const bool verdict = options.cpu && !as_json;
    try {
        // The mouse list is known only once the gauge is installed.
        start_gauge(s, options.install_value);
        const auto description = describe_module(s);
        stop_gauge(s);
        if (as_json) {
            out << description.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
        } else if (!verdict) {
            print_text(out, description);
        }
    } catch (const ModuleBroke&) {
    }
    // The verdict is printed even after a ModuleBroke was caught: it names the first kept
    // violation when there is one, and otherwise the oldest CPU the code scan found.
    if (verdict) {
        const std::string cpu = cpu_name(*options.cpu);
        if (s.violations().empty()) {
            out << printable(file) << " runs on the " << cpu << ": its code needs the "
                << cpu_name(s.code_scan().oldest_cpu()) << "\n";
        } else {
            out << printable(file) << " does not run on the " << cpu << ": "
                << printable(s.violations().kept().front().message) << "\n";
        }
    }
    return report_violations(s, out, err);
}

} // namespace gaugehost
