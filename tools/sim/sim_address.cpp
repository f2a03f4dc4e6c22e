/*
 * Converts IPv4 addresses between dotted decimal text and the 32-bit form whose first octet sits
 * in the lowest byte. It also steps an address forward by a count, which is how consecutive
 * players get consecutive loopback addresses.
 */
#include "sim_address.h"

#include <cstdio>

bool ParseIpv4(const std::string& text, std::uint32_t& address) {
    int octets[4];
    char tail = 0;
    // The trailing %c catches any character after the fourth octet, so a count of 5 means extra
    // text and fails. A count of 3, as for "1.2.3", fails too.
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d%c", &octets[0], &octets[1], &octets[2], &octets[3],
                    &tail) != 4) {
        return false;
    }
    for (const int octet : octets) {
        if (octet < 0 || octet > 255) {
            return false;
        }
    }
    // sscanf accepts signs and blanks; an address has only digits and dots.
    if (text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    address = Ipv4(octets[0], octets[1], octets[2], octets[3]);
    return true;
}

std::string FormatIpv4(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF,
                  (address >> 16) & 0xFF, address >> 24);
    return text;
}

std::uint32_t NextIpv4(std::uint32_t address, int count) {
    // Network order to a number, add, and back.
    const std::uint32_t host = (address & 0xFF) << 24 | ((address >> 8) & 0xFF) << 16 |
                               ((address >> 16) & 0xFF) << 8 | address >> 24;
    const std::uint32_t next = host + static_cast<std::uint32_t>(count);
    return Ipv4(static_cast<int>(next >> 24), static_cast<int>((next >> 16) & 0xFF),
                static_cast<int>((next >> 8) & 0xFF), static_cast<int>(next & 0xFF));
}
