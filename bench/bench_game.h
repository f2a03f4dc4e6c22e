// One game as the benchmarks play it: a relay started with ports of its own and the simulator's
// eight players joined to it from 127.0.0.2 on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay_process.h"
#include "sim_engine.h"

inline constexpr int PLAYERS = 8;
inline constexpr std::uint32_t FIRST_PLAYER = Ipv4(127, 0, 0, 2);

// Picks free ports, starts executable with them as its two arguments (then options) and the
// settings after the ports in its svrcfg.ini, and joins the players to it. The ports, the number
// of players and their first address are filled into sim; its other fields are kept. On failure
// prints why, closes the players, stops the relay and returns false.
bool StartAndJoin(const std::string& executable, RelayProcess& process, SimRun& run,
                  SimConfig sim = {}, const std::vector<std::string>& options = {},
                  const std::string& settings = "");

// Datagrams thrown away at the players' own full sockets so far: the simulator's loss, not the
// relay's.
std::uint64_t PlayerSocketDrops(int otherPort);
