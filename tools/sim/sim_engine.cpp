/*
 * Drives a UDP load test against the game server through one shared SimRun. OpenPlayers binds one
 * socket per player, or a single shared one, and JoinPlayers joins the players one at a time.
 * RunLoad then sends state packets at a fixed rate, schedules kills and silences one player, and
 * finally AwaitRelays drains late relays. ReceiveWaiting sorts every datagram from the server into
 * join replies, drop notices or per-receiver counts and latency histograms. Sending a sequence
 * clears its bit in every receiver's seen window, which lets CheckSequence tell first arrivals
 * from duplicates. Totals, LatencyPercentile and LossRatio summarise the counts afterwards, and
 * ClosePlayers releases the sockets.
 */
#include "sim_engine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "net/net.h"
#include "sim_os.h"

namespace {

// Serves as "no deadline" in the std::min over deadlines. As listenUntilMicros it means a receiver
// is still listening.
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();

// Set by RequestSimStop and polled by JoinPlayers and the RunLoad loop between waits. AwaitRelays
// does not poll it, so the drain runs its full time after a stop.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// RunLoad calls the progress hook once every 500000 microseconds, that is, twice a second.
constexpr std::int64_t PROGRESS_PERIOD_MICROS = 500000;
// A sender this far behind its schedule (the machine stalled the simulator) starts afresh from
// now, so that it does not flood the server with the packets it missed.
constexpr std::int64_t MAX_BEHIND_MICROS = 100000;
// Datagrams taken from one socket in a row before the others get their turn.
constexpr int RECEIVE_BURST = 256;
// Room for a long burst of relays while the simulator is busy elsewhere.
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

// Writes the low count bytes of value, least significant first; bytes must have room for count of
// them.
void PutLittleEndian(std::uint8_t* bytes, std::uint64_t value, int count) {
    for (int index = 0; index < count; ++index) {
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

// Reads count bytes, least significant first. Count must be at most 8, or the shift passes 64
// bits.
std::uint64_t GetLittleEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int index = 0; index < count; ++index) {
        value |= static_cast<std::uint64_t>(bytes[index]) << (8 * index);
    }
    return value;
}

void SendTo(SocketHandle socket, const void* data, int length, const InetAddress& to) {
    // A send that fails only loses that datagram; the loss shows in the figures.
    static_cast<void>(PlatformSendTo(socket, data, length, to));
}

// A call while already listening changes nothing. The original start is kept, so packets sent
// since then still count.
void StartListening(SimReceiver& receiver, std::int64_t now) {
    if (!receiver.listening) {
        receiver.listening = true;
        receiver.listenFromMicros = now;
        receiver.listenUntilMicros = NEVER;
    }
}

// Closes the window at now. Relays of packets sent earlier still count when they arrive later;
// later ones do not.
void StopListening(SimReceiver& receiver, std::int64_t now) {
    if (receiver.listening) {
        receiver.listening = false;
        receiver.listenUntilMicros = now;
    }
}

// Gives the reply to the first player, in index order, that waits on this receiver. With a shared
// address every player uses receiver 0; JoinPlayers waits for one join at a time, so normally only
// one player is waiting.
void TakeJoinReply(SimRun& run, int receiverIndex, const std::uint8_t* bytes, std::int64_t now) {
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        if (player.receiver == receiverIndex && player.awaitingJoin) {
            player.awaitingJoin = false;
            // The reply is read whole as a little-endian slot number.
            player.slot = static_cast<int>(GetLittleEndian(bytes, JOIN_REPLY_SIZE));
            // firstSlot is set only once; Totals counts a player as joined if it ever held a slot.
            if (player.firstSlot < 0) {
                player.firstSlot = player.slot;
            }
            player.sending = !player.silent;
            if (player.rejoining) {
                player.rejoining = false;
                // A rejoining player's old send schedule is stale, so it starts sending from the
                // time of the reply.
                player.nextSendMicros = static_cast<double>(now);
            }
            StartListening(run.receivers[receiverIndex], now);
            return;
        }
    }
    // A reply nobody waits for (it came after its join timed out): not ours to use.
    ++run.receivers[receiverIndex].foreign;
}

