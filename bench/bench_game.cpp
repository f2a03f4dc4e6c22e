/*
 * Starts one relay on freshly picked ports, joins the simulator's players to it and undoes both on
 * failure, so a caller holds a running game only when true comes back. It also adds up the
 * datagrams dropped at the players' own sockets.
 */
#include "bench_game.h"

#include <cstdio>

bool StartAndJoin(const std::string& executable, RelayProcess& process, SimRun& run, SimConfig sim,
                  const std::vector<std::string>& options, const std::string& settings) {
    int port = 0;
    int otherPort = 0;
    // A failure here comes before anything is started, so there is nothing to undo.
    if (!PickPorts(FIRST_PLAYER, PLAYERS, port, otherPort)) {
        std::printf("no free ports\n");
        return false;
    }
    std::vector<std::string> command = {executable, std::to_string(port),
                                        std::to_string(otherPort)};
    command.insert(command.end(), options.begin(), options.end());
    // On this failure the players are not open yet, so the function only returns.
    if (!StartListeningRelay(process, command, port, otherPort, settings)) {
        return false;
    }
    // sim is taken by value, so the caller's config is untouched; only these four fields are
    // overwritten before the players open with it.
    sim.port = port;
    sim.otherPort = otherPort;
    sim.players = PLAYERS;
    sim.firstPlayerAddress = FIRST_PLAYER;
    std::string error;
    if (!OpenPlayers(run, sim, error)) {
        std::printf("%s\n", error.c_str());
        ClosePlayers(run);
        StopRelay(process);
        return false;
    }
    // Any shortfall is a failure: 7 joined of 8 tears the game down just as none would.
    if (JoinPlayers(run) != PLAYERS) {
        std::printf("not all players joined %s\n", executable.c_str());
        ClosePlayers(run);
        StopRelay(process);
        return false;
    }
    return true;
}

std::uint64_t PlayerSocketDrops(int otherPort) {
    std::uint64_t drops = 0;
    for (int index = 0; index < PLAYERS; ++index) {
        // Sums the drops on otherPort at each of the PLAYERS addresses counted up from
        // FIRST_PLAYER.
        drops += UdpSocketDrops(NextIpv4(FIRST_PLAYER, index), otherPort);
    }
    return drops;
}
