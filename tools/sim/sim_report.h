// What nightcomet-sim prints on standard output.
#pragma once

#include <cstdint>

#include "sim_engine.h"
#include "sim_options.h"

// What is about to run: players, rate, server, and how the players are addressed.
void PrintHeader(const SimOptions& options);

// The live status line, rewritten in place on a terminal (a ProgressHook).
void PrintStatus(const SimRun& run, std::int64_t nowMicros);

// The table: per player what it sent and received, with loss and latency, and the sums.
void PrintTable(const SimRun& run);

// What happened beyond the figures: joins without a reply, the silent player and its drop,
// kill reports, duplicate relays.
void PrintEvents(const SimRun& run);

// Says what to check when nothing came back; returns the exit status for it, 1.
int NothingCameBack(const SimConfig& config, const char* what);
