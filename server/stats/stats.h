// What the server counts for those who watch it (the HTTP metrics): counters bumped where the
// events happen, by the main loop and by the save thread, and read by any thread. Each is a
// relaxed atomic: a count needs no order with anything else, and an add costs the main loop
// no more than a plain increment would on the systems it runs on.
#pragma once

#include <atomic>
#include <cstdint>

struct ServerCounters {
    std::atomic<std::uint64_t> joins;               // players given a slot
    std::atomic<std::uint64_t> joinsRefused;        // joins with a free slot but no socket
    std::atomic<std::uint64_t> drops;               // players dropped for silence
    std::atomic<std::uint64_t> kills;               // kills reported by state packets
    std::atomic<std::uint64_t> joinDatagrams;       // join requests received
    std::atomic<std::uint64_t> stateDatagrams;      // 16-byte datagrams from a slot's address
    std::atomic<std::uint64_t> ignoredDatagrams;    // any other datagram of at most 40 bytes
    std::atomic<std::uint64_t> tooLongDatagrams;    // datagrams longer than 40 bytes, discarded
    std::atomic<std::uint64_t> relaysSent;          // state packets handed to a player's socket
    std::atomic<std::uint64_t> sendsFailed;         // datagrams the network did not take
    std::atomic<std::uint64_t> savesOk;             // scores.bin saves that succeeded
    std::atomic<std::uint64_t> savesFailed;         // and those that failed
    std::atomic<std::int64_t> lastSaveUnixSeconds;  // wall clock of the last good save, or 0
};

extern ServerCounters serverCounters;

inline void Count(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

inline std::uint64_t CountOf(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}
