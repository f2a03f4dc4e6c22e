// The server on a terminal: the title sequence, keys without echo, and the terminal's settings
// given back when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <string>
#include <vector>

#include "server_process.h"

namespace e2e {
// Whether this test program, and so the server beside it, was built with ThreadSanitizer (the
// build says so).
constexpr bool BUILT_WITH_THREAD_SANITIZER = NIGHTCOMET_THREAD_SANITIZER != 0;

namespace {

// Reads from the terminal until text has come or the deadline passes; returns all read.
std::string ReadUntil(int terminal, std::string& seen, const std::string& text,
                      std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd wait{terminal, POLLIN, 0};
        if (poll(&wait, 1, 100) > 0) {
            char bytes[1024];
            const ssize_t count = read(terminal, bytes, sizeof bytes);
            if (count <= 0) {
                break;
            }
            seen.append(bytes, static_cast<std::size_t>(count));
        }
    }
    return seen;
}

// Reads until the start-up line has come whole, its line end too: the terminal may hand the line
// end over in a read of its own, and a test that then types a key must not see it before the
// key's answer.
std::string ReadStartLine(int terminal, std::string& seen, int listenPort) {
    return ReadUntil(terminal, seen, "Listening on " + std::to_string(listenPort) + "\r\n",
                     START_DEADLINE);
}

// A new pseudo-terminal: the test's side, which reads what is drawn and types keys, and the
// terminal's own side, which a child takes as its controlling terminal and the test holds to read
// the settings (also after the child has gone).
struct Terminal {
    int test = -1;
    int own = -1;
    ~Terminal() {
        close(test);
        close(own);
    }
};

// Opens the terminal; its settings can then be read before any child could change them.
bool OpenTerminal(Terminal& terminal) {
    return openpty(&terminal.test, &terminal.own, nullptr, nullptr, nullptr) == 0;
}

// Opens the terminal and reads its settings into before: as the server (and a shell) find them,
// read before either starts, since the server changes them.
bool OpenTerminal(Terminal& terminal, termios& before) {
    return OpenTerminal(terminal) && tcgetattr(terminal.own, &before) == 0;
}

// Forks a child in a session of its own on the terminal, as its standard streams. Returns the
// pid to the parent and 0 to the child (which is to exec), -1 on failure.
pid_t ForkOnTerminal(const Terminal& terminal) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(terminal.test);
        if (login_tty(terminal.own) != 0) {
            _exit(125);
        }
    }
    return pid;
}

// Starts the server (through the launcher, when there is one) in folder on the terminal,
// listening on listenPort and sending to transmitPort. Returns its pid, or -1.
pid_t StartOnTerminal(const ScratchFolder& folder, int listenPort, const Terminal& terminal,
                      int transmitPort = 1) {
    folder.Write("svrcfg.ini", "port= " + std::to_string(listenPort) +
                                   "\notherport= " + std::to_string(transmitPort) + "\n" +
                                   BusyPollLine(BusyPollFromEnvironment()));
    std::vector<std::string> command = LaunchCommand(ServerPath());
    std::vector<char*> arguments;
    for (std::string& part : command) {
        arguments.push_back(part.data());
    }
    arguments.push_back(nullptr);
    const pid_t pid = ForkOnTerminal(terminal);
    if (pid == 0) {
        if (chdir(folder.Path().c_str()) != 0) {
            _exit(126);
        }
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    return pid;
}

// Waits for the server to end, reading what it draws into seen meanwhile so that it never waits
// on a full terminal. Returns its wait status.
int WaitForEnd(pid_t pid, int terminal, std::string& seen) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    while (waitpid(pid, &status, WNOHANG) != pid && std::chrono::steady_clock::now() < end) {
        ReadUntil(terminal, seen, "\x01", 50ms);
    }
    return status;
}

// Waits until the terminal's local flags under mask are expected, reading what the server draws
// meanwhile. Returns whether they came to be so before the deadline.
bool WaitForLocalFlags(int side, int terminal, std::string& seen, tcflag_t mask,
                       tcflag_t expected) {
    const auto end = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    termios now{};
    while (tcgetattr(side, &now) == 0 && (now.c_lflag & mask) != expected) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        ReadUntil(terminal, seen, "\x01", 20ms);
    }
    return true;
}

