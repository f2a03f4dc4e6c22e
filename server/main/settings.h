// The optional settings of svrcfg.ini: lines of the form "key= value" after the two ports, in any
// order. A file without them runs the server exactly as before; text that is not a known setting
// is ignored, as it always was.
//
//   busypoll= 1          the main loop polls without pausing (the default); 0: it sleeps in the
//                        kernel until a datagram, a key, a stop request or a player's deadline
//   http= ADDRESS:PORT   serve metrics, a health check and the leaderboard over HTTP on that
//                        IPv4 address and TCP port (0.0.0.0 for every address); off by default
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ServerSettings {
    bool busyPoll = true;
    bool httpEnabled = false;
    std::uint32_t httpAddress = 0;  // octets in transmission order, as the slots hold addresses
    std::uint16_t httpPort = 0;
};

// The settings of this run, read at start-up.
extern ServerSettings serverSettings;

// Reads the settings from the text that follows the two ports. A line whose first word is a known
// key (with or without blanks before its "=") sets it; the last such line of a key counts. Returns
// false on a known key with a value it cannot take, with error set to a one-line explanation that
// names the key, the value and what it may be (without the file's name or a line end).
bool ParseSettings(std::string_view text, ServerSettings& settings, std::string& error);

// "a.b.c.d:port" with each octet 0 to 255 and port 1 to 65535. Returns false on anything else.
bool ParseIpv4Endpoint(std::string_view text, std::uint32_t& address, std::uint16_t& port);
