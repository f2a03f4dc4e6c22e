// The faults of a real host, against the built server: killed in the middle of a save, a folder
// it cannot write, a descriptor limit it just fits in, started without standard input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>

#include "soak_support.h"

namespace soak {
namespace {

using namespace e2e;

constexpr std::uint32_t PLAYER = Address(127, 0, 0, FIRST_PLAYER_OCTET);
const std::vector<std::pair<std::uint32_t, Score>> OLD_RECORDS = {
    {Address(10, 1, 2, 3), Score{5, 7}}};

// The old table with the self-kill of one player at 127.0.0.2 added.
std::string NewTable() {
    std::vector<std::pair<std::uint32_t, Score>> records = OLD_RECORDS;
    records.emplace_back(PLAYER, Score{1, 1});
    return ScoresImage(records);
}

// Joins a player and makes it kill itself, so that the table in the server is the new one.
void ScoreOneKill(ServerProcess& server, const Player& player) {
    const std::size_t mark = server.Output().size();
    ASSERT_EQ(player.Join(), 0) << server.Output();
    player.Send(StatePacket(1, KilledBy(0)));
    ASSERT_TRUE(server.WaitForOutput("Player 0 has killed player 0!\n", REPLY_DEADLINE, mark))
        << server.Output();
}

// Stops the server with SIGTERM and checks that its save failed for reason, said so, and left
// the old table; the server still ends by its signal.
void ExpectFailedSaveOnStop(ServerProcess& server, const ScratchFolder& folder,
                            const std::string& reason, const std::string& oldTable) {
    server.Signal(SIGTERM);
    const std::optional<int> status = server.WaitForExit(REPLY_DEADLINE);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_NE(server.Output().find("Could not save score records to scores.bin (" + reason +
                                   "); the old file is kept\n"),
              std::string::npos)
        << server.Output();
    EXPECT_EQ(server.Output().find("Dumping"), std::string::npos);
    EXPECT_EQ(folder.Read("scores.bin"), oldTable);
}

// SIGKILL at any moment around a save leaves scores.bin whole: the old table or the new one,
// never a torn or empty file. The save is the one a stop request makes, so the kill can be
// aimed at it; a server that got to end by its SIGTERM must have saved the new one. The same
// folder serves every round, so a temporary file left by a killed save is met by the next.
TEST(Faults, KillDuringASaveLeavesTheOldOrTheNewFile) {
    if (UnderLauncher()) {
        GTEST_SKIP() << "POSIX signals";
    }
    ScratchFolder folder;
    const std::string oldTable = ScoresImage(OLD_RECORDS);
    const std::string newTable = NewTable();
    std::mt19937 random(20261211);
    int oldSeen = 0;
    int newSeen = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; round < 100 && std::chrono::steady_clock::now() < end; ++round) {
        folder.Write("scores.bin", oldTable);
        ServerProcess server(folder);
        ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
        const Player player(FIRST_PLAYER_OCTET, server.transmitPort, server.listenPort);
        ScoreOneKill(server, player);
        server.Signal(SIGTERM);
        // Mostly within the save's few milliseconds; every eighth round, the first included,
        // the stop is let finish, however long the save takes here.
        if (round % 8 != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            server.Signal(SIGKILL);
        }
        const std::optional<int> status = server.WaitForExit(REPLY_DEADLINE);
        ASSERT_TRUE(status.has_value());
        const std::string scores = folder.Read("scores.bin");
        ASSERT_EQ(scores.size(), 804u) << "round " << round;
        const bool isOld = scores == oldTable;
        ASSERT_TRUE(isOld || scores == newTable) << "round " << round << ": a torn table";
        if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) {
            EXPECT_EQ(scores, newTable) << "round " << round << ": ended by its stop, not saved";
        }
        (isOld ? oldSeen : newSeen)++;
    }
    std::printf("scores.bin after the kill: old table %d times, new table %d times\n", oldSeen,
                newSeen);
    EXPECT_GT(newSeen, 0);
}

// A server whose folder turns out read-only says that its save failed and keeps the old file.
TEST(Faults, ReadOnlyFolderKeepsTheOldFile) {
    if (UnderLauncher()) {
        GTEST_SKIP() << "POSIX signals and mounts";
    }
    ScratchFolder folder;
    const std::string oldTable = ScoresImage(OLD_RECORDS);
    folder.Write("scores.bin", oldTable);
    std::unique_ptr<Mount> readOnly;
    ServerProcess server(folder, ServerOptions{.prepareFolder = [&] {
                             readOnly = std::make_unique<Mount>(folder.Path(), 0);
                         }});
    if (!readOnly->Failure().empty()) {
        GTEST_SKIP() << readOnly->Failure();
    }
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    const Player player(FIRST_PLAYER_OCTET, server.transmitPort, server.listenPort);
    ScoreOneKill(server, player);
    ExpectFailedSaveOnStop(server, folder, "Read-only file system", oldTable);
}

