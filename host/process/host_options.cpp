/*
 * Ends a run that is past its deadline with an error naming the timeout and what the run was
 * doing.
 */
#include "host/process/host_options.h"

#include <sstream>

#include "host/base/errors.h"

namespace gaugehost {

void check_deadline(const HostOptions& options, const std::string& doing) {
    // Never throws when no deadline is set.
    if (options.deadline && std::chrono::steady_clock::now() > *options.deadline) {
        std::ostringstream limit;
        limit << options.timeout_seconds;
        throw BadInput("the run went on longer than its --timeout of " + limit.str() + " s (" +
                       doing + ")");
    }
}

} // namespace gaugehost
