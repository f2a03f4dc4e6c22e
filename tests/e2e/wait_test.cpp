// The waiting main loop (busypoll= 0) as a process: it sleeps while nothing happens, and each
// thing it waits for wakes it at once. (The rest of the suite runs against both loops.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PLAYER_OCTET = 2;

// A wake-up that is not missed takes a scheduler's moment; one that is missed waits for the loop's
// one-second tick, and a drop that is not due by its deadline comes a second late. A bound well
// between them, tried a few times, tells them apart on a loaded machine. Before each try the
// loop is given a moment to go back to sleep, so that the try finds it asleep, not still
// turning after the last one.
constexpr auto WAKE_BOUND = 400ms;
constexpr int WAKE_TRIES = 5;
constexpr auto SETTLE = 100ms;

ServerOptions Waiting() {
    return ServerOptions{.busyPoll = "0"};
}

// Processor time (utime + stime) of every process in the server's process group (the server, or
// the launcher and everything it started), in clock ticks.
long GroupCpuTicks(pid_t group) {
    long ticks = 0;
    std::error_code error;  // processes come and go while the folder is read
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos) {
            continue;
        }
        // After "pid (name)": state, ppid, pgrp, ..., utime and stime are fields 14 and 15.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long values[13] = {};
        for (long& value : values) {
            fields >> field;
            value = std::atol(field.c_str());
        }
        if (values[2] == group) {
            ticks += values[11] + values[12];
        }
    }
    return ticks;
}

TEST(WaitingLoop, IdleServerUsesNextToNoProcessorTime) {
    ScratchFolder folder;
    ServerProcess server(folder, Waiting());
    ASSERT_TRUE(server.WaitUntilListening());
    // Once started (an emulator takes a while to settle), 5 s of nothing.
    std::this_thread::sleep_for(1s);
    const long before = GroupCpuTicks(server.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(5s);
    const long used = GroupCpuTicks(server.Pid()) - before;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double share = static_cast<double>(used) / sysconf(_SC_CLK_TCK) / seconds;
    RecordProperty("idle_cpu_share_percent", std::to_string(share * 100));
    EXPECT_LT(share, 0.05) << "of one core over " << seconds << " s";
    EXPECT_FALSE(server.WaitForExit(0ms).has_value());
}

// Runs attempt (which returns how long its effect took, or nothing when it never came) up to
// WAKE_TRIES times; returns whether one of them took less than WAKE_BOUND.
template <typename Attempt>
bool OneWithinWakeBound(Attempt attempt, std::string& seen) {
    for (int tryIndex = 0; tryIndex < WAKE_TRIES; ++tryIndex) {
        const std::optional<Clock::duration> took = attempt();
        if (!took) {
            seen += "none ";
            return false;
        }
        seen +=
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*took).count()) +
            " ms ";
        if (*took < WAKE_BOUND) {
            testing::Test::RecordProperty("wake_ms", seen);
            return true;
        }
    }
    return false;
}

TEST(WaitingLoop, KeyWakesItAtOnce) {
    ScratchFolder folder;
    ServerProcess server(folder, Waiting());
    ASSERT_TRUE(server.WaitUntilListening());
    int presses = 0;
    std::string seen;
    EXPECT_TRUE(OneWithinWakeBound(
        [&]() -> std::optional<Clock::duration> {
            std::this_thread::sleep_for(SETTLE);
            const auto start = Clock::now();
            server.PressKeys("k");
            if (!server.WaitForCount("PRINTING LEADERBOARD", ++presses, REPLY_DEADLINE)) {
                return std::nullopt;
            }
            return Clock::now() - start;
        },
        seen))
        << seen << server.Output();
}

TEST(WaitingLoop, DatagramWakesItAtOnce) {
    ScratchFolder folder;
    ServerProcess server(folder, Waiting());
    ASSERT_TRUE(server.WaitUntilListening());
    const Player player(PLAYER_OCTET, server.transmitPort, server.listenPort);
    ASSERT_EQ(player.Join(), 0);
    std::string seen;
    EXPECT_TRUE(OneWithinWakeBound(
        [&]() -> std::optional<Clock::duration> {
            const Bytes packet = StatePacket(7, 0);
            std::this_thread::sleep_for(SETTLE);
            const auto start = Clock::now();
            player.Send(packet);
            const std::optional<Bytes> relayed = player.Receive();
            if (relayed != packet) {
                return std::nullopt;
            }
            return Clock::now() - start;
        },
        seen))
        << seen << server.Output();
}

TEST(WaitingLoop, StopSignalWakesItAtOnce) {
    const int stop = UnderWine() ? SIGINT : SIGTERM;
    std::string seen;
    EXPECT_TRUE(OneWithinWakeBound(
        [&]() -> std::optional<Clock::duration> {
            ScratchFolder folder;
            ServerProcess server(folder, Waiting());
            if (!server.WaitUntilListening()) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(SETTLE);
            const auto start = Clock::now();
            server.Signal(stop);
            if (!server.WaitForOutput("Dumping score records\n", REPLY_DEADLINE)) {
                return std::nullopt;
            }
            const auto took = Clock::now() - start;
            return server.WaitForExit(REPLY_DEADLINE).has_value() ? std::optional(took)
                                                                  : std::nullopt;
        },
        seen))
        << seen;
}

// The only player goes silent, and nothing else arrives: the loop must wake by itself at the
// player's deadline, 3001 ms after the join, not at a later tick and never before it.
TEST(WaitingLoop, SilentPlayerIsDroppedOnTimeWhileNothingElseArrives) {
    ScratchFolder folder;
    ServerProcess server(folder, Waiting());
    ASSERT_TRUE(server.WaitUntilListening());
    int drops = 0;
    std::string seen;
    EXPECT_TRUE(OneWithinWakeBound(
        [&]() -> std::optional<Clock::duration> {
            const Player player(PLAYER_OCTET, server.transmitPort, server.listenPort);
            const auto start = Clock::now();
            if (player.Join() != 0) {
                return std::nullopt;
            }
            if (!server.WaitForCount("Player 0 disconnected\n", ++drops, 15s)) {
                return std::nullopt;
            }
            const auto took = Clock::now() - start;
            // The server's clock starts the 3000 ms after this test's start: never sooner.
            EXPECT_GE(took, 3000ms);
            return took - 3000ms;
        },
        seen))
        << "lateness beyond 3000 ms: " << seen << server.Output();
}

// A busypoll value that is neither 0 nor 1 stops start-up with status 1 and a line that names it.
TEST(WaitingLoop, GarbageBusyPollStopsStartUp) {
    for (const std::string value : {"yes", "2", "01", "0 1"}) {
        ScratchFolder folder;
        ServerProcess server(folder, ServerOptions{.busyPoll = value});
        const std::optional<int> status = server.WaitForExit(START_DEADLINE);
        ASSERT_TRUE(status.has_value()) << value;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << value << *status;
        EXPECT_EQ(server.Output(),
                  "svrcfg.ini: busypoll must be 0 (wait in the kernel) or 1 (poll without "
                  "pausing), not \"" +
                      value + "\"\n");
    }
}

}  // namespace
}  // namespace e2e
