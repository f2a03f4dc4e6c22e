// The platform layer's waiting on Linux and other POSIX systems: poll() on the listening socket
// and on the read end of a pipe, into which the stop-signal handler and the key reader write a
// byte for each stop request and each batch of key codes (the self-pipe: a signal that arrives
// between the main loop's last check and its poll() still leaves the pipe readable).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/platform.h"
#include "platform/posix/wake.h"

namespace {

int watchedSocket = -1;
int wakeReadEnd = -1;
// -1 until PlatformWatchSocket has made the pipe; read by the key reader and the signal handler.
std::atomic<int> wakeWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

void MakeNonBlockingAndCloseOnExec(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD, 0) | FD_CLOEXEC);
}

// Empties the pipe: one wake-up may stand for any number of writes.
void DrainWakePipe() {
    char bytes[64];
    while (read(wakeReadEnd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

void WakeMainLoop() {
    const int fd = wakeWriteEnd.load();
    if (fd < 0) {
        return;
    }
    const int savedErrno = errno;
    const char byte = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    static_cast<void>(write(fd, &byte, 1));
    errno = savedErrno;
}

void PlatformWatchSocket(SocketHandle handle) {
    watchedSocket = static_cast<int>(handle);
    int ends[2];
    if (pipe(ends) != 0) {
        // Without the pipe, keys and stop requests are seen at the next tick or datagram.
        return;
    }
    MakeNonBlockingAndCloseOnExec(ends[0]);
    MakeNonBlockingAndCloseOnExec(ends[1]);
    wakeReadEnd = ends[0];
    wakeWriteEnd.store(ends[1]);
}

void PlatformWaitForWork(std::uint32_t timeoutMs) {
    pollfd sources[2] = {{watchedSocket, POLLIN, 0}, {wakeReadEnd, POLLIN, 0}};
    // poll() sleeps at least the whole milliseconds it is given, by a clock finer than the
    // millisecond clock, whose value now is at most the true time: the wait ends no earlier
    // than the clock value now + timeoutMs.
    const int timeout =
        timeoutMs > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    const int ready = poll(sources, wakeReadEnd >= 0 ? 2 : 1, timeout);
    if (ready > 0 && (sources[1].revents & POLLIN) != 0) {
        DrainWakePipe();
    }
    // Interrupted (a Ctrl+Z and fg, a SIGCONT): the caller checks what is ready and waits again.
}
