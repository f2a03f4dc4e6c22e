// Reading svrcfg.ini: two scanf patterns, "port= %d\n" then "otherport= %d\n".
#include "main/settings.h"
#include "unit_support.h"

namespace {

// The expected ports after reading text; both start at 0, so 0 means the pattern for that port did
// not match.
struct ConfigCase {
    const char* name;
    std::string text;
    std::int32_t port;
    std::int32_t otherPort;
};

// Test names show the case by its name.
void PrintTo(const ConfigCase& value, std::ostream* out) {
    *out << value.name;
}

class ConfigTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTest, ReadsThePortsAsScanfWould) {
    const ScratchFolder folder;
    WriteFile("svrcfg.ini", GetParam().text);
    std::int32_t port = 0;
    std::int32_t otherPort = 0;
    // The call must succeed whenever the file exists, however little of it matches.
    ASSERT_TRUE(ReadServerConfig("svrcfg.ini", port, otherPort));
    EXPECT_EQ(port, GetParam().port);
    EXPECT_EQ(otherPort, GetParam().otherPort);
}

// The expected values follow scanf rules: white space in a pattern matches any run of blanks and
// line ends, or none, so WhiteSpaceAndBlankLines gives 7 and 8. A literal matches no leading white
// space, so LeadingBlankLine and LeadingSpace read nothing. A mismatch ends the first pattern
// without consuming the text, so in KeysSwapped the second pattern still reads 1. In
// CommentBetween, "otherport" meets "#" and fails. Text after the two patterns is left unread.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTest,
    testing::Values(
        ConfigCase{"WellFormed", "port= 27015\notherport= 27016\n", 27015, 27016},
        ConfigCase{"NoSpaceAfterEquals", "port=27015\notherport=27016\n", 27015, 27016},
        ConfigCase{"NoFinalLineEnd", "port= 1\notherport= 2", 1, 2},
        ConfigCase{"WindowsLineEnds", "port= 1\r\notherport= 2\r\n", 1, 2},
        ConfigCase{"WhiteSpaceAndBlankLines", "port=  \n\t 7\n\n\n  otherport=\n8\n", 7, 8},
        ConfigCase{"BothOnOneLine", "port= 3 otherport= 4\n", 3, 4},
        ConfigCase{"Signs", "port= -5\notherport= +7\n", -5, 7},
        ConfigCase{"NotValidated", "port= 70000\notherport= 99999999\n", 70000, 99999999},
        ConfigCase{"KeysSwapped", "otherport= 1\nport= 2\n", 0, 1},
        ConfigCase{"SpaceBeforeEquals", "port = 1\notherport= 2\n", 0, 0},
        ConfigCase{"PortNotANumber", "port= abc\notherport= 2\n", 0, 0},
        ConfigCase{"CommentBetween", "port= 1\n# transmit\notherport= 2\n", 1, 0},
        ConfigCase{"UpperCase", "PORT= 1\nOTHERPORT= 2\n", 0, 0},
        ConfigCase{"LeadingBlankLine", "\nport= 1\notherport= 2\n", 0, 0},
        ConfigCase{"LeadingSpace", " port= 1\notherport= 2\n", 0, 0},
        ConfigCase{"ByteOrderMark", "\xEF\xBB\xBFport= 1\notherport= 2\n", 0, 0},
        ConfigCase{"OnlyPort", "port= 9\n", 9, 0}, ConfigCase{"Empty", "", 0, 0},
        ConfigCase{"TrailingTextIgnored", "port= 1\notherport= 2\nport= 3\n", 1, 2}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The starting values are not 0, so a write of either port would show.
TEST(ConfigFile, MissingFileIsReportedAndLeavesThePorts) {
    const ScratchFolder folder;
    std::int32_t port = 11;
    std::int32_t otherPort = 12;
    EXPECT_FALSE(ReadServerConfig("svrcfg.ini", port, otherPort));
    EXPECT_EQ(port, 11);
    EXPECT_EQ(otherPort, 12);
}

// Start-up without svrcfg.ini: one line naming the file and its keys, then status 1.
TEST(ConfigFileDeathTest, StartUpWithoutTheFileExitsWithStatusOne) {
    // With dup2, the child's standard output goes to standard error, which EXPECT_EXIT matches;
    // the anchored pattern allows exactly one line.
    const ScratchFolder folder;
    fake::Reset();
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            StartServer();
        },
        testing::ExitedWithCode(1),
        "^Cannot open svrcfg.ini: .*\"port= <listening port>\".*\"otherport= <transmitting "
        "port>\"\n$");
}

