/*
 * Turns snapshots of the score table and the published slots into the HTTP answers: a health
 * status from two clock readings, a JSON leaderboard and an HTML page. Each function reads only
 * its arguments and constants. The page first shows both tables as HTML built on the server. Its
 * inline script then rebuilds the table bodies from leaderboard.json, so the JSON field names and
 * the script must change together.
 */
#include "http/http_pages.h"

#include "protocol/protocol.h"

std::string FormatAddress(std::uint32_t address) {
    // Joins octets 0 to 3 in that order with dots. The result holds only numbers and dots, so the
    // JSON writer puts it between quotes unescaped.
    return std::to_string(AddressOctet(address, 0)) + "." +
           std::to_string(AddressOctet(address, 1)) + "." +
           std::to_string(AddressOctet(address, 2)) + "." +
           std::to_string(AddressOctet(address, 3));
}

std::string EscapeHtml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Each input character is mapped once, so the & of an entity already written is never
        // escaped again. Quotes are mapped too, so the result also fits in a quoted attribute.
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

HealthAnswer CheckHealth(std::uint32_t lastLoopPass, std::uint32_t now) {
    // The unsigned subtraction holds across the clock's wrap: a pass at 4294967040 and now 100
    // give since 356.
    const std::uint32_t since = now - lastLoopPass;
    // The bound is inclusive: 5000 ms still answers 200, and 5001 answers 503.
    if (since <= HEALTH_STALL_MS) {
        return {200, "ok\n"};
    }
    return {503, "main loop stalled: no pass for " + std::to_string(since) + " ms\n"};
}

std::string LeaderboardJson(const ScoreTable& scores, const PublishedSlots& slots,
                            std::uint32_t now) {
    std::string json = "{\"scores\":[";
    for (std::uint32_t position = 0; position < scores.recordCount; ++position) {
        const ScoreRecord& record = scores.records[position];
        // Only the first record gets no leading comma, so an empty table yields "scores":[].
        json += position == 0 ? "" : ",";
        json += "{\"address\":\"" + FormatAddress(record.address) +
                "\",\"kills\":" + std::to_string(record.kills) +
                ",\"deaths\":" + std::to_string(record.deaths) + "}";
    }
    json += "],\"players\":[";
    // Skipped inactive slots mean the first entry written need not be index 0, so a flag decides
    // the comma.
    bool first = true;
    for (int index = 0; index < MAX_PLAYERS; ++index) {
        if (!slots[index].active) {
            continue;
        }
        json += first ? "" : ",";
        first = false;
        json += "{\"slot\":" + std::to_string(index) + ",\"address\":\"" +
                FormatAddress(slots[index].address) +
                "\",\"heardMsAgo\":" + std::to_string(now - slots[index].lastHeard) + "}";
    }
    json += "]}\n";
    return json;
}

namespace {

std::string Cell(const std::string& text) {
    return "<td>" + EscapeHtml(text) + "</td>";
}

// Ends inside the scores tbody that the row loop fills. Without scripts, the noscript meta reloads
// the whole page every 5 seconds.
constexpr std::string_view PAGE_HEAD = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<noscript><meta http-equiv="refresh" content="5"></noscript>
<title>Nightcomet II leaderboard</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1rem; background: #10131a; color: #e8ecf4; }
h1 { font-size: 1.4rem; margin: 0 0 1rem; }
h2 { font-size: 1.1rem; margin: 1.2rem 0 0.4rem; }
table { border-collapse: collapse; width: 100%; max-width: 40rem; }
th, td { text-align: left; padding: 0.45rem 0.6rem; border-bottom: 1px solid #2c3445; }
th { color: #9fb0d0; font-weight: 600; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
p.note { color: #9fb0d0; font-size: 0.85rem; }
</style>
</head>
<body>
<h1>Nightcomet II leaderboard</h1>
<h2>Scores</h2>
<table id="scores"><thead><tr><th>Address</th><th class="n">Kills</th><th class="n">Deaths</th></tr></thead><tbody>
)";

constexpr std::string_view PAGE_MIDDLE = R"(</tbody></table>
<h2>Players</h2>
<table id="players"><thead><tr><th class="n">Slot</th><th>Address</th><th class="n">Last heard (ms)</th></tr></thead><tbody>
)";

// fill rebuilds a tbody with textContent, so JSON values are never read as HTML. Its column order
// must match the header cells of PAGE_HEAD and PAGE_MIDDLE. A failed fetch or parse changes only
// the status line.
constexpr std::string_view PAGE_TAIL = R"(</tbody></table>
<p class="note" id="status">Live: refreshes every few seconds.</p>
<script>
"use strict";
function fill(id, rows) {
  const body = document.querySelector("#" + id + " tbody");
  body.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement("tr");
    row.forEach(function (value, column) {
      const td = document.createElement("td");
      td.textContent = String(value);
      if (typeof value === "number") td.className = "n";
      tr.appendChild(td);
    });
    body.appendChild(tr);
  }
}
async function refresh() {
  try {
    const answer = await fetch("leaderboard.json", {cache: "no-store"});
    const board = await answer.json();
    fill("scores", board.scores.map(s => [s.address, s.kills, s.deaths]));
    fill("players", board.players.map(p => [p.slot, p.address, p.heardMsAgo]));
    document.getElementById("status").textContent = "Live: updated " + new Date().toLocaleTimeString();
  } catch (error) {
    document.getElementById("status").textContent = "Not reachable: " + error;
  }
}
setInterval(refresh, REFRESH_MS);
</script>
</body>
</html>
)";

}  // namespace

std::string LeaderboardPage(const ScoreTable& scores, const PublishedSlots& slots,
                            std::uint32_t now) {
    // The parts go in the order head, score rows, middle, slot rows, tail, because each constant
    // ends inside the tbody that the next loop fills.
    std::string page(PAGE_HEAD);
    for (std::uint32_t position = 0; position < scores.recordCount; ++position) {
        const ScoreRecord& record = scores.records[position];
        page += "<tr>" + Cell(FormatAddress(record.address)) + "<td class=\"n\">" +
                EscapeHtml(std::to_string(record.kills)) + "</td><td class=\"n\">" +
                EscapeHtml(std::to_string(record.deaths)) + "</td></tr>\n";
    }
    page += PAGE_MIDDLE;
    for (int index = 0; index < MAX_PLAYERS; ++index) {
        if (!slots[index].active) {
            continue;
        }
        page += "<tr><td class=\"n\">" + EscapeHtml(std::to_string(index)) + "</td>" +
                Cell(FormatAddress(slots[index].address)) + "<td class=\"n\">" +
                EscapeHtml(std::to_string(now - slots[index].lastHeard)) + "</td></tr>\n";
    }
    std::string tail(PAGE_TAIL);
    // REFRESH_MS occurs once in the tail, and 10 is its length. With PAGE_REFRESH_MS 2000, the
    // script runs setInterval(refresh, 2000).
    tail.replace(tail.find("REFRESH_MS"), 10, std::to_string(PAGE_REFRESH_MS));
    return page + tail;
}
