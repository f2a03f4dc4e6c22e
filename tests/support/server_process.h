// The built server as a child process, and players that talk to it over loopback: the one way
// the tests (and the benchmark) start a server.
//
// The server is found through the environment, so one suite tests every build:
//   NIGHTCOMET_SERVER    path of the server executable (required)
//   NIGHTCOMET_LAUNCHER  optional command that runs it (for example a Wine launcher script);
//                        the server's path is passed as its first argument
//   NIGHTCOMET_BUSYPOLL  optional 0 or 1: the "busypoll= " line that svrcfg.ini gets, so that
//                        the suite runs against either main loop (without it: no such line)
// Each ServerProcess runs in a scratch folder of its own with its own svrcfg.ini, on ports the
// system picked as free, so tests never collide even when many run at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "addresses.h"
#include "proc_reader.h"
#include "scratch_folder.h"

namespace testsupport {

using namespace std::chrono_literals;

// Deadlines for a loaded two-core machine, and for a server under an emulator that starts
// slowly. Each is how long a test waits for something that normally takes milliseconds.
inline constexpr std::chrono::milliseconds START_DEADLINE = 60s;
inline constexpr std::chrono::milliseconds REPLY_DEADLINE = 20s;
// How long a test waits to be sure that something does not come.
inline constexpr std::chrono::milliseconds QUIET_WAIT = 700ms;

// Player addresses 127.0.0.2 and up (127.0.0.1 is the server's).
inline constexpr int FIRST_PLAYER_OCTET = 2;

using Bytes = std::vector<std::uint8_t>;

Bytes JoinRequest();
// A 16-byte state packet whose state bytes follow from seed and whose flags are flags.
Bytes StatePacket(std::uint8_t seed, std::uint8_t flags);
// The flags byte of a packet that reports its sender killed by the player in slot killer.
constexpr std::uint8_t KilledBy(int killer) {
    return static_cast<std::uint8_t>(0x02 | killer << 2);
}

// The server to test: NIGHTCOMET_SERVER as an absolute path; throws when it is not set.
std::string ServerPath();
// Whether the server runs through a launcher (an emulator), where some checks do not apply.
bool UnderLauncher();
// Whether that launcher is Wine running the Windows build (NIGHTCOMET_UNDER_WINE=1): a stop
// request is SIGINT, which Wine turns into Ctrl+C, and the server ends with Ctrl+C's exit code.
bool UnderWine();
// The command that runs program: NIGHTCOMET_LAUNCHER first when it is set (a file that exists
// is one word, else its blank-separated words), then program as an absolute path, since the
// child starts in a folder of its own.
std::vector<std::string> LaunchCommand(const std::string& program);

// How a child process starts: its folder and standard streams (descriptors the child gets as
// 0, 1 and 2; -1 for input is no standard input at all, -1 for output or error keeps the test's
// own) and what it inherits besides.
struct ChildSetup {
    std::filesystem::path folder;
    int input = -1;
    int output = -1;
    int error = -1;
    bool ownGroup = false;                 // a process group of its own, to end all of it
    std::vector<int> ignoredSignals = {};  // ignored when it starts, as nohup does
    long descriptorLimit = 0;              // RLIMIT_NOFILE, 0 for the test's own
};

// Starts command (the program and its arguments, as LaunchCommand gives them) as a child.
// Returns its pid, or -1 (errno says why). A child that cannot enter its folder ends with 126,
// one that cannot run the program with 127.
pid_t StartChild(const std::vector<std::string>& command, const ChildSetup& setup);

// The busypoll value that NIGHTCOMET_BUSYPOLL asks for ("0" or "1"), or "" for none.
std::string BusyPollFromEnvironment();
// The svrcfg.ini line that sets busypoll to value, "" for "".
std::string BusyPollLine(const std::string& value);

struct ServerOptions {
    bool writeConfig = true;  // write svrcfg.ini with the chosen ports
    // The value of a "busypoll= " line after the ports; "" for no line. The environment's unless
    // a test asks for one loop.
    std::string busyPoll = BusyPollFromEnvironment();
    std::string settings = {};  // further lines written after the ports (optional settings)
    bool keysPipe = true;       // standard input is a pipe the test writes to; else /dev/null
    bool inputClosed = false;   // standard input not open at all (overrides keysPipe)
    long descriptorLimit = 0;   // RLIMIT_NOFILE for the server, 0 for the default
    std::vector<int> ignoredSignals = {};  // ignored when the server starts, as nohup does
    // Runs after svrcfg.ini is written and before the server starts (to mount over the folder).
    std::function<void()> prepareFolder = nullptr;
    // The capacity of the pipe that is the server's standard output, 0 for the system's default.
    int outputPipeBytes = 0;
};

class ServerProcess {
public:
    explicit ServerProcess(const ScratchFolder& folder, ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int listenPort = 0;
    int transmitPort = 0;

    // Everything the server has printed so far.
    std::string Output();
    // Waits until the output holds text (after the given offset); returns whether it came.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline,
                       std::size_t from = 0);
    // Waits until the output holds text count times (after the given offset).
    bool WaitForCount(const std::string& text, int count, std::chrono::milliseconds deadline,
                      std::size_t from = 0);
    // Waits for the ports message, which the server prints once it listens.
    bool WaitUntilListening();
    // Stops reading the server's output, as a reader that stalls; it reads on once resumed, or
    // once the server has exited.
    void PauseOutput();
    void ResumeOutput();
    // Waits until the pipe of the server's output is full, so that the server cannot write to
    // it (meant while the output is paused).
    bool WaitForFullOutputPipe(std::chrono::milliseconds deadline);
    // Writes key codes to the server's standard input.
    void PressKeys(const std::string& keys);
    // Closes the server's standard input: no more keys.
    void CloseKeys();
    // Sends a signal to the server (through the launcher: to the launcher's process).
    void Signal(int signal);
    // Waits for the process to end and for the last of its output; returns its wait status, or
    // nothing past the deadline.
    std::optional<int> WaitForExit(std::chrono::milliseconds deadline);
    pid_t Pid() const { return pid_; }

private:
    void ReadOutput();

    pid_t pid_ = -1;
    int keysFd_ = -1;
    int outputFd_ = -1;
    bool exited_ = false;
    bool outputEnded_ = false;  // the reader has taken everything the server printed
    bool outputPaused_ = false;
    int status_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};

// A player on its own loopback address 127.0.0.N: it sends from that address to the server's
// listening port and receives at transmitPort on that address, as a game client does.
class Player {
public:
    Player(int lastOctet, int transmitPort, int listenPort);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void Send(const Bytes& bytes) const;
    // The next datagram within the deadline, or nothing.
    std::optional<Bytes> Receive(std::chrono::milliseconds deadline = REPLY_DEADLINE) const;
    // Receives until the datagram expected comes, passing over those before it (relays still on
    // their way from earlier packets). Whether it came within the reply deadline.
    bool ReceivePassingOver(const Bytes& expected) const;
    // Sends the join request and returns the slot from the reply, or -1. Relayed state packets
    // that arrive before the reply are passed over.
    int Join() const;
    std::uint32_t Address() const { return address_; }

private:
    std::uint32_t address_;
    int listenPort_;
    int receiveFd_ = -1;
    int sendFd_ = -1;
};

}  // namespace testsupport

// The end-to-end suites know these helpers by the names of their own namespace.
namespace e2e {
using namespace testsupport;
}  // namespace e2e