// Start-up over the fake platform in a scratch folder, both ports unset.
class StartUpTest : public testing::Test {
protected:
    // listenPort and transmitPort are globals that an earlier test in the same process may have
    // set, so each test starts them at 0.
    void SetUp() override {
        fake::Reset();
        listenPort = 0;
        transmitPort = 0;
        CreateScoreTable();  // as a new process has it: no stored scores loaded
    }
    const ScratchFolder folder_;
};

// Start-up must start the dump timer exactly once, with the dump period and DumpScores as its
// routine.
TEST_F(StartUpTest, BindsTheListenPortStartsTheDumpAndPrintsThePorts) {
    WriteFile("svrcfg.ini", "port= 27015\notherport= 27016\n");
    const std::string console = CaptureOutput(StartServer);
    EXPECT_EQ(console, "Transmitting port: 27016 | Listening on 27015\n");
    EXPECT_EQ(listenPort, 27015);
    EXPECT_EQ(transmitPort, 27016);
    // The endpoint holds the port in network byte order, the setting in host order.
    EXPECT_EQ(listenEndpoint.address.port, HostToNetwork16(27015));
    EXPECT_EQ(listenEndpoint.address.address, ANY_ADDRESS);
    EXPECT_EQ(fake::state.timerStarts, 1);
    EXPECT_EQ(fake::state.timerPeriod, SCORE_DUMP_INTERVAL_MS);
    EXPECT_EQ(fake::state.timerRoutine, &DumpScores);
}

// A save that comes while the stored scores are still being loaded (a load held up past the
// dump's period by a hung network mount) writes nothing and says why, after the ports message as
// ever; once they are loaded, saves write them.
TEST_F(StartUpTest, SaveBeforeTheScoresAreLoadedWritesNothing) {
    WriteFile("svrcfg.ini", "port= 27015\notherport= 27016\n");
    std::string stored(SCORES_FILE_SIZE, '\0');
    stored[0] = 1;   // one record
    stored[4] = 10;  // at 10.0.0.0
    stored[8] = 7;   // with 7 kills
    WriteFile(SCORES_FILE, stored);
    int dumps = 0;
    // The counter makes only the first file call run the routine; later file calls, such as those
    // of the dump run at the end, do not run it again.
    fake::state.onResolveFile = [&dumps] {
        // The first file call of the load: the timer's period runs out right now.
        if (dumps++ == 0) {
            fake::state.timerRoutine();
        }
    };
    EXPECT_EQ(CaptureOutput(StartServer),
              "Transmitting port: 27016 | Listening on 27015\n"
              "Could not save score records to scores.bin (the stored scores are not loaded "
              "yet); the old file is kept\n");
    // The refused save left the stored file as it was, and left no temporary file behind.
    EXPECT_EQ(ReadFile(SCORES_FILE), stored);
    EXPECT_FALSE(std::filesystem::exists(SCORES_TEMP_FILE));
    // The load still finished after the refused save and took in the one stored record.
    ASSERT_EQ(scoreTable->recordCount, 1u);
    EXPECT_EQ(scoreTable->records[0].kills, 7);
    // Once loaded, a dump writes the same single record, so the file must equal the image written
    // at the start, byte for byte.
    EXPECT_EQ(CaptureOutput(fake::state.timerRoutine), "Dumping score records\n");
    EXPECT_EQ(ReadFile(SCORES_FILE), stored);
}

// A socket failure at start-up ends the server with its message before the stored scores are
// loaded: nothing is saved, so the stored scores stay as they are.
struct StartUpFailure {
    // Errors the fake platform returns from the socket and bind calls; 0 lets that call succeed,
    // as PortInUse shows by reaching bind.
    const char* name;
    int socketError;
    int bindError;
    const char* message;
};

class StartUpFailureTest : public StartUpTest,
                           public testing::WithParamInterface<StartUpFailure> {};

