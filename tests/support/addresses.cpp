#include "addresses.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

std::string AddressText(std::uint32_t address) {
    return std::to_string(address & 0xFF) + "." + std::to_string(address >> 8 & 0xFF) + "." +
           std::to_string(address >> 16 & 0xFF) + "." + std::to_string(address >> 24);
}

int OpenUdpSocket(std::uint32_t address, int port) {
    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

int FreeUdpPort(std::uint32_t address) {
    const int handle = OpenUdpSocket(address, 0);
    if (handle < 0) {
        return -1;
    }
    const int port = SocketPort(handle);
    close(handle);
    return port;
}

int FreePort() {
    const int port = FreeUdpPort(INADDR_ANY);
    if (port <= 0) {
        throw std::runtime_error(std::string("no free UDP port: ") + std::strerror(errno));
    }
    return port;
}

}  // namespace testsupport
