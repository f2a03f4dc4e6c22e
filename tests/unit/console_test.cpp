// The console's queue over the fake platform, whose output a test can hold as a stalled reader
// would: what is kept, what is dropped and counted, and what the end of the process waits for.
#include <cstdio>
#include <string>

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
// line that says how many were dropped comes before anything printed after the gap.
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
    expected += "(" + std::to_string(PRINTED - KEPT + 4) +
                " console lines dropped while the output was blocked)\nafter the gap\n";
    EXPECT_EQ(output, expected);
}

// One dropped line is "line", not "lines".
TEST(ConsoleQueue, OneDroppedLineIsSingular) {
    ASSERT_TRUE(FlushConsole(TEST_FLUSH_MS));
    testing::internal::CaptureStdout();
    const std::string first(CONSOLE_QUEUE_BYTES - 100, 'x');
    const std::string second(60, 'y');
    {
        const HeldOutput held;
        Print("%s", first.c_str());
        Print("%s", second.c_str());
        Print("%s", second.c_str());  // 40 bytes left: no room
    }
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              first + second + "(1 console line dropped while the output was blocked)\n");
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
