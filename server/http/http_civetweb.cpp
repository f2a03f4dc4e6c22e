// The HTTP endpoints over civetweb (the embedded server) and prometheus-cpp's data model and
// text serializer, both from Debian.
#include <civetweb.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "http/http.h"
#include "http/http_pages.h"
#include "platform/platform.h"
#include "relay/published_slots.h"
#include "scores/scores.h"
#include "stats/stats.h"

namespace {

// A few workers are plenty for a scraper, a health check and some browsers, and bound what
// a flood of connections can take from the machine; more connections wait in civetweb's queue.
constexpr const char* WORKER_THREADS = "4";
// A client that has not sent its whole request within this time is cut off.
constexpr const char* REQUEST_TIMEOUT_MS = "3000";
// The request line and headers together; every endpoint takes no body.
constexpr const char* MAX_REQUEST_SIZE = "8192";

constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* JSON_TYPE = "application/json";
constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
// The page runs its own inline script and style and fetches only leaderboard.json from here.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const std::atomic<std::uint32_t>* loopClock = nullptr;
std::int64_t startUnixSeconds = 0;

// civetweb writes the Date header with gmtime(), whose result is one buffer for the whole
// process: two workers sending headers at once would mix their dates. Every response, the
// error pages too (HandleError), sends its headers under this lock; only the workers take it.
std::mutex headerLock;
struct Answer {
    int status;
    const char* type;
    std::string body;
};

ScoreTable CopyScoreTable() {
    const std::lock_guard<std::mutex> hold(serverLock);
    return *scoreTable;
}

prometheus::ClientMetric Value(double value, prometheus::MetricType type,
                               std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return metric;
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type,
                                std::vector<prometheus::ClientMetric> metrics) {
    return prometheus::MetricFamily{name, help, type, std::move(metrics)};
}

prometheus::MetricFamily Counter(const char* name, const char* help,
                                 const std::atomic<std::uint64_t>& counter) {
    return Family(name, help, prometheus::MetricType::Counter,
                  {Value(static_cast<double>(CountOf(counter)), prometheus::MetricType::Counter)});
}

prometheus::MetricFamily Gauge(const char* name, const char* help, double value) {
    return Family(name, help, prometheus::MetricType::Gauge,
                  {Value(value, prometheus::MetricType::Gauge)});
}

std::string Metrics() {
    using prometheus::MetricType;
    const PublishedSlots slots = ReadPublishedSlots();
    const ScoreTable scores = CopyScoreTable();
    int players = 0;
    for (const PublishedSlot& slot : slots) {
        players += slot.active ? 1 : 0;
    }
    const ServerCounters& c = serverCounters;
    std::vector<prometheus::MetricFamily> families;
    families.push_back(Gauge("nightcomet_players", "Players holding a slot now.", players));
    families.push_back(Counter("nightcomet_joins_total", "Players given a slot.", c.joins));
    families.push_back(Counter("nightcomet_joins_refused_total",
                               "Joins refused for want of a socket (a descriptor limit).",
                               c.joinsRefused));
    families.push_back(
        Counter("nightcomet_drops_total", "Players dropped after 3 s of silence.", c.drops));
    families.push_back(
        Counter("nightcomet_kills_total", "Kills reported by the players.", c.kills));
    const auto kind = [](const char* name, const std::atomic<std::uint64_t>& counter) {
        return Value(static_cast<double>(CountOf(counter)), MetricType::Counter, {{"kind", name}});
    };
    families.push_back(
        Family("nightcomet_datagrams_received_total",
               "Datagrams received: join requests, state packets from players, ignored ones (wrong "
               "length or sender), and too_long ones (over 40 bytes, discarded).",
               MetricType::Counter,
               {kind("join", c.joinDatagrams), kind("state", c.stateDatagrams),
                kind("ignored", c.ignoredDatagrams), kind("too_long", c.tooLongDatagrams)}));
    families.push_back(Counter("nightcomet_relays_sent_total",
                               "State packets handed to the network, one per player reached.",
                               c.relaysSent));
    families.push_back(Counter("nightcomet_sends_failed_total",
                               "Datagrams the network did not take (dropped).", c.sendsFailed));
    const auto outcome = [](const char* name, const std::atomic<std::uint64_t>& counter) {
        return Value(static_cast<double>(CountOf(counter)), MetricType::Counter,
                     {{"outcome", name}});
    };
    families.push_back(Family("nightcomet_saves_total", "Saves of scores.bin by outcome.",
                              MetricType::Counter,
                              {outcome("ok", c.savesOk), outcome("failed", c.savesFailed)}));
    families.push_back(
        Gauge("nightcomet_last_save_timestamp_seconds",
              "Unix time of the last good save of scores.bin; 0 before the first.",
              static_cast<double>(c.lastSaveUnixSeconds.load(std::memory_order_relaxed))));
    const std::uint32_t lastPass = loopClock->load(std::memory_order_relaxed);
    const bool healthy = CheckHealth(lastPass, PlatformMilliseconds()).status == 200;
    families.push_back(Gauge("nightcomet_healthy",
                             "1 while the main loop turns (/healthz answers 200), else 0.",
                             healthy ? 1 : 0));
    families.push_back(Gauge("nightcomet_start_time_seconds", "Unix time the server started.",
                             static_cast<double>(startUnixSeconds)));
    families.push_back(Family("nightcomet_build_info", "The server's version.", MetricType::Gauge,
                              {Value(1, MetricType::Gauge, {{"version", NIGHTCOMET_VERSION}})}));
    // One series per address: the first record of an address is the one the server counts into,
    // and a file with the same address twice must not make two series of one name and labels.
    std::vector<prometheus::ClientMetric> kills;
    std::vector<prometheus::ClientMetric> deaths;
    for (std::uint32_t position = 0; position < scores.recordCount; ++position) {
        const ScoreRecord& record = scores.records[position];
        bool seen = false;
        for (std::uint32_t earlier = 0; earlier < position && !seen; ++earlier) {
            seen = scores.records[earlier].address == record.address;
        }
        if (seen) {
            continue;
        }
        const std::string address = FormatAddress(record.address);
        kills.push_back(Value(record.kills, MetricType::Gauge, {{"address", address}}));
        deaths.push_back(Value(record.deaths, MetricType::Gauge, {{"address", address}}));
    }
    families.push_back(Family("nightcomet_score_kills",
                              "Kills in the score table per address (wraps at 65536).",
                              MetricType::Gauge, std::move(kills)));
    families.push_back(Family("nightcomet_score_deaths",
                              "Deaths in the score table per address (wraps at 65536).",
                              MetricType::Gauge, std::move(deaths)));
    return prometheus::TextSerializer().Serialize(families);
}

bool Answers(std::string_view path) {
    return path == "/" || path == "/metrics" || path == "/healthz" || path == "/leaderboard.json";
}

// Each answer reads the clock after the values it compares with it, so that "now" is never
// earlier than a pass or a packet it reports on.
Answer Route(std::string_view path) {
    if (path == "/metrics") {
        return {200, METRICS_TYPE, Metrics()};
    }
    if (path == "/healthz") {
        const std::uint32_t lastPass = loopClock->load(std::memory_order_relaxed);
        HealthAnswer health = CheckHealth(lastPass, PlatformMilliseconds());
        return {health.status, TEXT_TYPE, std::move(health.body)};
    }
    const PublishedSlots slots = ReadPublishedSlots();
    const ScoreTable scores = CopyScoreTable();
    const std::uint32_t now = PlatformMilliseconds();
    if (path == "/leaderboard.json") {
        return {200, JSON_TYPE, LeaderboardJson(scores, slots, now)};
    }
    return {200, HTML_TYPE, LeaderboardPage(scores, slots, now)};
}

void Respond(mg_connection* connection, const Answer& answer, bool head, bool page,
             const char* allow) {
    mg_response_header_start(connection, answer.status);
    mg_response_header_add(connection, "Content-Type", answer.type, -1);
    const std::string length = std::to_string(answer.body.size());
    mg_response_header_add(connection, "Content-Length", length.c_str(), -1);
    mg_response_header_add(connection, "Cache-Control", "no-store", -1);
    mg_response_header_add(connection, "X-Content-Type-Options", "nosniff", -1);
    if (page) {
        mg_response_header_add(connection, "Content-Security-Policy", PAGE_POLICY, -1);
    }
    if (allow != nullptr) {
        mg_response_header_add(connection, "Allow", allow, -1);
    }
    {
        const std::lock_guard<std::mutex> hold(headerLock);
        mg_response_header_send(connection);
    }
    if (!head && !answer.body.empty()) {
        mg_write(connection, answer.body.data(), answer.body.size());
    }
}

int HandleRequest(mg_connection* connection, void*) {
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string_view path = request->local_uri != nullptr ? request->local_uri : "";
    const std::string_view method =
        request->request_method != nullptr ? request->request_method : "";
    const bool head = method == "HEAD";
    if (!Answers(path)) {
        Respond(connection, {404, TEXT_TYPE, "not found\n"}, head, false, nullptr);
        return 404;
    }
    if (method != "GET" && !head) {
        Respond(connection, {405, TEXT_TYPE, "only GET and HEAD\n"}, false, false, "GET, HEAD");
        return 405;
    }
    const Answer answer = Route(path);
    Respond(connection, answer, head, path == "/", nullptr);
    return answer.status;
}

// civetweb's own error answers (a malformed request, one too large, a client too slow), in the
// same form as the others.
int HandleError(mg_connection* connection, int status, const char*) {
    const char* text = mg_get_response_code_text(connection, status);
    Respond(connection, {status, TEXT_TYPE, std::string(text != nullptr ? text : "error") + "\n"},
            false, false, nullptr);
    return 0;
}

// civetweb's own messages (a client that went away, a malformed request) are not the game's
// log: anyone could fill the journal with them.
int QuietLog(const mg_connection*, const char*) {
    return 1;
}

}  // namespace

