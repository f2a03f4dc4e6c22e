// The platform layer's console on Linux and other POSIX systems: the terminal, key codes on
// standard input, writes to standard output, and the signals that stop, suspend or end the
// process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/threads.h"
#include "platform/posix/wake.h"

namespace {

// The terminal's settings before the server changed them, restored however the process ends.
termios savedTerminal{};
// The settings the server runs with (no echo, no line editing, no flow control), applied again
// after a Ctrl+Z.
termios rawTerminal{};
// Standard input is a terminal: the server takes it whenever it is in the foreground.
std::atomic<bool> terminalWanted{false};
// The server's settings are on the terminal and savedTerminal holds what was there before.
std::atomic<bool> terminalChanged{false};

// Key codes read from standard input and not yet taken. The reader thread stops reading while
// this many are waiting, so input that arrives faster than it is taken is never lost.
constexpr int MAX_PENDING_KEYS = 4096;
std::atomic<int> pendingKeys{0};

// What PlatformAtEnd was given, run in order at the end.
std::array<void (*)(), 4> endRoutines{};
std::atomic<int> endRoutineCount{0};

// The signal that asked the server to stop, 0 while none has.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

void RestoreTerminal() {
    terminalWanted.store(false);
    if (terminalChanged.exchange(false)) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
}

// Puts the terminal's own settings back for a moment that the server does not see the end of
// (a crash, a stop); terminalChanged stays set, so that they are also put back at the exit.
// Async-signal-safe.
void GiveTerminalBack() {
    if (terminalChanged.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
}

// Raises the signal, unblocked, with its default action: the process ends or stops as the
// signal would have made it without the server's handler. Async-signal-safe.
void RaiseWithDefaultAction(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
}

// A signal that ends the process without the server's say (Ctrl+\, a crash): the terminal is
// put back, then the signal does what it would have done. Only async-signal-safe calls here.
void OnFatalSignal(int signal) {
    GiveTerminalBack();
    RaiseWithDefaultAction(signal);
}

// Ctrl+C, SIGTERM, SIGHUP: only noted here. The main loop sees the note, saves the scores and
// ends the process, since saving is not safe inside a signal handler.
void OnStopSignal(int signal) {
    stopSignal.store(signal);
    WakeMainLoop();
}

void SetHandler(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

// Puts the server's settings on the terminal when the process is in its foreground: at start-up,
// and whenever it continues (fg after Ctrl+Z, or after a start in the background). In the
// background it leaves the shell's terminal alone. Only async-signal-safe calls here.
void TakeTerminal() {
    if (!terminalWanted.load() || tcgetpgrp(STDIN_FILENO) != getpgrp()) {
        return;
    }
    if (terminalChanged.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &rawTerminal);
        return;
    }
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
        return;
    }
    // Non-canonical mode without echo, so that each key press is one code at once, while
    // Ctrl+C and the other signal keys keep working. No flow control: Ctrl+S would stop the
    // terminal's output until Ctrl+Q, and the console's lines with it; it is one more key.
    rawTerminal = savedTerminal;
    rawTerminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    rawTerminal.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    rawTerminal.c_lflag |= ISIG;
    rawTerminal.c_cc[VMIN] = 1;
    rawTerminal.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &rawTerminal) == 0) {
        terminalChanged.store(true);
    }
}

// Ctrl+Z: the terminal is given back as it was, then the process stops as it would have. When it
// continues, the raise returns here: the handler is set again and, in the foreground, the
// server's settings too. Only async-signal-safe calls here.
void OnSuspendSignal(int signal) {
    const int savedErrno = errno;
    GiveTerminalBack();
    RaiseWithDefaultAction(signal);
    SetHandler(signal, OnSuspendSignal, SA_RESTART);
    TakeTerminal();
    errno = savedErrno;
}

// Continued, perhaps in the foreground now (fg after bg, or after a start in the background).
void OnContinueSignal(int) {
    const int savedErrno = errno;
    TakeTerminal();
    errno = savedErrno;
}

