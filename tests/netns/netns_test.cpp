// The built server in a network namespace of the test's own, where the test can change routes
// and rules as an operator or fail2ban would, with nothing seen outside it. Needs root and
// iproute2's "ip netns"; skipped without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server_process.h"

namespace {

using namespace e2e;

// A new network namespace that the calling thread enters, so that the server it starts and the
// players it makes live there. Left and deleted when it goes.
class NetworkNamespace {
public:
    NetworkNamespace() : name_("nightcomet-test-" + std::to_string(getpid())) {}
    ~NetworkNamespace() {
        if (original_ >= 0) {
            setns(original_, CLONE_NEWNET);
            close(original_);
        }
        if (made_) {
            std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
        }
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Empty when the thread is in the namespace with its loopback up; else why not.
    std::string Enter() {
        if (geteuid() != 0) {
            return "network namespaces need root";
        }
        if (std::system(("ip netns add " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
            return "\"ip netns add\" is not available here";
        }
        made_ = true;
        original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int inside = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = original_ >= 0 && inside >= 0 && setns(inside, CLONE_NEWNET) == 0;
        const std::string why = std::strerror(errno);
        if (inside >= 0) {
            close(inside);
        }
        if (!entered) {
            return "cannot enter the namespace: " + why;
        }
        return Ip("link set lo up") ? "" : "cannot bring up its loopback";
    }

    // Runs "ip ARGUMENTS" in the namespace; returns whether it succeeded.
    bool Ip(const std::string& arguments) const {
        return std::system(("ip -n " + name_ + " " + arguments).c_str()) == 0;
    }

private:
    std::string name_;
    bool made_ = false;
    int original_ = -1;
};

// The error of a send from this namespace to 127.0.0.lastOctet, 0 when it went.
int SendError(int lastOctet) {
    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(lastOctet));
    to.sin_port = htons(9);
    const char byte = 0;
    const int error =
        sendto(handle, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    close(handle);
    return error;
}

// An operator null-routes two addresses in the middle of a game (an ip rule of type blackhole,
// as fail2ban's route action makes; the rule for local addresses moved behind it so that it
// applies on loopback). Linux then fails every send to them with EINVAL while their packets
// still arrive: a state packet from one and a join from the other each cost their own sends
// only, and the other player plays on. Once the rule is gone, the first one is heard again.
TEST(NetworkNamespace, BlackholedAddressesCostOnlyTheirOwnDatagrams) {
    NetworkNamespace space;
    if (const std::string why = space.Enter(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScratchFolder folder;
    ServerProcess server(folder);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Output();
    const Player routedAway(2, server.transmitPort, server.listenPort);
    const Player joiner(3, server.transmitPort, server.listenPort);
    const Player other(4, server.transmitPort, server.listenPort);
    ASSERT_EQ(routedAway.Join(), 0) << server.Output();
    ASSERT_EQ(other.Join(), 1) << server.Output();

    ASSERT_TRUE(space.Ip("rule add pref 100 from all lookup local"));
    ASSERT_TRUE(space.Ip("rule del pref 0 from all lookup local"));
    ASSERT_TRUE(space.Ip("rule add pref 10 to 127.0.0.2/31 blackhole"));
    ASSERT_EQ(SendError(2), EINVAL) << "the rule does not make the sends this test is about";
    ASSERT_EQ(SendError(4), 0);

    const Bytes first = StatePacket(1, 0);
    routedAway.Send(first);
    EXPECT_EQ(other.Receive(), first) << server.Output();
    joiner.Send(JoinRequest());
    EXPECT_TRUE(server.WaitForOutput("Player 2 connected at 127.0.0.3\n", REPLY_DEADLINE))
        << server.Output();
    const Bytes second = StatePacket(2, 0);
    other.Send(second);
    EXPECT_EQ(other.Receive(), second) << server.Output();
    EXPECT_FALSE(server.WaitForExit(0ms).has_value()) << server.Output();

    ASSERT_TRUE(space.Ip("rule del pref 10"));
    const Bytes third = StatePacket(3, 0);
    routedAway.Send(third);
    EXPECT_EQ(routedAway.Receive(), third) << server.Output();
    EXPECT_EQ(other.Receive(), third) << server.Output();
    EXPECT_EQ(server.Output().find("failed"), std::string::npos) << server.Output();
}

}  // namespace
