#include "net/net.h"

#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "scores/scores.h"
#include "stats/stats.h"

void InitNetwork() {
    const int result = PlatformStartSockets();
    if (result != 0) {
        FatalSocketError("WSAStartup failed: %d", result);
    }
    PlatformStartClock();
}

Endpoint CreateSendEndpoint(int port, std::uint32_t address) {
    Endpoint endpoint{};
    if (!TryCreateSendEndpoint(port, address, endpoint)) {
        FatalSocketError("socket failed: %d", PlatformLastSocketError());
    }
    return endpoint;
}

bool TryCreateSendEndpoint(int port, std::uint32_t address, Endpoint& endpoint) {
    const SocketHandle handle = PlatformOpenUdpSocket();
    if (handle == INVALID_SOCKET_HANDLE) {
        return false;
    }
    PlatformSetNonBlocking(handle);
    endpoint = Endpoint{};
    endpoint.handle = handle;
    endpoint.address.family = ADDRESS_FAMILY_INET;
    endpoint.address.port = HostToNetwork16(static_cast<std::uint16_t>(port & 0xFFFF));
    endpoint.address.address = address;
    return true;
}

Endpoint CreateListenEndpoint(int port, std::uint32_t address) {
    const Endpoint endpoint = CreateSendEndpoint(port, address);
    if (PlatformBind(endpoint.handle, endpoint.address) != 0) {
        FatalSocketError("bind failed: %d", PlatformLastSocketError());
    }
    return endpoint;
}

void CloseEndpoint(const Endpoint& endpoint) {
    PlatformCloseSocket(endpoint.handle);
}

bool IsDroppableSendError(int error) {
    // A player's sends go to whatever source address its join came with, and anyone can forge
    // that, so nothing that the destination or the path to it can cause may end the game: such a
    // failure costs the one datagram, as a loss on the way would. Only what says that the server
    // itself is broken stays fatal.
    switch (error) {
        // The socket's buffer is full for now, or a signal came in between.
        case SOCKET_ERROR_WOULD_BLOCK:
        case SOCKET_ERROR_INTERRUPTED:
        // The system is short of buffers or memory for this packet (Linux ENOBUFS, ENOMEM).
        case SOCKET_ERROR_NO_BUFFER_SPACE:
        // No route to the destination, or the interface on the way is down; a route may come
        // back at any time.
        case SOCKET_ERROR_NETWORK_DOWN:
        case SOCKET_ERROR_NETWORK_UNREACHABLE:
        case SOCKET_ERROR_HOST_DOWN:
        case SOCKET_ERROR_HOST_UNREACHABLE:
        // An ICMP report about an earlier datagram to that destination, handed to this send.
        case SOCKET_ERROR_CONNECTION_REFUSED:
        case SOCKET_ERROR_CONNECTION_RESET:
        // A broadcast destination, a "prohibit" route (Linux EACCES) or a firewall rule that
        // refuses the packet (Linux EPERM, Windows WSAEACCES).
        case SOCKET_ERROR_ACCESS_DENIED:
        // A destination that cannot be sent to at all, such as 0.0.0.0 on Windows.
        case SOCKET_ERROR_ADDRESS_NOT_AVAILABLE:
        // Linux says EINVAL for a destination behind a "blackhole" route (ip route add
        // blackhole, an ip rule of that type, fail2ban's route action) while packets from that
        // address still arrive. Windows says WSAEINVAL only for arguments that the server never
        // passes: a send takes the same arguments every time, and they work for every other
        // destination.
        case SOCKET_ERROR_INVALID_ARGUMENT:
        // Longer than the route to the destination takes (a state packet is 16 bytes, so only a
        // route set up against it).
        case SOCKET_ERROR_MESSAGE_TOO_LONG:
            return true;
        // Fatal: the handle is not an open socket (SOCKET_ERROR_BAD_HANDLE,
        // SOCKET_ERROR_NOT_SOCKET), the server passed memory it does not own
        // (SOCKET_ERROR_BAD_ADDRESS), a socket of the wrong kind (SOCKET_ERROR_PROTOCOL_TYPE,
        // SOCKET_ERROR_NOT_SUPPORTED, SOCKET_ERROR_FAMILY_UNSUPPORTED,
        // SOCKET_ERROR_DESTINATION_REQUIRED), the socket library not started
        // (SOCKET_ERROR_NOT_INITIALISED), and any number not named here.
        default:
            return false;
    }
}

void SendDatagram(const Endpoint& endpoint, const void* data, int length) {
    if (PlatformSendTo(endpoint.handle, data, length, endpoint.address) < 0) {
        const int error = PlatformLastSocketError();
        if (!IsDroppableSendError(error)) {
            FatalSocketError("sendto failed: %d", error);
        }
        Count(serverCounters.sendsFailed);
    }
}

ReceiveResult ReceiveDatagram(const Endpoint& endpoint, void* buffer, int size) {
    InetAddress from{};
    ReceiveResult result{0, PlatformReceiveFrom(endpoint.handle, buffer, size, &from), true};
    if (result.length < 0) {
        const int error = PlatformLastSocketError();
        if (error == SOCKET_ERROR_MESSAGE_TOO_LONG) {
            Count(serverCounters.tooLongDatagrams);
        }
        switch (error) {
            case SOCKET_ERROR_WOULD_BLOCK:
            case SOCKET_ERROR_INTERRUPTED:
            // Too long for the buffer: anyone can send one, so it must not end the server.
            case SOCKET_ERROR_MESSAGE_TOO_LONG:
            // Windows reports an ICMP "port unreachable" for an earlier send on the next
            // receive; the listening endpoint never sends, but that is no reason to stop.
            case SOCKET_ERROR_CONNECTION_RESET:
                return ReceiveResult{0, -1, false};
            default:
                FatalSocketError("recvfrom returned SOCKET_ERROR, WSAGetLastError() %d", error);
        }
    }
    result.fromAddress = from.address;
    return result;
}

void FatalSocketError(const char* format, int error) {
    // The scores since the last save are kept, as a stop request keeps them; before the stored
    // scores are loaded (a failure at start-up) there is nothing to keep, and a save would write
    // an empty table over them. The save prints its own line, so it comes before the message.
    if (ScoresLoaded()) {
        DumpScores();
    }
    {
        // The lock is held to the end, so no other thread's line can follow the message.
        serverLock.lock();
        PrintLocked(format, error);
    }
    std::exit(0);
}
