// IPv4 addresses as the server holds them, UDP sockets on them and free ports: the one place
// where the tests, the benchmark and the fuzz harnesses build an address or look for a port.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// An IPv4 address a.b.c.d as the server holds it (first octet in the lowest byte).
constexpr std::uint32_t Address(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
           static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

// The loopback address 127.0.0.lastOctet; every 127.x.y.z is the host's own on Linux.
constexpr std::uint32_t LoopbackAddress(int lastOctet) {
    return Address(127, 0, 0, lastOctet);
}

// a.b.c.d, as the server prints an address.
std::string AddressText(std::uint32_t address);

// A UDP socket (close-on-exec) bound to address:port (port 0: one the system picks), or -1.
int OpenUdpSocket(std::uint32_t address, int port);

// The same, for tests: throws when the socket cannot be had.
int BoundUdpSocket(std::uint32_t address, int port);

// The port a socket is bound to, or -1.
int SocketPort(int socket);

// A UDP port that is free on address right now (bound with port 0 and given back), or -1.
int FreeUdpPort(std::uint32_t address);

// A UDP port free on every address (0.0.0.0) right now; throws when there is none.
int FreePort();

}  // namespace testsupport
