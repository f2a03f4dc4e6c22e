// IPv4 addresses as the player simulator names them on its command line and in its report.
#pragma once

#include <cstdint>
#include <string>

// An IPv4 address as the server and the sockets hold it: first octet in the lowest byte.
constexpr std::uint32_t Ipv4(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
           static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

inline constexpr std::uint32_t LOCALHOST = Ipv4(127, 0, 0, 1);

// Parses four dotted decimal octets. Returns false for anything else.
bool ParseIpv4(const std::string& text, std::uint32_t& address);

// "127.0.0.2".
std::string FormatIpv4(std::uint32_t address);

// Whether the address lies in 127.0.0.0/8, where every address is this machine's.
constexpr bool IsLoopback(std::uint32_t address) {
    return (address & 0xFF) == 127;
}

// The address count steps above address (127.0.0.2 plus 3 is 127.0.0.5).
std::uint32_t NextIpv4(std::uint32_t address, int count);