// Frees the slot of the first player holding it that is not mid-join. droppedMicros keeps only the
// time of the first drop. A notice for a slot nobody holds only raises the counter.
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
    // A player index beyond playerCount would index past the players and the seen windows, so it
    // is counted as foreign.
    if (relay.kind != RelayKind::SIM_PACKET || relay.packet.player >= run.playerCount) {
        ++receiver.foreign;
        return;
    }
    const auto sendMicros = static_cast<std::int64_t>(relay.packet.sendMicros);
    // The window is judged by send time, not arrival time: a packet sent at 5 s into a window of 4
    // s to 6 s counts even if it arrives after 6 s.
    if (sendMicros < receiver.listenFromMicros || sendMicros >= receiver.listenUntilMicros) {
        return;  // sent while this receiver was not listening: not counted
    }
    // The player's nextSequence is the count sent so far, which bounds the valid sequences.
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
    // The difference is clamped at zero so it cannot turn into a huge unsigned latency.
    AddLatency(receiver.latency,
               static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - sendMicros)));
}

// Takes what waits on every receiver's socket. Returns whether anything came.
bool ReceiveWaiting(SimRun& run) {
    // Reads up to RECEIVE_BURST datagrams from each socket in turn, so one busy socket cannot
    // starve the rest.
    bool any = false;
    for (int index = 0; index < run.receiverCount; ++index) {
        for (int burst = 0; burst < RECEIVE_BURST; ++burst) {
            // A datagram over 64 bytes fails with SOCKET_ERROR_MESSAGE_TOO_LONG. It is counted as
            // foreign, and reading goes on.
            std::uint8_t bytes[64];
            InetAddress from{};
            const int length =
                PlatformReceiveFrom(run.receivers[index].socket, bytes, sizeof bytes, &from);
            if (length < 0) {
                if (PlatformLastSocketError() == SOCKET_ERROR_MESSAGE_TOO_LONG) {
                    ++run.receivers[index].foreign;
                    continue;
                }
                // The sockets are non-blocking, so an empty queue ends the burst here instead of
                // waiting.
                break;  // nothing more waiting (or an error report such as a refused send)
            }
            any = true;
            const std::int64_t now = NowMicros(run);
            // Only the address is compared, not the port.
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

// The request goes out from the player's own receiver socket, so the reply comes back to the
// address that TakeJoinReply matches on.
void SendJoin(SimRun& run, SimPlayer& player) {
    player.joinTried = true;
    player.awaitingJoin = true;
    SendTo(run.receivers[player.receiver].socket, JOIN_REQUEST.data(), JOIN_REQUEST_SIZE,
           run.server);
}

// The slot of some other joined player to name as the killer: the next one after victim.
int PickKiller(const SimRun& run, int victim) {
    // Tries the players after the victim in turn, wrapping around; the last step is the victim
    // itself. With 3 players and victim 1, it checks 2, 0, then 1.
    for (int step = 1; step <= run.playerCount; ++step) {
        const SimPlayer& other = run.players[(victim + step) % run.playerCount];
        if (other.slot >= 0) {
            return other.slot;
        }
    }
    // Reached only when no player, the victim included, holds a slot.
    return run.players[victim].slot;
}

// Round robin from killTurn: marks the first player that is sending, holds a slot and has no kill
// pending. Its next SendState carries the kill. If no player qualifies, nothing changes. killTurn
// may become playerCount; the modulo wraps it to 0.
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

void SendState(SimRun& run, int index, std::int64_t now) {
    SimPlayer& player = run.players[index];
    const bool kill = player.killPending;
    SimPacket packet{};
    packet.runTag = run.runTag;
    packet.player = static_cast<std::uint8_t>(index);
    packet.sequence = player.nextSequence++;
    for (int receiver = 0; receiver < run.receiverCount; ++receiver) {
        // The window position this sequence uses may still hold the bit of a sequence sent
        // SEEN_WINDOW earlier. Clearing it stops the new packet from being taken as a duplicate.
        ClearSequence(run.receivers[receiver].seen[index], packet.sequence);
    }
    packet.sendMicros = static_cast<std::uint64_t>(now);
    // A player without a slot (-1) reports slot 0.
    packet.flags = SimFlags(std::max(player.slot, 0), kill, player.pendingKiller);
    const std::array<std::uint8_t, STATE_PACKET_SIZE> bytes = EncodeSimPacket(packet);
    SendTo(run.receivers[player.receiver].socket, bytes.data(), STATE_PACKET_SIZE, run.server);
    ++player.sent;
    if (kill) {
        player.killPending = false;
        ++player.killsReported;
    }
    for (int receiver = 0; receiver < run.receiverCount; ++receiver) {
        if (run.receivers[receiver].listening) {
            // Every listening receiver, the sender's own included, expects one relay of this
            // packet; LossRatio compares this count with what arrived.
            ++run.receivers[receiver].expected;
        }
    }
}

// The player that goes silent: the last one that holds a slot.
int SilentPlayer(const SimRun& run) {
    // The highest-indexed player holding a slot is chosen, or -1 when none holds one.
    for (int index = run.playerCount - 1; index >= 0; --index) {
        if (run.players[index].slot >= 0) {
            return index;
        }
    }
    return -1;
}

}  // namespace

bool ParseIpv4(const std::string& text, std::uint32_t& address) {
    int octets[4];
    char tail = 0;
    // A count of 5 means a character follows the fourth octet, so the text is rejected.
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d%c", &octets[0], &octets[1], &octets[2], &octets[3],
                    &tail) != 4) {
        return false;
    }
    for (const int octet : octets) {
        if (octet < 0 || octet > 255) {
            return false;
        }
    }
    // sscanf accepts signs and blanks; an address has only digits and dots.
    if (text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    address = Ipv4(octets[0], octets[1], octets[2], octets[3]);
    return true;
}

std::string FormatIpv4(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF,
                  (address >> 16) & 0xFF, address >> 24);
    return text;
}

