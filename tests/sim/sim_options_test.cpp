// The simulator's command line: what each option sets, and the errors for bad values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_options.h"

namespace {

// The usage error, "" when there is none.
std::string Parse(const std::vector<const char*>& arguments, SimOptions& options) {
    // ParseSimOptions fills options and returns a CommandLine with an outcome and a text. Parse
    // keeps the text only for USAGE_ERROR, so every other outcome, help included, comes back as
    // "".
    const CommandLine commandLine = ParseSimOptions(arguments, options);
    return commandLine.outcome == CommandLineOutcome::USAGE_ERROR ? commandLine.text : "";
}

SimOptions ParseGood(std::vector<const char*> arguments) {
    // The two required ports go in front. Each case's own arguments follow them, so they are
    // parsed after the ports.
    arguments.insert(arguments.begin(), {"--port", "5000", "--otherport", "5001"});
    SimOptions options;
    const std::string error = Parse(arguments, options);
    // ASSERT_EQ cannot be used in a function that returns a value. So a parse error is only
    // recorded here, and the options still go back for the caller's check.
    EXPECT_EQ(error, "");
    return options;
}

TEST(SimOptions, DefaultsNeedOnlyThePorts) {
    const SimOptions options = ParseGood({});
    EXPECT_EQ(options.config.port, 5000);
    EXPECT_EQ(options.config.otherPort, 5001);
    EXPECT_EQ(options.config.serverAddress, Ipv4(127, 0, 0, 1));
    EXPECT_EQ(options.config.players, 8);
    EXPECT_EQ(options.config.rate, 60);
    EXPECT_EQ(options.durationSeconds, 10);
    EXPECT_EQ(options.config.killRate, 0);
    // Only the sign is checked: a negative silentAfterSeconds is the default, with no fixed value
    // behind it.
    EXPECT_LT(options.config.silentAfterSeconds, 0);
    EXPECT_FALSE(options.config.sharedAddress);
    EXPECT_EQ(options.config.firstPlayerAddress, Ipv4(127, 0, 0, 2));
    EXPECT_FALSE(options.quiet);
}

TEST(SimOptions, EachOptionSetsItsValueInBothSpellings) {
    struct Case {
        std::vector<const char*> arguments;
        // Each check is a lambda with no captures, so it converts to this plain function pointer.
        bool (*check)(const SimOptions&);
    };
    const Case cases[] = {
        {{"--players", "3"}, [](const SimOptions& o) { return o.config.players == 3; }},
        {{"--players=32"}, [](const SimOptions& o) { return o.config.players == 32; }},
        {{"--rate", "2000"}, [](const SimOptions& o) { return o.config.rate == 2000; }},
        {{"--rate=0.5"}, [](const SimOptions& o) { return o.config.rate == 0.5; }},
        {{"--duration", "2.5"}, [](const SimOptions& o) { return o.durationSeconds == 2.5; }},
        {{"--kill-rate", "1.5"}, [](const SimOptions& o) { return o.config.killRate == 1.5; }},
        {{"--silent-after", "0"},
         [](const SimOptions& o) { return o.config.silentAfterSeconds == 0; }},
        {{"--silent-after=1", "--silent-for=4"},
         [](const SimOptions& o) {
             return o.config.silentAfterSeconds == 1 && o.config.silentForSeconds == 4;
         }},
        {{"--join-timeout", "250"},
         [](const SimOptions& o) { return o.config.joinTimeoutMs == 250; }},
        {{"--drain", "0"}, [](const SimOptions& o) { return o.config.drainMs == 0; }},
        {{"--server", "127.0.0.7"},
         [](const SimOptions& o) {
             return o.config.serverAddress == Ipv4(127, 0, 0, 7) && !o.config.sharedAddress;
         }},
        {{"--first-address", "127.1.0.10"},
         [](const SimOptions& o) { return o.config.firstPlayerAddress == Ipv4(127, 1, 0, 10); }},
        {{"--shared-address", "--bind", "127.0.0.3"},
         [](const SimOptions& o) {
             return o.config.sharedAddress && o.config.bindAddress == Ipv4(127, 0, 0, 3);
         }},
        {{"--quiet"}, [](const SimOptions& o) { return o.quiet; }},
        // A server elsewhere cannot answer loopback addresses: the players share one address.
        {{"--server", "192.168.1.20"},
         [](const SimOptions& o) {
             return o.config.sharedAddress && o.config.serverAddress == Ipv4(192, 168, 1, 20);
         }},
    };
    for (const Case& test : cases) {
        // The trace names the first argument. For "--players=32" that is the whole option, which
        // tells it apart from the "--players" case.
        SCOPED_TRACE(test.arguments[0]);
        EXPECT_TRUE(test.check(ParseGood(test.arguments)));
    }
}

TEST(SimOptions, HelpNeedsNothingElseAndListsEveryOption) {
    for (const char* help : {"--help", "-h"}) {
        SimOptions options;
        // Only the help flag is given, with no ports. The outcome must still be HELP, not the
        // missing-ports usage error.
        const std::vector<const char*> arguments{help};
        const CommandLine commandLine = ParseSimOptions(arguments, options);
        EXPECT_EQ(commandLine.outcome, CommandLineOutcome::HELP);
        // "Exit status" is not an option; it is a piece of help text checked in the same loop.
        for (const char* option :
             {"--server", "--port", "--otherport", "--players", "--rate", "--duration",
              "--kill-rate", "--silent-after", "--silent-for", "--join-timeout", "--drain",
              "--first-address", "--shared-address", "--bind", "--quiet", "Exit status"}) {
            EXPECT_NE(commandLine.text.find(option), std::string::npos) << option;
        }
    }
}

TEST(SimOptions, RepeatedOptionKeepsTheLastValue) {
    // The two spellings are mixed: 3 is given first, then 5, and 5 is the value kept.
    EXPECT_EQ(ParseGood({"--players", "3", "--players=5"}).config.players, 5);
}

TEST(SimOptions, BadArgumentsSayWhatIsWrong) {
    struct Case {
        std::vector<const char*> arguments;
        // The message is searched with find, so a case may give only a prefix, such as "--players:
        // '33'".
        const char* error;  // a part of the message
    };
    const Case cases[] = {
        {{}, "--port and --otherport are needed"},
        {{"--port", "5000"}, "--port and --otherport are needed"},
        {{"--port", "0", "--otherport", "1"}, "--port: '0' is not a port number"},
        {{"--port", "65536", "--otherport", "1"}, "--port: '65536' is not a port number"},
        {{"--port", "50x", "--otherport", "1"}, "--port: '50x' is not"},
        {{"--port", "", "--otherport", "1"}, "--port: '' is not"},
        {{"--port"}, "--port needs a value"},
        {{"--players", "0"}, "--players: '0' is not a number of players from 1 to 32"},
        {{"--players", "33"}, "--players: '33'"},
        {{"--players", "2.5"}, "--players: '2.5'"},
        {{"--rate", "0"}, "--rate: '0' is not packets per second"},
        {{"--rate", "fast"}, "--rate: 'fast'"},
        {{"--rate", "nan"}, "--rate: 'nan'"},
        {{"--duration", "-1"}, "--duration: '-1'"},
        {{"--kill-rate", "-0.1"}, "--kill-rate: '-0.1'"},
        {{"--silent-for", "2"}, "--silent-for needs --silent-after"},
        {{"--server", "127.0.0"}, "--server: '127.0.0' is not an IPv4 address"},
        {{"--server", "127.0.0.256"}, "--server: '127.0.0.256'"},
        {{"--server", "127.0.0.1x"}, "--server: '127.0.0.1x'"},
        {{"--server", " 127.0.0.1"}, "--server: ' 127.0.0.1'"},
        {{"--first-address", "10.0.0.2"}, "is not a loopback address"},
        {{"--first-address", "127.255.255.250", "--players", "8"}, "run past 127.255.255.255"},
        {{"--shared-address", "--first-address", "127.0.0.5"}, "use --bind"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--shared-address=no"}, "--shared-address takes no value"},
        {{"--port", "5000", "--otherport", "5001", "--rate"}, "--rate needs a value"},
        {{"--players=3", "--colour"}, "unknown option '--colour'"},
        {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.error);
        std::vector<const char*> arguments = test.arguments;
        // The ports, when a case does not test them, come after so that the case's own error
        // is the first one found.
        const bool testsPorts = !arguments.empty() && std::string(arguments[0]) == "--port";
        if (!testsPorts && !arguments.empty()) {
            arguments.insert(arguments.end(), {"--port", "5000", "--otherport", "5001"});
        }
        // A fresh SimOptions for each case, so no value from an earlier case carries over.
        SimOptions options;
        // An empty result, meaning no usage error, never contains a non-empty expected part, so a
        // parse that wrongly succeeds fails the case.
        EXPECT_NE(Parse(arguments, options).find(test.error), std::string::npos)
            << Parse(arguments, options);
    }
}

}  // namespace
