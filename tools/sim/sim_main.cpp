// nightcomet-sim: plays simulated players against a Nightcomet II server and reports what came
// back. See --help.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "sim_engine.h"
#include "sim_options.h"
#include "sim_os.h"
#include "sim_report.h"

namespace {

// Ctrl+C ends the run early with its table; a second one ends the process at once.
extern "C" void OnInterrupt(int) {
    // Restores the default handler first, so that a second Ctrl+C ends the process instead of
    // asking again.
    std::signal(SIGINT, SIG_DFL);
    RequestSimStop();
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions options;
    const int status = ReportCommandLine(
        ParseSimOptions(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0), options),
        "nightcomet-sim", stdout, stderr);
    // A status of 0 or more is the exit status to return at once; a negative one means go on and
    // run.
    if (status >= 0) {
        return status;
    }
    PrintHeader(options);
    std::signal(SIGINT, OnInterrupt);
    // On the heap: a SimRun holds 32 receivers, each with a 3776-bucket histogram, nearly a
    // megabyte in all.
    auto run = std::make_unique<SimRun>();
    std::string openError;
    if (!OpenPlayers(*run, options.config, openError)) {
        std::printf("nightcomet-sim: %s\n", openError.c_str());
        return 1;
    }
    const int joined = JoinPlayers(*run);
    std::printf("joined: %d of %d players\n", joined, run->playerCount);
    if (joined == 0) {
        ClosePlayers(*run);
        return NothingCameBack(options.config, "no reply to the join");
    }
    const bool live = !options.quiet && StdoutIsTerminal();
    RunLoad(*run, options.durationSeconds, live ? PrintStatus : nullptr);
    if (live) {
        // Returns to the start of the line and erases the last status line before the table is
        // printed.
        std::printf("\r\033[K");
    }
    const double ran = static_cast<double>(run->loadEndMicros - run->loadStartMicros) / 1e6;
    // The 10 ms of slack keeps a run that ended on time from being reported as stopped early.
    if (ran < options.durationSeconds - 0.01) {
        std::printf("stopped after %.1f s\n", ran);
    }
    PrintTable(*run);
    PrintEvents(*run);
    const SimTotals totals = Totals(*run);
    ClosePlayers(*run);
    if (totals.received == 0) {
        return NothingCameBack(options.config, "no relay came back");
    }
    return 0;
}