TEST_P(StartUpFailureTest, EndsWithItsMessageAndLeavesTheStoredScores) {
    WriteFile("svrcfg.ini", "port= 27015\notherport= 27016\n");
    WriteFile(SCORES_FILE, "stored scores");
    fake::state.socketError = GetParam().socketError;
    fake::state.bindError = GetParam().bindError;
    // These failures end with status 0, and the pattern has no line end, so the message is all
    // that is printed.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            StartServer();
        },
        testing::ExitedWithCode(0), std::string("^") + GetParam().message + "$");
    // The file written before the death test must still hold exactly what was written.
    EXPECT_EQ(ReadFile(SCORES_FILE), "stored scores");
}

INSTANTIATE_TEST_SUITE_P(ListeningEndpoint, StartUpFailureTest,
                         testing::Values(StartUpFailure{"NoSocket", SOCKET_ERROR_TOO_MANY_OPEN, 0,
                                                        "socket failed: 10024"},
                                         StartUpFailure{"PortInUse", 0, SOCKET_ERROR_ADDRESS_IN_USE,
                                                        "bind failed: 10048"}),
                         [](const testing::TestParamInfo<StartUpFailure>& info) {
                             return info.param.name;
                         });

// A missing key leaves its port at 0. With no listening port the system picks one; with no
// transmitting port nothing could ever be sent, so start-up ends with one line and status 1.
TEST_F(StartUpTest, MissingListeningKeyGivesPortZero) {
    // The listening port is left at 0, and start-up goes on and prints it.
    WriteFile("svrcfg.ini", "otherport= 1\n");
    EXPECT_EQ(CaptureOutput(StartServer), "Transmitting port: 1 | Listening on 0\n");
}

using StartUpDeathTest = StartUpTest;

TEST_F(StartUpDeathTest, MissingTransmittingKeyEndsStartUp) {
    // The upper-case key matches neither pattern, so the transmitting port stays 0.
    WriteFile("svrcfg.ini", "PORT= 1\n");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            StartServer();
        },
        testing::ExitedWithCode(1),
        "^svrcfg.ini gives no transmitting port: it must hold the lines \"port= <listening "
        "port>\" and \"otherport= <transmitting port>\"\n$");
}

// The optional settings after the two ports.
struct SettingsCase {
    // The defaults are the expected values when the file sets nothing; invalid cases check only
    // that an error is given.
    const char* name;
    std::string text;  // the whole svrcfg.ini
    bool valid;
    bool busyPoll = true;
    bool httpEnabled = false;
    std::uint32_t httpAddress = 0;
    std::uint16_t httpPort = 0;
};

void PrintTo(const SettingsCase& value, std::ostream* out) {
    *out << value.name;
}

class SettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, AreReadAfterThePorts) {
    const SettingsCase& test = GetParam();
    const ScratchFolder folder;
    WriteFile("svrcfg.ini", test.text);
    std::int32_t port = 0;
    std::int32_t otherPort = 0;
    std::string rest;
    // The fourth argument receives the text after the two ports, which ParseSettings then reads.
    ASSERT_TRUE(ReadServerConfig("svrcfg.ini", port, otherPort, &rest));
    ServerSettings settings;
    std::string error;
    // On a mismatch, the error text is printed with the failure.
    EXPECT_EQ(ParseSettings(rest, settings, error), test.valid) << error;
    if (test.valid) {
        EXPECT_EQ(settings.busyPoll, test.busyPoll);
        EXPECT_EQ(settings.httpEnabled, test.httpEnabled);
        EXPECT_EQ(settings.httpAddress, test.httpAddress);
        EXPECT_EQ(settings.httpPort, test.httpPort);
    } else {
        // Every rejected setting must give a reason.
        EXPECT_FALSE(error.empty());
    }
}

// Built with the fake's Address helper, so it compares in the same form that ParseSettings stores.
constexpr std::uint32_t LOCALHOST = fake::Address(127, 0, 0, 1);