std::uint32_t NextIpv4(std::uint32_t address, int count) {
    // Network order to a number, add, and back.
    const std::uint32_t host = (address & 0xFF) << 24 | ((address >> 8) & 0xFF) << 16 |
                               ((address >> 16) & 0xFF) << 8 | address >> 24;
    const std::uint32_t next = host + static_cast<std::uint32_t>(count);
    return Ipv4(static_cast<int>(next >> 24), static_cast<int>((next >> 16) & 0xFF),
                static_cast<int>((next >> 8) & 0xFF), static_cast<int>(next & 0xFF));
}

// Layout: mark in byte 0, run tag in 1, player index in 2, sequence in bytes 3 to 6, send time in
// bytes 7 to 14, flags in byte 15, all little-endian.
std::array<std::uint8_t, STATE_PACKET_SIZE> EncodeSimPacket(const SimPacket& packet) {
    std::array<std::uint8_t, STATE_PACKET_SIZE> bytes{};
    bytes[0] = SIM_PACKET_MARK;
    bytes[1] = packet.runTag;
    bytes[2] = packet.player;
    PutLittleEndian(&bytes[3], packet.sequence, 4);
    PutLittleEndian(&bytes[7], packet.sendMicros, 8);
    bytes[15] = packet.flags;
    return bytes;
}

// Only the low 3 bits of each slot fit. Own slot 10 becomes 10 & 7 = 2, stored as 2 << 5 = 64.
std::uint8_t SimFlags(int ownSlot, bool killed, int killerSlot) {
    std::uint8_t flags = FLAG_SIMULATED | static_cast<std::uint8_t>((ownSlot & 7) << 5);
    if (killed) {
        flags |= FLAG_KILLED | static_cast<std::uint8_t>((killerSlot & 7) << FLAG_KILLER_SHIFT);
    }
    return flags;
}

DecodedRelay DecodeRelay(std::span<const std::uint8_t, STATE_PACKET_SIZE> bytes,
                         std::uint8_t runTag) {
    // Anything not recognised below stays FOREIGN with droppedSlot -1.
    DecodedRelay relay{RelayKind::FOREIGN, {}, -1};
    const std::uint8_t flags = bytes[15];
    const int killer = (flags & FLAG_KILLER_MASK) >> FLAG_KILLER_SHIFT;
    const int playerIndex = flags >> FLAG_PLAYER_INDEX_SHIFT;
    // The server's packet for a dropped slot d: killed set, killer and player index both d,
    // bit 0 clear. Bytes 0 to 14 are whatever it relayed last, so they are not looked at.
    if ((flags & FLAG_SIMULATED) == 0 && (flags & FLAG_KILLED) != 0 && killer == playerIndex) {
        relay.kind = RelayKind::DROP_NOTICE;
        relay.droppedSlot = killer;
        return relay;
    }
    // A different run tag marks a relay left over from an earlier run, so it is not counted.
    if ((flags & FLAG_SIMULATED) == 0 || bytes[0] != SIM_PACKET_MARK || bytes[1] != runTag) {
        return relay;
    }
    relay.kind = RelayKind::SIM_PACKET;
    relay.packet.runTag = bytes[1];
    relay.packet.player = bytes[2];
    relay.packet.sequence = static_cast<std::uint32_t>(GetLittleEndian(&bytes[3], 4));
    relay.packet.sendMicros = GetLittleEndian(&bytes[7], 8);
    relay.packet.flags = flags;
    return relay;
}

