/*
 * Implements the platform functions over the single global fake::state, so a test sets fields
 * before the server calls in and reads afterwards what the calls recorded. Sockets hand out rising
 * handles and record every send, receives take queued datagrams front first, and failures come
 * from the error fields through a per-thread last error. The clock moves only when a test moves it
 * or when PlatformWaitForWork finds nothing waiting. Console output goes to the real standard
 * output through a gate that HoldOutput closes and opens, shared with the writer thread under one
 * mutex.
 */
#include "fake_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fake {

State state;
namespace {
// Per thread, so PlatformLastSocketError reports only the failure of a call made on the same
// thread.
thread_local int lastError = 0;

// The output gate; never destroyed, since the writer thread may wait on it at the exit.
struct OutputGate {
    std::mutex lock;
    std::condition_variable opened;
    // Both flags are read and written only with lock held; waiting is true only while a write is
    // blocked by held.
    bool held = false;
    bool waiting = false;
};
OutputGate& gate = *new OutputGate;
}  // namespace

void HoldOutput(bool held) {
    const std::lock_guard<std::mutex> hold(gate.lock);
    gate.held = held;
    // Wakes a writer blocked in PlatformWriteOutput so that it re-checks held; without it, opening
    // the gate would leave the writer asleep.
    gate.opened.notify_all();
}

bool OutputWaiting() {
    const std::lock_guard<std::mutex> hold(gate.lock);
    return gate.waiting;
}

void Reset() {
    // Every field returns to its default, callbacks included, and handles start again at
    // FIRST_HANDLE.
    state = State{};
}

void Queue(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    InetAddress source{};
    source.family = ADDRESS_FAMILY_INET;
    source.address = address;
    state.incoming.push_back(Datagram{0, source, bytes});
}

}  // namespace fake

using fake::state;

int PlatformStartSockets() {
    return 0;
}

SocketHandle PlatformOpenUdpSocket() {
    if (state.socketError != 0) {
        fake::lastError = state.socketError;
        return INVALID_SOCKET_HANDLE;
    }
    // Handles only rise: after Reset the first open returns 1000 and the next 1001, and a closed
    // handle is not handed out again.
    const SocketHandle handle = state.nextHandle++;
    state.openSockets.insert(handle);
    return handle;
}

void PlatformSetNonBlocking(SocketHandle) {}

int PlatformBind(SocketHandle, const InetAddress&) {
    if (state.bindError != 0) {
        fake::lastError = state.bindError;
        return -1;
    }
    return 0;
}

int PlatformSendTo(SocketHandle handle, const void* data, int length, const InetAddress& to) {
    if (state.sendError != 0) {
        fake::lastError = state.sendError;
        return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The bytes are recorded and the full length returned, so a send never comes out short.
    state.sent.push_back(fake::Datagram{handle, to, {bytes, bytes + length}});
    return length;
}

int PlatformReceiveFrom(SocketHandle, void* buffer, int size, InetAddress* from) {
    if (state.incoming.empty()) {
        // An empty queue fails as would-block unless receiveError is set, which lets a test make a
        // quiet socket report an error.
        fake::lastError = state.receiveError != 0 ? state.receiveError : SOCKET_ERROR_WOULD_BLOCK;
        return -1;
    }
    const fake::Datagram datagram = state.incoming.front();
    state.incoming.pop_front();
    const int length = static_cast<int>(datagram.bytes.size());
    // std::copy, not memcpy: a zero-length datagram has no data pointer to copy from.
    std::copy_n(datagram.bytes.begin(), std::min(length, size), static_cast<std::uint8_t*>(buffer));
    *from = datagram.address;
    // A datagram larger than the buffer is still taken from the queue with its first size bytes
    // copied, then reported as too long: 20 bytes into 16 copies 16 and returns -1.
    if (length > size) {
        fake::lastError = SOCKET_ERROR_MESSAGE_TOO_LONG;
        return -1;
    }
    return length;
}

void PlatformCloseSocket(SocketHandle handle) {
    state.openSockets.erase(handle);
    // Every close is recorded in order, repeats included; erasing a handle that is not open
    // changes nothing.
    state.closedSockets.push_back(handle);
}

int PlatformLastSocketError() {
    return fake::lastError;
}

void PlatformStartClock() {}

std::uint32_t PlatformMilliseconds() {
    return state.clock;
}

void PlatformStartPeriodicTimer(std::uint32_t periodMs, void (*routine)()) {
    ++state.timerStarts;
    state.timerPeriod = periodMs;
    state.timerRoutine = routine;
}

void PlatformOpenConsole() {}

void PlatformSetConsoleTitle(const char*) {}

bool PlatformKeyWaiting() {
    return state.keysWaiting > 0;
}

void PlatformTakeKey() {
    // Nothing stops keysWaiting from going below zero, so the caller is expected to have seen
    // PlatformKeyWaiting say true.
    --state.keysWaiting;
    ++state.keysTaken;
}

bool PlatformStopRequested() {
    return state.stopRequested;
}

void PlatformWatchSocket(SocketHandle handle) {
    state.watchedSocket = handle;
}

void PlatformWaitForWork(std::uint32_t timeoutMs) {
    state.waitTimeouts.push_back(timeoutMs);
    if (state.duringWait) {
        state.duringWait(timeoutMs);
    }
    // The clock jumps by the whole timeout only when duringWait left nothing to wake the server:
    // clock 500 and timeout 100 with nothing waiting give 600.
    if (state.incoming.empty() && state.keysWaiting == 0 && !state.stopRequested) {
        state.clock += timeoutMs;
    }
}

void PlatformEndAfterStop() {
    // Ends the whole test process at once, without running atexit routines.
    std::abort();
}

bool PlatformWriteOutput(const char* bytes, std::size_t length) {
    {
        std::unique_lock<std::mutex> hold(fake::gate.lock);
        // Set before the wait so that OutputWaiting is true exactly while this write is blocked,
        // and cleared once the gate opens.
        fake::gate.waiting = fake::gate.held;
        fake::gate.opened.wait(hold, [] { return !fake::gate.held; });
        fake::gate.waiting = false;
    }
    while (length > 0) {
        const ssize_t count = write(STDOUT_FILENO, bytes, length);
        // An interrupted write is retried; any other failure, or a write of zero bytes, ends with
        // false.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        // A partial write moves on past what was written and loops until every byte is out.
        bytes += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

void PlatformStartThread(void (*routine)()) {
    // The thread is never joined, so it may still be running when the process exits.
    std::thread(routine).detach();
}

void PlatformAtEnd(void (*routine)()) {
    std::atexit(routine);
}

bool PlatformSyncFile(std::FILE* file) {
    // Only flushes the stream's buffer; nothing asks the system to sync the file to disk.
    return std::fflush(file) == 0;
}

bool PlatformReplaceFile(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

bool PlatformResolveFile(const char* path, std::string& resolved) {
    if (state.onResolveFile) {
        state.onResolveFile();
    }
    // The path is given back unchanged and the call always succeeds.
    resolved = path;
    return true;
}

void PlatformCopyFileAttributes(std::FILE*, const char*) {}
