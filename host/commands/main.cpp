#include <csignal>
#include <iostream>

#include "host/commands/cli.h"

int main(int argc, char** argv) {
    // A reader that goes away is a standard output that cannot be written, said as such (exit
    // 2), not a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    return gaugehost::gaugehost_main(argc, argv, std::cout, std::cerr);
}
