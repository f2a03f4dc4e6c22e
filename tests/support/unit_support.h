// Shared pieces of the unit tests: a server reset to its start-up state over the fake platform,
// datagrams in and out, console capture and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "fake_platform.h"
#include "main/server.h"
#include "relay/relay.h"
#include "scores/scores.h"
#include "scratch_folder.h"

inline constexpr int TEST_TRANSMIT_PORT = 5000;

inline std::vector<std::uint8_t> JoinBytes() {
    return {JOIN_REQUEST.begin(), JOIN_REQUEST.end()};
}

// A 16-byte state packet whose state bytes are seed, seed + 1, ... and whose flags are flags.
inline std::vector<std::uint8_t> StateBytes(std::uint8_t seed, std::uint8_t flags) {
    std::vector<std::uint8_t> bytes(STATE_PACKET_SIZE);
    for (int index = 0; index < STATE_PACKET_SIZE - 1; ++index) {
        bytes[index] = static_cast<std::uint8_t>(seed + index);
    }
    bytes[STATE_PACKET_SIZE - 1] = flags;
    return bytes;
}

// The flags byte of a packet that reports its sender killed by killer.
constexpr std::uint8_t KilledBy(int killer) {
    return static_cast<std::uint8_t>(FLAG_KILLED | killer << FLAG_KILLER_SHIFT);
}

// Console lines reach standard output from the console's writer thread: a test waits this long
// for them, which a loaded machine never needs.
inline constexpr std::uint32_t TEST_FLUSH_MS = 30000;

// Runs fn with standard output captured, and returns what it printed: the lines printed before
// are out first, and fn's lines are waited for.
inline std::string CaptureOutput(const std::function<void()>& fn) {
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    testing::internal::CaptureStdout();
    fn();
    EXPECT_TRUE(FlushConsole(TEST_FLUSH_MS));
    return testing::internal::GetCapturedStdout();
}

// The count of the console's line about dropped lines (given without its line end), or -1 for
// any other line.
inline long long DroppedLinesIn(const std::string& line) {
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "(%llu console line", &count) != 1) {
        return -1;
    }
    char expected[128];
    std::snprintf(expected, sizeof expected, DROPPED_LINES_FORMAT, count, count == 1 ? "" : "s");
    return line + "\n" == expected ? static_cast<long long>(count) : -1;
}

// A death test's child runs the test again in a new process ("threadsafe"), rather than going on
// from a fork of this one, where the console's writer thread would be missing. Set once the
// flags are read, from a global environment. What the test program has printed so far goes out
// now, so that a child that sends its standard output to the checked standard error sends only
// the server's lines there.
class DeathTestsStartAfresh : public testing::Environment {
public:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        std::fflush(stdout);
    }
};
inline testing::Environment* const deathTestsStartAfresh =
    testing::AddGlobalTestEnvironment(new DeathTestsStartAfresh);

using testsupport::ReadFile;
using testsupport::WriteFile;

// A scratch folder that is the current folder while the test runs.
class ScratchFolder : public testsupport::ScratchFolder {
public:
    ScratchFolder()
        : testsupport::ScratchFolder("nightcomet-unit"),
          previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(Path());
    }
    ~ScratchFolder() { std::filesystem::current_path(previous_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return Path(); }

private:
    std::filesystem::path previous_;
};

// GoogleTest runs a death test's statement in a new process that runs the test again from its
// start ("threadsafe": the console's writer thread must be there). A test that looks at what the
// statement left in its folder holds one of these while the death test runs: the new process
// then works in the test's folder instead of one of its own (ServerTest's set-up looks).
inline constexpr const char* DEATH_TEST_FOLDER_VARIABLE = "NIGHTCOMET_DEATH_TEST_FOLDER";

class FolderForDeathTests {
public:
    explicit FolderForDeathTests(const std::filesystem::path& folder) {
        setenv(DEATH_TEST_FOLDER_VARIABLE, folder.c_str(), 1);
    }
    ~FolderForDeathTests() { unsetenv(DEATH_TEST_FOLDER_VARIABLE); }
    FolderForDeathTests(const FolderForDeathTests&) = delete;
    FolderForDeathTests& operator=(const FolderForDeathTests&) = delete;
};

// The server as start-up leaves it, over a fresh fake platform, in a scratch folder whose
// svrcfg.ini names TEST_TRANSMIT_PORT. Only the players' sockets count as open.
class ServerTest : public testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        if (const char* folder = std::getenv(DEATH_TEST_FOLDER_VARIABLE)) {
            std::filesystem::current_path(folder);  // a death test's process, see above
        }
        WriteFile(CONFIG_FILE, "port= 0\notherport= " + std::to_string(TEST_TRANSMIT_PORT) + "\n");
        CaptureOutput(StartServer);
        fake::state.openSockets.clear();
    }

    const ScratchFolder folder_;

    // One pass of the main loop with one datagram from address waiting; returns the console.
    std::string Receive(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        fake::Queue(address, bytes);
        return CaptureOutput(RunLoopPass);
    }

    std::string Join(std::uint32_t address) { return Receive(address, JoinBytes()); }

    // A pass with nothing received at clock value now; returns the console.
    std::string PassAt(std::uint32_t now) {
        fake::state.clock = now;
        return CaptureOutput(RunLoopPass);
    }

    // The datagrams sent since the last call, which are then forgotten.
    std::vector<fake::Datagram> TakeSent() {
        std::vector<fake::Datagram> sent = std::move(fake::state.sent);
        fake::state.sent.clear();
        return sent;
    }
};
