// The HTTP endpoints with the programs their users point at them: the leaderboard page in a
// headless Chromium (it renders the table, its script refreshes it, and a phone-sized screenshot
// lands in the test output folder), and a real Prometheus that scrapes a running game every
// second and answers queries about its players and kills. Both from Debian (chromium,
// prometheus); ./test.sh http installs them and runs these tests (CTest label "http").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "http_client.h"
#include "server_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Chromium and Prometheus start slowly on a loaded machine.
constexpr std::chrono::seconds TOOL_DEADLINE{120};

std::uint8_t KilledBy(int killer) {
    return static_cast<std::uint8_t>(0x02 | killer << 2);
}

// Runs a shell command (bounded by coreutils' timeout) and returns its standard output.
std::string RunCommand(const std::string& command) {
    std::string output;
    std::FILE* pipe =
        popen(("timeout " + std::to_string(TOOL_DEADLINE.count()) + " " + command + " 2>/dev/null")
                  .c_str(),
              "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, count);
    }
    pclose(pipe);
    return output;
}

// test-output/ beside the server under test (the build folder).
std::filesystem::path OutputFolder() {
    const char* server = std::getenv("NIGHTCOMET_SERVER");
    const std::filesystem::path path =
        std::filesystem::absolute(server != nullptr ? server : "nightcomet-server").parent_path() /
        "test-output";
    std::filesystem::create_directories(path);
    return path;
}

// A game with players at 127.0.0.2 and 127.0.0.3 (slots 0 and 1), in which 127.0.0.3 has
// killed 127.0.0.2, kept in their slots by a packet from each every 500 ms.
class GameTest : public testing::Test {
protected:
    void SetUp() override {
        httpPort_ = FreeTcpPort();
        server_ = std::make_unique<ServerProcess>(
            folder_,
            ServerOptions{.settings = "http= 127.0.0.1:" + std::to_string(httpPort_) + "\n"});
        ASSERT_TRUE(server_->WaitUntilListening()) << server_->Output();
        a_ = std::make_unique<Player>(2, server_->transmitPort, server_->listenPort);
        b_ = std::make_unique<Player>(3, server_->transmitPort, server_->listenPort);
        ASSERT_EQ(a_->Join(), 0);
        ASSERT_EQ(b_->Join(), 1);
        a_->Send(StatePacket(1, KilledBy(1)));
        ASSERT_TRUE(server_->WaitForOutput("Player 1 has killed player 0!\n", REPLY_DEADLINE));
        talking_ = std::thread([this] {
            while (!stop_) {
                a_->Send(StatePacket(2, 0));
                b_->Send(StatePacket(3, 0));
                for (int step = 0; step < 10 && !stop_; ++step) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        });
    }

    void TearDown() override {
        stop_ = true;
        if (talking_.joinable()) {
            talking_.join();
        }
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }

    ScratchFolder folder_;
    int httpPort_ = 0;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Player> a_;
    std::unique_ptr<Player> b_;
    std::atomic<bool> stop_{false};
    std::thread talking_;
};

TEST_F(GameTest, ChromiumRendersTheLeaderboardAndItsScriptRefreshesIt) {
    ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0) << "chromium is not installed";
    const ScratchFolder profile;
    const std::string browser =
        "chromium --headless --no-sandbox --disable-gpu --no-first-run "
        "--disable-extensions --user-data-dir=" +
        profile.Path().string() + " --window-size=412,900 ";
    // The virtual time lets the page's refresh timer fire (and its fetch finish) before the dump.
    const std::string dom =
        RunCommand(browser + "--virtual-time-budget=6000 --dump-dom " + Url("/"));
    EXPECT_NE(dom.find("<h1>Nightcomet II leaderboard</h1>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>127.0.0.3</td><td class=\"n\">1</td><td class=\"n\">0</td>"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td>127.0.0.2</td><td class=\"n\">0</td><td class=\"n\">1</td>"),
              std::string::npos)
        << dom;
    // Written by the script once it fetched and drew leaderboard.json.
    EXPECT_NE(dom.find("id=\"status\">Live: updated"), std::string::npos) << dom;

    const std::filesystem::path screenshot = OutputFolder() / "leaderboard-412x900.png";
    std::filesystem::remove(screenshot);
    RunCommand(browser + "--screenshot=" + screenshot.string() + " " + Url("/"));
    std::ifstream file(screenshot, std::ios::binary);
    std::string magic(8, '\0');
    file.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << screenshot;
    std::printf("leaderboard screenshot: %s\n", screenshot.c_str());
}

// A child process, stopped (SIGTERM, then SIGKILL) when it goes.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

// The value of the first sample of an instant query, as Prometheus returns it ("2"), or "".
std::string QueryValue(int port, const std::string& query) {
    const std::optional<HttpReply> reply = HttpRequest(port, "GET", "/api/v1/query?query=" + query);
    if (!reply || reply->status != 200) {
        return "";
    }
    const std::size_t value = reply->body.find("\"value\":[");
    if (value == std::string::npos) {
        return "";
    }
    const std::size_t open = reply->body.find(",\"", value);
    const std::size_t close = reply->body.find('"', open + 2);
    return open == std::string::npos || close == std::string::npos
               ? ""
               : reply->body.substr(open + 2, close - open - 2);
}

TEST_F(GameTest, PrometheusScrapesTheGameAndAnswersQueries) {
    ASSERT_EQ(std::system("command -v prometheus >/dev/null"), 0) << "prometheus is not installed";
    const ScratchFolder scratch;
    const int webPort = FreeTcpPort();
    scratch.Write("prometheus.yml",
                  "global:\n"
                  "  scrape_interval: 1s\n"
                  "  scrape_timeout: 1s\n"
                  "scrape_configs:\n"
                  "  - job_name: nightcomet\n"
                  "    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                      std::to_string(httpPort_) + "']\n");
    const Child prometheus({"prometheus",
                            "--config.file=" + (scratch.Path() / "prometheus.yml").string(),
                            "--storage.tsdb.path=" + (scratch.Path() / "data").string(),
                            "--web.listen-address=127.0.0.1:" + std::to_string(webPort)});
    const std::pair<std::string, std::string> wanted[] = {
        {"up%7Bjob%3D%22nightcomet%22%7D", "1"},
        {"nightcomet_players", "2"},
        {"nightcomet_kills_total", "1"},
        {"nightcomet_score_kills%7Baddress%3D%22127.0.0.3%22%7D", "1"},
        {"nightcomet_build_info", "1"},
    };
    const auto end = Clock::now() + TOOL_DEADLINE;
    for (const auto& [query, value] : wanted) {
        std::string answer;
        while ((answer = QueryValue(webPort, query)) != value && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_EQ(answer, value) << query;
        std::printf("prometheus: %s = %s\n", query.c_str(), answer.c_str());
    }
}

}  // namespace
}  // namespace e2e
