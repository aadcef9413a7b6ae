#include <iostream>

#include "host/commands/cli.h"

int main(int argc, char** argv) {
    return gaugehost::gaugehost_main(argc, argv, std::cout, std::cerr);
}
