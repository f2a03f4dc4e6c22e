// The HTTP endpoints of the built server (svrcfg.ini "http= 127.0.0.1:PORT") over real TCP,
// while loopback players join, kill and go silent; the methods and paths it refuses; the start
// that cannot bind its port; no TCP socket at all without the setting; and the relay's latency
// and the server's memory while the endpoint is abused (figures printed, not asserted).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "http_client.h"
#include "server_process.h"
#include "soak_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::uint8_t KilledBy(int killer) {
    return static_cast<std::uint8_t>(0x02 | killer << 2);
}

std::string HttpSetting(int port) {
    return "http= 127.0.0.1:" + std::to_string(port) + "\n";
}

class HttpTest : public testing::Test {
protected:
    void SetUp() override {
        httpPort_ = FreeTcpPort();
        server_ = std::make_unique<ServerProcess>(
            folder_, ServerOptions{.settings = HttpSetting(httpPort_)});
        ASSERT_TRUE(server_->WaitUntilListening()) << server_->Output();
        // The endpoint is up once the start-up is over; wait for its first answer all the same.
        const auto end = Clock::now() + START_DEADLINE;
        std::optional<HttpReply> health;
        while (Clock::now() < end && !(health = HttpRequest(httpPort_, "GET", "/healthz"))) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(health.has_value()) << server_->Output();
    }

    std::string Get(const std::string& path) {
        const std::optional<HttpReply> reply = HttpRequest(httpPort_, "GET", path);
        EXPECT_TRUE(reply.has_value()) << path;
        EXPECT_EQ(reply ? reply->status : 0, 200) << path;
        return reply ? reply->body : "";
    }