// Unlike the port patterns, settings allow blanks around "=" and Windows line ends, and may share
// the ports' line. Only the exact lower-case key counts, so "BUSYPOLL= x" and "busypolls= x" are
// ignored. The last busypoll wins. busypoll takes only 0 or 1. http needs four decimal octets of
// at most 255, then a port from 1 to 65535 with no sign.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsTest,
    testing::Values(
        SettingsCase{"None", "port= 1\notherport= 2\n", true, true, false, 0, 0},
        SettingsCase{"BusyPollOff", "port= 1\notherport= 2\nbusypoll= 0\n", true, false, false, 0,
                     0},
        SettingsCase{"BusyPollOn", "port= 1\notherport= 2\nbusypoll= 1\n", true, true, false, 0, 0},
        SettingsCase{"BusyPollGarbage", "port= 1\notherport= 2\nbusypoll= yes\n", false},
        SettingsCase{"BusyPollEmpty", "port= 1\notherport= 2\nbusypoll=\n", false},
        SettingsCase{"BusyPollTwo", "port= 1\notherport= 2\nbusypoll= 2\n", false},
        SettingsCase{"BlanksAndWindowsLineEnds", "port= 1\r\notherport= 2\r\n  busypoll =  0 \r\n",
                     true, false, false, 0, 0},
        SettingsCase{"OnTheLineOfThePorts", "port= 1 otherport= 2 busypoll= 0", true, false, false,
                     0, 0},
        SettingsCase{"LastOneCounts", "port= 1\notherport= 2\nbusypoll= 0\nbusypoll= 1\n", true,
                     true, false, 0, 0},
        SettingsCase{"UnknownTextIgnored",
                     "port= 1\notherport= 2\n# comment\nBUSYPOLL= x\nbusypolls= x\nhello\n", true,
                     true, false, 0, 0},
        SettingsCase{"Http", "port= 1\notherport= 2\nhttp= 127.0.0.1:9200\nbusypoll= 0\n", true,
                     false, true, LOCALHOST, 9200},
        SettingsCase{"HttpEveryAddress", "port= 1\notherport= 2\nhttp= 0.0.0.0:65535\n", true, true,
                     true, 0, 65535},
        SettingsCase{"HttpNoPort", "port= 1\notherport= 2\nhttp= 127.0.0.1\n", false},
        SettingsCase{"HttpPortZero", "port= 1\notherport= 2\nhttp= 127.0.0.1:0\n", false},
        SettingsCase{"HttpPortTooBig", "port= 1\notherport= 2\nhttp= 127.0.0.1:65536\n", false},
        SettingsCase{"HttpOctetTooBig", "port= 1\notherport= 2\nhttp= 256.0.0.1:80\n", false},
        SettingsCase{"HttpThreeOctets", "port= 1\notherport= 2\nhttp= 10.0.1:80\n", false},
        SettingsCase{"HttpFiveOctets", "port= 1\notherport= 2\nhttp= 1.2.3.4.5:80\n", false},
        SettingsCase{"HttpName", "port= 1\notherport= 2\nhttp= localhost:80\n", false},
        SettingsCase{"HttpSigned", "port= 1\notherport= 2\nhttp= 1.2.3.4:+80\n", false}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

using SettingsDeathTest = StartUpTest;

// A setting with a value it cannot take stops start-up with one line naming the file, the key
// and what it may be; so does a setting before the ports, which leaves no transmitting port.
TEST_F(SettingsDeathTest, BadValueEndsStartUp) {
    // Parentheses are escaped because the expected message is a regular expression.
    WriteFile("svrcfg.ini", "port= 1\notherport= 2\nbusypoll= fast\n");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            StartServer();
        },
        testing::ExitedWithCode(1),
        "^svrcfg.ini: busypoll must be 0 \\(wait in the kernel\\) or 1 \\(poll without "
        "pausing\\), not \"fast\"\n$");
}

// The setting's line makes "port= %d" fail at the first byte, so neither port is read and start-up
// ends as with no transmitting port.
TEST_F(SettingsDeathTest, SettingBeforeThePortsLeavesNoTransmittingPort) {
    WriteFile("svrcfg.ini", "busypoll= 0\nport= 1\notherport= 2\n");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            StartServer();
        },
        testing::ExitedWithCode(1), "^svrcfg.ini gives no transmitting port: ");
}

// Each start reads the settings afresh: the second file has no busypoll line, so busyPoll returns
// to its default instead of staying at 0 from the first run.
TEST_F(StartUpTest, SettingsOfARunAreThoseOfItsFile) {
    WriteFile("svrcfg.ini", "port= 27015\notherport= 27016\nbusypoll= 0\n");
    CaptureOutput(StartServer);
    EXPECT_FALSE(serverSettings.busyPoll);
    WriteFile("svrcfg.ini", "port= 27015\notherport= 27016\n");
    CaptureOutput(StartServer);
    EXPECT_TRUE(serverSettings.busyPoll);
}

}  // namespace
