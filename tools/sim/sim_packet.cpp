/*
 * Reads and writes the simulator's datagrams and keeps its duplicate check. A state packet is a
 * mark byte, the run tag, the player, a 4-byte sequence and an 8-byte send time, both
 * little-endian, then the flags byte; DecodeRelay sorts an incoming packet into a drop notice, one
 * of this run's packets or a foreign one; CheckSequence and ClearSequence keep a bit per recent
 * sequence number.
 */
#include "sim_packet.h"

namespace {

void PutLittleEndian(std::uint8_t* bytes, std::uint64_t value, int count) {
    for (int index = 0; index < count; ++index) {
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

std::uint64_t GetLittleEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int index = 0; index < count; ++index) {
        value |= static_cast<std::uint64_t>(bytes[index]) << (8 * index);
    }
    return value;
}

}  // namespace

std::array<std::uint8_t, STATE_PACKET_SIZE> EncodeSimPacket(const SimPacket& packet) {
    std::array<std::uint8_t, STATE_PACKET_SIZE> bytes{};
    bytes[0] = SIM_PACKET_MARK;
    bytes[1] = packet.runTag;
    bytes[2] = packet.player;
    // Bytes 3 to 6 hold the sequence and 7 to 14 the send time, so the flags land alone in byte
    // 15.
    PutLittleEndian(&bytes[3], packet.sequence, 4);
    PutLittleEndian(&bytes[7], packet.sendMicros, 8);
    bytes[15] = packet.flags;
    return bytes;
}

std::uint8_t SimFlags(int ownSlot, bool killed, int killerSlot) {
    // Only the low three bits of a slot fit, so slot 9 would be written as 1.
    std::uint8_t flags =
        FLAG_SIMULATED | static_cast<std::uint8_t>((ownSlot & 7) << FLAG_PLAYER_INDEX_SHIFT);
    if (killed) {
        flags |= FLAG_KILLED | static_cast<std::uint8_t>((killerSlot & 7) << FLAG_KILLER_SHIFT);
    }
    return flags;
}

DecodedRelay DecodeRelay(std::span<const std::uint8_t, STATE_PACKET_SIZE> bytes,
                         std::uint8_t runTag) {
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
    // The mark and the run tag keep other clients' packets and earlier runs' relays out as
    // foreign.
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

int DecodeJoinReply(std::span<const std::uint8_t, JOIN_REPLY_SIZE> bytes) {
    // The reply's bytes read as one little-endian integer.
    return static_cast<int>(GetLittleEndian(bytes.data(), JOIN_REPLY_SIZE));
}

SequenceVerdict CheckSequence(SeenWindow& seen, std::uint32_t sequence, std::uint32_t sent) {
    // sequence < sent is checked first, so sent - sequence cannot wrap; the accepted numbers are
    // sent - SEEN_WINDOW to sent - 1, and one not yet sent is outside.
    if (sequence >= sent || sent - sequence > SEEN_WINDOW) {
        return SequenceVerdict::OUTSIDE_WINDOW;
    }
    // The word and bit follow from the sequence alone, so a number far enough apart reuses a bit
    // left set by an older one.
    std::uint64_t& word = seen[(sequence % SEEN_WINDOW) / 64];
    const std::uint64_t bit = std::uint64_t{1} << (sequence % 64);
    const bool before = (word & bit) != 0;
    word |= bit;
    return before ? SequenceVerdict::DUPLICATE : SequenceVerdict::FIRST;
}

void ClearSequence(SeenWindow& seen, std::uint32_t sequence) {
    // Clears the bit that sequence maps to, so the next CheckSequence for it, or any number on the
    // same bit, gives FIRST.
    seen[(sequence % SEEN_WINDOW) / 64] &= ~(std::uint64_t{1} << (sequence % 64));
}
