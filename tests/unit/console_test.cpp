// The console's queue over the fake platform, whose output a test can hold as a stalled reader
// would: what is kept, what is dropped and counted, and what the end of the process waits for.
#include <cstdio>
#include <string>
#include <thread>

#include "unit_support.h"

namespace {

// Holds the fake's output for the life of the object, and lets it go however the test ends.
class HeldOutput {
public:
    HeldOutput() { fake::HoldOutput(true); }
    ~HeldOutput() { fake::HoldOutput(false); }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
};

std::string NumberedLine(int number) {
    char line[16];
    std::snprintf(line, sizeof line, "line %05d\n", number);
    return line;
}

constexpr int LINE_BYTES = 11;  // "line 00000\n"

// A reader that stops: the queue keeps lines up to its bound in order, drops the rest (a message
// counts as many lines as it has line ends, and at least one), and once output moves again the
// line that says how many were dropped, then the last dropped message, come before anything
// printed after the gap.
TEST(ConsoleQueue, StalledOutputKeepsTheBoundDropsTheRestAndSaysHowMany) {
    ASSERT_TRUE(FlushConsole(TEST_FLUSH_MS));
    testing::internal::CaptureStdout();
    constexpr int PRINTED = 7000;
    constexpr int KEPT = static_cast<int>(CONSOLE_QUEUE_BYTES / LINE_BYTES);
    static_assert(KEPT < PRINTED);
    {
        const HeldOutput held;
        for (int number = 0; number < PRINTED; ++number) {
            Print("%s", NumberedLine(number).c_str());
        }
        Print("\nPRINTING LEADERBOARD\n---\n");  // three lines
        Print("bind failed: 10048");             // one, without a line end
        EXPECT_FALSE(FlushConsole(0)) << "nothing can be out while the output is held";
    }
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    Print("after the gap\n");
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    const std::string output = testing::internal::GetCapturedStdout();

    std::string expected;
    for (int number = 0; number < KEPT; ++number) {
        expected += NumberedLine(number);
    }
    // The last message that found no room comes after the count, which leaves it out.
    expected += '(';
    expected += std::to_string(PRINTED - KEPT + 3);
    expected +=
        " console lines dropped while the output was blocked)\nbind failed: 10048after the gap\n";
    ASSERT_EQ(output.size(), expected.size());
    EXPECT_EQ(output.substr(output.size() - 200), expected.substr(expected.size() - 200));
    EXPECT_TRUE(output == expected);
}

// Fills the queue (held) with two messages of x up to room bytes short of full; returns them.
std::string FillLeaving(std::size_t room) {
    const std::string half(CONSOLE_QUEUE_BYTES / 2, 'x');
    const std::string rest(CONSOLE_QUEUE_BYTES - half.size() - room, 'x');
    Print("%s", half.c_str());
    Print("%s", rest.c_str());
    return half + rest;
}

// A single dropped message, the last, is only late: nothing was lost.
TEST(ConsoleQueue, LastDroppedMessageAloneIsOnlyLate) {
    ASSERT_TRUE(FlushConsole(TEST_FLUSH_MS));
    testing::internal::CaptureStdout();
    std::string filled;
    {
        const HeldOutput held;
        filled = FillLeaving(10);
        Print("late but whole\n");
    }
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(output.size(), filled.size() + 15);
    EXPECT_TRUE(output.compare(0, filled.size(), filled) == 0);
    EXPECT_EQ(output.substr(filled.size()), "late but whole\n");
}

// One dropped line is "line", not "lines".
TEST(ConsoleQueue, OneDroppedLineIsSingular) {
    ASSERT_TRUE(FlushConsole(TEST_FLUSH_MS));
    testing::internal::CaptureStdout();
    std::string filled;
    {
        const HeldOutput held;
        filled = FillLeaving(40);
        Print("%s", std::string(60, 'y').c_str());  // no room
        Print("last\n");                            // no room either, and kept
    }
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_GT(output.size(), filled.size());
    EXPECT_TRUE(output.compare(0, filled.size(), filled) == 0);
    EXPECT_EQ(output.substr(filled.size()),
              "(1 console line dropped while the output was blocked)\nlast\n");
}

// Ending the process waits for the queue: the last message is out, and last.
TEST(ConsoleQueueDeathTest, ExitWritesEverythingQueuedFirst) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            for (int number = 0; number < 3000; ++number) {
                Print("%s", NumberedLine(number).c_str());
            }
            Print("the last words");
            std::exit(3);
        },
        testing::ExitedWithCode(3), "line 02999\nthe last words$");
}

// A fatal message printed while the output is stalled still comes out last, after the count of
// what was lost, once the output moves before the deadline.
TEST(ConsoleQueueDeathTest, FatalMessageAfterAStallIsWrittenLast) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            fake::HoldOutput(true);
            for (int number = 0; number < 7000; ++number) {
                Print("%s", NumberedLine(number).c_str());
            }
            Print("bind failed: 10048");
            std::thread([] { fake::HoldOutput(false); }).detach();
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "line 05956\n\\(1043 console lines dropped while the output was blocked\\)\nbind failed: "
        "10048$");
}

// A reader that never reads again cannot hold up the end: the wait for it has a deadline.
TEST(ConsoleQueueDeathTest, ExitWithStalledOutputEndsAfterTheDeadline) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            fake::HoldOutput(true);
            Print("never written\n");
            std::exit(4);
        },
        testing::ExitedWithCode(4), "^$");
}

}  // namespace