    // Polls /metrics until every series has its value; returns the last metrics seen.
    std::string WaitForMetrics(const std::vector<std::pair<std::string, double>>& wanted,
                               std::chrono::milliseconds deadline = 20s) {
        const auto end = Clock::now() + deadline;
        std::string metrics;
        for (;;) {
            metrics = Get("/metrics");
            const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const auto& series) {
                return MetricValue(metrics, series.first) == series.second;
            });
            if (all || Clock::now() > end) {
                return metrics;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    Player& PlayerAt(int octet) {
        auto& player = players_[octet];
        if (!player) {
            player = std::make_unique<Player>(octet, server_->transmitPort, server_->listenPort);
        }
        return *player;
    }

    ScratchFolder folder_;
    int httpPort_ = 0;
    std::unique_ptr<ServerProcess> server_;
    std::array<std::unique_ptr<Player>, 16> players_;
};

void ExpectSeries(const std::string& metrics, const std::string& series, double value) {
    EXPECT_EQ(MetricValue(metrics, series), value) << series << " in\n" << metrics;
}

TEST_F(HttpTest, EndpointsFollowPlayersJoiningKillingAndDropping) {
    EXPECT_EQ(Get("/healthz"), "ok\n");
    // 127.0.0.3 (slot 1) kills 127.0.0.2 (slot 0) at once; then a stranger's state packet, a
    // short datagram and one too long for the server.
    ASSERT_EQ(PlayerAt(2).Join(), 0);
    ASSERT_EQ(PlayerAt(3).Join(), 1);
    PlayerAt(2).Send(StatePacket(1, KilledBy(1)));
    PlayerAt(9).Send(StatePacket(2, 0));
    PlayerAt(9).Send(Bytes(5, 0x41));
    PlayerAt(9).Send(Bytes(41, 0x42));
    // The kill is scored once the server has taken the packet; both players are in their slots
    // for the next 3 seconds.
    const std::string scores =
        "{\"scores\":[{\"address\":\"127.0.0.2\",\"kills\":0,\"deaths\":1},"
        "{\"address\":\"127.0.0.3\",\"kills\":1,\"deaths\":0}],";
    const auto end = Clock::now() + REPLY_DEADLINE;
    std::string board;
    while (Clock::now() < end &&
           (board = Get("/leaderboard.json")).find(scores) == std::string::npos) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(board.find(scores), 0u) << board;
    EXPECT_NE(board.find("\"players\":[{\"slot\":0,\"address\":\"127.0.0.2\",\"heardMsAgo\":"),
              std::string::npos)
        << board;
    EXPECT_NE(board.find("},{\"slot\":1,\"address\":\"127.0.0.3\",\"heardMsAgo\":"),
              std::string::npos)
        << board;
    const std::string page = Get("/");
    EXPECT_NE(page.find("<td>127.0.0.3</td><td class=\"n\">1</td><td class=\"n\">0</td>"),
              std::string::npos)
        << page;

    std::string metrics =
        WaitForMetrics({{"nightcomet_kills_total", 1},
                        {"nightcomet_datagrams_received_total{kind=\"ignored\"}", 2},
                        {"nightcomet_datagrams_received_total{kind=\"too_long\"}", 1}});
    ExpectSeries(metrics, "nightcomet_joins_total", 2);
    ExpectSeries(metrics, "nightcomet_kills_total", 1);
    ExpectSeries(metrics, "nightcomet_datagrams_received_total{kind=\"join\"}", 2);
    ExpectSeries(metrics, "nightcomet_datagrams_received_total{kind=\"state\"}", 1);
    ExpectSeries(metrics, "nightcomet_datagrams_received_total{kind=\"ignored\"}", 2);
    ExpectSeries(metrics, "nightcomet_datagrams_received_total{kind=\"too_long\"}", 1);
    ExpectSeries(metrics, "nightcomet_sends_failed_total", 0);
    ExpectSeries(metrics, "nightcomet_score_kills{address=\"127.0.0.3\"}", 1);
    ExpectSeries(metrics, "nightcomet_score_deaths{address=\"127.0.0.3\"}", 0);
    ExpectSeries(metrics, "nightcomet_score_kills{address=\"127.0.0.2\"}", 0);
    ExpectSeries(metrics, "nightcomet_build_info{version=\"1.0.0\"}", 1);
    ExpectSeries(metrics, "nightcomet_healthy", 1);
    EXPECT_GT(MetricValue(metrics, "nightcomet_start_time_seconds").value_or(0), 1.6e9);
    // Both go silent and are dropped; each drop is a death. Relays: the kill to both players,
    // the first drop to the one left.
    metrics = WaitForMetrics({{"nightcomet_players", 0}, {"nightcomet_drops_total", 2}});
    ExpectSeries(metrics, "nightcomet_players", 0);
    ExpectSeries(metrics, "nightcomet_drops_total", 2);
    ExpectSeries(metrics, "nightcomet_relays_sent_total", 3);
    ExpectSeries(metrics, "nightcomet_score_deaths{address=\"127.0.0.2\"}", 2);
    ExpectSeries(metrics, "nightcomet_score_deaths{address=\"127.0.0.3\"}", 1);
    EXPECT_NE(Get("/leaderboard.json").find("\"players\":[]"), std::string::npos);
    EXPECT_EQ(Get("/healthz"), "ok\n");
    // Serving HTTP added nothing to the console.
    EXPECT_EQ(server_->Output().substr(0, server_->Output().find('\n') + 1),
              "Transmitting port: " + std::to_string(server_->transmitPort) + " | Listening on " +
                  std::to_string(server_->listenPort) + "\n");
    EXPECT_EQ(server_->Output().find("HTTP"), std::string::npos) << server_->Output();
}

struct RequestCase {
    std::string method;
    std::string path;
    int status;
};

TEST_F(HttpTest, OnlyGetAndHeadOnTheFourPaths) {
    const RequestCase cases[] = {
        {"GET", "/", 200},
        {"GET", "/metrics", 200},
        {"GET", "/healthz?probe=1", 200},
        {"GET", "/leaderboard.json", 200},
        {"HEAD", "/healthz", 200},
        {"HEAD", "/", 200},
        {"POST", "/metrics", 405},
        {"PUT", "/leaderboard.json", 405},
        {"DELETE", "/", 405},
        {"PATCH", "/healthz", 405},
        {"OPTIONS", "/metrics", 405},
        {"GET", "/index.html", 404},
        {"GET", "/metrics/", 404},
        {"GET", "/../../etc/passwd", 404},
        {"GET", "/svrcfg.ini", 404},
        {"GET", "/scores.bin", 404},
        {"POST", "/nothing", 404},
    };
    for (const RequestCase& test : cases) {
        SCOPED_TRACE(test.method + " " + test.path);
        const std::optional<HttpReply> reply = HttpRequest(httpPort_, test.method, test.path);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, test.status) << reply->headers;
        if (test.status == 405) {
            EXPECT_EQ(HeaderValue(*reply, "Allow"), "GET, HEAD");
        }
        if (test.method == "HEAD") {
            EXPECT_EQ(reply->body, "");
            EXPECT_NE(HeaderValue(*reply, "Content-Length").value_or("0"), "0");
        }
        if (test.status == 200 && test.method == "GET") {
            EXPECT_FALSE(reply->body.empty());
        }
    }
    EXPECT_EQ(HeaderValue(*HttpRequest(httpPort_, "HEAD", "/healthz"), "Content-Length"), "3");
    const HttpReply page = *HttpRequest(httpPort_, "GET", "/");
    EXPECT_EQ(HeaderValue(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(HeaderValue(page, "Content-Security-Policy").value_or("").find("default-src 'none'"),
              std::string::npos);
    EXPECT_EQ(HeaderValue(*HttpRequest(httpPort_, "GET", "/metrics"), "Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(HeaderValue(*HttpRequest(httpPort_, "GET", "/leaderboard.json"), "Content-Type"),
              "application/json");
}

TEST(HttpStartTest, PortTakenStopsTheServerWithStatusOne) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ScratchFolder folder;
    ServerProcess server(folder, ServerOptions{.settings = HttpSetting(port)});
    const std::optional<int> status = server.WaitForExit(START_DEADLINE);
    close(fd);
    ASSERT_TRUE(status.has_value()) << server.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(server.Output().find("Cannot serve HTTP on 127.0.0.1:" + std::to_string(port) + " ("),
              std::string::npos)
        << server.Output();
}

// The inodes of the TCP sockets in a /proc/net table.
std::set<std::string> TcpInodes(const std::string& table) {
    std::set<std::string> inodes;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int index = 0; index < 10 && fields >> field; ++index) {
        }
        inodes.insert(field);  // the tenth field
    }
    return inodes;
}

