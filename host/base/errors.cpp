#include "host/base/errors.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gaugehost {

namespace {

// Whether standard output is a pipe or socket that nobody reads any more: a write end whose
// read end is closed polls as an error, whatever errno the failed write left.
bool reader_gone() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return false;
    }
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

} // namespace

BadInput host_shortage(uint64_t bytes, const std::string& for_what) {
    return BadInput("the module needs more than the host's " + std::to_string(bytes / 1024) +
                    " KiB for " + for_what);
}

void standard_output_failed() {
    if (reader_gone()) {
        throw ReaderGone();
    }
    throw BadInput("cannot write standard output");
}

} // namespace gaugehost
