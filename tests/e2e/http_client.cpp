/*
 * Runs HTTP/1.1 exchanges over loopback TCP and parses their results for tests. HttpExchange
 * connects, sends every byte it can, then polls and reads until the server closes or the single
 * deadline passes, and splits the bytes into headers, body and status code. HttpRequest only
 * builds the request text for it. HeaderValue and MetricValue scan text line by line and return
 * the first match.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Clamped at zero, because poll treats a negative timeout as waiting forever; once the deadline
// has passed, poll returns at once.
int MillisecondsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<HttpReply> HttpExchange(int port, const std::string& request,
                                      std::chrono::milliseconds deadline) {
    // One deadline covers all the reads together, not each poll.
    const Clock::time_point end = Clock::now() + deadline;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t count = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            break;  // the server may answer and close before it has read everything
        }
        sent += static_cast<std::size_t>(count);
    }
    std::string received;
    bool ended = false;
    while (!ended) {
        pollfd wait{fd, POLLIN, 0};
        // A timeout or poll error leaves ended false, so the partial reply is discarded.
        if (poll(&wait, 1, MillisecondsLeft(end)) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
        // Zero means the server closed the connection; a receive error also ends the reply.
        if (count <= 0) {
            ended = true;
        } else {
            received.append(chunk, static_cast<std::size_t>(count));
        }
    }
    close(fd);
    if (!ended) {
        return std::nullopt;
    }
    HttpReply reply;
    // With no blank line, split is npos, so the whole reply becomes headers and the body is empty.
    const std::size_t split = received.find("\r\n\r\n");
    reply.headers = received.substr(0, split);
    reply.body = split == std::string::npos ? "" : received.substr(split + 4);
    // The code starts at offset 9: "HTTP/1.1 404 Not Found" gives atoi("404 Not Found") = 404.
    if (reply.headers.rfind("HTTP/1.", 0) == 0 && reply.headers.size() > 12) {
        reply.status = std::atoi(reply.headers.c_str() + 9);
    }
    return reply;
}

std::optional<HttpReply> HttpRequest(int port, const std::string& method, const std::string& path) {
    return HttpExchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::optional<std::string> HeaderValue(const HttpReply& reply, const std::string& name) {
    std::istringstream lines(reply.headers);
    std::string line;
    // The colon keeps "Content-Length" from matching a longer name that begins with it.
    const std::string wanted = Lower(name) + ":";
    while (std::getline(lines, line)) {
        if (Lower(line).rfind(wanted, 0) == 0) {
            std::string value = line.substr(wanted.size());
            value.erase(0, value.find_first_not_of(' '));
            // getline splits on '\n' alone, so the '\r' of each header line is trimmed here.
            value.erase(value.find_last_not_of("\r ") + 1);
            return value;
        }
    }
    return std::nullopt;
}

std::optional<double> MetricValue(const std::string& metrics, const std::string& series) {
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line)) {
        // The space must follow at once, so the series "up" matches "up 1" but not "uptime 5".
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
        }
    }
    return std::nullopt;
}

}  // namespace e2e
