#include "relay/relay.h"

#include <cstring>

#include "console/console.h"
#include "scores/scores.h"
#include "stats/stats.h"

std::int32_t transmitPort = 0;
std::array<PlayerSlot, MAX_PLAYERS> slots;
StatePacket relayBuffer;

namespace {

std::uint32_t SlotAddress(int slot) {
    return slots[slot].endpoint.address.address;
}

// Joins refused for want of a socket since the last line that reported them, and when that line
// was printed.
std::uint32_t refusedJoins = 0;
std::uint32_t lastRefusalReport = 0;
bool refusalReported = false;
int lastRefusalError = 0;

// Reports the refused joins: the first at once, then at most one line every
// JOIN_REFUSAL_REPORT_MS with the count since the line before, so that a flood of joins at a
// descriptor limit cannot flood the log.
void ReportRefusedJoins(std::uint32_t now) {
    if (refusedJoins == 0 ||
        (refusalReported && now - lastRefusalReport < JOIN_REFUSAL_REPORT_MS)) {
        return;
    }
    Print("Joins refused: %u (no socket could be made: socket error %d)\n", refusedJoins,
          lastRefusalError);
    refusedJoins = 0;
    lastRefusalReport = now;
    refusalReported = true;
}

}  // namespace

void ClearSlots() {
    slots = {};
    relayBuffer = {};
    refusedJoins = 0;
    refusalReported = false;
}

void HandleJoin(const ReceiveResult& result) {
    int index = 0;
    while (index < MAX_PLAYERS && slots[index].active) {
        ++index;
    }
    if (index == MAX_PLAYERS) {
        return;  // the game is full: no reply, no message
    }
    PlayerSlot& slot = slots[index];
    const std::uint32_t address = result.fromAddress;
    // The socket first: a join that cannot have one (a descriptor limit, the system's file table
    // full) is refused and changes nothing, not even the free slot's address.
    Endpoint endpoint{};
    if (!TryCreateSendEndpoint(transmitPort, address, endpoint)) {
        lastRefusalError = PlatformLastSocketError();
        ++refusedJoins;
        Count(serverCounters.joinsRefused);
        ReportRefusedJoins(PlatformMilliseconds());
        return;
    }
    Print("Player %d connected at %d.%d.%d.%d\n", index, AddressOctet(address, 0),
          AddressOctet(address, 1), AddressOctet(address, 2), AddressOctet(address, 3));
    slot.active = true;
    slot.endpoint = endpoint;
    const std::array<std::uint8_t, JOIN_REPLY_SIZE> reply = JoinReply(index);
    SendDatagram(slot.endpoint, reply.data(), JOIN_REPLY_SIZE);
    slot.lastHeard = PlatformMilliseconds();
    Count(serverCounters.joins);
}

void HandleStatePacket(const ReceiveResult& result, const std::uint8_t* buffer) {
    // The sender: the first slot, active or free, that holds its address.
    int sender = 0;
    while (sender < MAX_PLAYERS && slots[sender].endpoint.address.address != result.fromAddress) {
        ++sender;
    }
    if (sender == MAX_PLAYERS) {
        // Not a player's: nothing is sent, so a stranger cannot make the server send to the
        // players.
        Count(serverCounters.ignoredDatagrams);
        return;
    }
    Count(serverCounters.stateDatagrams);
    std::memcpy(&relayBuffer, buffer, STATE_PACKET_SIZE);
    slots[sender].lastHeard = PlatformMilliseconds();
    if ((relayBuffer.flags & FLAG_KILLED) != 0) {
        // The sender reports itself killed; the killer's slot may be free or never held (address
        // 0), and is scored all the same.
        const int killer = KillerOf(relayBuffer.flags);
        Print("Player %d has killed player %d!\n", killer, sender);
        Count(serverCounters.kills);
        ScoreKill(SlotAddress(sender), SlotAddress(killer));
    }
    RelayPacket();
}

void SweepTimeouts() {
    if (refusedJoins != 0) {
        ReportRefusedJoins(PlatformMilliseconds());
    }
    // One clock read serves every slot up to the next drop: a sweep without a drop takes far
    // less than the clock's millisecond, and after a drop (a message and a relay) it is read
    // again. A read for each active slot would be 8 reads a pass, more than the rest of the pass
    // costs beyond its receive.
    bool haveNow = false;
    std::uint32_t now = 0;
    for (int index = 0; index < MAX_PLAYERS; ++index) {
        PlayerSlot& slot = slots[index];
        if (!slot.active) {
            continue;
        }
        if (!haveNow) {
            now = PlatformMilliseconds();
            haveNow = true;
        }
        const std::uint32_t age = now - slot.lastHeard;
        if (age <= PLAYER_TIMEOUT_MS) {
            continue;
        }
        Print("Player %d disconnected\n", index);
        Count(serverCounters.drops);
        slot.active = false;
        // The slot's socket is never sent through again; its address stays for matching.
        CloseEndpoint(slot.endpoint);
        slot.endpoint.handle = INVALID_SOCKET_HANDLE;
        relayBuffer.flags = DroppedPlayerFlags(index);
        ScoreDrop(SlotAddress(index));
        RelayPacket();
        haveNow = false;
    }
}

void RelayPacket() {
    for (const PlayerSlot& slot : slots) {
        if (slot.active) {
            SendDatagram(slot.endpoint, &relayBuffer, STATE_PACKET_SIZE);
            Count(serverCounters.relaysSent);
        }
    }
}
