// A run's load over time: each joined player's sends at the configured rate, kill reports, the
// player that goes silent (and joins again), progress reports, and stopping early.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "sim_os.h"
#include "sim_run_steps.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
constexpr std::int64_t PROGRESS_PERIOD_MICROS = 500000;
// A sender this far behind its schedule (the machine stalled the simulator) starts afresh from
// now, so that it does not flood the server with the packets it missed.
constexpr std::int64_t MAX_BEHIND_MICROS = 100000;

// The slot of some other joined player to name as the killer: the next one after victim.
int PickKiller(const SimRun& run, int victim) {
    for (int step = 1; step <= run.playerCount; ++step) {
        const SimPlayer& other = run.players[(victim + step) % run.playerCount];
        if (other.slot >= 0) {
            return other.slot;
        }
    }
    return run.players[victim].slot;
}

void ScheduleKill(SimRun& run) {
    for (int step = 0; step < run.playerCount; ++step) {
        const int victim = (run.killTurn + step) % run.playerCount;
        SimPlayer& player = run.players[victim];
        if (player.sending && player.slot >= 0 && !player.killPending) {
            player.killPending = true;
            player.pendingKiller = PickKiller(run, victim);
            run.killTurn = victim + 1;
            return;
        }
    }
}

// The player that goes silent: the last one that holds a slot.
int SilentPlayer(const SimRun& run) {
    for (int index = run.playerCount - 1; index >= 0; --index) {
        if (run.players[index].slot >= 0) {
            return index;
        }
    }
    return -1;
}

}  // namespace

void RequestSimStop() {
    stopRequested.store(true);
}

bool SimStopRequested() {
    return stopRequested.load();
}

void RunLoad(SimRun& run, double seconds, ProgressHook progress) {
    const SimConfig& config = run.config;
    const std::int64_t start = NowMicros(run);
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e6);
    const double period = 1e6 / std::max(config.rate, 1e-3);
    run.loadStartMicros = start;
    run.loadEndMicros = end;
    int sending = 0;
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        if (player.slot >= 0 && !player.silent) {
            player.sending = true;
            // Spread the players over one period, as real clients are.
            player.nextSendMicros =
                static_cast<double>(start) + period * sending / std::max(1, run.playerCount);
            ++sending;
        }
    }
    const double killPeriod = config.killRate > 0 ? 1e6 / config.killRate : 0;
    std::int64_t nextKill =
        config.killRate > 0 ? start + static_cast<std::int64_t>(killPeriod) : NEVER;
    const int silentIndex = config.silentAfterSeconds >= 0 ? SilentPlayer(run) : -1;
    std::int64_t silentAt = silentIndex >= 0
                                ? start + static_cast<std::int64_t>(config.silentAfterSeconds * 1e6)
                                : NEVER;
    std::int64_t resumeAt = NEVER;
    std::int64_t nextProgress = progress != nullptr ? start + PROGRESS_PERIOD_MICROS : NEVER;

    for (std::int64_t now = NowMicros(run); now < end && !stopRequested.load();
         now = NowMicros(run)) {
        if (now >= silentAt) {
            SimPlayer& player = run.players[silentIndex];
            player.silent = true;
            player.sending = false;
            player.silentSinceMicros = now;
            if (!config.sharedAddress) {
                StopListening(run.receivers[player.receiver], now);
            }
            silentAt = NEVER;
            if (config.silentForSeconds > 0) {
                resumeAt = now + static_cast<std::int64_t>(config.silentForSeconds * 1e6);
            }
        }
        if (now >= resumeAt) {
            SimPlayer& player = run.players[silentIndex];
            player.silent = false;
            resumeAt = NEVER;
            if (config.silentForSeconds * 1000 > PLAYER_TIMEOUT_MS) {
                // The server has dropped it by now: like a real client, it joins again.
                player.rejoining = true;
                player.slot = -1;
                SendJoin(run, player);
            } else {
                player.sending = player.slot >= 0;
                player.nextSendMicros = static_cast<double>(now);
                StartListening(run.receivers[player.receiver], now);
            }
        }
        if (now >= nextKill) {
            ScheduleKill(run);
            nextKill += static_cast<std::int64_t>(killPeriod);
        }
        std::int64_t nextDue = std::min({end, nextKill, silentAt, resumeAt, nextProgress});
        for (int index = 0; index < run.playerCount; ++index) {
            SimPlayer& player = run.players[index];
            if (!player.sending) {
                continue;
            }
            const auto nowExact = static_cast<double>(now);
            if (nowExact - player.nextSendMicros > MAX_BEHIND_MICROS) {
                player.nextSendMicros = nowExact;
            }
            while (player.nextSendMicros <= nowExact) {
                SendState(run, index, now);
                player.nextSendMicros += period;
            }
            nextDue =
                std::min(nextDue, static_cast<std::int64_t>(std::ceil(player.nextSendMicros)));
        }
        ReceiveWaiting(run);
        if (now >= nextProgress) {
            progress(run, now);
            nextProgress += PROGRESS_PERIOD_MICROS;
        }
        WaitReadable(std::span<const SocketHandle>(run.sockets.data(), run.receiverCount),
                     nextDue - NowMicros(run));
    }
    run.loadEndMicros = std::min(end, NowMicros(run));
    AwaitRelays(run, config.drainMs);
}
