/*
 * Starts the server as a child in its own folder and process group, with free ports written to
 * svrcfg.ini, pipes for its standard input and output, and a thread that gathers its output. That
 * reader, the waits and the destructor share output_, exited_, outputEnded_ and outputPaused_
 * under mutex_, and each change is announced on changed_ so that waiters re-check. WaitForExit
 * reaps the child and then waits for the reader to finish, so Output after it holds everything
 * printed. Player sends from its own loopback address and receives at the transmit port on that
 * address.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

sockaddr_in SocketAddress(std::uint32_t address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    // The address is copied as it is held; only the port is turned into network order.
    result.sin_addr.s_addr = address;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    return result;
}

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as not set.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Makes fd the child's descriptor target; an fd that already is the target loses its
// close-on-exec flag instead.
void GiveAs(int fd, int target) {
    if (fd == target) {
        // dup2 of a descriptor onto itself would keep close-on-exec, and the pipes are made with
        // O_CLOEXEC, so the flag is cleared here or the descriptor would close at exec.
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

// What is left until end, never less than nothing (a negative wait would be no deadline at all).
std::chrono::milliseconds MillisecondsUntil(std::chrono::steady_clock::time_point end) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()));
}

}  // namespace

Bytes JoinRequest() {
    // Ten letters and a terminating zero byte: 11 bytes.
    return {'N', 'I', 'G', 'H', 'T', 'C', 'O', 'M', 'E', 'T', 0};
}

Bytes StatePacket(std::uint8_t seed, std::uint8_t flags) {
    Bytes bytes(16);
    for (int index = 0; index < 15; ++index) {
        // Byte index gets seed plus 11 times index, wrapping at 256: seed 5 gives 5, 16, 27, up to
        // 159 at index 14.
        bytes[index] = static_cast<std::uint8_t>(seed + 11 * index);
    }
    bytes[15] = flags;
    return bytes;
}

std::string ServerPath() {
    const char* server = Environment("NIGHTCOMET_SERVER");
    if (server == nullptr) {
        throw std::runtime_error("NIGHTCOMET_SERVER must name the server to test");
    }
    return std::filesystem::absolute(server).string();
}

bool UnderLauncher() {
    return Environment("NIGHTCOMET_LAUNCHER") != nullptr;
}

bool UnderWine() {
    const char* wine = Environment("NIGHTCOMET_UNDER_WINE");
    // Only the exact value "1" counts.
    return wine != nullptr && std::string(wine) == "1";
}

std::string BusyPollFromEnvironment() {
    const char* value = std::getenv("NIGHTCOMET_BUSYPOLL");
    // Unlike Environment, an empty value stays "", which BusyPollLine turns into no line.
    return value == nullptr ? "" : value;
}

std::string BusyPollLine(const std::string& value) {
    // "1" gives "busypoll= 1\n".
    return value.empty() ? "" : "busypoll= " + value + "\n";
}

std::vector<std::string> LaunchCommand(const std::string& program) {
    std::vector<std::string> command;
    if (const char* launcher = Environment("NIGHTCOMET_LAUNCHER")) {
        std::error_code error;
        // A launcher that exists as a file stays one word even with blanks in its path; otherwise
        // "a --b" becomes two words.
        if (std::filesystem::exists(launcher, error)) {
            command.emplace_back(launcher);
        } else {
            std::istringstream words(launcher);
            for (std::string word; words >> word;) {
                command.push_back(word);
            }
        }
    }
    command.push_back(std::filesystem::absolute(program).string());
    return command;
}

pid_t StartChild(const std::vector<std::string>& command, const ChildSetup& setup) {
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in a child of a process with threads.
    std::vector<std::string> words = command;
    // The pointers point into words, which must live until exec; execv needs non-const strings,
    // hence the copy.
    std::vector<char*> arguments;
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);
    const std::string folder = setup.folder.string();
    const pid_t pid = fork();
    // The parent returns here, with -1 when the fork failed.
    if (pid != 0) {
        return pid;
    }
    if (setup.ownGroup) {
        // A group whose id is the child's pid, so the destructor's kill of -pid reaches the
        // launcher and everything it starts.
        setpgid(0, 0);
    }
    if (setup.input >= 0) {
        GiveAs(setup.input, STDIN_FILENO);
    } else {
        // Closing descriptor 0 is the case of no standard input at all.
        close(STDIN_FILENO);
    }
    if (setup.output >= 0) {
        GiveAs(setup.output, STDOUT_FILENO);
    }
    if (setup.error >= 0) {
        GiveAs(setup.error, STDERR_FILENO);
    }
    for (const int signal : setup.ignoredSignals) {
        ::signal(signal, SIG_IGN);
    }
    if (setup.descriptorLimit > 0) {
        const rlimit limit{static_cast<rlim_t>(setup.descriptorLimit),
                           static_cast<rlim_t>(setup.descriptorLimit)};
        // The soft and the hard limit are both set to the value.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
        // 126 and 127 tell a failed chdir from a failed exec; _exit runs no atexit routines and
        // flushes none of the stdio buffers copied from the test.
        _exit(126);
    }
    // execv searches no PATH, so the first word is taken as a path.
    execv(arguments[0], arguments.data());
    _exit(127);
}

ServerProcess::ServerProcess(const ScratchFolder& folder, ServerOptions options) {
    listenPort = FreePort();
    // Asked again until the transmit port differs from the listening port.
    do {
        transmitPort = FreePort();
    } while (transmitPort == listenPort);
    if (options.writeConfig) {
        folder.Write("svrcfg.ini", "port= " + std::to_string(listenPort) +
                                       "\notherport= " + std::to_string(transmitPort) + "\n" +
                                       BusyPollLine(options.busyPoll) + options.settings);
    }
    if (options.prepareFolder) {
        options.prepareFolder();
    }
    const std::vector<std::string> command = LaunchCommand(ServerPath());
    int keys[2];
    int output[2];
    // Close-on-exec, so the child keeps only the ends that GiveAs moves to 0 and 1; the ends kept
    // by the test close at exec, and end of file reaches each side when the other side closes.
    if (pipe2(keys, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make pipes");
    }
    ChildSetup setup{.folder = folder.Path(),
                     .output = output[1],
                     .ownGroup = true,
                     .ignoredSignals = options.ignoredSignals,
                     .descriptorLimit = options.descriptorLimit};
    int null = -1;
    if (!options.inputClosed) {
        if (!options.keysPipe) {
            // /dev/null is opened only when no keys pipe is wanted.
            null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        setup.input = options.keysPipe ? keys[0] : null;
    }
    pid_ = StartChild(command, setup);
    // The parent closes its copies of the child's ends; while output[1] stayed open here, the
    // reader would never see the end of the output.
    if (null >= 0) {
        close(null);
    }
    close(keys[0]);
    close(output[1]);
    if (options.outputPipeBytes > 0 &&
        fcntl(output[0], F_SETPIPE_SZ, options.outputPipeBytes) < 0) {
        throw std::runtime_error("cannot set the output pipe's capacity");
    }
    keysFd_ = keys[1];
    outputFd_ = output[0];
    // Checked only after the child's ends are closed, so a failed start also closes the test's own
    // ends before throwing.
    if (pid_ < 0) {
        close(keysFd_);
        close(outputFd_);
        throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(errno));
    }
    // Started last, once outputFd_ is set.
    reader_ = std::thread(&ServerProcess::ReadOutput, this);
}

ServerProcess::~ServerProcess() {
    // A zero deadline checks once without sleeping; a server still running gets SIGKILL for its
    // whole group and for its own pid, then is reaped.
    if (!WaitForExit(0ms)) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        WaitForExit(START_DEADLINE);
    }
    // Closing the keys pipe first means the server's standard input sees end of file before the
    // join.
    CloseKeys();
    // The reader ends at the end of the output, or soon after the exit when a process that the
    // launcher started still holds the pipe open.
    if (reader_.joinable()) {
        reader_.join();
    }
    close(outputFd_);
}

void ServerProcess::ReadOutput() {
    char bytes[4096];
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            // While paused nothing is read, so the pipe fills and the server's writes block; an
            // exit lifts the pause so that the reader drains what is left.
            changed_.wait(hold, [this] { return !outputPaused_ || exited_; });
        }
        pollfd wait{outputFd_, POLLIN, 0};
        // The 200 ms timeout lets the reader re-check exited_ and the pause even while the pipe
        // stays open and silent.
        const int ready = poll(&wait, 1, 200);
        ssize_t count = 0;
        if (ready > 0) {
            count = read(outputFd_, bytes, sizeof bytes);
        } else if (ready < 0 && errno == EINTR) {
            continue;
        }
        const std::lock_guard<std::mutex> hold(mutex_);
        if (count > 0) {
            output_.append(bytes, static_cast<std::size_t>(count));
            changed_.notify_all();
            continue;
        }
        // The end of the output; or, once the server has exited, a quiet pipe that a process the
        // launcher started may still hold open.
        if (ready != 0 || exited_) {
            outputEnded_ = true;
            changed_.notify_all();
            return;
        }
    }
}

std::string ServerProcess::Output() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return output_;
}

bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds deadline,
                                  std::size_t from) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, deadline, [&] {
        // from past the current end waits for more output before searching.
        return output_.size() >= from && output_.find(text, from) != std::string::npos;
    });
}

bool ServerProcess::WaitForCount(const std::string& text, int count,
                                 std::chrono::milliseconds deadline, std::size_t from) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, deadline, [&] {
        int found = 0;
        // Counts occurrences that do not overlap: "aa" is found once in "aaa".
        for (std::size_t at = output_.find(text, from); at != std::string::npos;
             at = output_.find(text, at + text.size())) {
            ++found;
        }
        return found >= count;
    });
}

bool ServerProcess::WaitUntilListening() {
    // The whole line must match, newline included.
    return WaitForOutput("Transmitting port: " + std::to_string(transmitPort) + " | Listening on " +
                             std::to_string(listenPort) + "\n",
                         START_DEADLINE);
}

void ServerProcess::PauseOutput() {
    const std::lock_guard<std::mutex> hold(mutex_);
    outputPaused_ = true;
}

void ServerProcess::ResumeOutput() {
    const std::lock_guard<std::mutex> hold(mutex_);
    outputPaused_ = false;
    changed_.notify_all();
}

bool ServerProcess::WaitForFullOutputPipe(std::chrono::milliseconds deadline) {
    // A write end of the server's own output pipe, to ask whether it would take another byte.
    const std::string output =
        "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(STDOUT_FILENO);
    // Opening the server's descriptor 1 through /proc gives a new write end of the same pipe;
    // O_NONBLOCK keeps open and poll from blocking.
    const int probe = open(output.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool full = false;
    for (;;) {
        pollfd wait{probe, POLLOUT, 0};
        // A zero-timeout poll that reports nothing counts as full; otherwise it tries again every
        // 20 ms until the deadline.
        full = poll(&wait, 1, 0) == 0;
        if (full || std::chrono::steady_clock::now() >= end) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    close(probe);
    return full;
}

void ServerProcess::PressKeys(const std::string& keys) {
    if (keysFd_ >= 0) {
        // Written once with the result ignored, so a short write or a closed pipe is not reported.
        const ssize_t written = write(keysFd_, keys.data(), keys.size());
        static_cast<void>(written);
    }
}

void ServerProcess::CloseKeys() {
    if (keysFd_ >= 0) {
        close(keysFd_);
        keysFd_ = -1;
    }
}

void ServerProcess::Signal(int signal) {
    // Only the pid, unlike the destructor, which signals the whole group.
    kill(pid_, signal);
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds deadline) {
    // A later call returns the saved status without waiting again.
    if (exited_) {
        return status_;
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        // Polls every 20 ms with WNOHANG until the deadline.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            std::unique_lock<std::mutex> hold(mutex_);
            exited_ = true;
            status_ = status;
            changed_.notify_all();
            // After the exit is announced, waits up to REPLY_DEADLINE for the reader to take the
            // last output; the status is returned even if that never comes.
            changed_.wait_for(hold, REPLY_DEADLINE, [this] { return outputEnded_; });
            return status;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

Player::Player(int lastOctet, int transmitPort, int listenPort)
    : address_(LoopbackAddress(lastOctet)), listenPort_(listenPort) {
    // The receiving socket is bound at the transmit port on the player's address, where the server
    // sends; the sending socket takes a port the system picks.
    receiveFd_ = BoundUdpSocket(address_, transmitPort);
    sendFd_ = BoundUdpSocket(address_, 0);
}

Player::~Player() {
    close(receiveFd_);
    close(sendFd_);
}

void Player::Send(const Bytes& bytes) const {
    // The server is always reached at 127.0.0.1.
    const sockaddr_in server = SocketAddress(LoopbackAddress(1), listenPort_);
    const ssize_t sent = sendto(sendFd_, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&server), sizeof server);
    if (sent != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    }
}

std::optional<Bytes> Player::Receive(std::chrono::milliseconds deadline) const {
    pollfd wait{receiveFd_, POLLIN, 0};
    // A timeout or an error of poll gives nothing.
    if (poll(&wait, 1, static_cast<int>(deadline.count())) <= 0) {
        return std::nullopt;
    }
    // A datagram longer than 2048 bytes is cut to that length by recv.
    Bytes bytes(2048);
    const ssize_t count = recv(receiveFd_, bytes.data(), bytes.size(), 0);
    if (count < 0) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(count));
    return bytes;
}

bool Player::ReceivePassingOver(const Bytes& expected) const {
    const auto end = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    std::optional<Bytes> datagram;
    do {
        // Each try gets only the time left, so the whole loop keeps one deadline; it stops at the
        // expected datagram or at nothing.
        datagram = Receive(MillisecondsUntil(end));
    } while (datagram && *datagram != expected);
    return datagram.has_value();
}

int Player::Join() const {
    Send(JoinRequest());
    const auto end = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    std::optional<Bytes> reply;
    do {
        reply = Receive(MillisecondsUntil(end));
    } while (reply && reply->size() == 16);
    if (!reply || reply->size() != 4) {
        return -1;
    }
    // Little-endian: bytes 3, 0, 0, 0 give slot 3; the last byte is widened first so that shifting
    // it by 24 cannot reach the sign bit of int.
    return static_cast<int>((*reply)[0] | (*reply)[1] << 8 | (*reply)[2] << 16 |
                            static_cast<std::uint32_t>((*reply)[3]) << 24);
}

}  // namespace testsupport
