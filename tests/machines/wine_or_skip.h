// The tests that need the real CPU under Wine run where the wine machine can run, and are
// skipped elsewhere, saying why: a green run on a machine without it proves nothing about
// the real CPU, and ./test's closing account says so.
#pragma once

#include <gtest/gtest.h>

#include "host/machine/wine_sandbox.h"

#define SKIP_WITHOUT_THE_WINE_MACHINE()                                                            \
    if (const std::optional<std::string> why_not = gaugehost::wine_machine_unavailable())          \
    GTEST_SKIP() << "the real-CPU differential did not run: the wine machine needs " << *why_not
