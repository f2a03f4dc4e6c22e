// The main loop's receive: what ends the server and what it shrugs off.
#include "unit_support.h"

namespace {

constexpr std::uint32_t PLAYER_A = fake::Address(127, 0, 0, 2);

class HarmlessReceiveTest : public ServerTest, public testing::WithParamInterface<int> {};

// Each parameter is a receive error the loop shrugs off.
TEST_P(HarmlessReceiveTest, ServerGoesOn) {
    fake::state.receiveError = GetParam();
    // The pass prints nothing, and a join afterwards still gets a slot.
    EXPECT_EQ(PassAt(0), "");
    EXPECT_EQ(Join(PLAYER_A), "Player 0 connected at 127.0.0.2\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, HarmlessReceiveTest,
                         testing::Values(SOCKET_ERROR_WOULD_BLOCK, SOCKET_ERROR_INTERRUPTED,
                                         SOCKET_ERROR_MESSAGE_TOO_LONG,
                                         SOCKET_ERROR_CONNECTION_RESET));

TEST_F(ServerTest, NothingWaitingYieldsAnEmptyResult) {
    // With nothing queued, the result has received false, a length of -1 and a source address of
    // 0.
    const ReceiveResult result = ReceiveDatagram(listenEndpoint, receiveBuffer.data(), 40);
    EXPECT_FALSE(result.received);
    EXPECT_EQ(result.length, -1);
    EXPECT_EQ(result.fromAddress, 0u);
}

// After start-up the scores are saved first, as a stop request saves them.
TEST_F(ServerTest, OtherReceiveFailuresSaveAndEndTheServerWithTheirMessage) {
    // Network-down is not among the shrugged-off errors, so the pass ends the process.
    fake::state.receiveError = SOCKET_ERROR_NETWORK_DOWN;
    const FolderForDeathTests shared(folder_.path());
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            RunLoopPass();
        },
        testing::ExitedWithCode(0),
        "^Dumping score records\nrecvfrom returned SOCKET_ERROR, WSAGetLastError\\(\\) 10050$");
    // The child process's save reaches the file, which is full size.
    EXPECT_EQ(ReadFile(SCORES_FILE).size(), SCORES_FILE_SIZE);
}

}  // namespace
