// Player slots and the relay protocol: joins, state packets relayed to every player, kills and
// the timeout of silent players. The datagrams themselves: protocol/protocol.h.
#pragma once

#include <array>
#include <cstdint>

#include "net/net.h"
#include "protocol/protocol.h"

// The port everything is sent to on a player's address (the key "otherport" of svrcfg.ini); 0
// until start-up sets it.
extern std::int32_t transmitPort;

struct PlayerSlot {
    bool active;              // a player holds the slot
    Endpoint endpoint;        // the player's address at the transmitting port
    std::uint32_t lastHeard;  // clock value of the join or of the last packet matched here
};

// A freed slot keeps its endpoint's address (state packets are still matched against it), but
// its socket is closed when the slot is freed: the handle is then INVALID_SOCKET_HANDLE.
extern std::array<PlayerSlot, MAX_PLAYERS> slots;

// The last state packet that matched a slot, or the last packet made for a dropped player.
extern StatePacket relayBuffer;

// Frees every slot and zeroes the relay buffer, as at start-up.
void ClearSlots();

// At most one console line this often about joins refused for want of a socket.
inline constexpr std::uint32_t JOIN_REFUSAL_REPORT_MS = 10000;

// A join request: the lowest free slot is given to the source address and told its index. A join
// for which no socket can be made is refused: no reply, the slot stays free and as it was. The
// first refusal prints "Joins refused: 1 (no socket could be made: socket error N)" at once;
// later ones are counted and reported in the same line at most every JOIN_REFUSAL_REPORT_MS,
// by the next refusal or timeout sweep after that.
void HandleJoin(const ReceiveResult& result);

// A 16-byte datagram: relayed when its source address matches a slot, active or free.
void HandleStatePacket(const ReceiveResult& result, const std::uint8_t* buffer);

// Drops every active slot silent for more than PLAYER_TIMEOUT_MS, and reports refused joins
// that are due.
void SweepTimeouts();

// Sends the relay buffer to every active slot.
void RelayPacket();
