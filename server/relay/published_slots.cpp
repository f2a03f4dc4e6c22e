/*
 * Keeps a copy of the player slots that other threads can read while the main thread changes them.
 * PublishSlots builds a snapshot from slots and, when it differs from the last one, makes the
 * sequence odd, stores each field, then makes it even again. ReadPublishedSlots copies the fields
 * between two reads of the sequence and retries until both reads give the same even value.
 */
#include "relay/published_slots.h"

#include <atomic>
#include <thread>

#include "relay/relay.h"

namespace {

// Each field is atomic so a read that overlaps a publish is not a data race. A copy that mixes two
// publishes is caught by the sequence check.
struct SharedSlot {
    std::atomic<std::uint32_t> active;
    std::atomic<std::uint32_t> address;
    std::atomic<std::uint32_t> lastHeard;
};

// Odd while the main thread writes the shared copy.
std::atomic<std::uint32_t> sequence{0};
std::array<SharedSlot, MAX_PLAYERS> shared{};
// What was published last; the main thread's alone.
PublishedSlots lastPublished{};

}  // namespace

void PublishSlots() {
    PublishedSlots now;
    for (int index = 0; index < MAX_PLAYERS; ++index) {
        now[index] = PublishedSlot{static_cast<std::uint32_t>(slots[index].active),
                                   slots[index].endpoint.address.address, slots[index].lastHeard};
    }
    if (now == lastPublished) {
        return;
    }
    lastPublished = now;
    const std::uint32_t start = sequence.load(std::memory_order_relaxed);
    sequence.store(start + 1, std::memory_order_relaxed);
    // The release fence keeps the odd sequence store ahead of the field stores. A reader that sees
    // any new field value then sees a changed sequence when it checks again.
    std::atomic_thread_fence(std::memory_order_release);
    for (int index = 0; index < MAX_PLAYERS; ++index) {
        shared[index].active.store(now[index].active, std::memory_order_relaxed);
        shared[index].address.store(now[index].address, std::memory_order_relaxed);
        shared[index].lastHeard.store(now[index].lastHeard, std::memory_order_relaxed);
    }
    // Each publish advances the sequence by two, for example 4, 5, 6. Wrapping past 2^32 keeps the
    // parity.
    sequence.store(start + 2, std::memory_order_release);
}

PublishedSlots ReadPublishedSlots() {
    PublishedSlots copy;
    for (;;) {
        const std::uint32_t before = sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            std::this_thread::yield();
            continue;
        }
        for (int index = 0; index < MAX_PLAYERS; ++index) {
            copy[index] = PublishedSlot{shared[index].active.load(std::memory_order_relaxed),
                                        shared[index].address.load(std::memory_order_relaxed),
                                        shared[index].lastHeard.load(std::memory_order_relaxed)};
        }
        // The acquire fence keeps the field loads ahead of this second read. If the sequence
        // moved, for example from 6 to 8, the copy is taken again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) {
            return copy;
        }
    }
}
