// What the HTTP endpoints answer, as text made from snapshots: no locks, no sockets, no library,
// so that it is the same wherever it is served from and can be checked on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/published_slots.h"
#include "scores/scores_file.h"

// A main loop with no pass for longer than this is stuck: /healthz answers 503. Generous beside
// the loop's usual pass (microseconds when it polls, at most a second when it waits).
inline constexpr std::uint32_t HEALTH_STALL_MS = 5000;

// "a.b.c.d" of an address held with its first octet in the lowest byte.
std::string FormatAddress(std::uint32_t address);

// Text made safe to put between HTML tags or in a quoted attribute.
std::string EscapeHtml(std::string_view text);

// The body and status of /healthz for the clock value of the latest pass and the clock now
// (both wrapping 32-bit milliseconds; the difference is taken unsigned).
struct HealthAnswer {
    int status;
    std::string body;
};
HealthAnswer CheckHealth(std::uint32_t lastLoopPass, std::uint32_t now);

// {"scores":[{"address":"a.b.c.d","kills":K,"deaths":D},...],
//  "players":[{"slot":S,"address":"a.b.c.d","heardMsAgo":M},...]}
// The records in use in table order; the active slots in slot order.
std::string LeaderboardJson(const ScoreTable& scores, const PublishedSlots& slots,
                            std::uint32_t now);

// The leaderboard page: both tables as of now, and an inline script that fetches
// leaderboard.json (relative, so the page also works under a proxy's path prefix) every
// PAGE_REFRESH_MS and redraws them. Without scripts it reloads itself instead.
inline constexpr int PAGE_REFRESH_MS = 2000;
std::string LeaderboardPage(const ScoreTable& scores, const PublishedSlots& slots,
                            std::uint32_t now);