TEST(HttpStartTest, WithoutTheSettingTheServerHoldsNoTcpSocket) {
    ScratchFolder folder;
    ServerProcess server(folder);
    ASSERT_TRUE(server.WaitUntilListening());
    Player player(2, server.transmitPort, server.listenPort);
    ASSERT_EQ(player.Join(), 0);
    std::set<std::string> tcp = TcpInodes("/proc/net/tcp");
    tcp.merge(TcpInodes("/proc/net/tcp6"));
    int sockets = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.Pid()) + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) {
            ++sockets;
            EXPECT_EQ(tcp.count(target.substr(8, target.size() - 9)), 0u) << target;
        }
    }
    EXPECT_GE(sockets, 2);  // the listening endpoint and the player's
}

// ----------------------------------------------------------------------------------------------
// Abuse: the relay's round trip for one player, measured in phases while the endpoint is idle,
// held by hundreds of idle connections, flooded with requests, and fed malformed and oversized
// ones. Figures are printed (bench/README.md keeps them); the assertions are that the server
// keeps relaying and answering, and that its memory stays bounded.

struct Figures {
    std::vector<double> microseconds;
    int lost = 0;
};

void PrintFigures(const char* phase, Figures& figures) {
    auto& values = figures.microseconds;
    std::sort(values.begin(), values.end());
    const auto at = [&](double share) {
        return values.empty() ? 0.0
                              : values[std::min(values.size() - 1,
                                                static_cast<std::size_t>(share * values.size()))];
    };
    std::printf("relay round trip %-22s n=%5zu lost=%3d p50=%7.0f us p99=%7.0f us max=%7.0f us\n",
                phase, values.size(), figures.lost, at(0.5), at(0.99),
                values.empty() ? 0.0 : values.back());
}

// Relays packets for one player for the given time, one at a time, timing each round trip.
Figures MeasureRelay(const Player& player, std::chrono::milliseconds length, std::uint8_t& seed) {
    Figures figures;
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        const Bytes packet = StatePacket(++seed, 0x01);
        const auto start = Clock::now();
        player.Send(packet);
        bool back = false;
        while (!back) {
            const std::optional<Bytes> relayed = player.Receive(2s);
            if (!relayed) {
                break;
            }
            back = *relayed == packet;
        }
        if (back) {
            figures.microseconds.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        } else {
            ++figures.lost;
        }
        std::this_thread::sleep_for(2ms);
    }
    return figures;
}

// Keeps relaying for the player until no thread of the abuse is still running: the last
// requests may take seconds (a slow client is ended by the server's request timeout), and a
// player silent for 3 s would lose its slot. The relays are not timed.
void PlayWhileRunning(const Player& player, const std::atomic<int>& running, std::uint8_t& seed) {
    while (running > 0) {
        MeasureRelay(player, 100ms, seed);
    }
}

