/*
 * Passes argv and the standard streams to gaugehost_main; its result is the exit status.
 */
#include <iostream>

#include "host/cli.h"

int main(int argc, char** argv) {
    return gaugehost::gaugehost_main(argc, argv, std::cout, std::cerr);
}
