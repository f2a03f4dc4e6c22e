// nightcomet-bench: how close the server's relay runs to what the kernel allows.
//
// Starts the built server and the reference relay (one receive, one send per player, nothing
// else) one after the other over several rounds, drives each with 8 simulated players on their
// own loopback addresses, and prints throughput at saturation, latency at a realistic and at a
// high load, and the server's memory and processor time, each with the server/reference ratio.
// Its parts: bench_options.cpp reads the command line, bench_measure.cpp measures a relay,
// bench_report.cpp prints.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_measure.h"
#include "bench_options.h"
#include "bench_report.h"
#include "many_games.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--many-games") {
        return RunManyGames(argc - 1, argv + 1, Sibling(argv[0], "nightcomet-server"),
                            Sibling(argv[0], "nightcomet-reference-relay"));
    }
    BenchSettings settings;
    const int status = ReportCommandLine(
        ParseBenchOptions(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0),
                          argc > 0 ? argv[0] : "", settings),
        "nightcomet-bench", stdout, stderr);
    if (status >= 0) {
        return status;
    }

    PrintMethod(settings);
    RoundRatios ratios;
    long peakKiB = 0;
    bool measured = true;
    bool simulatorLimited = false;
    for (int round = 1; round <= settings.rounds; ++round) {
        // Alternate which goes first, so that neither always meets the same machine.
        const bool serverFirst = round % 2 == 1;
        RelayFigures server{};
        RelayFigures reference{};
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == serverFirst) {
                server = MeasureRelay(settings.server, settings);
                PrintFigures(round, "server", server);
            } else {
                reference = MeasureRelay(settings.reference, settings);
                PrintFigures(round, "reference", reference);
            }
        }
        measured = measured && server.measured && reference.measured;
        simulatorLimited =
            simulatorLimited || server.simulatorLimited || reference.simulatorLimited;
        AddRound(ratios, server, reference);
        peakKiB = std::max(peakKiB, server.peakKiB);
    }
    if (simulatorLimited) {
        std::printf("* at the next step the simulator, not the relay, fell behind\n");
    }

    // The server alone at the realistic load, long enough to see a rare loss.
    RelayProcess process;
    auto run = std::make_unique<SimRun>();
    LoadFigures soak{};
    if (StartAndJoin(settings.server, process, *run)) {
        soak = MeasureLoad(*run, process.pid, REALISTIC_RATE, settings.soakSeconds, 500);
        peakKiB = std::max(peakKiB, PeakResidentKiB(process.pid));
        ClosePlayers(*run);
        StopRelay(process);
    }
    measured = measured && soak.received > 0 && peakKiB > 0;

    PrintSummary(settings, ratios, soak, peakKiB);
    if (!measured) {
        std::printf("nightcomet-bench: some figures could not be measured (see above)\n");
        return 1;
    }
    return 0;
}
