/*
 * Reads the optional settings that follow the two ports into serverSettings for the run.
 * ParseSettings splits the text into lines, trims blanks and looks each key up in KNOWN_SETTINGS.
 * Each parse function there checks the value and writes only its own fields. Unknown keys and
 * lines without '=' are skipped, and the first rejected value stops parsing with error set.
 */
#include "main/settings.h"

#include <charconv>

ServerSettings serverSettings;

namespace {

bool IsBlank(char c) {
    // There is no '\n' here, because ParseSettings has already split lines there; this strips the
    // '\r' of CRLF files and other blanks.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A decimal number of at most digits characters and at most limit, all of text.
bool ParseNumber(std::string_view text, unsigned limit, unsigned& value) {
    // Five characters suffice for 65535. from_chars takes no sign or blank, and the end check
    // rejects trailing text such as "80x".
    if (text.empty() || text.size() > 5) {
        return false;
    }
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    return problem == std::errc{} && end == text.data() + text.size() && value <= limit;
}

bool ParseBusyPoll(std::string_view value, ServerSettings& settings, std::string& error) {
    if (value == "0" || value == "1") {
        settings.busyPoll = value == "1";
        return true;
    }
    error = "busypoll must be 0 (wait in the kernel) or 1 (poll without pausing), not \"" +
            std::string(value) + "\"";
    return false;
}

bool ParseHttp(std::string_view value, ServerSettings& settings, std::string& error) {
    // ParseIpv4Endpoint writes its outputs only on success, so a rejected value leaves httpEnabled
    // and the fields unchanged.
    if (ParseIpv4Endpoint(value, settings.httpAddress, settings.httpPort)) {
        settings.httpEnabled = true;
        return true;
    }
    error =
        "http must be an IPv4 address and a TCP port from 1 to 65535, such as 127.0.0.1:9200 "
        "(0.0.0.0 for every address), not \"" +
        std::string(value) + "\"";
    return false;
}

struct KnownSetting {
    std::string_view key;
    bool (*parse)(std::string_view value, ServerSettings& settings, std::string& error);
};

constexpr KnownSetting KNOWN_SETTINGS[] = {{"busypoll", ParseBusyPoll}, {"http", ParseHttp}};

}  // namespace

bool ParseIpv4Endpoint(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view host = text.substr(0, colon);
    std::uint32_t parsed = 0;
    for (int octet = 0; octet < 4; ++octet) {
        // The last octet takes the rest of the host, so "1.2.3.4.5" fails on "4.5". The dot > 3
        // test caps an octet at three digits.
        const std::size_t dot = octet < 3 ? host.find('.') : host.size();
        unsigned value = 0;
        if (dot == std::string_view::npos || dot > 3 ||
            !ParseNumber(host.substr(0, dot), 255, value)) {
            return false;
        }
        parsed |= value << (8 * octet);
        host.remove_prefix(octet < 3 ? dot + 1 : dot);
    }
    unsigned portValue = 0;
    if (!ParseNumber(text.substr(colon + 1), 65535, portValue) || portValue == 0) {
        return false;
    }
    address = parsed;
    port = static_cast<std::uint16_t>(portValue);
    return true;
}

bool ParseSettings(std::string_view text, ServerSettings& settings, std::string& error) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        for (const KnownSetting& known : KNOWN_SETTINGS) {
            // Keys match exactly, case included, and a later line for a key overwrites an earlier
            // one.
            if (key == known.key && !known.parse(Trim(line.substr(equals + 1)), settings, error)) {
                return false;
            }
        }
    }
    return true;
}
