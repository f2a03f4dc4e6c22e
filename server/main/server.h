// Start-up, the configuration file and the main loop.
//
// "svrcfg.ini", in the current folder, holds the two ports:
//   port= <the port the server listens on>
//   otherport= <the port it sends to on each player's address>
// It is read with two scanf patterns, "port= %d\n" then "otherport= %d\n", and nothing else of
// it is read for the ports: a key that does not match leaves its port at 0. What follows them may
// hold optional settings (main/settings.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "net/net.h"

inline constexpr int RECEIVE_BUFFER_SIZE = 40;
inline constexpr const char* CONFIG_FILE = "svrcfg.ini";
inline constexpr const char* CONSOLE_TITLE = "Nightcomet II Game Server";

extern std::int32_t listenPort;  // the key "port"; 0 until the file sets it
extern Endpoint listenEndpoint;
extern std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> receiveBuffer;

// Reads the two ports from the configuration file, and into *rest (when given) the text that
// follows them. Returns false when it cannot be opened, leaving both ports as they were.
bool ReadServerConfig(const char* path, std::int32_t& port, std::int32_t& otherPort,
                      std::string* rest = nullptr);

// Brings the server up, in order: sockets and clock, console, configuration, listening
// endpoint, slots, score table, dump timer, ports message, stored scores, HTTP (when set). Ends the
// process with status 1 when the configuration file is missing, sets no transmitting port or holds
// a setting with a value it cannot take, or when HTTP is set and cannot be served.
void StartServer();

// Hands one received datagram to the relay by its length.
void DispatchDatagram(const ReceiveResult& result, const std::uint8_t* buffer);

// The longest the waiting loop sleeps without a pass, so that its heartbeat keeps turning while
// nothing happens.
inline constexpr std::uint32_t LOOP_TICK_MS = 1000;

// The clock value (PlatformMilliseconds) of the main loop's latest pass, stored on every pass of
// either loop. Another thread may read it (relaxed) to see that the loop still turns: with the
// waiting loop it is never more than LOOP_TICK_MS old, plus the time of one pass.
extern std::atomic<std::uint32_t> lastLoopPassMs;

// One pass of the main loop: heartbeat, leaderboard key, at most one datagram, timeout sweep.
void RunLoopPass();

// How long the waiting loop may sleep at clock value now before a pass is due: until the earliest
// moment an active slot is silent for more than PLAYER_TIMEOUT_MS (0 when one already is), and
// never longer than LOOP_TICK_MS. Computed from the slots alone, with unsigned differences, so it
// holds across the clock's wrap.
std::uint32_t MillisecondsUntilNextPass(std::uint32_t now);

// The polling loop (busypoll= 1): passes back to back until a request to stop.
void RunPollingLoop();

// The waiting loop (busypoll= 0): the polling loop's passes, each after PlatformWaitForWork has
// slept until a datagram is waiting, a key, a request to stop or the next pass that
// MillisecondsUntilNextPass asks for (no sleep while a key is waiting). Until a request to stop.
void RunWaitingLoop();

// Start-up, then the main loop that svrcfg.ini's busypoll chooses until a request to stop, on
// which the scores are saved.
[[noreturn]] void RunServer();