// The server fits in a descriptor limit of exactly what eight players need: it uses no
// descriptor beyond its console, its listening socket and one socket a player (and whatever it
// was started with). At that limit the save cannot open its file: it says so, keeps the old
// file, and the game goes on.
TEST(Faults, DescriptorLimitOfEightPlayersExactly) {
    if (UnderLauncher()) {
        GTEST_SKIP() << "the emulator needs descriptors of its own";
    }
    ScratchFolder folder;
    const std::string oldTable = ScoresImage(OLD_RECORDS);
    folder.Write("scores.bin", oldTable);
    ServerProcess server(folder);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    std::vector<std::unique_ptr<Player>> players;
    for (int index = 0; index < 9; ++index) {
        players.push_back(std::make_unique<Player>(FIRST_PLAYER_OCTET + index, server.transmitPort,
                                                   server.listenPort));
    }
    // The first join's reply shows that start-up is over (scores.bin loaded and closed).
    ASSERT_EQ(players[0]->Join(), 0) << server.Output();
    // New descriptors take the lowest free numbers: the limit lets the seven other players'
    // sockets have theirs and not one more.
    const std::set<int> used = DescriptorNumbers(server.Pid());
    int highest = 0;
    for (int free = 0, count = 0; count < 7; ++free) {
        if (used.count(free) == 0) {
            highest = free;
            ++count;
        }
    }
    const rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    for (int index = 1; index < 8; ++index) {
        ASSERT_EQ(players[index]->Join(), index) << server.Output();
    }
    EXPECT_EQ(OpenDescriptors(server.Pid()), static_cast<int>(used.size()) + 7);
    // Relayed to all eight first, sent by the player heard longest ago: a player is dropped 3 s
    // after it was last heard (which would free a descriptor), and the quiet wait below takes a
    // good part of that.
    const Bytes packet = StatePacket(7, 0);
    players[0]->Send(packet);
    for (int index = 0; index < 8; ++index) {
        EXPECT_EQ(players[index]->Receive(), packet) << "player " << index;
    }
    players[8]->Send(JoinRequest());
    EXPECT_FALSE(players[8]->Receive(QUIET_WAIT).has_value());
    ExpectFailedSaveOnStop(server, folder, "Too many open files", oldTable);
    EXPECT_EQ(server.Output().find("failed"), std::string::npos) << server.Output();
}

// Joins beyond the descriptor limit are refused, not fatal: no reply, one line at once, the slot
// stays free for a later join, and the players in the game go on playing. A save at that limit
// fails on its own (tested above); a join's refusal and the stop's save are what is seen here.
TEST(Faults, JoinsBeyondTheDescriptorLimitAreRefused) {
    if (UnderLauncher()) {
        GTEST_SKIP() << "the emulator needs descriptors of its own";
    }
    ScratchFolder folder;
    ServerProcess server(folder);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    std::vector<std::unique_ptr<Player>> players;
    for (int index = 0; index < 4; ++index) {
        players.push_back(std::make_unique<Player>(FIRST_PLAYER_OCTET + index, server.transmitPort,
                                                   server.listenPort));
    }
    ASSERT_EQ(players[0]->Join(), 0) << server.Output();
    // Room for exactly one more descriptor: the lowest free number.
    const std::set<int> used = DescriptorNumbers(server.Pid());
    int lowestFree = 0;
    while (used.count(lowestFree) != 0) {
        ++lowestFree;
    }
    // The soft limit only, so that the test may raise it again without privileges.
    rlimit previous{};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &previous), 0) << std::strerror(errno);
    const rlimit limit{static_cast<rlim_t>(lowestFree + 1), previous.rlim_max};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(players[1]->Join(), 1) << server.Output();
    const std::size_t mark = server.Output().size();
    players[2]->Send(JoinRequest());
    ASSERT_TRUE(server.WaitForOutput(
        "Joins refused: 1 (no socket could be made: socket error 10024)\n", REPLY_DEADLINE, mark))
        << server.Output();
    // Both players speak, so that the quiet waits below cannot add up to the 3 s of silence
    // that costs a slot (and frees a descriptor) on a slow machine.
    for (const int speaker : {0, 1}) {
        const Bytes heard = StatePacket(static_cast<std::uint8_t>(speaker + 1), 0);
        players[speaker]->Send(heard);
        EXPECT_EQ(players[0]->Receive(), heard);
        EXPECT_EQ(players[1]->Receive(), heard);
    }
    players[3]->Send(JoinRequest());
    EXPECT_FALSE(players[2]->Receive(QUIET_WAIT).has_value());
    EXPECT_FALSE(players[3]->Receive(10ms).has_value());  // its join was sent before the wait
    const Bytes packet = StatePacket(9, 0);
    players[1]->Send(packet);
    EXPECT_EQ(players[0]->Receive(), packet);
    EXPECT_EQ(players[1]->Receive(), packet);
    // With descriptors to spare again, the next join takes the slot that stayed free.
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &previous, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(players[3]->Join(), 2) << server.Output();
    EXPECT_EQ(server.Output().find("connected at 127.0.0.4\n", mark), std::string::npos)
        << "a refused join printed its player";
    server.Signal(SIGTERM);
    const std::optional<int> status = server.WaitForExit(REPLY_DEADLINE);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << server.Output();
    EXPECT_EQ(server.Output().find("failed"), std::string::npos) << server.Output();
}

// Started with standard input closed altogether (not at its end: no descriptor 0 at all), the
// server reads its configuration, hears every datagram and prints no leaderboard. Before, the
// first file or socket it opened became descriptor 0 and the key reader read it as keys.
TEST(Faults, ClosedStandardInputStealsNothing) {
    if (UnderLauncher()) {
        GTEST_SKIP() << "the launcher has a standard input of its own";
    }
    ScratchFolder folder;
    ServerProcess server(folder, ServerOptions{.inputClosed = true});
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    EXPECT_EQ(DescriptorTarget(server.Pid(), 0), "/dev/null");
    const Player player(FIRST_PLAYER_OCTET, server.transmitPort, server.listenPort);
    ASSERT_EQ(player.Join(), 0);
    // Spaced out, so that a reader that polls now and then would have had its chance.
    for (int round = 0; round < 8; ++round) {
        const Bytes packet = StatePacket(static_cast<std::uint8_t>(round), 0);
        player.Send(packet);
        EXPECT_EQ(player.Receive(), packet) << "round " << round;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(server.Output().find("LEADERBOARD"), std::string::npos) << server.Output();
    EXPECT_FALSE(server.WaitForExit(0ms).has_value());
}

}  // namespace
}  // namespace soak
