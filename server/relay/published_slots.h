// The player slots as other threads may read them: the main thread publishes a copy after each
// loop pass that changed a slot, and a reader takes a consistent copy without ever making the
// main thread wait (a sequence lock: the writer never blocks, a reader retries when a publish
// overlapped its read).
#pragma once

#include <array>
#include <cstdint>

#include "protocol/protocol.h"

struct PublishedSlot {
    std::uint32_t active;     // 1 while a player holds the slot
    std::uint32_t address;    // the player's address, octets in transmission order
    std::uint32_t lastHeard;  // clock value of the join or of the last packet matched here

    bool operator==(const PublishedSlot&) const = default;
};

using PublishedSlots = std::array<PublishedSlot, MAX_PLAYERS>;

// Main thread only: publishes the slots when they differ from what was published last. Costs a
// comparison of the eight slots when nothing changed.
void PublishSlots();

// Any thread: the slots as last published (all free before the first publish).
PublishedSlots ReadPublishedSlots();
