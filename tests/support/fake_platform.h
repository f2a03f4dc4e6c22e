// A platform for tests and fuzz harnesses: a clock that the test sets, sockets that record what
// is sent and hand out what the test queues, keys that the test presses, and failures on demand.
// It implements platform/platform.h, so the server's modules link against it unchanged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "addresses.h"
#include "platform/platform.h"

namespace fake {

struct Datagram {
    SocketHandle handle;  // the socket it was sent through (0 for a queued incoming datagram)
    InetAddress address;  // destination of a sent datagram, source of an incoming one
    std::vector<std::uint8_t> bytes;
};

// Every socket handle the fake hands out is at least this, so that it is never mistaken for a
// zeroed handle.
inline constexpr SocketHandle FIRST_HANDLE = 1000;

struct State {
    std::uint32_t clock = 0;
    std::vector<Datagram> sent;
    std::deque<Datagram> incoming;  // taken by PlatformReceiveFrom, front first
    std::set<SocketHandle> openSockets;
    std::vector<SocketHandle> closedSockets;
    SocketHandle nextHandle = FIRST_HANDLE;
    int sendError = 0;     // when non-zero, every send fails with it
    int socketError = 0;   // when non-zero, PlatformOpenUdpSocket fails with it
    int bindError = 0;     // when non-zero, PlatformBind fails with it
    int receiveError = 0;  // when non-zero and nothing is queued, receives fail with it
    int keysWaiting = 0;
    int keysTaken = 0;
    int timerStarts = 0;
    std::uint32_t timerPeriod = 0;
    void (*timerRoutine)() = nullptr;
    // Called by PlatformResolveFile before it answers: a load or a save of scores.bin has begun.
    std::function<void()> onResolveFile = nullptr;
    bool stopRequested = false;  // what PlatformStopRequested says
    // The waiting loop: the watched socket, and the timeout of every PlatformWaitForWork.
    SocketHandle watchedSocket = INVALID_SOCKET_HANDLE;
    std::vector<std::uint32_t> waitTimeouts;
    // Runs in each PlatformWaitForWork with its timeout, as what happens while the server sleeps
    // (queue a datagram, press a key, move the clock, ask to stop). Afterwards, when no datagram,
    // key or stop request is waiting, the clock moves on by the whole timeout, as a real wait
    // that nothing interrupts would have it; so loop tests run at once.
    std::function<void(std::uint32_t timeoutMs)> duringWait;
};

extern State state;

// Back to a new State.
void Reset();

// An IPv4 address a.b.c.d as the server holds it (first octet in the lowest byte).
using testsupport::Address;

// Queues a datagram from address for the next receive.
void Queue(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

// Console output is written to the real standard output (so that tests capture it) by the
// console's writer thread. While held, every write waits, as on a terminal stopped with Ctrl+S:
// the writer blocks inside the write. Not part of State, which Reset replaces.
void HoldOutput(bool held);
// Whether the writer is waiting inside a held write.
bool OutputWaiting();

}  // namespace fake
