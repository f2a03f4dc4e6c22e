// Two threads print at once while the console's writer thread writes the queue out, as the main
// loop and the score dump do in the server. Built under ThreadSanitizer this shows any access to
// the queue that its lock does not cover; in every build it checks that each thread's lines come
// out whole and in order, that lines printed under one hold of serverLock stay together, and
// that a line is either written or counted as dropped.
#include <sstream>
#include <thread>

#include "unit_support.h"

namespace {

constexpr int SINGLE_LINES = 1500;  // "single 00000\n": 13 bytes
constexpr int GROUPS = 800;         // three lines of 16 bytes each

struct Seen {
    int singles = 0;
    int groupLines = 0;
    long long dropped = 0;
};

// Prints from two threads at once: one line at a time from one, groups of three lines under one
// hold of serverLock (as the leaderboard is printed) from the other. Numbered on from earlier
// rounds.
void PrintFromTwoThreads(int round) {
    std::thread singles([round] {
        for (int number = 0; number < SINGLE_LINES; ++number) {
            Print("single %05d\n", round * SINGLE_LINES + number);
        }
    });
    for (int number = 0; number < GROUPS; ++number) {
        const int group = round * GROUPS + number;
        const std::lock_guard<std::mutex> hold(serverLock);
        PrintLocked("group %05d top\n", group);
        PrintLocked("group %05d row\n", group);
        PrintLocked("group %05d end\n", group);
    }
    singles.join();
}

// Checks the order of each thread's lines; with no line dropped, also that every group is
// whole and its lines next to each other.
Seen CheckLines(const std::string& output) {
    Seen seen;
    std::istringstream lines(output);
    int lastSingle = -1;
    int lastGroup = -1;
    std::string previous;
    for (std::string line; std::getline(lines, line); previous = line) {
        int number = -1;
        char part[4] = {};
        if (DroppedLinesIn(line) > 0) {
            seen.dropped += DroppedLinesIn(line);
        } else if (std::sscanf(line.c_str(), "single %d", &number) == 1 &&
                   line.size() == std::string("single 00000").size()) {
            EXPECT_GT(number, lastSingle) << "out of order: " << line;
            lastSingle = number;
            ++seen.singles;
        } else if (std::sscanf(line.c_str(), "group %d %3s", &number, part) == 2 &&
                   line.size() == std::string("group 00000 top").size()) {
            const std::string name = part;
            EXPECT_TRUE(name == "top" || name == "row" || name == "end") << line;
            EXPECT_GE(number, lastGroup) << "out of order: " << line;
            lastGroup = number;
            ++seen.groupLines;
            if (name != "top" && seen.dropped == 0) {
                char before[32];
                std::snprintf(before, sizeof before, "group %05d %s", number,
                              name == "row" ? "top" : "row");
                EXPECT_EQ(previous, before) << "a group split: " << line;
            }
        } else {
            ADD_FAILURE() << "a mixed or broken line: " << line;
        }
    }
    return seen;
}

TEST(ConsoleThreads, LinesOfTwoThreadsComeOutWholeInOrderAndGroupsTogether) {
    static_assert((SINGLE_LINES * 13 + GROUPS * 48) < static_cast<int>(CONSOLE_QUEUE_BYTES),
                  "all of it fits in the queue, so nothing may be dropped");
    ASSERT_TRUE(FlushConsole(TEST_FLUSH_MS));
    testing::internal::CaptureStdout();
    PrintFromTwoThreads(0);
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    const Seen seen = CheckLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(seen.dropped, 0);
    EXPECT_EQ(seen.singles, SINGLE_LINES);
    EXPECT_EQ(seen.groupLines, 3 * GROUPS);
}

// Output held while both print, then let go while they still do: lines are dropped, and each is
// counted in the line about dropped lines.
TEST(ConsoleThreads, StalledOutputDropsAndCountsEveryLineItCannotHold) {
    ASSERT_TRUE(FlushConsole(TEST_FLUSH_MS));
    testing::internal::CaptureStdout();
    fake::HoldOutput(true);
    PrintFromTwoThreads(0);
    PrintFromTwoThreads(1);
    std::thread releaser([] { fake::HoldOutput(false); });
    PrintFromTwoThreads(2);
    releaser.join();
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    const Seen seen = CheckLines(testing::internal::GetCapturedStdout());
    EXPECT_GT(seen.dropped, 0);
    EXPECT_EQ(seen.singles + seen.groupLines + seen.dropped, 3 * (SINGLE_LINES + 3 * GROUPS));
}

}  // namespace