// Valid sequences are those already sent and at most SEEN_WINDOW behind: with sent 10, sequence 10
// is outside and 9 is inside. The unsigned difference also rejects any sequence at or above sent.
// The bit is set on the first call, so a second call with the same sequence reports DUPLICATE.
SequenceVerdict CheckSequence(SeenWindow& seen, std::uint32_t sequence, std::uint32_t sent) {
    if (sequence >= sent || sent - sequence > SEEN_WINDOW) {
        return SequenceVerdict::OUTSIDE_WINDOW;
    }
    std::uint64_t& word = seen[(sequence % SEEN_WINDOW) / 64];
    const std::uint64_t bit = std::uint64_t{1} << (sequence % 64);
    const bool before = (word & bit) != 0;
    word |= bit;
    return before ? SequenceVerdict::DUPLICATE : SequenceVerdict::FIRST;
}

void ClearSequence(SeenWindow& seen, std::uint32_t sequence) {
    seen[(sequence % SEEN_WINDOW) / 64] &= ~(std::uint64_t{1} << (sequence % 64));
}

// Below LATENCY_EXACT_BELOW each microsecond has its own bucket. Above it, each power-of-two
// octave is split into steps taken from the bits below the top bit. For 300, bit_width is 9, so
// octave is 8 and the step comes from 300 >> 2 = 75, masked to the step count.
int LatencyBucket(std::uint64_t micros) {
    if (micros < LATENCY_EXACT_BELOW) {
        return static_cast<int>(micros);
    }
    const int octave = std::bit_width(micros) - 1;  // 7 to 63
    const int step = static_cast<int>((micros >> (octave - 6)) & (LATENCY_STEPS_PER_OCTAVE - 1));
    return LATENCY_EXACT_BELOW + (octave - 7) * LATENCY_STEPS_PER_OCTAVE + step;
}

// Returns the largest latency the bucket holds, one less than the start of the next step. For
// octaves near 64 bits the result would overflow, so it saturates at the uint64 maximum.
std::uint64_t LatencyBucketTop(int bucket) {
    if (bucket < LATENCY_EXACT_BELOW) {
        return static_cast<std::uint64_t>(bucket);
    }
    const int octave = 7 + (bucket - LATENCY_EXACT_BELOW) / LATENCY_STEPS_PER_OCTAVE;
    const int step = (bucket - LATENCY_EXACT_BELOW) % LATENCY_STEPS_PER_OCTAVE;
    const int shift = octave - 6;
    const std::uint64_t next = static_cast<std::uint64_t>(LATENCY_STEPS_PER_OCTAVE + step + 1);
    if (shift + std::bit_width(next) > 64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return (next << shift) - 1;
}

void AddLatency(LatencyHistogram& histogram, std::uint64_t micros) {
    ++histogram.counts[LatencyBucket(micros)];
    ++histogram.total;
    histogram.maxMicros = std::max(histogram.maxMicros, micros);
}

void MergeLatency(LatencyHistogram& into, const LatencyHistogram& from) {
    for (int bucket = 0; bucket < LATENCY_BUCKETS; ++bucket) {
        into.counts[bucket] += from.counts[bucket];
    }
    into.total += from.total;
    into.maxMicros = std::max(into.maxMicros, from.maxMicros);
}

// The rank is ceil(share × total), at least 1. With 10 samples, 95% gives rank 10 and 0% gives
// rank 1. The result is the top of the bucket where the running count reaches the rank, capped at
// the largest sample seen; an empty histogram gives 0.
std::uint64_t LatencyPercentile(const LatencyHistogram& histogram, double percent) {
    if (histogram.total == 0) {
        return 0;
    }
    const double share = std::clamp(percent, 0.0, 100.0) / 100.0;
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(histogram.total))));
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < LATENCY_BUCKETS; ++bucket) {
        seen += histogram.counts[bucket];
        if (seen >= rank) {
            return std::min(LatencyBucketTop(bucket), histogram.maxMicros);
        }
    }
    return histogram.maxMicros;
}

// Uses the monotonic clock from run.epoch, so every time in a run, send times included, is on one
// scale.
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
    // Epoch ticks modulo 255, plus 1, give a tag from 1 to 255 that differs between runs started
    // at different moments.
    run.runTag = static_cast<std::uint8_t>(1 + run.epoch.time_since_epoch().count() %
                                                   255);  // never 0, the tag of a zeroed buffer
    // A negative player count becomes 0 and one above MAX_SIM_PLAYERS is capped; with a shared
    // address all players use one receiver.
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
        receiver = SimReceiver{};
        receiver.address =
            config.sharedAddress ? config.bindAddress : NextIpv4(config.firstPlayerAddress, index);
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
            // Counting in the failed receiver lets ClosePlayers close it and all earlier ones;
            // invalid handles are skipped. Zero then marks the run as having no open sockets.
            run.receiverCount = index + 1;
            ClosePlayers(run);
            run.receiverCount = 0;
            return false;
        }
        // Non-blocking mode lets ReceiveWaiting stop at an empty queue.
        PlatformSetNonBlocking(receiver.socket);
        SetReceiveBuffer(receiver.socket, RECEIVE_BUFFER_BYTES);
        // A contiguous copy of the handles lets WaitReadable watch all receivers at once.
        run.sockets[index] = receiver.socket;
    }
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        player = SimPlayer{};
        player.receiver = config.sharedAddress ? 0 : index;
        player.address = run.receivers[player.receiver].address;
        // -1 means none for slots, times and the dropped slot.
        player.slot = -1;
        player.firstSlot = -1;
        player.silentSinceMicros = -1;
        player.droppedMicros = -1;
        player.droppedSlot = -1;
    }
    return true;
}

