#include "addresses.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testsupport {

std::string AddressText(std::uint32_t address) {
    return std::to_string(address & 0xFF) + "." + std::to_string(address >> 8 & 0xFF) + "." +
           std::to_string(address >> 16 & 0xFF) + "." + std::to_string(address >> 24);
}

namespace {

// A socket of type (SOCK_DGRAM, SOCK_STREAM), close-on-exec, bound to address:port; or -1 with
// errno saying why.
int BoundSocket(int type, std::uint32_t address, int port) {
    const int handle = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        close(handle);
        errno = error;
        return -1;
    }
    return handle;
}

}  // namespace

int OpenUdpSocket(std::uint32_t address, int port) {
    return BoundSocket(SOCK_DGRAM, address, port);
}

int BoundUdpSocket(std::uint32_t address, int port) {
    const int handle = OpenUdpSocket(address, port);
    if (handle < 0) {
        throw std::runtime_error("cannot bind " + AddressText(address) + ":" +
                                 std::to_string(port) + ": " + std::strerror(errno));
    }
    return handle;
}

int SocketPort(int socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return -1;
    }
    return ntohs(local.sin_port);
}

namespace {

// The first port of the range the system picks ports from for port 0 and for connections.
int FirstSystemPickedPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    return range >> first && first > 0 ? first : 32768;
}

// A port of the given socket type (SOCK_DGRAM, SOCK_STREAM) that a bind on address takes right
// now, at random below the system's range; -1 when 200 tries found none.
int PickFreePort(int type, std::uint32_t address) {
    constexpr int LOWEST = 10000;
    const int end = FirstSystemPickedPort();
    if (end - LOWEST < 1000) {
        return -1;
    }
    // Seeded apart in each process and thread: parallel tests then rarely try the same ports.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(LOWEST, end - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(random);
        const int handle = BoundSocket(type, address, port);
        if (handle >= 0) {
            close(handle);
            return port;
        }
        if (errno != EADDRINUSE && errno != EACCES) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

int FreeUdpPort(std::uint32_t address) {
    return PickFreePort(SOCK_DGRAM, address);
}

int FreePort() {
    const int port = FreeUdpPort(INADDR_ANY);
    if (port <= 0) {
        throw std::runtime_error(std::string("no free UDP port: ") + std::strerror(errno));
    }
    return port;
}

int FreeTcpPort() {
    const int port = PickFreePort(SOCK_STREAM, htonl(INADDR_LOOPBACK));
    if (port <= 0) {
        throw std::runtime_error(std::string("no free TCP port: ") + std::strerror(errno));
    }
    return port;
}

}  // namespace testsupport
