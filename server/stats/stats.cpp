/*
 * Defines the shared counters, each starting at zero.
 */
#include "stats/stats.h"

ServerCounters serverCounters{};