void RequestSimStop() {
    stopRequested.store(true);
}

// Joins players one at a time in index order and stops at the first one that gets no reply before
// the join timeout or a stop request. The result is how many players joined: those at indices 0 up
// to the result minus 1.
int JoinPlayers(SimRun& run) {
    int joined = 0;
    for (int index = 0; index < run.playerCount; ++index) {
        SimPlayer& player = run.players[index];
        SendJoin(run, player);
        const std::int64_t deadline = NowMicros(run) + run.config.joinTimeoutMs * 1000LL;
        while (player.awaitingJoin && NowMicros(run) < deadline && !stopRequested.load()) {
            const SocketHandle socket = run.receivers[player.receiver].socket;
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

void RunLoad(SimRun& run, double seconds, ProgressHook progress) {
    const SimConfig& config = run.config;
    const std::int64_t start = NowMicros(run);
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e6);
    // The rate has a floor of 0.001 per second, so the period is at most 1e9 microseconds.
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
    // The silent player is chosen once, at the start of the load.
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
            // With a shared address, stopping the one receiver would stop counting for every
            // player, so it keeps listening.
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
            // The silence is in seconds and PLAYER_TIMEOUT_MS in milliseconds, hence the factor
            // 1000. A longer silence means the server has dropped the player, so it joins again.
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
        // At most one kill is scheduled per pass. After a stall, the kills that fell due come one
        // per pass.
        if (now >= nextKill) {
            ScheduleKill(run);
            nextKill += static_cast<std::int64_t>(killPeriod);
        }
        // The wait below ends at the earliest timed event or the next due send, whichever comes
        // first.
        std::int64_t nextDue = std::min({end, nextKill, silentAt, resumeAt, nextProgress});
        for (int index = 0; index < run.playerCount; ++index) {
            SimPlayer& player = run.players[index];
            if (!player.sending) {
                continue;
            }
            const auto nowExact = static_cast<double>(now);
            // At 250000 microseconds behind, the schedule restarts at now and one packet goes out.
            // Within 100000, the while loop sends every missed packet.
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
    // A stop request ends the loop early, so the load ends at whichever comes first: the planned
    // end or the stop.
    run.loadEndMicros = std::min(end, NowMicros(run));
    AwaitRelays(run, config.drainMs);
}

void AwaitRelays(SimRun& run, int milliseconds) {
    const std::int64_t drainEnd = NowMicros(run) + milliseconds * 1000LL;
    // Waits only when a pass found nothing, so a steady stream is drained without sleeping.
    for (std::int64_t now = NowMicros(run); now < drainEnd; now = NowMicros(run)) {
        if (!ReceiveWaiting(run)) {
            WaitReadable(std::span<const SocketHandle>(run.sockets.data(), run.receiverCount),
                         drainEnd - now);
        }
    }
}

// Zeros every counter and histogram. A listening receiver's window then restarts at now, so relays
// of earlier packets do not count against the new totals.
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

// Handles are set to INVALID_SOCKET_HANDLE after closing, so a second call closes nothing twice.
void ClosePlayers(SimRun& run) {
    for (int index = 0; index < run.receiverCount; ++index) {
        SimReceiver& receiver = run.receivers[index];
        if (receiver.socket != INVALID_SOCKET_HANDLE) {
            PlatformCloseSocket(receiver.socket);
            receiver.socket = INVALID_SOCKET_HANDLE;
        }
    }
}

// Sums the player counts and the receiver counts; joined counts every player that ever held a
// slot.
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

// Expected 200 with 190 received gives 0.05. The result is 0 when nothing was expected or at least
// as many arrived as expected.
double LossRatio(std::uint64_t expected, std::uint64_t received) {
    if (expected == 0 || received >= expected) {
        return 0;
    }
    return static_cast<double>(expected - received) / static_cast<double>(expected);
}
