// What nightcomet-bench prints: the machine, a line of figures per relay and round, and the
// medians of the server/reference ratios held against the targets.
#pragma once

#include <vector>

#include "bench_measure.h"

// What the figures came from: processors, their model, the kernel, and how busy the machine is.
void PrintMachine(const char* when);

// The lines above the figures: the method, the machine at the start and the column names.
void PrintMethod(const BenchSettings& settings);

void PrintFigures(int round, const char* name, const RelayFigures& figures);

// The server/reference ratios of every round.
struct RoundRatios {
    std::vector<double> throughput;
    std::vector<double> realisticP99;
    std::vector<double> highP50;
};

void AddRound(RoundRatios& ratios, const RelayFigures& server, const RelayFigures& reference);

// The medians against their targets, the server's long run at the realistic load, its peak
// memory, and the machine at the end.
void PrintSummary(const BenchSettings& settings, const RoundRatios& ratios, const LoadFigures& soak,
                  long peakKiB);
