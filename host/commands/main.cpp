#include <csignal>
#include <iostream>

#include "host/commands/cli.h"

int main(int argc, char** argv) {
    // A write to a reader that has gone fails with EPIPE rather than kill the process: the
    // host's pipes to Wine and serve's sockets must outlive their peers, and standard output's
    // reader leaving ends the command quietly from the place that wrote (exit 141).
    std::signal(SIGPIPE, SIG_IGN);
    return gaugehost::gaugehost_main(argc, argv, std::cout, std::cerr);
}
