// The server with a standard output that nobody reads: a pipe that the test stops reading until
// it is full, as a stalled log reader would leave it. The game must go on (joins answered, every
// packet relayed), a stop must still save and end the server at once, and the lines that found
// no room must be counted once the output moves again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "server_process.h"

namespace e2e {
namespace {

constexpr int FIRST_PLAYER_OCTET = 2;
// The output pipe holds one page; the server's queue 64 KiB. Each kill is a line of 30 bytes,
// so this many are twice what the pipe and the queue hold together.
constexpr int OUTPUT_PIPE_BYTES = 4096;
constexpr int KILLS = 4800;

std::uint8_t KilledBy(int killer) {
    return static_cast<std::uint8_t>(0x02 | killer << 2);
}

// The server, two players joined in slots 0 and 1, and the output paused after their lines.
class StalledOutputTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.WaitUntilListening()) << server_.Output();
        ASSERT_EQ(a_.Join(), 0);
        ASSERT_EQ(b_.Join(), 1);
        ASSERT_TRUE(server_.WaitForOutput("Player 1 connected at 127.0.0.3\n", REPLY_DEADLINE))
            << server_.Output();
        server_.PauseOutput();
    }

    // The players take turns reporting themselves killed by the other; each packet must reach
    // both of them before the next is sent. Then the output pipe must be full.
    void PlayKills() {
        for (int kill = 0; kill < KILLS; ++kill) {
            const Player& victim = kill % 2 == 0 ? a_ : b_;
            const Bytes packet =
                StatePacket(static_cast<std::uint8_t>(kill), KilledBy(kill % 2 == 0 ? 1 : 0));
            victim.Send(packet);
            ASSERT_EQ(a_.Receive(), packet) << "kill " << kill;
            ASSERT_EQ(b_.Receive(), packet) << "kill " << kill;
        }
        ASSERT_TRUE(server_.WaitForFullOutputPipe(REPLY_DEADLINE));
    }

    ScratchFolder folder_;
    ServerProcess server_{folder_, ServerOptions{.outputPipeBytes = OUTPUT_PIPE_BYTES}};
    const Player a_{FIRST_PLAYER_OCTET, server_.transmitPort, server_.listenPort};
    const Player b_{FIRST_PLAYER_OCTET + 1, server_.transmitPort, server_.listenPort};
};

// Players keep playing and joining while nothing reads the output; once it is read again, the
// line about the dropped lines stands where they were, and with it every line is accounted for.
TEST_F(StalledOutputTest, GameGoesOnAndTheDroppedLinesAreCounted) {
    PlayKills();
    const Player c(FIRST_PLAYER_OCTET + 2, server_.transmitPort, server_.listenPort);
    ASSERT_EQ(c.Join(), 2) << "a join is answered while the output is stalled";

    server_.ResumeOutput();
    ASSERT_TRUE(server_.WaitForOutput(" console lines dropped while the output was blocked)\n",
                                      START_DEADLINE));
    // A line of its own, printed once the output moves again.
    c.Send(StatePacket(1, KilledBy(0)));
    ASSERT_TRUE(c.Receive().has_value());
    const std::string last = "Player 0 has killed player 2!\n";
    ASSERT_TRUE(server_.WaitForOutput(last, START_DEADLINE)) << server_.Output();
    const std::string output = server_.Output();

    std::istringstream lines(output);
    int playerLines = 0;
    int disconnects = 0;
    int notices = 0;
    unsigned long long dropped = 0;
    bool lastSeen = false;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long count = 0;
        if (std::sscanf(line.c_str(), "(%llu console lines dropped", &count) == 1) {
            std::string notice = "(";
            notice += std::to_string(count);
            notice += " console lines dropped while the output was blocked)";
            EXPECT_EQ(line, notice);
            EXPECT_FALSE(lastSeen) << "the gap comes before what was printed after it";
            dropped += count;
            ++notices;
        } else if (line.rfind("Player ", 0) == 0) {
            ++playerLines;
            disconnects += line.find(" disconnected") != std::string::npos ? 1 : 0;
            lastSeen = lastSeen || line + "\n" == last;
        } else {
            EXPECT_EQ(line.rfind("Transmitting port: ", 0), 0u) << "a broken line: " << line;
        }
    }
    EXPECT_EQ(notices, 1) << output;
    EXPECT_GT(dropped, 0u);
    // Printed: two joins, the kills, the third join, the last kill, and players 0 and 1 may have
    // been dropped for silence since (their lines written or dropped too).
    const long long silentDrops =
        playerLines + static_cast<long long>(dropped) - (2 + KILLS + 1 + 1);
    EXPECT_GE(silentDrops, disconnects) << output;
    EXPECT_LE(silentDrops, 2) << output;
}

// A stop while the output is stalled: the scores are saved and the server ends within moments
// (the last lines are waited for 2 seconds at most), as it ends after any stop.
TEST_F(StalledOutputTest, StopSavesAndEndsAtOnce) {
    PlayKills();
    const int stop = UnderWine() ? SIGINT : SIGTERM;
    server_.Signal(stop);
    const std::optional<int> status = server_.WaitForExit(REPLY_DEADLINE);
    ASSERT_TRUE(status.has_value()) << "the stop waits on a stalled output";
    if (UnderWine()) {
        // Ctrl+C's exit code 0xC000013A, of which a Linux parent sees the low byte.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0x3A) << *status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == stop) << *status;
    }
    // Every kill is in the file: it was saved at the stop.
    const std::string scores = folder_.Read("scores.bin");
    ASSERT_EQ(scores.size(), 804u);
    EXPECT_EQ(scores.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
    std::map<int, std::pair<int, int>> byLastOctet;
    for (int record = 0; record < 2; ++record) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(scores.data() + 4 + 8 * record);
        byLastOctet[bytes[3]] = {bytes[4] | bytes[5] << 8, bytes[6] | bytes[7] << 8};
    }
    const std::pair<int, int> half{KILLS / 2, KILLS / 2};
    EXPECT_EQ(byLastOctet[FIRST_PLAYER_OCTET], half);
    EXPECT_EQ(byLastOctet[FIRST_PLAYER_OCTET + 1], half);
}

}  // namespace
}  // namespace e2e
