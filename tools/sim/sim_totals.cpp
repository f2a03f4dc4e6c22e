// The figures of a run: sums over players and receivers, and zeroing them between measurements.
#include "sim_engine.h"

// Zeroes every counter and histogram but leaves sequence numbers, seen windows and slots as they
// are. Each listening receiver's listenFromMicros is moved to now, so late relays of packets sent
// earlier are dropped instead of counted.
void ResetCounters(SimRun& run) {
    const std::int64_t now = NowMicros(run);
    for (int index = 0; index < run.receiverCount; ++index) {
        SimReceiver& receiver = run.receivers[index];
        receiver.expected = 0;
        receiver.received = 0;
        receiver.duplicates = 0;
        receiver.killRelays = 0;
        receiver.dropNotices = 0;
        receiver.foreign = 0;
        receiver.latency = LatencyHistogram{};
        // Relays of packets sent before now belong to the earlier measurement.
        if (receiver.listening) {
            receiver.listenFromMicros = now;
        }
    }
    for (int index = 0; index < run.playerCount; ++index) {
        run.players[index].sent = 0;
        run.players[index].killsReported = 0;
    }
}

// joined counts players that ever held a slot, through firstSlot, so a player dropped later still
// counts. Latency histograms from all receivers are merged into one.
SimTotals Totals(const SimRun& run) {
    SimTotals totals{};
    for (int index = 0; index < run.playerCount; ++index) {
        const SimPlayer& player = run.players[index];
        totals.joined += player.firstSlot >= 0 ? 1 : 0;
        totals.sent += player.sent;
        totals.killsReported += player.killsReported;
    }
    for (int index = 0; index < run.receiverCount; ++index) {
        const SimReceiver& receiver = run.receivers[index];
        totals.expected += receiver.expected;
        totals.received += receiver.received;
        totals.duplicates += receiver.duplicates;
        totals.killRelays += receiver.killRelays;
        totals.dropNotices += receiver.dropNotices;
        MergeLatency(totals.latency, receiver.latency);
    }
    return totals;
}
