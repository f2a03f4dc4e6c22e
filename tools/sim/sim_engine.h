// The player simulator's engine: simulated players that join a Nightcomet II server, send state
// packets on a schedule and measure the relays that come back. The nightcomet-sim tool and the
// relay benchmark both drive a server with it.
//
// Its parts: sim_players.cpp opens the players' sockets, joins and sends; sim_receive.cpp takes
// what comes back and tells relays, drop notices and strangers' datagrams apart;
// sim_schedule.cpp runs the load (send times, kill reports, the silent player);
// sim_totals.cpp sums the figures. The wire format is in sim_packet.h, the statistics in
// sim_latency.h, addresses in sim_address.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "sim_address.h"
#include "sim_latency.h"
#include "sim_packet.h"

// More than the server's 8 slots, so that the simulator can fill the server and show that the
// players beyond its slots get no reply.
inline constexpr int MAX_SIM_PLAYERS = 32;

struct SimConfig {
    std::uint32_t serverAddress = LOCALHOST;
    int port = 0;       // the server's listening port (its "port")
    int otherPort = 0;  // where the server sends to on each player's address ("otherport")
    int players = 8;
    double rate = 60;                // state packets per second per player
    double killRate = 0;             // kill reports per second, over all players
    double silentAfterSeconds = -1;  // when the last joined player stops sending; < 0: never
    double silentForSeconds = 0;     // how long it stays silent; 0: for good
    int joinTimeoutMs = 2000;
    int drainMs = 500;  // how long relays are awaited after the last send
    // Every player on one address (the only way to reach a server on another machine): one
    // receive socket at otherPort on bindAddress for all. Otherwise player n has its own
    // loopback address, firstPlayerAddress plus n.
    bool sharedAddress = false;
    std::uint32_t bindAddress = 0;
    std::uint32_t firstPlayerAddress = Ipv4(127, 0, 0, 2);
};

struct SimPlayer {
    std::uint32_t address;  // its source address (in shared mode the shared one)
    int receiver;           // the receiver that gets its relays
    int slot;               // its slot in the server, -1 while it holds none
    int firstSlot;          // the slot its first join got, -1 when it never got one
    bool joinTried;
    bool awaitingJoin;
    bool rejoining;  // joining again after a silence the server will have dropped it for
    bool sending;    // joined and not silent
    bool silent;
    std::int64_t silentSinceMicros;  // -1 when it never went silent
    std::int64_t droppedMicros;      // when a drop notice for its slot first came, -1: never
    int droppedSlot;                 // the slot it lost
    std::uint32_t nextSequence;
    double nextSendMicros;  // kept exact, so that any rate holds over a long run
    std::uint64_t sent;
    std::uint64_t killsReported;
    bool killPending;
    int pendingKiller;
};

struct SimReceiver {
    SocketHandle socket;
    std::uint32_t address;
    // The relays it should get: those of packets sent while it listens. It listens from its
    // (first) join on, except while its player is silent.
    bool listening;
    std::int64_t listenFromMicros;
    std::int64_t listenUntilMicros;
    std::uint64_t expected;
    std::uint64_t received;    // distinct relays of this run's packets, sent while listening
    std::uint64_t duplicates;  // the same relay again (one address holding several slots)
    std::uint64_t killRelays;  // relays that carried a kill report
    std::uint64_t dropNotices;
    // Datagrams that are none of the above: from an address other than the server's, another
    // client's packets, an earlier run's, sequence numbers outside the window, late join replies.
    std::uint64_t foreign;
    LatencyHistogram latency;
    // The sequence numbers seen lately, per sending player.
    std::array<SeenWindow, MAX_SIM_PLAYERS> seen;
};

struct SimRun {
    SimConfig config;
    InetAddress server;  // where joins and state packets go; only datagrams from its address count
    std::uint8_t runTag;
    std::chrono::steady_clock::time_point epoch;
    int playerCount;
    int receiverCount;
    std::array<SimPlayer, MAX_SIM_PLAYERS> players;
    std::array<SimReceiver, MAX_SIM_PLAYERS> receivers;
    std::array<SocketHandle, MAX_SIM_PLAYERS> sockets;  // the receivers' sockets, for waiting
    std::int64_t loadStartMicros;
    std::int64_t loadEndMicros;  // when the sending ended (early after RequestSimStop)
    int killTurn;
};

// Microseconds since the run was opened.
std::int64_t NowMicros(const SimRun& run);

// Opens and binds the players' sockets. On failure closes what it opened and says why.
bool OpenPlayers(SimRun& run, const SimConfig& config, std::string& error);

// Joins the players one after another, each waiting up to joinTimeoutMs for its reply. Stops at
// the first join without a reply (the server is full, or not there): the players after it are
// not tried. Returns how many hold a slot.
int JoinPlayers(SimRun& run);

// Asks a running JoinPlayers or RunLoad to end early (RunLoad still waits for the last relays).
// Safe to call from a signal handler.
void RequestSimStop();

// Called about twice a second during RunLoad, for a live status line.
using ProgressHook = void (*)(const SimRun& run, std::int64_t nowMicros);

// Sends state packets from every joined player at config.rate for the given time, with the kill
// reports and the silence of the configuration, receives the relays and then waits drainMs for
// the last ones.
void RunLoad(SimRun& run, double seconds, ProgressHook progress);

// Only receives, for the given time: the relays of packets already sent.
void AwaitRelays(SimRun& run, int milliseconds);

// Zeroes the counters and histograms, so that the next RunLoad is measured on its own.
void ResetCounters(SimRun& run);

// Closes the sockets; the figures stay for reading.
void ClosePlayers(SimRun& run);

// The sums over all receivers and players.
struct SimTotals {
    int joined;
    std::uint64_t sent;
    std::uint64_t expected;
    std::uint64_t received;
    std::uint64_t duplicates;
    std::uint64_t killsReported;
    std::uint64_t killRelays;
    std::uint64_t dropNotices;
    LatencyHistogram latency;
};

SimTotals Totals(const SimRun& run);
