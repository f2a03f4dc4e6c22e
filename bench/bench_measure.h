// Measuring one relay with the simulator's players: a load at a rate, the search for the highest
// rate without loss, and all the figures of one relay, each started fresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bench_game.h"

inline constexpr double REALISTIC_RATE = 60;
inline constexpr double HIGH_RATE = 2000;

struct BenchSettings {
    int rounds = 3;
    double trialSeconds = 0.6;  // one step of the saturation search
    int trialDrainMs = 250;
    double startRate = 500;  // per player, where the search begins
    double maxRate = 64000;
    int bisectSteps = 4;
    double realisticSeconds = 3;
    double highSeconds = 2;
    double soakSeconds = 60;  // the server alone at the realistic load, for loss
    bool verbose = false;     // print every step of the saturation search
    std::string server;
    std::string reference;
};

struct LoadFigures {
    std::uint64_t sent;
    std::uint64_t expected;
    std::uint64_t received;
    std::uint64_t simDrops;  // thrown away at the players' own sockets: the simulator's loss
    std::uint64_t p50;
    std::uint64_t p99;
    double cpuSeconds;  // of the relay during the load
};

struct RelayFigures {
    bool measured;
    bool searched;                 // the saturation search ran its trials
    double saturation;             // relayed packets per second at the highest rate without loss
    bool simulatorLimited;         // the simulator could not send faster than that
    double cpuMicrosAtSaturation;  // relay processor time per relayed packet
    LoadFigures realistic;
    LoadFigures high;
    long peakKiB;
};

// One measured load at a rate per player; the relay's processor time is taken while the load
// runs, the relays are awaited drainMs after it.
LoadFigures MeasureLoad(SimRun& run, pid_t relay, double rate, double seconds, int drainMs);

// A relay started fresh: its saturation, its latency at the realistic and the high load, its
// peak memory.
RelayFigures MeasureRelay(const std::string& executable, const BenchSettings& settings);
