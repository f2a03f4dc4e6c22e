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

// Free ports for a program under test to bind. Each is picked at random below the range the
// system hands out for sockets bound to port 0 and for connections, and tried with a bind: a
// port from that range could go to another test's socket (a player's, a connection's) between
// the pick and the program's own bind, while one below it is only ever taken by a bind that asks
// for it.

// A UDP port that is free on address right now, or -1.
int FreeUdpPort(std::uint32_t address);

// A UDP port free on every address (0.0.0.0) right now; throws when there is none.
int FreePort();

// A TCP port free on 127.0.0.1 right now; throws when there is none.
int FreeTcpPort();

}  // namespace testsupport
