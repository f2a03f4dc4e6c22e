// What the player simulator puts on the wire and how it reads what comes back.
//
// Each player owns bytes 0 to 14 of the state packets it sends and writes into them what it needs
// to recognise the relays: a mark, a tag of this run, the player's number, a sequence number and
// the send time. Byte 15 carries the flags that the server reads (a kill report); its bit 0,
// which the server never reads and clears in the packet it makes for a dropped player, is always
// set in the simulator's own packets, so the two can be told apart.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/protocol.h"

// The first byte of every state packet the simulator writes.
inline constexpr std::uint8_t SIM_PACKET_MARK = 0xC5;
// Bit 0 of the flags: set in every packet of the simulator, clear in one the server made.
inline constexpr std::uint8_t FLAG_SIMULATED = 0x01;

// What the simulator writes into a state packet.
struct SimPacket {
    std::uint8_t runTag;       // tells this run's packets from those of an earlier run
    std::uint8_t player;       // the sending player's number in the simulator (not its slot)
    std::uint32_t sequence;    // counts the player's packets from 0
    std::uint64_t sendMicros;  // microseconds from the start of the run to the send
    std::uint8_t flags;        // byte 15
};

// Layout: byte 0 SIM_PACKET_MARK, 1 runTag, 2 player, 3-6 sequence, 7-14 sendMicros (both
// little-endian), 15 flags.
std::array<std::uint8_t, STATE_PACKET_SIZE> EncodeSimPacket(const SimPacket& packet);

// The flags byte of a state packet: FLAG_SIMULATED, the sender's own slot in the player index
// bits, and for a kill report the killed bit and the killer's slot.
std::uint8_t SimFlags(int ownSlot, bool killed, int killerSlot);

enum class RelayKind {
    SIM_PACKET,   // one of this run's packets, relayed
    DROP_NOTICE,  // the packet the server made for a dropped player
    FOREIGN,      // anything else: another client's packet, an earlier run's
};

struct DecodedRelay {
    RelayKind kind;
    SimPacket packet;  // for SIM_PACKET
    int droppedSlot;   // for DROP_NOTICE
};

// Reads a received 16-byte datagram.
DecodedRelay DecodeRelay(std::span<const std::uint8_t, STATE_PACKET_SIZE> bytes,
                         std::uint8_t runTag);

// The slot index that a join reply carries.
int DecodeJoinReply(std::span<const std::uint8_t, JOIN_REPLY_SIZE> bytes);

// ---------------------------------------------------------------------------------------------
// Telling relays apart

// How far back a relay is told from a duplicate: the last SEEN_WINDOW sequence numbers its
// player sent (at 100000 packets a second, the last 0.16 s). The window is a ring of bits of a
// fixed size, so that no datagram, however forged, makes the simulator allocate anything.
inline constexpr std::uint32_t SEEN_WINDOW = 16384;
using SeenWindow = std::array<std::uint64_t, SEEN_WINDOW / 64>;

enum class SequenceVerdict {
    FIRST,           // within the window and not seen before: counted, and now marked seen
    DUPLICATE,       // within the window and seen before
    OUTSIDE_WINDOW,  // not sent yet (forged), or sent too long ago to tell: ignored
};

// Whether a relay of the given sequence number counts, when its player has sent the sequence
// numbers 0 to sent - 1.
SequenceVerdict CheckSequence(SeenWindow& seen, std::uint32_t sequence, std::uint32_t sent);

// Frees the window's bit of a sequence number about to be sent, which last held the number
// SEEN_WINDOW before it.
void ClearSequence(SeenWindow& seen, std::uint32_t sequence);
