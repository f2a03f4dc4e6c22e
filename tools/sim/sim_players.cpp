// The players' sockets: opening and binding them, joining, sending state packets.
#include <algorithm>

#include "net/net.h"
#include "sim_os.h"
#include "sim_run_steps.h"

namespace {

// Room for a long burst of relays while the simulator is busy elsewhere.
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

void SendTo(SocketHandle socket, const void* data, int length, const InetAddress& to) {
    // A send that fails only loses that datagram; the loss shows in the figures.
    static_cast<void>(PlatformSendTo(socket, data, length, to));
}

}  // namespace

// Sets joinTried, which PrintEvents uses to report a join with no reply, and awaitingJoin, which
// TakeJoinReply clears when a join reply arrives on this player's receiver socket. The request
// leaves from that receiver socket, so the server sees the receiver's address and otherPort.
void SendJoin(SimRun& run, SimPlayer& player) {
    player.joinTried = true;
    player.awaitingJoin = true;
    SendTo(run.receivers[player.receiver].socket, JOIN_REQUEST.data(), JOIN_REQUEST_SIZE,
           run.server);
}

// Sends one state packet and does the bookkeeping around it. The sender's seen bit is cleared at
// every receiver before the send. Afterwards a pending kill is consumed, and each listening
// receiver's expected count is raised by one.
void SendState(SimRun& run, int index, std::int64_t now) {
    SimPlayer& player = run.players[index];
    const bool kill = player.killPending;
    SimPacket packet{};
    packet.runTag = run.runTag;
    packet.player = static_cast<std::uint8_t>(index);
    // The first packet is sequence 0. nextSequence is the bound that CheckSequence is given as the
    // sent count, so it is raised before any relay of this packet can be read.
    packet.sequence = player.nextSequence++;
    for (int receiver = 0; receiver < run.receiverCount; ++receiver) {
        // This bit last held the sequence SEEN_WINDOW before this one. Without clearing it, the
        // first relay of this packet would be judged a DUPLICATE.
        ClearSequence(run.receivers[receiver].seen[index], packet.sequence);
    }
    packet.sendMicros = static_cast<std::uint64_t>(now);
    // A player whose slot a drop notice set to -1 can still be sending, and it writes slot 0 in
    // place of -1.
    packet.flags = SimFlags(std::max(player.slot, 0), kill, player.pendingKiller);
    const std::array<std::uint8_t, STATE_PACKET_SIZE> bytes = EncodeSimPacket(packet);
    SendTo(run.receivers[player.receiver].socket, bytes.data(), STATE_PACKET_SIZE, run.server);
    ++player.sent;
    // A kill counts as reported once it is handed to SendTo, whether or not the datagram left.
    if (kill) {
        player.killPending = false;
        ++player.killsReported;
    }
    // Only listening receivers expect the relay. This matches TakeStatePacket, which ignores
    // relays of packets sent outside a receiver's listening span.
    for (int receiver = 0; receiver < run.receiverCount; ++receiver) {
        if (run.receivers[receiver].listening) {
            ++run.receivers[receiver].expected;
        }
    }
}

// Microseconds on the steady clock since run.epoch, which OpenPlayers sets. Send times and
// listening spans all share this origin.
std::int64_t NowMicros(const SimRun& run) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 run.epoch)
        .count();
}

