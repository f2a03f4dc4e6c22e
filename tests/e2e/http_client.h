// A small HTTP/1.1 client over a plain TCP socket, for the tests of the server's HTTP endpoints:
// it sends the request bytes exactly as given (so a test can send malformed ones too) and reads
// the answer until the server closes the connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "addresses.h"
#include "server_process.h"

namespace e2e {

struct HttpReply {
    int status = 0;       // from the status line; 0 when there was none
    std::string headers;  // the status line and headers, as received
    std::string body;
};

using testsupport::FreeTcpPort;

// Connects to 127.0.0.1:port, sends request and reads the reply to the end. Nothing when the
// connection cannot be made or the reply does not end within the deadline.
std::optional<HttpReply> HttpExchange(int port, const std::string& request,
                                      std::chrono::milliseconds deadline = REPLY_DEADLINE);

// "METHOD path HTTP/1.1" with a Host header and "Connection: close".
std::optional<HttpReply> HttpRequest(int port, const std::string& method, const std::string& path);

// The value of a header (name matched without regard to case), or nothing.
std::optional<std::string> HeaderValue(const HttpReply& reply, const std::string& name);

// The value of one series in Prometheus text ("name{labels} value"): series is everything before
// the space, exactly. Nothing when the series is not there.
std::optional<double> MetricValue(const std::string& metrics, const std::string& series);

}  // namespace e2e
