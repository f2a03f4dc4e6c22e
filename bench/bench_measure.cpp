#include "bench_measure.h"

#include <cstdio>
#include <memory>

namespace {

// Relays the relay itself failed to deliver: not received, and not thrown away at a player's
// socket either.
std::uint64_t RelayLoss(const LoadFigures& figures) {
    const std::uint64_t accounted = figures.received + figures.simDrops;
    return figures.expected > accounted ? figures.expected - accounted : 0;
}

struct Trial {
    bool passed;
    bool simulatorLimited;
    double relayedPerSecond;
    double cpuMicrosPerPacket;
};

Trial RunTrial(SimRun& run, pid_t relay, const BenchSettings& settings, double rate) {
    const LoadFigures figures =
        MeasureLoad(run, relay, rate, settings.trialSeconds, settings.trialDrainMs);
    Trial trial{};
    const double asked = rate * PLAYERS * settings.trialSeconds;
    trial.simulatorLimited =
        static_cast<double>(figures.sent) < 0.95 * asked || figures.simDrops > 0;
    trial.passed = RelayLoss(figures) == 0 && !trial.simulatorLimited && figures.received > 0;
    trial.relayedPerSecond = static_cast<double>(figures.sent) / settings.trialSeconds;
    trial.cpuMicrosPerPacket =
        figures.sent > 0 ? 1e6 * figures.cpuSeconds / static_cast<double>(figures.sent) : 0;
    if (settings.verbose) {
        std::printf(
            "         %7.0f/s per player: sent %llu, relays %llu of %llu, dropped at the "
            "players %llu, lost by the relay %llu, p50 %llu us: %s\n",
            rate, static_cast<unsigned long long>(figures.sent),
            static_cast<unsigned long long>(figures.received),
            static_cast<unsigned long long>(figures.expected),
            static_cast<unsigned long long>(figures.simDrops),
            static_cast<unsigned long long>(RelayLoss(figures)),
            static_cast<unsigned long long>(figures.p50),
            trial.passed             ? "no loss"
            : trial.simulatorLimited ? "simulator fell behind"
                                     : "loss");
    }
    return trial;
}

// The highest rate without loss: doubling until a trial loses, then halving the gap.
void FindSaturation(SimRun& run, pid_t relay, const BenchSettings& settings,
                    RelayFigures& figures) {
    double good = 0;  // the highest rate that held, 0 while none has
    double bad = 0;   // the lowest rate above it that lost, 0 while none has
    Trial best{};
    const auto attempt = [&](double rate) {
        // A step that loses gets a second try: on a shared machine one stall of a few
        // milliseconds (another process on the relay's core) overflows the relay's receive
        // buffer at any rate near saturation, and says nothing about the relay itself.
        Trial trial = RunTrial(run, relay, settings, rate);
        if (!trial.passed) {
            trial = RunTrial(run, relay, settings, rate);
        }
        figures.searched = true;
        if (trial.passed) {
            good = rate;
            best = trial;
        } else {
            bad = rate;
            figures.simulatorLimited = trial.simulatorLimited;
        }
        return trial.passed;
    };
    // Up from the start by doubling while it holds...
    for (double rate = settings.startRate; rate <= settings.maxRate && attempt(rate); rate *= 2) {
    }
    // ...or, when even the start loses (a busy machine), down by halving to a sixteenth of it.
    for (double rate = settings.startRate / 2; good == 0 && rate >= settings.startRate / 16;
         rate /= 2) {
        attempt(rate);
    }
    for (int step = 0; step < settings.bisectSteps && bad > good; ++step) {
        attempt((good + bad) / 2);
    }
    figures.saturation = best.relayedPerSecond;
    figures.cpuMicrosAtSaturation = best.cpuMicrosPerPacket;
}

}  // namespace

// One measured load at a rate per player.
LoadFigures MeasureLoad(SimRun& run, pid_t relay, double rate, double seconds, int drainMs) {
    run.config.rate = rate;
    run.config.drainMs = 0;
    const std::uint64_t dropsBefore = PlayerSocketDrops(run.config.otherPort);
    const double cpuBefore = CpuSeconds(relay);
    ResetCounters(run);
    RunLoad(run, seconds, nullptr);
    // The relay's time while under load, without the quiet wait for the last relays.
    const double cpuUnderLoad = CpuSeconds(relay) - cpuBefore;
    AwaitRelays(run, drainMs);
    const SimTotals totals = Totals(run);
    LoadFigures figures{};
    figures.sent = totals.sent;
    figures.expected = totals.expected;
    figures.received = totals.received;
    figures.simDrops = PlayerSocketDrops(run.config.otherPort) - dropsBefore;
    figures.p50 = LatencyPercentile(totals.latency, 50);
    figures.p99 = LatencyPercentile(totals.latency, 99);
    figures.cpuSeconds = cpuUnderLoad;
    return figures;
}

RelayFigures MeasureRelay(const std::string& executable, const BenchSettings& settings) {
    RelayFigures figures{};
    RelayProcess process;
    auto run = std::make_unique<SimRun>();
    if (!StartAndJoin(executable, process, *run)) {
        return figures;
    }
    FindSaturation(*run, process.pid, settings, figures);
    figures.realistic =
        MeasureLoad(*run, process.pid, REALISTIC_RATE, settings.realisticSeconds, 200);
    figures.high = MeasureLoad(*run, process.pid, HIGH_RATE, settings.highSeconds, 200);
    figures.peakKiB = PeakResidentKiB(process.pid);
    figures.measured = RelayRunning(process) && figures.searched &&
                       figures.realistic.received > 0 && figures.high.received > 0;
    ClosePlayers(*run);
    StopRelay(process);
    return figures;
}