void StartHttp(std::uint32_t address, std::uint16_t port,
               const std::atomic<std::uint32_t>& lastLoopPass) {
    loopClock = &lastLoopPass;
    startUnixSeconds = static_cast<std::int64_t>(std::time(nullptr));
    const std::string where = FormatAddress(address) + ":" + std::to_string(port);
    const char* options[] = {"listening_ports",
                             where.c_str(),
                             "num_threads",
                             WORKER_THREADS,
                             "request_timeout_ms",
                             REQUEST_TIMEOUT_MS,
                             "max_request_size",
                             MAX_REQUEST_SIZE,
                             "enable_keep_alive",
                             "no",
                             "enable_directory_listing",
                             "no",
                             nullptr};
    mg_init_library(0);
    mg_callbacks callbacks{};
    callbacks.log_message = QuietLog;
    callbacks.http_error = HandleError;
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.configuration_options = options;
    char reason[256] = "";
    unsigned code = 0;
    mg_error_data error{};
    error.code = &code;
    error.text = reason;
    error.text_buffer_size = sizeof reason;
    mg_context* context = mg_start2(&init, &error);
    if (context == nullptr) {
        Print("Cannot serve HTTP on %s (%s)\n", where.c_str(),
              reason[0] != '\0' ? reason : "the embedded server did not start");
        std::exit(1);
    }
    // Every path: the handler answers the four it knows and 404 for the rest.
    mg_set_request_handler(context, "/", HandleRequest, nullptr);
}
