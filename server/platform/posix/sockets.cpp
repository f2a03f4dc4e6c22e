// The platform layer's sockets, clock and periodic timer on Linux and other POSIX systems: BSD
// sockets, the monotonic clock and a timer thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/threads.h"

namespace {

// The calling thread's last socket error, in Windows Sockets numbering.
thread_local int lastSocketError = 0;

int ToSocketError(int error) {
    switch (error) {
        case EINTR:
            return SOCKET_ERROR_INTERRUPTED;
        case EBADF:
            return SOCKET_ERROR_BAD_HANDLE;
        case EACCES:
        case EPERM:
            return SOCKET_ERROR_ACCESS_DENIED;
        case EFAULT:
            return SOCKET_ERROR_BAD_ADDRESS;
        case EINVAL:
            return SOCKET_ERROR_INVALID_ARGUMENT;
        case EMFILE:
        case ENFILE:
            return SOCKET_ERROR_TOO_MANY_OPEN;
        case EAGAIN:
            return SOCKET_ERROR_WOULD_BLOCK;
        case ENOTSOCK:
            return SOCKET_ERROR_NOT_SOCKET;
        case EDESTADDRREQ:
            return SOCKET_ERROR_DESTINATION_REQUIRED;
        case EMSGSIZE:
            return SOCKET_ERROR_MESSAGE_TOO_LONG;
        case EPROTOTYPE:
            return SOCKET_ERROR_PROTOCOL_TYPE;
        case EPROTONOSUPPORT:
            return SOCKET_ERROR_PROTOCOL_UNSUPPORTED;
        case EOPNOTSUPP:
            return SOCKET_ERROR_NOT_SUPPORTED;
        case EAFNOSUPPORT:
            return SOCKET_ERROR_FAMILY_UNSUPPORTED;
        case EADDRINUSE:
            return SOCKET_ERROR_ADDRESS_IN_USE;
        case EADDRNOTAVAIL:
            return SOCKET_ERROR_ADDRESS_NOT_AVAILABLE;
        case ENETDOWN:
            return SOCKET_ERROR_NETWORK_DOWN;
        case ENETUNREACH:
            return SOCKET_ERROR_NETWORK_UNREACHABLE;
        case ECONNRESET:
            return SOCKET_ERROR_CONNECTION_RESET;
        case ENOBUFS:
        case ENOMEM:
            return SOCKET_ERROR_NO_BUFFER_SPACE;
        case ECONNREFUSED:
            return SOCKET_ERROR_CONNECTION_REFUSED;
        case EHOSTDOWN:
            return SOCKET_ERROR_HOST_DOWN;
        case EHOSTUNREACH:
            return SOCKET_ERROR_HOST_UNREACHABLE;
        default:
            return error;  // keeps an unexpected condition visible in the message
    }
}

int FailSocketCall() {
    lastSocketError = ToSocketError(errno);
    return -1;
}

sockaddr_in ToSockaddr(const InetAddress& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address.port;
    result.sin_addr.s_addr = address.address;
    return result;
}
}  // namespace

int PlatformStartSockets() {
    // A send to a closed socket must be an error, never a signal that ends the process.
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

SocketHandle PlatformOpenUdpSocket() {
    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle < 0) {
        FailSocketCall();
        return INVALID_SOCKET_HANDLE;
    }
    return static_cast<SocketHandle>(handle);
}

void PlatformSetNonBlocking(SocketHandle handle) {
    const int fd = static_cast<int>(handle);
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

int PlatformBind(SocketHandle handle, const InetAddress& address) {
    const sockaddr_in local = ToSockaddr(address);
    if (bind(static_cast<int>(handle), reinterpret_cast<const sockaddr*>(&local), sizeof local) !=
        0) {
        return FailSocketCall();
    }
    return 0;
}

int PlatformSendTo(SocketHandle handle, const void* data, int length, const InetAddress& to) {
    const sockaddr_in destination = ToSockaddr(to);
    const ssize_t sent =
        sendto(static_cast<int>(handle), data, static_cast<size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (sent < 0) {
        return FailSocketCall();
    }
    return static_cast<int>(sent);
}

int PlatformReceiveFrom(SocketHandle handle, void* buffer, int size, InetAddress* from) {
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    // MSG_TRUNC makes the call return the datagram's full length, so truncation is seen.
    const ssize_t received =
        recvfrom(static_cast<int>(handle), buffer, static_cast<size_t>(size), MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received < 0) {
        return FailSocketCall();
    }
    from->family = ADDRESS_FAMILY_INET;
    from->port = source.sin_port;
    from->address = source.sin_addr.s_addr;
    if (received > size) {
        lastSocketError = SOCKET_ERROR_MESSAGE_TOO_LONG;
        return -1;
    }
    return static_cast<int>(received);
}

void PlatformCloseSocket(SocketHandle handle) {
    close(static_cast<int>(handle));
}

int PlatformLastSocketError() {
    return lastSocketError;
}

void PlatformStartClock() {
    // The monotonic clock already counts in nanoseconds; nothing to set up.
}

std::uint32_t PlatformMilliseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void PlatformStartPeriodicTimer(std::uint32_t periodMs, void (*routine)()) {
    StartQuietThread([periodMs, routine] {
        // Each call is due a whole number of periods after the start, so the calls do not drift
        // by the time that the routine itself takes.
        const auto period = std::chrono::milliseconds(periodMs);
        auto due = std::chrono::steady_clock::now();
        for (;;) {
            due += period;
            std::this_thread::sleep_until(due);
            routine();
        }
    });
}
