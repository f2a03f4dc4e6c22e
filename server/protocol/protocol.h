// The game's wire formats, shared by the server, the simulator, the benchmark and the fuzz
// harnesses. Players send to the server's listening port; the server sends from a slot's own
// socket to the player's address at the transmitting port, never back to the source port.
//
//   join request  player -> server  11 bytes  "NIGHTCOMET" and one zero byte
//   join reply    server -> player   4 bytes  the slot index, 32-bit little-endian, 0 to 7
//   state packet  both ways         16 bytes  bytes 0-14 the player's state, byte 15 flags
//
// Players are told apart by their IPv4 address alone, held as a 32-bit value whose lowest byte is
// the first octet (the order a socket address carries it).
#pragma once

#include <array>
#include <cstdint>

inline constexpr int MAX_PLAYERS = 8;

// A player silent for longer than this loses its slot.
inline constexpr std::uint32_t PLAYER_TIMEOUT_MS = 3000;

inline constexpr int JOIN_REQUEST_SIZE = 11;
inline constexpr int JOIN_REPLY_SIZE = 4;
inline constexpr int STATE_PACKET_SIZE = 16;

inline constexpr std::array<std::uint8_t, JOIN_REQUEST_SIZE> JOIN_REQUEST = {
    'N', 'I', 'G', 'H', 'T', 'C', 'O', 'M', 'E', 'T', 0};

// Bits of a state packet's flags byte. Bit 0 is the client's own and is not read.
inline constexpr std::uint8_t FLAG_KILLED = 0x02;       // the sending player was killed
inline constexpr std::uint8_t FLAG_KILLER_MASK = 0x1C;  // slot of the killer, when killed
inline constexpr int FLAG_KILLER_SHIFT = 2;
inline constexpr int FLAG_PLAYER_INDEX_SHIFT = 5;  // slot of a dropped player

struct StatePacket {
    std::array<std::uint8_t, STATE_PACKET_SIZE - 1> state;  // the client's, passed on unchanged
    std::uint8_t flags;
};
static_assert(sizeof(StatePacket) == STATE_PACKET_SIZE);

// The reply that tells a player its slot.
constexpr std::array<std::uint8_t, JOIN_REPLY_SIZE> JoinReply(int slot) {
    return {static_cast<std::uint8_t>(slot), 0, 0, 0};
}

// The killer's slot in a flags byte whose FLAG_KILLED is set.
constexpr int KillerOf(std::uint8_t flags) {
    return (flags & FLAG_KILLER_MASK) >> FLAG_KILLER_SHIFT;
}

// The flags byte of the packet that tells the players that slot was dropped: killed by itself,
// with its own index as the player index, bit 0 clear (slot * 36 + 2).
constexpr std::uint8_t DroppedPlayerFlags(int slot) {
    return static_cast<std::uint8_t>((slot << FLAG_PLAYER_INDEX_SHIFT) |
                                     (slot << FLAG_KILLER_SHIFT) | FLAG_KILLED);
}
static_assert(DroppedPlayerFlags(1) == 0x26 && DroppedPlayerFlags(7) == 0xFE);

// Octet index (0 to 3, first octet first) of an address as the server holds it, for printing
// it as "a.b.c.d".
constexpr int AddressOctet(std::uint32_t address, int index) {
    return static_cast<int>((address >> (8 * index)) & 0xFF);
}
