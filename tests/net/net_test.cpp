// Datagram endpoints and the platform layer on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "addresses.h"
#include "net/net.h"
#include "scratch_folder.h"

namespace {

using namespace std::chrono_literals;

using testsupport::FreePort;
using testsupport::LoopbackAddress;

// How long a test waits for a datagram on loopback, which a loaded machine may be slow to
// deliver.
constexpr auto DELIVERY_DEADLINE = 20s;

// A plain socket for the test's own side of the conversation.
class TestSocket {
public:
    // Binds the test's own UDP socket and gives it a receive timeout, so that Receive waits at
    // most DELIVERY_DEADLINE for a datagram that never comes instead of hanging the test.
    explicit TestSocket(std::uint32_t address, int port = 0)
        : handle_(testsupport::BoundUdpSocket(address, port)) {
        // 20 s as whole seconds, with no microseconds.
        timeval wait{std::chrono::seconds(DELIVERY_DEADLINE).count(), 0};
        setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    // Copying is deleted so that only one object ever closes a given handle.
    ~TestSocket() { close(handle_); }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    int Port() const { return testsupport::SocketPort(handle_); }

    // Always sends to LoopbackAddress(1); the endpoints under test are bound to ANY_ADDRESS or to
    // that loopback address, so they receive it. The assertion checks that the whole datagram went
    // out in one send.
    void SendTo(int port, const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = LoopbackAddress(1);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(sendto(handle_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Blocks until a datagram arrives or the timeout passes, reading at most 2048 bytes. On
    // timeout or error recvfrom returns -1, so the result is empty, just like an empty datagram,
    // and *from keeps the zeroed source address, 0. Otherwise *from gets the address in network
    // byte order.
    std::vector<std::uint8_t> Receive(std::uint32_t* from = nullptr) const {
        std::vector<std::uint8_t> bytes(2048);
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t count = recvfrom(handle_, bytes.data(), bytes.size(), 0,
                                       reinterpret_cast<sockaddr*>(&source), &length);
        bytes.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
        if (from != nullptr) {
            *from = source.sin_addr.s_addr;
        }
        return bytes;
    }

private:
    int handle_;
};

// Receives until a datagram comes or the deadline passes (a loaded machine may be slow to deliver
// even on loopback).
ReceiveResult ReceiveWithin(const Endpoint& endpoint, std::uint8_t* buffer, int size) {
    // ReceiveDatagram returns at once when nothing is waiting, so this loop polls until a datagram
    // is taken or 20 s pass. After the deadline it returns the last result, which has received
    // false.
    const auto deadline = std::chrono::steady_clock::now() + DELIVERY_DEADLINE;
    ReceiveResult result{};
    do {
        result = ReceiveDatagram(endpoint, buffer, size);
    } while (!result.received && std::chrono::steady_clock::now() < deadline);
    return result;
}

// Each test gets a fresh listening endpoint on a free port, closed in TearDown. The network is
// initialised once for the whole suite. The 40-byte buffer is the size the tests pass as the
// limit.
class EndpointTest : public testing::Test {
protected:
    static void SetUpTestSuite() { InitNetwork(); }
    void SetUp() override { listen_ = CreateListenEndpoint(FreePort(), ANY_ADDRESS); }
    void TearDown() override { CloseEndpoint(listen_); }
    int ListenPort() const { return ntohs(listen_.address.port); }

    Endpoint listen_{};
    std::array<std::uint8_t, 40> buffer_{};
};

// Shows the shape of an empty read: length -1, source 0, and the would-block error left as the
// last socket error.
TEST_F(EndpointTest, NothingWaitingReturnsAtOnceWithNothing) {
    const ReceiveResult result = ReceiveDatagram(listen_, buffer_.data(), 40);
    EXPECT_FALSE(result.received);
    EXPECT_EQ(result.length, -1);
    EXPECT_EQ(result.fromAddress, 0u);
    EXPECT_EQ(PlatformLastSocketError(), SOCKET_ERROR_WOULD_BLOCK);
}

// An empty datagram still counts as received, with length 0. The two datagrams come in the order
// they were sent, and nothing is left after them.
TEST_F(EndpointTest, ReceivesEachDatagramWithItsSourceAddress) {
    const TestSocket player(LoopbackAddress(7));
    player.SendTo(ListenPort(), {});
    player.SendTo(ListenPort(), {1, 2, 3});
    ReceiveResult result = ReceiveWithin(listen_, buffer_.data(), 40);
    EXPECT_TRUE(result.received);
    EXPECT_EQ(result.length, 0);
    EXPECT_EQ(result.fromAddress, LoopbackAddress(7));
    result = ReceiveWithin(listen_, buffer_.data(), 40);
    EXPECT_EQ(result.length, 3);
    EXPECT_EQ(buffer_[2], 3);
    EXPECT_FALSE(ReceiveDatagram(listen_, buffer_.data(), 40).received);
}

// 41 bytes is one more than the 40-byte limit, so the first datagram is too long for the buffer.
TEST_F(EndpointTest, DatagramLongerThanTheBufferIsDiscardedWhole) {
    const TestSocket player(LoopbackAddress(2));
    player.SendTo(ListenPort(), std::vector<std::uint8_t>(41, 0xAB));
    player.SendTo(ListenPort(), std::vector<std::uint8_t>(40, 0xCD));
    // The long one is taken and dropped: nothing reported, nothing of it left behind.
    const auto deadline = std::chrono::steady_clock::now() + DELIVERY_DEADLINE;
    ReceiveResult result{};
    while (!result.received && std::chrono::steady_clock::now() < deadline) {
        result = ReceiveDatagram(listen_, buffer_.data(), 40);
        // Any datagram reported on the way must be the 40-byte one; the long one may only show up
        // as nothing received.
        EXPECT_TRUE(!result.received || result.length == 40);
    }
    EXPECT_EQ(result.length, 40);
    EXPECT_EQ(buffer_[39], 0xCD);
}

TEST_F(EndpointTest, SendEndpointSendsToItsAddressAndPort) {
    const TestSocket player(LoopbackAddress(3));
    const Endpoint endpoint = CreateSendEndpoint(player.Port(), LoopbackAddress(3));
    EXPECT_EQ(endpoint.address.family, ADDRESS_FAMILY_INET);
    SendDatagram(endpoint, "\x01\x00\x00\x00", 4);
    EXPECT_EQ(player.Receive(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    CloseEndpoint(endpoint);
}

// Only the low 16 bits of the port are kept. For example, port 40000 plus 196608 is 236608, and
// 236608 mod 65536 brings it back to 40000.
TEST_F(EndpointTest, PortAboveSixteenBitsUsesItsLowBits) {
    const TestSocket player(LoopbackAddress(4));
    const Endpoint endpoint = CreateSendEndpoint(player.Port() + 65536 * 3, LoopbackAddress(4));
    EXPECT_EQ(ntohs(endpoint.address.port), player.Port());
    SendDatagram(endpoint, "hi", 2);
    EXPECT_EQ(player.Receive().size(), 2u);
    CloseEndpoint(endpoint);
}

// There are no expectations here: the test passes when three sends to a port with no listener all
// return.
TEST_F(EndpointTest, SendToAClosedPortIsNotAnError) {
    const Endpoint endpoint = CreateSendEndpoint(FreePort(), LoopbackAddress(5));
    for (int count = 0; count < 3; ++count) {
        SendDatagram(endpoint, "0123456789abcdef", 16);
    }
    CloseEndpoint(endpoint);
}

// EXPECT_EXIT matches its pattern against the child's stderr, so stdout is pointed there first.
// listen_ already holds ListenPort, which makes the second bind fail.
TEST_F(EndpointTest, BindToAPortInUseIsFatalWithItsWindowsSocketsNumber) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            CreateListenEndpoint(ListenPort(), ANY_ADDRESS);
        },
        testing::ExitedWithCode(0), "^bind failed: 10048$");
}

TEST_F(EndpointTest, BindToAnAddressNotOfThisHostIsFatal) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            CreateListenEndpoint(0, 0x010200C0u);  // 192.0.2.1, a documentation address
        },
        testing::ExitedWithCode(0), "^bind failed: 10049$");
}

// The subtraction is unsigned. A clock that stepped back by 1 ms would give 4294967295, which the
// 60000 bound catches.
TEST(Clock, IsMonotonicInMilliseconds) {
    const std::uint32_t start = PlatformMilliseconds();
    std::this_thread::sleep_for(50ms);
    const std::uint32_t later = PlatformMilliseconds();
    EXPECT_GE(later - start, 50u);
    EXPECT_LT(later - start, 60000u);
}

// Written by the timer routine and read by the test thread, so both are atomic. fetch_add returns
// the old count, so firstCallAt is set on the first call only.
std::atomic<int> timerCalls{0};
std::atomic<std::uint32_t> firstCallAt{0};
void CountCall() {
    if (timerCalls.fetch_add(1) == 0) {
        firstCallAt = PlatformMilliseconds();
    }
}

// Polls every 10 ms for up to 30 s until three calls have happened. Then it checks that the first
// call came no sooner than one 100 ms period after the start.
TEST(PeriodicTimer, CallsTheRoutineEveryPeriodFirstAfterOnePeriod) {
    const std::uint32_t start = PlatformMilliseconds();
    PlatformStartPeriodicTimer(100, CountCall);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (timerCalls < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(timerCalls.load(), 3);
    EXPECT_GE(firstCallAt - start, 100u);
}

// Both files exist before the call, so this checks replacing an existing file rather than just
// creating one.
TEST(ReplaceFile, PutsTheNewFileInPlaceOfTheOld) {
    const testsupport::ScratchFolder folder("nightcomet-net");
    const std::string from = (folder.Path() / "new").string();
    const std::string to = (folder.Path() / "old").string();
    folder.Write("new", "new");
    folder.Write("old", "old");
    EXPECT_TRUE(PlatformReplaceFile(from.c_str(), to.c_str()));
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(folder.Read("old"), "new");
    EXPECT_FALSE(PlatformReplaceFile(from.c_str(), to.c_str()));  // nothing to move now
}

}  // namespace