// Reads standard input for as long as it lasts; each byte is one key code.
void ReadKeys() {
    char bytes[64];
    for (;;) {
        int waiting = pendingKeys.load();
        while (waiting >= MAX_PENDING_KEYS) {
            pendingKeys.wait(waiting);
            waiting = pendingKeys.load();
        }
        const size_t room = std::min(sizeof bytes, static_cast<size_t>(MAX_PENDING_KEYS - waiting));
        const ssize_t count = read(STDIN_FILENO, bytes, room);
        if (count > 0) {
            pendingKeys.fetch_add(static_cast<int>(count));
            WakeMainLoop();
        } else if (count == 0) {
            return;  // end of input: there will be no more keys
        } else if (errno == EIO || errno == EAGAIN) {
            // A terminal that belongs to another process group (the server runs in the
            // background of a shell): try again later, it may come to the foreground.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else if (errno != EINTR) {
            return;
        }
    }
}

// The terminal on standard input, if there is one, is the server's whenever the server is in
// its foreground, and is given back as it was however the process ends or stops.
void PrepareTerminal() {
    if (!isatty(STDIN_FILENO)) {
        return;
    }
    terminalWanted.store(true);
    std::atexit(RestoreTerminal);
    for (const int signal : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SetHandler(signal, OnFatalSignal, SA_RESETHAND);
    }
    SetHandler(SIGTSTP, OnSuspendSignal, SA_RESTART);
    TakeTerminal();
    // Set after the first take, which it would otherwise interrupt.
    SetHandler(SIGCONT, OnContinueSignal, SA_RESTART);
}

// A standard stream that the process was started without (a service manager, or a shell's
// "<&-") gets /dev/null. Otherwise the first file or socket that the server opens takes its
// number: the key reader would read svrcfg.ini or the listening socket as key codes, and the
// console lines would go into a socket.
void OpenMissingStandardStreams() {
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != stream) {
            dup2(null, stream);
            close(null);
        }
    }
}

}  // namespace

void PlatformOpenConsole() {
    OpenMissingStandardStreams();
    // A hang-up or Ctrl+C that the server was started to ignore (nohup, a script's "server &")
    // stays ignored; SIGTERM always stops it.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        sigaction(signal, nullptr, &inherited);
        if (signal != SIGTERM && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        SetHandler(signal, OnStopSignal, SA_RESTART);
    }
    // A server in the background of a shell must not be stopped for touching the terminal.
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    PrepareTerminal();
    StartQuietThread(ReadKeys);
}

void PlatformSetConsoleTitle(const char* title) {
    if (isatty(STDOUT_FILENO)) {
        std::printf("\033]0;%s\007", title);
        std::fflush(stdout);
    }
}

bool PlatformKeyWaiting() {
    return pendingKeys.load(std::memory_order_relaxed) > 0;
}

void PlatformTakeKey() {
    pendingKeys.fetch_sub(1);
    pendingKeys.notify_one();
}

bool PlatformStopRequested() {
    return stopSignal.load(std::memory_order_relaxed) != 0;
}

void PlatformEndAfterStop() {
    for (int index = 0; index < endRoutineCount.load(); ++index) {
        endRoutines[static_cast<std::size_t>(index)]();
    }
    RestoreTerminal();
    // End the way the signal would have ended the process, so that a shell or a service
    // manager sees what stopped it.
    const int signal = stopSignal.load();
    RaiseWithDefaultAction(signal);
    std::_Exit(128 + signal);
}

bool PlatformWriteOutput(const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t count = write(STDOUT_FILENO, bytes, length);
        if (count > 0) {
            bytes += count;
            length -= static_cast<std::size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A standard output left non-blocking by another program that shares it: wait until
            // it takes more, as a blocking one would.
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else if (count == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void PlatformStartThread(void (*routine)()) {
    StartQuietThread(routine);
}

void PlatformAtEnd(void (*routine)()) {
    const int index = endRoutineCount.load();
    if (index < static_cast<int>(endRoutines.size())) {
        endRoutines[static_cast<std::size_t>(index)] = routine;
        endRoutineCount.store(index + 1);
        std::atexit(routine);
    }
}
