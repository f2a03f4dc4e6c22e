// What comes back to the players' sockets: join replies, relays of their state packets, the
// server's drop notices, and anything else, which is counted as foreign and otherwise ignored.
#include <algorithm>

#include "sim_os.h"
#include "sim_run_steps.h"

namespace {

// Datagrams taken from one socket in a row before the others get their turn.
constexpr int RECEIVE_BURST = 256;

void TakeJoinReply(SimRun& run, int receiverIndex, const std::uint8_t* bytes, std::int64_t now) {
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        if (player.receiver == receiverIndex && player.awaitingJoin) {
            player.awaitingJoin = false;
            player.slot = DecodeJoinReply(
                std::span<const std::uint8_t, JOIN_REPLY_SIZE>(bytes, JOIN_REPLY_SIZE));
            if (player.firstSlot < 0) {
                player.firstSlot = player.slot;
            }
            player.sending = !player.silent;
            if (player.rejoining) {
                player.rejoining = false;
                player.nextSendMicros = static_cast<double>(now);
            }
            StartListening(run.receivers[receiverIndex], now);
            return;
        }
    }
    // A reply nobody waits for (it came after its join timed out): not ours to use.
    ++run.receivers[receiverIndex].foreign;
}

void TakeDropNotice(SimRun& run, SimReceiver& receiver, int slot, std::int64_t now) {
    ++receiver.dropNotices;
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        if (player.slot == slot && !player.awaitingJoin) {
            player.slot = -1;
            player.droppedSlot = slot;
            if (player.droppedMicros < 0) {
                player.droppedMicros = now;
            }
            return;
        }
    }
}

void TakeStatePacket(SimRun& run, int receiverIndex, const std::uint8_t* bytes, std::int64_t now) {
    SimReceiver& receiver = run.receivers[receiverIndex];
    const DecodedRelay relay = DecodeRelay(
        std::span<const std::uint8_t, STATE_PACKET_SIZE>(bytes, STATE_PACKET_SIZE), run.runTag);
    if (relay.kind == RelayKind::DROP_NOTICE) {
        TakeDropNotice(run, receiver, relay.droppedSlot, now);
        return;
    }
    if (relay.kind != RelayKind::SIM_PACKET || relay.packet.player >= run.playerCount) {
        ++receiver.foreign;
        return;
    }
    const auto sendMicros = static_cast<std::int64_t>(relay.packet.sendMicros);
    if (sendMicros < receiver.listenFromMicros || sendMicros >= receiver.listenUntilMicros) {
        return;  // sent while this receiver was not listening: not counted
    }
    const SequenceVerdict verdict =
        CheckSequence(receiver.seen[relay.packet.player], relay.packet.sequence,
                      run.players[relay.packet.player].nextSequence);
    if (verdict == SequenceVerdict::OUTSIDE_WINDOW) {
        ++receiver.foreign;
        return;
    }
    if (verdict == SequenceVerdict::DUPLICATE) {
        ++receiver.duplicates;
        return;
    }
    ++receiver.received;
    if ((relay.packet.flags & FLAG_KILLED) != 0) {
        ++receiver.killRelays;
    }
    AddLatency(receiver.latency,
               static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - sendMicros)));
}

}  // namespace

void StartListening(SimReceiver& receiver, std::int64_t now) {
    if (!receiver.listening) {
        receiver.listening = true;
        receiver.listenFromMicros = now;
        receiver.listenUntilMicros = NEVER;
    }
}

void StopListening(SimReceiver& receiver, std::int64_t now) {
    if (receiver.listening) {
        receiver.listening = false;
        receiver.listenUntilMicros = now;
    }
}

// Takes what waits on every receiver's socket. Returns whether anything came.
bool ReceiveWaiting(SimRun& run) {
    bool any = false;
    for (int index = 0; index < run.receiverCount; ++index) {
        for (int burst = 0; burst < RECEIVE_BURST; ++burst) {
            std::uint8_t bytes[64];
            InetAddress from{};
            const int length =
                PlatformReceiveFrom(run.receivers[index].socket, bytes, sizeof bytes, &from);
            if (length < 0) {
                if (PlatformLastSocketError() == SOCKET_ERROR_MESSAGE_TOO_LONG) {
                    ++run.receivers[index].foreign;
                    continue;
                }
                break;  // nothing more waiting (or an error report such as a refused send)
            }
            any = true;
            const std::int64_t now = NowMicros(run);
            if (from.address != run.server.address) {
                // Not from the server: whoever sent it, it neither joins nor counts.
                ++run.receivers[index].foreign;
            } else if (length == JOIN_REPLY_SIZE) {
                TakeJoinReply(run, index, bytes, now);
            } else if (length == STATE_PACKET_SIZE) {
                TakeStatePacket(run, index, bytes, now);
            } else {
                ++run.receivers[index].foreign;
            }
        }
    }
    return any;
}

void AwaitRelays(SimRun& run, int milliseconds) {
    const std::int64_t drainEnd = NowMicros(run) + milliseconds * 1000LL;
    for (std::int64_t now = NowMicros(run); now < drainEnd; now = NowMicros(run)) {
        if (!ReceiveWaiting(run)) {
            WaitReadable(std::span<const SocketHandle>(run.sockets.data(), run.receiverCount),
                         drainEnd - now);
        }
    }
}
