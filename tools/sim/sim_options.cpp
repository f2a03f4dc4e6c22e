/*
 * Turns the command line into SimOptions for the simulator. A table gives every option that takes
 * a value its range, its type for the help and the wording of its error; CLI11 validates each
 * given value through ParseValue and keeps it as text, and after a successful parse each given
 * value is read again and stored by name. Checks that span several options come last, once all
 * values are in the configuration.
 */
#include "sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char* DESCRIPTION =
    "Plays simulated players against a Nightcomet II server, to see that it works before real\n"
    "players come: each player joins, sends 16-byte state packets and counts the relays that\n"
    "come back, with their latency. --port and --otherport are the two ports of the server's\n"
    "svrcfg.ini (\"port=\" and \"otherport=\").\n";

constexpr const char* FOOTER =
    "Against a server on this machine (127.x.x.x) player n sends from and receives on its own\n"
    "address, 127.0.0.2 plus n, at the otherport. Against a server elsewhere all players share\n"
    "one address and one socket at the otherport: the server then matches every state packet\n"
    "to the lowest slot of that address, drops the others after 3 s, and sends each relay once\n"
    "per slot the address holds, so relays are counted once for the address as a whole.\n"
    "Only datagrams from the --server address count.\n"
    "\n"
    "Exit status: 0 when relays came back, 1 when nothing did, 2 for a usage error.";