// A connection to 127.0.0.1:port that is being made or made, without waiting for it: with the
// server's backlog full a connect would wait for seconds.
int StartConnecting(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

TEST_F(HttpTest, AbuseOfTheEndpointLeavesTheRelayRunning) {
    constexpr int IDLE_CONNECTIONS = 300;
    constexpr int FLOOD_THREADS = 4;
    constexpr int FLOOD_REQUESTS = 500;  // a thread
    const Player& player = PlayerAt(2);
    ASSERT_EQ(player.Join(), 0);
    std::uint8_t seed = 0;
    const long residentBefore = soak::ResidentKilobytes(server_->Pid());

    Figures idle = MeasureRelay(player, 1500ms, seed);

    // The abuse runs on threads of its own while the player keeps relaying (a player silent for
    // 3 s would lose its slot).
    std::vector<int> held;
    std::thread holder([&] {
        for (int index = 0; index < IDLE_CONNECTIONS; ++index) {
            held.push_back(StartConnecting(httpPort_));
        }
    });
    Figures heldFigures = MeasureRelay(player, 1500ms, seed);
    holder.join();
    for (const int fd : held) {
        close(fd);
    }

    std::atomic<bool> flooding{true};
    std::atomic<int> answered{0};
    std::atomic<int> running{FLOOD_THREADS};
    std::vector<std::thread> flood;
    for (int thread = 0; thread < FLOOD_THREADS; ++thread) {
        flood.emplace_back([&, thread] {
            const char* paths[] = {"/metrics", "/", "/leaderboard.json", "/healthz"};
            for (int index = 0; index < FLOOD_REQUESTS && flooding; ++index) {
                if (HttpRequest(httpPort_, "GET", paths[(index + thread) % 4])) {
                    ++answered;
                }
            }
            --running;
        });
    }
    Figures floodFigures = MeasureRelay(player, 2000ms, seed);
    flooding = false;
    PlayWhileRunning(player, running, seed);
    for (std::thread& thread : flood) {
        thread.join();
    }

    std::atomic<bool> malforming{true};
    running = 1;
    std::thread malformed([&] {
        const std::string oversized =
            "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
        const std::string requests[] = {
            "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n",
            "GET\r\n\r\n",
            "GET / HTTP/9.9\r\n\r\n",
            "GET " + std::string(20000, '/') + " HTTP/1.1\r\n\r\n",
            oversized,
            "POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nabc",
            "GET /metrics HTTP/1.1\r\nHost: x\r\n",  // never finished: a slow client
        };
        for (int round = 0; round < 20 && malforming; ++round) {
            for (const std::string& request : requests) {
                if (!malforming) {
                    break;
                }
                HttpExchange(httpPort_, request, 4s);
            }
        }
        --running;
    });
    Figures malformedFigures = MeasureRelay(player, 2000ms, seed);
    malforming = false;
    PlayWhileRunning(player, running, seed);
    malformed.join();

    const long residentAfter = soak::ResidentKilobytes(server_->Pid());
    PrintFigures("idle endpoint", idle);
    PrintFigures("300 idle connections", heldFigures);
    PrintFigures("request flood", floodFigures);
    PrintFigures("malformed requests", malformedFigures);
    std::printf("flood: %d requests answered; server VmRSS %ld kB before, %ld kB after\n",
                answered.load(), residentBefore, residentAfter);

    for (const Figures* figures : {&idle, &heldFigures, &floodFigures, &malformedFigures}) {
        EXPECT_FALSE(figures->microseconds.empty());
    }
    EXPECT_GT(answered.load(), 0);
    EXPECT_LT(residentAfter, residentBefore + 64 * 1024);
    // Still serving, still relaying, still the same process.
    const auto end = Clock::now() + 30s;
    std::optional<HttpReply> health;
    while (Clock::now() < end &&
           !((health = HttpRequest(httpPort_, "GET", "/healthz")) && health->status == 200)) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, "ok\n");
    EXPECT_FALSE(MeasureRelay(player, 200ms, seed).microseconds.empty());
    EXPECT_FALSE(server_->WaitForExit(0ms).has_value()) << server_->Output();
}

}  // namespace
}  // namespace e2e