class TerminalTest : public testing::TestWithParam<int> {};

TEST_P(TerminalTest, TitleKeysWithoutEchoAndSettingsRestored) {
    if (UnderLauncher()) {
        GTEST_SKIP() << "POSIX terminals only";
    }
    const ScratchFolder folder;
    const int listenPort = FreePort();
    Terminal pty;
    termios before{};
    ASSERT_TRUE(OpenTerminal(pty, before));
    const int terminal = pty.test;
    const int side = pty.own;
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    const pid_t pid = StartOnTerminal(folder, listenPort, pty);
    ASSERT_GE(pid, 0);

    std::string seen;
    ReadStartLine(terminal, seen, listenPort);
    EXPECT_EQ(
        seen.rfind("\033]0;Nightcomet II Game Server\007Transmitting port: 1 | Listening on ", 0),
        0u)
        << seen;
    // While it runs: no echo, no line editing (waited for, whenever the server makes the
    // change), signal keys still on.
    ASSERT_TRUE(WaitForLocalFlags(side, terminal, seen, ECHO | ICANON, 0));
    termios running{};
    ASSERT_EQ(tcgetattr(side, &running), 0);
    EXPECT_NE(running.c_lflag & ISIG, 0u);

    // One key, no line end needed, no echo of it.
    seen.clear();
    ASSERT_EQ(write(terminal, "q", 1), 1);
    ReadUntil(terminal, seen, "---\r\n---\r\n", REPLY_DEADLINE);
    EXPECT_EQ(seen, "\r\nPRINTING LEADERBOARD\r\n---\r\n---\r\n");

    if (GetParam() == SIGINT) {
        ASSERT_EQ(write(terminal, "\x03", 1), 1);  // Ctrl+C on the terminal
    } else {
        kill(pid, GetParam());
    }
    const int status = WaitForEnd(pid, terminal, seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;

    termios after{};
    ASSERT_EQ(tcgetattr(side, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// Ctrl+C saves and ends; Ctrl+\ (SIGQUIT) ends at once; both give the terminal back.
INSTANTIATE_TEST_SUITE_P(Endings, TerminalTest, testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// Flow control is off while the server runs, so Ctrl+S on its terminal is one more key (the
// leaderboard) and stops neither the console's lines nor the game; it is on again after the end.
TEST(TerminalFlowControl, CtrlSIsAKeyAndTheGameGoesOn) {
    if (UnderLauncher()) {
        GTEST_SKIP() << "POSIX terminals only";
    }
    const ScratchFolder folder;
    const int listenPort = FreePort();
    int transmitPort = FreePort();
    while (transmitPort == listenPort) {
        transmitPort = FreePort();
    }
    Terminal pty;
    termios before{};
    ASSERT_TRUE(OpenTerminal(pty, before));
    const int terminal = pty.test;
    const int side = pty.own;
    ASSERT_NE(before.c_iflag & IXON, 0u) << "a new terminal has flow control on";
    const pid_t pid = StartOnTerminal(folder, listenPort, pty, transmitPort);
    ASSERT_GE(pid, 0);

    std::string seen;
    ReadStartLine(terminal, seen, listenPort);
    ASSERT_NE(seen.find("Listening on"), std::string::npos) << seen;
    // Read only now: the server has changed the settings before it printed the ports.
    termios running{};
    ASSERT_EQ(tcgetattr(side, &running), 0);
    EXPECT_EQ(running.c_iflag & (IXON | IXOFF), 0u);

    seen.clear();
    ASSERT_EQ(write(terminal, "\x13", 1), 1);  // Ctrl+S
    ReadUntil(terminal, seen, "---\r\n---\r\n", REPLY_DEADLINE);
    EXPECT_EQ(seen, "\r\nPRINTING LEADERBOARD\r\n---\r\n---\r\n");
    const Player player(2, transmitPort, listenPort);
    EXPECT_EQ(player.Join(), 0);
    const Bytes packet = StatePacket(7, 0);
    player.Send(packet);
    EXPECT_EQ(player.Receive(), packet);
    ReadUntil(terminal, seen, "Player 0 connected at 127.0.0.2\r\n", REPLY_DEADLINE);
    EXPECT_NE(seen.find("Player 0 connected at 127.0.0.2\r\n"), std::string::npos) << seen;

    ASSERT_EQ(write(terminal, "\x03", 1), 1);  // Ctrl+C
    const int status = WaitForEnd(pid, terminal, seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after{};
    ASSERT_EQ(tcgetattr(side, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// Ctrl+Z under a job-control shell gives the terminal back as it was, and fg takes it again for
// the server, twice over. The test's stand-in for the shell is the terminal's session leader; it
// runs the server as a job in a process group of its own, takes the terminal back when the job
// stops and, when the test writes a byte to it, gives it to the job again and continues it, as fg
// does. Started in the foreground, the server takes the terminal at once; started in the
// background ("server &"), it leaves it alone until the first fg.
class JobControl : public testing::TestWithParam<bool> {};

TEST_P(JobControl, CtrlZGivesTheTerminalBackAndFgTakesItAgain) {
    const bool background = GetParam();
    if (UnderLauncher()) {
        GTEST_SKIP() << "POSIX terminals only";
    }
    if (BUILT_WITH_THREAD_SANITIZER) {
        // ThreadSanitizer takes every signal first and runs the program's handler at a point of
        // its own choosing; under load it has been seen to leave a Ctrl+Z stop without the
        // handler that gives the terminal back, which no other build shows.
        GTEST_SKIP() << "the stop by Ctrl+Z is not the program's own under ThreadSanitizer";
    }
    const ScratchFolder folder;
    const int listenPort = FreePort();
    folder.Write("svrcfg.ini", "port= " + std::to_string(listenPort) + "\notherport= 1\n" +
                                   BusyPollLine(BusyPollFromEnvironment()));
    const std::string server = ServerPath();
    int resume[2];
    ASSERT_EQ(pipe(resume), 0);
    Terminal pty;
    termios before{};
    ASSERT_TRUE(OpenTerminal(pty, before));
    const int terminal = pty.test;
    const int side = pty.own;
    const pid_t shell = ForkOnTerminal(pty);
    if (shell == 0) {
        close(resume[1]);
        ::signal(SIGTTOU, SIG_IGN);  // the shell takes the terminal from the background
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            if (!background) {
                tcsetpgrp(STDIN_FILENO, getpgrp());
            }
            ::signal(SIGTTOU, SIG_DFL);
            close(resume[0]);
            if (chdir(folder.Path().c_str()) != 0) {
                _exit(126);
            }
            execl(server.c_str(), server.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(job, job);
        char go = 0;
        if (background && read(resume[0], &go, 1) != 1) {
            kill(-job, SIGKILL);
        }
        tcsetpgrp(STDIN_FILENO, job);
        if (background) {
            kill(-job, SIGCONT);
        }
        int status = 0;
        while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
            tcsetpgrp(STDIN_FILENO, getpgrp());
            if (read(resume[0], &go, 1) != 1) {
                kill(-job, SIGKILL);
            }
            tcsetpgrp(STDIN_FILENO, job);
            kill(-job, SIGCONT);
        }
        _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 100 + WEXITSTATUS(status));
    }
    ASSERT_GE(shell, 0);
    close(resume[0]);

    std::string seen;
    ReadStartLine(terminal, seen, listenPort);
    ASSERT_NE(seen.find("Listening on"), std::string::npos) << seen;
    if (background) {
        termios left{};
        ASSERT_EQ(tcgetattr(side, &left), 0);
        EXPECT_EQ(left.c_lflag, before.c_lflag) << "in the background the terminal is left alone";
        ASSERT_EQ(write(resume[1], "g", 1), 1);  // fg
    }
    ASSERT_TRUE(WaitForLocalFlags(side, terminal, seen, ECHO | ICANON, 0));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(write(terminal, "\x1a", 1), 1);  // Ctrl+Z
        EXPECT_TRUE(WaitForLocalFlags(side, terminal, seen, ECHO | ICANON, ECHO | ICANON))
            << "stopped, the terminal is as it was (round " << round << ")";
        termios stopped{};
        ASSERT_EQ(tcgetattr(side, &stopped), 0);
        EXPECT_EQ(stopped.c_iflag, before.c_iflag) << "flow control back (round " << round << ")";
        ASSERT_EQ(write(resume[1], "g", 1), 1);  // fg
        EXPECT_TRUE(WaitForLocalFlags(side, terminal, seen, ECHO | ICANON, 0))
            << "continued, the server's settings again (round " << round << ")";
        termios continued{};
        ASSERT_EQ(tcgetattr(side, &continued), 0);
        EXPECT_EQ(continued.c_iflag & IXON, 0u) << "round " << round;
        seen.clear();
        ASSERT_EQ(write(terminal, "q", 1), 1);
        ReadUntil(terminal, seen, "---\r\n---\r\n", REPLY_DEADLINE);
        EXPECT_EQ(seen, "\r\nPRINTING LEADERBOARD\r\n---\r\n---\r\n") << round;
    }
    ASSERT_EQ(write(terminal, "\x03", 1), 1);  // Ctrl+C
    const int status = WaitForEnd(shell, terminal, seen);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
    termios after{};
    ASSERT_EQ(tcgetattr(side, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(resume[1]);
}

INSTANTIATE_TEST_SUITE_P(Starts, JobControl, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InTheBackground" : "InTheForeground");
                         });

// Wine's console on a terminal draws the server's lines with sequences of its own: it hides and
// shows the cursor around each character and moves over each space. This gives back the text:
// a cursor move forward (ESC [ n C) as n spaces, any other ESC [ sequence as nothing.
std::string DrawnText(const std::string& drawn) {
    std::string text;
    for (std::size_t index = 0; index < drawn.size(); ++index) {
        if (drawn.compare(index, 2, "\033[") != 0) {
            text.push_back(drawn[index]);
            continue;
        }
        std::size_t end = index + 2;
        while (end < drawn.size() && !(drawn[end] >= '@' && drawn[end] <= '~')) {
            ++end;
        }
        if (end < drawn.size() && drawn[end] == 'C') {
            const std::string count = drawn.substr(index + 2, end - index - 2);
            text.append(count.empty() ? 1 : std::stoul(count), ' ');
        }
        index = end;
    }
    return text;
}

// The Windows server in Wine's console on a terminal: SetConsoleTitleA reaches the terminal as
// its title sequence, and Ctrl+C typed there is the console's Ctrl+C, which saves and ends.
TEST(WineTerminal, TitleAndCtrlCReachTheWindowsConsole) {
    if (!UnderWine()) {
        GTEST_SKIP() << "the Windows server in Wine's console";
    }
    const ScratchFolder folder;
    const int listenPort = FreePort();
    Terminal pty;
    ASSERT_TRUE(OpenTerminal(pty));
    const int terminal = pty.test;
    const pid_t pid = StartOnTerminal(folder, listenPort, pty);
    ASSERT_GE(pid, 0);
    std::string seen;
    ReadUntil(terminal, seen, "\r\n", START_DEADLINE);
    EXPECT_EQ(DrawnText(seen),
              "\033]0;Nightcomet II Game Server\007Transmitting port: 1 | Listening on " +
                  std::to_string(listenPort) + "\r\r\n")
        << seen;

    seen.clear();
    ASSERT_EQ(write(terminal, "\x03", 1), 1);
    const int status = WaitForEnd(pid, terminal, seen);
    // Ctrl+C's exit code 0xC000013A, of which a Linux parent sees the low byte.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x3A) << status;
    EXPECT_NE(DrawnText(seen).find("Dumping score records"), std::string::npos) << seen;
    EXPECT_EQ(folder.Read("scores.bin").size(), 804u);
}

}  // namespace
}  // namespace e2e
