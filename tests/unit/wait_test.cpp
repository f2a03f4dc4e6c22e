// The waiting main loop over the fake clock: when it asks to be woken, and that what it does when
// woken is what the polling loop would have done, at the same clock values.
#include <utility>

#include "unit_support.h"

namespace {

constexpr std::uint32_t PLAYER_A = fake::Address(127, 0, 0, 2);
constexpr std::uint32_t PLAYER_B = fake::Address(127, 0, 0, 3);
constexpr std::uint32_t NEAR_WRAP = 0xFFFFFFFFu - 1500;

struct DeadlineCase {
    const char* name;
    std::vector<std::pair<int, std::uint32_t>> activeSlots;  // slot index, lastHeard
    std::uint32_t now;
    std::uint32_t expected;
};

TEST(NextPass, FromTheSlotsAndTheClock) {
    const DeadlineCase cases[] = {
        {"no active slot: the tick", {}, 12345, LOOP_TICK_MS},
        {"heard just now: the tick comes first", {{0, 5000}}, 5000, LOOP_TICK_MS},
        {"deadline within the tick", {{3, 5000}}, 7500, 501},
        {"age 3000 is not dropped yet", {{0, 5000}}, 8000, 1},
        {"age 3001 is due now", {{0, 5000}}, 8001, 0},
        {"long overdue", {{0, 5000}}, 60000, 0},
        {"the earliest of several", {{0, 7000}, {4, 6000}, {7, 8400}}, 8500, 501},
        {"across the wrap", {{1, NEAR_WRAP}}, NEAR_WRAP + 2900, 101},
        {"due exactly at the wrap", {{1, 0xFFFFFFFFu - 3000}}, 0, 0},
        {"heard before the wrap, others after", {{0, NEAR_WRAP}, {1, 100}}, 1200, 300},
    };
    for (const DeadlineCase& c : cases) {
        fake::Reset();
        ClearSlots();
        for (const auto& [index, lastHeard] : c.activeSlots) {
            slots[index].active = true;
            slots[index].lastHeard = lastHeard;
        }
        // A freed slot's lastHeard stays behind and must not count.
        slots[2].lastHeard = c.now - 100000;
        EXPECT_EQ(MillisecondsUntilNextPass(c.now), c.expected) << c.name;
    }
    ClearSlots();
}

class WaitingLoopTest : public ServerTest {
protected:
    // Runs the waiting loop until stopWhen says so at the start of a wait; returns the console.
    std::string RunUntil(const std::function<bool()>& stopWhen,
                         const std::function<void(std::uint32_t)>& alsoDuringWait = nullptr) {
        fake::state.duringWait = [&](std::uint32_t timeoutMs) {
            if (stopWhen()) {
                fake::state.stopRequested = true;
                return;
            }
            if (alsoDuringWait) {
                alsoDuringWait(timeoutMs);
            }
        };
        return CaptureOutput(RunWaitingLoop);
    }
};

// A silent player is dropped at the same clock value as by the polling loop, lastHeard + 3001,
// also across the wrap, and the loop sleeps in between: ticks, then the last millisecond. Once
// the slot is freed the loop only ticks.
TEST_F(WaitingLoopTest, SilentPlayerIsDroppedAtTheMillisecondThePollingLoopDropsIt) {
    for (const std::uint32_t joinedAt : {5000u, NEAR_WRAP}) {
        SetUp();
        fake::state.clock = joinedAt;
        ASSERT_EQ(Join(PLAYER_A), "Player 0 connected at 127.0.0.2\n");
        std::uint32_t droppedAt = 0;
        const std::string output = RunUntil([&] {
            if (!slots[0].active && droppedAt == 0) {
                droppedAt = fake::state.clock;
            }
            return fake::state.waitTimeouts.size() == 6;
        });
        EXPECT_EQ(output, "Player 0 disconnected\n");
        EXPECT_EQ(droppedAt, joinedAt + PLAYER_TIMEOUT_MS + 1);
        EXPECT_EQ(fake::state.waitTimeouts,
                  (std::vector<std::uint32_t>{1000, 1000, 1000, 1, 1000, 1000}));
        EXPECT_EQ(fake::state.watchedSocket, listenEndpoint.handle);
        // The heartbeat holds the clock of the latest pass: the one after the last tick.
        EXPECT_EQ(lastLoopPassMs.load(), joinedAt + PLAYER_TIMEOUT_MS + 1 + 1000);
    }
}

// A join while the loop sleeps wakes it; the next deadline is then the earlier of both players',
// and after the first one's drop, the second's.
TEST_F(WaitingLoopTest, DeadlinesFollowTheSlotsAsPlayersComeAndGo) {
    fake::state.clock = 0;
    ASSERT_EQ(Join(PLAYER_A), "Player 0 connected at 127.0.0.2\n");
    std::vector<std::pair<int, std::uint32_t>> drops;
    const std::string output = RunUntil(
        [&] {
            for (int index = 0; index < 2; ++index) {
                if (!slots[index].active && slots[index].endpoint.address.address != 0 &&
                    drops.size() < static_cast<std::size_t>(index + 1)) {
                    drops.emplace_back(index, fake::state.clock);
                }
            }
            return drops.size() == 2;
        },
        [&](std::uint32_t) {
            if (fake::state.clock == 2000) {
                fake::state.clock = 2500;
                fake::Queue(PLAYER_B, JoinBytes());
            }
        });
    EXPECT_EQ(output,
              "Player 1 connected at 127.0.0.3\nPlayer 0 disconnected\nPlayer 1 disconnected\n");
    EXPECT_EQ(drops, (std::vector<std::pair<int, std::uint32_t>>{{0, 3001}, {1, 5501}}));
    // 0: tick, 1000: tick, 2000: woken by the join at 2500, 2500: A's deadline 3001, then B's
    // in ticks and 500 ms.
    EXPECT_EQ(fake::state.waitTimeouts,
              (std::vector<std::uint32_t>{1000, 1000, 1000, 501, 1000, 1000, 500, 1000}));
}

// A key and datagrams that arrive during one wait are all handled before the clock moves on, one
// pass each, in the polling loop's order: the key before the first datagram.
TEST_F(WaitingLoopTest, KeyAndDatagramsArrivingTogetherAreHandledInOrderAtOnce) {
    const std::string output =
        RunUntil([] { return fake::state.waitTimeouts.size() > 1 && fake::state.incoming.empty(); },
                 [](std::uint32_t) {
                     if (fake::state.waitTimeouts.size() == 1) {
                         fake::state.keysWaiting = 1;
                         fake::Queue(PLAYER_A, JoinBytes());
                         fake::Queue(PLAYER_B, JoinBytes());
                     }
                 });
    EXPECT_EQ(output,
              "\nPRINTING LEADERBOARD\n---\n---\nPlayer 0 connected at 127.0.0.2\n"
              "Player 1 connected at 127.0.0.3\n");
    EXPECT_EQ(fake::state.keysTaken, 1);
    EXPECT_EQ(TakeSent().size(), 2u);
    EXPECT_EQ(fake::state.clock, 0u);
}

// A request to stop that arrives while the loop sleeps ends it without another pass, as the
// polling loop checks it before each pass.
TEST_F(WaitingLoopTest, StopDuringAWaitEndsTheLoopWithoutAPass) {
    const std::string output = RunUntil([] { return false; },
                                        [](std::uint32_t) {
                                            fake::Queue(PLAYER_A, JoinBytes());
                                            fake::state.keysWaiting = 1;
                                            fake::state.stopRequested = true;
                                        });
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake::state.waitTimeouts.size(), 1u);
    EXPECT_EQ(fake::state.keysTaken, 0);
    EXPECT_EQ(fake::state.incoming.size(), 1u);
}

// What is waiting when the loop starts is handled before it sleeps: keys one a pass without a
// sleep between, the datagram in the first pass.
TEST_F(WaitingLoopTest, WorkWaitingAtTheStartIsHandledBeforeTheFirstSleep) {
    fake::state.keysWaiting = 2;
    fake::Queue(PLAYER_A, JoinBytes());
    const std::string output = RunUntil([] { return true; });
    EXPECT_EQ(output,
              "\nPRINTING LEADERBOARD\n---\n---\nPlayer 0 connected at 127.0.0.2\n"
              "\nPRINTING LEADERBOARD\n---\n---\n");
    EXPECT_EQ(fake::state.waitTimeouts, std::vector<std::uint32_t>{LOOP_TICK_MS});
}

}  // namespace
