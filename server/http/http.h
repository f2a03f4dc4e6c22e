// Watching a running game over HTTP, when svrcfg.ini has the line "http= ADDRESS:PORT":
//
//   GET /metrics            the counters, the players and the score table, Prometheus text format
//   GET /healthz            200 "ok" while the main loop turns, else 503 with the reason
//   GET /leaderboard.json   the score table and the players in their slots
//   GET /                   a page showing the leaderboard, refreshing itself
//
// Read-only: GET and HEAD, nothing else, no files. The requests are served on a few threads of
// their own, which read the counters (stats/stats.h), the slots the main thread publishes
// (relay/published_slots.h) and a copy of the score table taken under serverLock: the main loop
// never waits for a request and never formats one.
//
// One implementation is built: http_civetweb.cpp over Debian's civetweb and prometheus-cpp, or
// http_unavailable.cpp where they cannot be had (the Windows build).
#pragma once

#include <atomic>
#include <cstdint>

// Starts serving on address (octets in transmission order) and TCP port. lastLoopPass is the
// clock value of the main loop's latest pass, for the health check. Ends the process with status
// 1 and a line that says why when it cannot serve there, or when this build has no HTTP.
void StartHttp(std::uint32_t address, std::uint16_t port,
               const std::atomic<std::uint32_t>& lastLoopPass);
