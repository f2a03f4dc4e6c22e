// The platform layer's sockets, clock and periodic timer on Windows: Windows Sockets 2.2 and the
// multimedia clock and timer.
#include "platform/win32/windows_headers.h"

#include <mmsystem.h>

#include <initializer_list>

#include "platform/platform.h"

namespace {

// The calling thread's last socket error. Kept apart from WSAGetLastError(), which any later
// system call of the thread (a console write, a file call) may overwrite before the caller asks.
thread_local int lastSocketError = 0;

// An ICMP report about an earlier datagram: "port unreachable" comes as WSAECONNRESET, "time to
// live exceeded" as WSAENETRESET. Both cost nothing but that datagram, and anyone can send one,
// so the second is reported with the number of the first, which the server already takes as
// harmless. (The reports are turned off on every socket; this covers a system that ignores it.)
int FailSocketCall() {
    const int error = WSAGetLastError();
    lastSocketError = error == WSAENETRESET ? SOCKET_ERROR_CONNECTION_RESET : error;
    return -1;
}

sockaddr_in ToSockaddr(const InetAddress& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address.port;
    result.sin_addr.s_addr = address.address;
    return result;
}

SOCKET ToSocket(SocketHandle handle) {
    return static_cast<SOCKET>(handle);
}

// Windows reports ICMP errors for an earlier datagram on the socket's next call: the next send to
// that player fails and its packet is lost. Linux reports nothing on an unconnected socket; these
// controls turn the reports off: SIO_UDP_CONNRESET ("port unreachable") and SIO_UDP_NETRESET
// ("time to live exceeded").
constexpr DWORD UDP_CONNRESET_CONTROL = _WSAIOW(IOC_VENDOR, 12);
constexpr DWORD UDP_NETRESET_CONTROL = _WSAIOW(IOC_VENDOR, 15);

// The multimedia timer's routine, which the system calls on a thread of its own. The server's
// routine rides in the user data word.
void CALLBACK OnTimer(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    reinterpret_cast<void (*)()>(user)();
}

// Accuracy the timer may allow itself: the server's only timer is a 60-second score dump.
constexpr UINT TIMER_RESOLUTION_MS = 100;

}  // namespace

int PlatformStartSockets() {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
}

SocketHandle PlatformOpenUdpSocket() {
    const SOCKET handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == INVALID_SOCKET) {
        FailSocketCall();
        return INVALID_SOCKET_HANDLE;
    }
    for (const DWORD control : {UDP_CONNRESET_CONTROL, UDP_NETRESET_CONTROL}) {
        BOOL report = FALSE;
        DWORD returned = 0;
        WSAIoctl(handle, control, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    }
    return static_cast<SocketHandle>(handle);
}

void PlatformSetNonBlocking(SocketHandle handle) {
    u_long nonBlocking = 1;
    ioctlsocket(ToSocket(handle), FIONBIO, &nonBlocking);
}

int PlatformBind(SocketHandle handle, const InetAddress& address) {
    // Only the listening socket is bound. Exclusive use keeps another program from binding the
    // same port with SO_REUSEADDR and taking the players' datagrams; without it a second bind
    // already fails with WSAEADDRINUSE, so a failure here changes nothing and is not looked at.
    BOOL exclusive = TRUE;
    setsockopt(ToSocket(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    const sockaddr_in local = ToSockaddr(address);
    if (bind(ToSocket(handle), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return FailSocketCall();
    }
    return 0;
}

int PlatformSendTo(SocketHandle handle, const void* data, int length, const InetAddress& to) {
    const sockaddr_in destination = ToSockaddr(to);
    const int sent = sendto(ToSocket(handle), static_cast<const char*>(data), length, 0,
                            reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (sent == SOCKET_ERROR) {
        return FailSocketCall();
    }
    return sent;
}

int PlatformReceiveFrom(SocketHandle handle, void* buffer, int size, InetAddress* from) {
    sockaddr_in source{};
    int sourceLength = sizeof source;
    // A datagram longer than size fills the buffer, is discarded and fails with WSAEMSGSIZE,
    // which is already the number the header promises.
    const int received = recvfrom(ToSocket(handle), static_cast<char*>(buffer), size, 0,
                                  reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received == SOCKET_ERROR) {
        return FailSocketCall();
    }
    from->family = ADDRESS_FAMILY_INET;
    from->port = source.sin_port;
    from->address = source.sin_addr.s_addr;
    return received;
}

void PlatformCloseSocket(SocketHandle handle) {
    closesocket(ToSocket(handle));
}

int PlatformLastSocketError() {
    return lastSocketError;
}

void PlatformStartClock() {
    timeBeginPeriod(1);
}

std::uint32_t PlatformMilliseconds() {
    return timeGetTime();
}

void PlatformStartPeriodicTimer(std::uint32_t periodMs, void (*routine)()) {
    // The system's periodic timer. It refuses only periods outside 1 ms to 1,000,000 ms (about
    // 16 minutes); the server's one timer is the 60-second score dump. Its identifier is not
    // kept: it runs until the process ends.
    timeSetEvent(periodMs, TIMER_RESOLUTION_MS, OnTimer, reinterpret_cast<DWORD_PTR>(routine),
                 TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
}
