/*
 * Runs a relay as a child process for the benchmark. StartRelay writes svrcfg.ini into a new
 * scratch folder and launches the command there, with standard output and error going to
 * console.log, and StartListeningRelay then waits for that console to say it listens. RelayRunning
 * and WaitForConsole poll the child without blocking. StopRelay ends and reaps it, reads the
 * console and removes the folder, setting pid to -1 and clearing folder so that a repeated call
 * does nothing.
 */
#include "relay_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "server_process.h"

bool StartRelay(RelayProcess& process, const std::vector<std::string>& command, int port,
                int otherPort, std::string& error, const std::string& settings) {
    // An empty path means the folder could not be made, and errno then holds the reason.
    process.folder = testsupport::MakeScratchFolder("nightcomet-relay").string();
    if (process.folder.empty()) {
        error = "cannot make a temporary folder: " + std::string(std::strerror(errno));
        return false;
    }
    process.console = process.folder + "/console.log";
    testsupport::WriteFile(process.folder + "/svrcfg.ini",
                           "port= " + std::to_string(port) +
                               "\notherport= " + std::to_string(otherPort) + "\n" + settings);
    std::vector<std::string> words;
    if (!command.empty()) {
        // The first word goes through LaunchCommand, and the remaining arguments are appended
        // after it unchanged.
        words = testsupport::LaunchCommand(command.front());
        words.insert(words.end(), command.begin() + 1, command.end());
    }
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The same descriptor serves as both standard output and standard error, so the console
    // interleaves both.
    const int output =
        open(process.console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = -1;
    if (input >= 0 && output >= 0) {
        pid = testsupport::StartChild(
            words, {.folder = process.folder, .input = input, .output = output, .error = output});
    }
    // Saved before the close calls, which may change errno, so the message reports the open or
    // start failure.
    const int startError = errno;
    close(input);
    close(output);
    if (pid < 0) {
        error = "cannot start " + (words.empty() ? std::string() : words.back()) + ": " +
                std::strerror(startError);
        return false;
    }
    process.pid = pid;
    return true;
}

bool RelayRunning(const RelayProcess& process) {
    int status = 0;
    // WNOHANG makes waitpid return 0 only while the child still runs. Once it has ended, this call
    // reaps it, and later calls then return false.
    return process.pid > 0 && waitpid(process.pid, &status, WNOHANG) == 0;
}

std::string ReadConsole(const RelayProcess& process) {
    return testsupport::ReadFile(process.console);
}

std::string StopRelay(RelayProcess& process) {
    if (process.pid > 0) {
        kill(process.pid, SIGTERM);
        // Waits 5 s for a graceful exit, polling every 10 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(process.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(process.pid, SIGKILL);
                // The blocking wait after SIGKILL makes sure the child is reaped before pid is
                // cleared.
                waitpid(process.pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        process.pid = -1;
    }
    std::string console;
    if (!process.folder.empty()) {
        // Read before remove_all, because console.log lives inside the folder.
        console = ReadConsole(process);
        std::error_code ignored;
        std::filesystem::remove_all(process.folder, ignored);
        process.folder.clear();
    }
    return console;
}

bool WaitForConsole(const RelayProcess& process, const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (ReadConsole(process).find(text) != std::string::npos) {
            return true;
        }
        // The console is checked first, so text printed just before the deadline or the exit still
        // counts.
        if (std::chrono::steady_clock::now() > deadline || !RelayRunning(process)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool PickPorts(std::uint32_t firstPlayer, int count, int& port, int& otherPort) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = FreeUdpPort(INADDR_ANY);
        // The receive port must be free on the player address itself, not on 0.0.0.0.
        otherPort = FreeUdpPort(firstPlayer);
        if (port <= 0 || otherPort <= 0 || port == otherPort) {
            continue;
        }
        // The other players' addresses must have the port free too.
        bool free = true;
        std::vector<int> held;
        for (int index = 1; index < count && free; ++index) {
            const std::uint32_t host = ntohl(firstPlayer) + static_cast<std::uint32_t>(index);
            // Every socket stays bound until all addresses are tried, then all are released
            // together.
            const int handle = testsupport::OpenUdpSocket(htonl(host), otherPort);
            free = handle >= 0;
            if (free) {
                held.push_back(handle);
            }
        }
        for (const int handle : held) {
            close(handle);
        }
        if (free) {
            return true;
        }
    }
    return false;
}

bool StartListeningRelay(RelayProcess& process, const std::vector<std::string>& command, int port,
                         int otherPort, const std::string& settings) {
    std::string error;
    if (StartRelay(process, command, port, otherPort, error, settings) &&
        WaitForConsole(process, "Listening on", 20000)) {
        return true;
    }
    // What the relay printed follows the reason, to show why it never announced itself.
    std::printf("%s did not start: %s%s\n", command.empty() ? "" : command[0].c_str(),
                error.c_str(), ReadConsole(process).c_str());
    StopRelay(process);
    return false;
}