bool OpenPlayers(SimRun& run, const SimConfig& config, std::string& error) {
    run.config = config;
    run.server = InetAddress{ADDRESS_FAMILY_INET,
                             HostToNetwork16(static_cast<std::uint16_t>(config.port & 0xFFFF)),
                             config.serverAddress,
                             {}};
    run.epoch = std::chrono::steady_clock::now();
    // The modulo gives 0 to 254 and the +1 gives 1 to 255; for example, a count of 510 gives 510 %
    // 255 = 0, so the tag is 1.
    run.runTag = static_cast<std::uint8_t>(1 + run.epoch.time_since_epoch().count() %
                                                   255);  // never 0, the tag of a zeroed buffer
    // A negative player count becomes 0, and anything above MAX_SIM_PLAYERS is capped, which keeps
    // every index into players and receivers in range.
    run.playerCount = std::clamp(config.players, 0, MAX_SIM_PLAYERS);
    run.receiverCount = config.sharedAddress ? 1 : run.playerCount;
    run.loadStartMicros = 0;
    run.loadEndMicros = 0;
    run.killTurn = 0;
    if (PlatformStartSockets() != 0) {
        error = "the socket library does not start";
        return false;
    }
    for (int index = 0; index < run.receiverCount; ++index) {
        SimReceiver& receiver = run.receivers[index];
        // Resets the receiver so counters and seen windows from an earlier open do not carry over.
        receiver = SimReceiver{};
        receiver.address =
            config.sharedAddress ? config.bindAddress : NextIpv4(config.firstPlayerAddress, index);
        // listening stays false here; StartListening, called on a join reply, opens the span.
        receiver.listenUntilMicros = NEVER;
        receiver.socket = PlatformOpenUdpSocket();
        const InetAddress local{ADDRESS_FAMILY_INET,
                                HostToNetwork16(static_cast<std::uint16_t>(config.otherPort)),
                                receiver.address,
                                {}};
        if (receiver.socket == INVALID_SOCKET_HANDLE || PlatformBind(receiver.socket, local) != 0) {
            error = "cannot take " + FormatIpv4(receiver.address) + " port " +
                    std::to_string(config.otherPort) + " (socket error " +
                    std::to_string(PlatformLastSocketError()) +
                    "): is another simulator or a game client using it?";
            // Counting this receiver lets ClosePlayers close its socket along with the earlier
            // ones (it skips invalid handles). Zeroing the count afterwards leaves later loops
            // with nothing to visit.
            run.receiverCount = index + 1;
            ClosePlayers(run);
            run.receiverCount = 0;
            return false;
        }
        // Non-blocking, so ReceiveWaiting can read until a socket is empty without stalling.
        PlatformSetNonBlocking(receiver.socket);
        SetReceiveBuffer(receiver.socket, RECEIVE_BUFFER_BYTES);
        // Mirrors the handles in a contiguous array, so WaitReadable can take a span of
        // receiverCount sockets.
        run.sockets[index] = receiver.socket;
    }
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        player = SimPlayer{};
        player.receiver = config.sharedAddress ? 0 : index;
        player.address = run.receivers[player.receiver].address;
        player.slot = -1;
        player.firstSlot = -1;
        player.silentSinceMicros = -1;
        player.droppedMicros = -1;
        player.droppedSlot = -1;
    }
    return true;
}

// Joins players one at a time, waiting up to joinTimeoutMs for each. It stops at the first player
// with no reply, or when a stop is requested, so later players never try. Returns how many joined
// before that point.
int JoinPlayers(SimRun& run) {
    int joined = 0;
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        SendJoin(run, player);
        const std::int64_t deadline = NowMicros(run) + run.config.joinTimeoutMs * 1000LL;
        while (player.awaitingJoin && NowMicros(run) < deadline && !SimStopRequested()) {
            const SocketHandle socket = run.receivers[player.receiver].socket;
            // Waits on this player's socket only, but ReceiveWaiting reads every receiver.
            WaitReadable(std::span<const SocketHandle>(&socket, 1), deadline - NowMicros(run));
            ReceiveWaiting(run);
        }
        if (player.awaitingJoin) {
            player.awaitingJoin = false;  // a reply after this is late and not used
            break;
        }
        ++joined;
    }
    return joined;
}

// Each handle is set to invalid after closing, so a second call closes nothing.
void ClosePlayers(SimRun& run) {
    for (int index = 0; index < run.receiverCount; ++index) {
        SimReceiver& receiver = run.receivers[index];
        if (receiver.socket != INVALID_SOCKET_HANDLE) {
            PlatformCloseSocket(receiver.socket);
            receiver.socket = INVALID_SOCKET_HANDLE;
        }
    }
}