bool ParseNumber(const char* text, double& value) {
    // Needed because strtod on an empty string leaves end at the terminator and would pass it as
    // 0.
    if (*text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    // Rejects trailing text, out-of-range values (errno) and the infinities and NaN that strtod
    // also accepts.
    return *end == '\0' && errno == 0 && std::isfinite(value);
}

bool ParseInteger(const char* text, long& value) {
    if (*text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    // Signs and leading spaces pass here; a negative count is caught later by the option's lowest
    // bound.
    return *end == '\0' && errno == 0;
}

std::string Quoted(const char* text) {
    return std::string("'") + text + "'";
}

// Every option that takes a value: its name, what the value is, and where it goes.
enum class ValueKind { PORT, INTEGER, NUMBER, ADDRESS };

struct ValueOption {
    const char* name;
    ValueKind kind;
    double lowest;
    double highest;
    const char* meaning;
    const char* typeName;
    const char* help;
};

// lowest and highest are inclusive and apply to PORT, INTEGER and NUMBER; ADDRESS options never
// reach the range check, so their zeros are unused. meaning completes the error, as in "'40' is
// not a number of players from 1 to 32"; 86400 * 7 is one week in seconds.
constexpr ValueOption VALUE_OPTIONS[] = {
    {"--server", ValueKind::ADDRESS, 0, 0, "an IPv4 address such as 127.0.0.1", "ADDRESS",
     "the server's IPv4 address (default 127.0.0.1)"},
    {"--port", ValueKind::PORT, 1, 65535, "a port number from 1 to 65535", "PORT",
     "the port the server listens on (its \"port\"); needed"},
    {"--otherport", ValueKind::PORT, 1, 65535, "a port number from 1 to 65535", "PORT",
     "the port the server sends to (its \"otherport\"); needed"},
    {"--players", ValueKind::INTEGER, 1, MAX_SIM_PLAYERS, "a number of players from 1 to 32", "N",
     "simulated players, 1 to 32 (default 8; the server has 8\nslots, so players beyond the "
     "eighth get no reply)"},
    {"--rate", ValueKind::NUMBER, 0.1, 100000, "packets per second, from 0.1 to 100000", "N",
     "state packets per second per player (default 60)"},
    {"--duration", ValueKind::NUMBER, 0.1, 86400 * 7, "seconds, more than 0", "SECONDS",
     "how long the players send (default 10)"},
    {"--kill-rate", ValueKind::NUMBER, 0, 100000, "kills per second, 0 or more", "N",
     "kill reports per second over all players (default 0)"},
    {"--silent-after", ValueKind::NUMBER, 0, 86400 * 7, "seconds, 0 or more", "SECONDS",
     "the last player stops sending after this long, so that\nthe server drops it (after 3 s of "
     "silence)"},
    {"--silent-for", ValueKind::NUMBER, 0.001, 86400 * 7, "seconds, more than 0", "SECONDS",
     "how long it stays silent (default: for good); after\nmore than 3 s it joins again"},
    {"--join-timeout", ValueKind::INTEGER, 1, 600000, "milliseconds, from 1 to 600000", "MS",
     "how long each join waits for its reply (default 2000)"},
    {"--drain", ValueKind::INTEGER, 0, 600000, "milliseconds, from 0 to 600000", "MS",
     "how long relays are awaited after the last send\n(default 500)"},
    {"--first-address", ValueKind::ADDRESS, 0, 0, "a loopback address such as 127.0.0.2", "ADDRESS",
     "the first player's loopback address (default 127.0.0.2)"},
    {"--bind", ValueKind::ADDRESS, 0, 0, "a local IPv4 address, or 0.0.0.0 for any", "ADDRESS",
     "the local address for --shared-address (default: any)"},
};
constexpr std::size_t VALUE_OPTION_COUNT = std::size(VALUE_OPTIONS);

void Store(SimOptions& options, const std::string& name, double number, std::uint32_t address) {
    SimConfig& config = options.config;
    // Truncation loses nothing for PORT and INTEGER options, whose values are whole; it is ignored
    // for the others.
    const int integer = static_cast<int>(number);
    if (name == "--server") {
        config.serverAddress = address;
    } else if (name == "--port") {
        config.port = integer;
    } else if (name == "--otherport") {
        config.otherPort = integer;
    } else if (name == "--players") {
        config.players = integer;
    } else if (name == "--rate") {
        config.rate = number;
    } else if (name == "--duration") {
        options.durationSeconds = number;
    } else if (name == "--kill-rate") {
        config.killRate = number;
    } else if (name == "--silent-after") {
        config.silentAfterSeconds = number;
    } else if (name == "--silent-for") {
        config.silentForSeconds = number;
    } else if (name == "--join-timeout") {
        config.joinTimeoutMs = integer;
    } else if (name == "--drain") {
        config.drainMs = integer;
    } else if (name == "--first-address") {
        config.firstPlayerAddress = address;
    } else if (name == "--bind") {
        config.bindAddress = address;
    }
}

// Reads text as the option's value: "" and the value in number or address when it is good,
// otherwise what is wrong.
std::string ParseValue(const ValueOption& option, const std::string& text, double& number,
                       std::uint32_t& address) {
    // Built up front, since every failure, syntax or range, gives the same message.
    const std::string bad = Quoted(text.c_str()) + " is not " + option.meaning;
    if (option.kind == ValueKind::ADDRESS) {
        return ParseIpv4(text, address) ? "" : bad;
    }
    if (option.kind == ValueKind::NUMBER) {
        if (!ParseNumber(text.c_str(), number)) {
            return bad;
        }
    } else {
        long integer = 0;
        if (!ParseInteger(text.c_str(), integer)) {
            return bad;
        }
        number = static_cast<double>(integer);
    }
    // Integers are compared after conversion to double, so --players 40 fails against the highest
    // of 32.
    return number < option.lowest || number > option.highest ? bad : "";
}

CommandLine UsageError(std::string message) {
    return {CommandLineOutcome::USAGE_ERROR, std::move(message)};
}

}  // namespace

CommandLine ParseSimOptions(std::span<const char* const> arguments, SimOptions& options) {
    CLI::App app(DESCRIPTION, "nightcomet-sim");
    PrepareCommandLine(app);
    app.footer(FOOTER);
    std::array<std::string, VALUE_OPTION_COUNT> values;
    std::array<CLI::Option*, VALUE_OPTION_COUNT> given{};
    for (std::size_t index = 0; index < VALUE_OPTION_COUNT; ++index) {
        const ValueOption& option = VALUE_OPTIONS[index];
        given[index] = app.add_option(option.name, values[index], option.help)
                           ->type_name(option.typeName)
                           ->check(CLI::Validator(
                               [&option](std::string& text) {
                                   double number = 0;
                                   std::uint32_t address = 0;
                                   return ParseValue(option, text, number, address);
                               },
                               ""));
    }
    app.add_flag("--shared-address", options.config.sharedAddress,
                 "all players on one address, as against a server elsewhere");
    app.add_flag("--quiet", options.quiet, "no live status line");
    const CommandLine commandLine = ParseCommandLine(app, arguments);
    if (commandLine.outcome != CommandLineOutcome::RUN) {
        return commandLine;
    }
    // Looks an option up by name in the table; a name that is not there counts as not given.
    const auto wasGiven = [&](std::string_view name) {
        for (std::size_t index = 0; index < VALUE_OPTION_COUNT; ++index) {
            if (name == VALUE_OPTIONS[index].name) {
                return given[index]->count() > 0;
            }
        }
        return false;
    };
    // The validator threw its parsed value away, so each given value is parsed again here; it
    // already passed, so the result is not checked.
    for (std::size_t index = 0; index < VALUE_OPTION_COUNT; ++index) {
        if (given[index]->count() > 0) {
            double number = 0;
            std::uint32_t address = 0;
            ParseValue(VALUE_OPTIONS[index], values[index], number, address);
            Store(options, VALUE_OPTIONS[index].name, number, address);
        }
    }
    // Checked after storing, since CLI11 has no bound on these and the defaults of 0 are not
    // ports.
    if (!wasGiven("--port") || !wasGiven("--otherport")) {
        return UsageError(
            "--port and --otherport are needed: the two ports of the server's svrcfg.ini");
    }
    SimConfig& config = options.config;
    // silentAfterSeconds stays at its default of -1 only when --silent-after was not given, since
    // given values are 0 or more.
    if (wasGiven("--silent-for") && config.silentAfterSeconds < 0) {
        return UsageError("--silent-for needs --silent-after");
    }
    // Done before the address checks below, so that a server elsewhere skips the loopback checks
    // and a --first-address with it is refused.
    if (!IsLoopback(config.serverAddress)) {
        config.sharedAddress = true;  // the players' own loopback addresses cannot reach it
    }
    if (!config.sharedAddress && !IsLoopback(config.firstPlayerAddress)) {
        return UsageError("--first-address: " + FormatIpv4(config.firstPlayerAddress) +
                          " is not a loopback address (127.x.x.x)");
    }
    if (!config.sharedAddress &&
        !IsLoopback(NextIpv4(config.firstPlayerAddress, config.players - 1))) {
        return UsageError("--players: " + std::to_string(config.players) + " players from " +
                          FormatIpv4(config.firstPlayerAddress) + " run past 127.255.255.255");
    }
    // In shared mode firstPlayerAddress is not used, so giving it is an error rather than silently
    // ignored.
    if (wasGiven("--first-address") && config.sharedAddress) {
        return UsageError(
            "--first-address is for players on their own loopback addresses, not with "
            "--shared-address or a server elsewhere (use --bind)");
    }
    return commandLine;
}
