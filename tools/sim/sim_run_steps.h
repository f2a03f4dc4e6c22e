// The steps of a run that the engine's parts (sim_players.cpp, sim_receive.cpp,
// sim_schedule.cpp) take from one another. Not for use outside the engine.
#pragma once

#include <cstdint>
#include <limits>

#include "sim_engine.h"

// A time that never comes.
inline constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();

// sim_players.cpp: sends a player's join request / its next state packet, counting the relay
// expected at every listening receiver.
void SendJoin(SimRun& run, SimPlayer& player);
void SendState(SimRun& run, int index, std::int64_t now);

// sim_receive.cpp: takes what waits on every receiver's socket. Returns whether anything came.
bool ReceiveWaiting(SimRun& run);
// The relays a receiver expects: those of packets sent from now on, or sent until now.
void StartListening(SimReceiver& receiver, std::int64_t now);
void StopListening(SimReceiver& receiver, std::int64_t now);

// sim_schedule.cpp: whether RequestSimStop was called.
bool SimStopRequested();
