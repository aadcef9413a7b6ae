/*
 * Holds the empty routine that the header declares for linkage_init and linkage_deinit.
 */
#include "linkage.h"

void GAUGE_API linkage_nothing() {}
