// What the HTTP endpoints answer, made from snapshots (http/http_pages.h); the counters the
// server keeps for them; and the slots as the main thread publishes them.
#include <gtest/gtest.h>

#include <filesystem>

#include "http/http_pages.h"
#include "relay/published_slots.h"
#include "stats/stats.h"
#include "unit_support.h"

namespace {

constexpr std::uint32_t PLAYER_A = fake::Address(10, 0, 0, 1);
constexpr std::uint32_t PLAYER_B = fake::Address(192, 168, 1, 20);

// One row of the health table: the clock at the last loop pass, the clock now, and the HTTP status
// the row expects.
struct HealthCase {
    const char* name;
    std::uint32_t lastPass;
    std::uint32_t now;
    int status;
};

TEST(HttpPagesTest, HealthIsOkWhileTheLoopTurnedWithinTheLimit) {
    // The rows put the limit on the inclusive side: an age of HEALTH_STALL_MS answers 200 and one
    // more millisecond answers 503. The age is taken with unsigned 32-bit wrap, so 0xFFFFF000 to
    // 0x00000100 is 0x1100 ms. A lastPass of 0 against a clock of 0x40000000 is a very large age.
    const HealthCase cases[] = {
        {"same millisecond", 1000, 1000, 200},
        {"at the limit", 1000, 1000 + HEALTH_STALL_MS, 200},
        {"past the limit", 1000, 1001 + HEALTH_STALL_MS, 503},
        {"across the wrap", 0xFFFFF000u, 0x00000100u, 200},
        {"stalled across the wrap", 0xFFFFF000u, 0x00001000u + HEALTH_STALL_MS, 503},
        {"never turned (clock far ahead)", 0, 0x40000000u, 503},
    };
    for (const HealthCase& test : cases) {
        const HealthAnswer answer = CheckHealth(test.lastPass, test.now);
        EXPECT_EQ(answer.status, test.status) << test.name;
        if (test.status == 200) {
            // A healthy answer has the exact body "ok\n", with nothing else.
            EXPECT_EQ(answer.body, "ok\n") << test.name;
        } else {
            // rfind with position 0 tests only whether the body starts with this text, because the
            // number of milliseconds that follows changes from row to row.
            EXPECT_EQ(answer.body.rfind("main loop stalled: no pass for ", 0), 0u) << test.name;
            // Exactly one line end is allowed, so the stall message is a single line.
            EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << test.name;
        }
    }
}

TEST(HttpPagesTest, EscapeHtmlLeavesNoMarkupCharacter) {
    // The ampersand is escaped as well, so an entity that is already in the text comes out
    // double-escaped, &amp; becoming &amp;amp;. Both kinds of quote are escaped too, so the result
    // can go inside an attribute.
    EXPECT_EQ(EscapeHtml("<a href=\"x\" title='y'>&amp;</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
    // Digits and dots pass through unchanged, so plain addresses are printed as they are.
    EXPECT_EQ(EscapeHtml("127.0.0.1"), "127.0.0.1");
}

// Two records in use (and one beyond them, not listed) and slots 0 and 2 active.
struct Snapshot {
    // Record 2 holds data past recordCount, and the page and JSON tests check that it never shows.
    ScoreTable scores{};
    PublishedSlots slots{};
    Snapshot() {
        scores.recordCount = 2;
        scores.records[0] = {PLAYER_A, 3, 65535};
        scores.records[1] = {PLAYER_B, 0, 1};
        scores.records[2] = {fake::Address(1, 2, 3, 4), 9, 9};
        // Each slot is {active, address, lastHeard}.
        slots[0] = {1, PLAYER_B, 900};
        slots[1] = {0, PLAYER_A, 100};  // freed: keeps its address, not listed
        slots[2] = {1, PLAYER_A, 1000};
    }
};

TEST(HttpPagesTest, LeaderboardJsonListsRecordsInUseAndActiveSlots) {
    const Snapshot snapshot;
    // heardMsAgo is now minus lastHeard: 1500 − 900 = 600 for slot 0 and 1500 − 1000 = 500 for
    // slot 2. The inactive slot 1 is left out, and deaths of 65535 are printed in full.
    EXPECT_EQ(LeaderboardJson(snapshot.scores, snapshot.slots, 1500),
              "{\"scores\":[{\"address\":\"10.0.0.1\",\"kills\":3,\"deaths\":65535},"
              "{\"address\":\"192.168.1.20\",\"kills\":0,\"deaths\":1}],"
              "\"players\":[{\"slot\":0,\"address\":\"192.168.1.20\",\"heardMsAgo\":600},"
              "{\"slot\":2,\"address\":\"10.0.0.1\",\"heardMsAgo\":500}]}\n");
    // Empty tables still give both keys, each with an empty array, and the trailing line end.
    EXPECT_EQ(LeaderboardJson(ScoreTable{}, PublishedSlots{}, 0),
              "{\"scores\":[],\"players\":[]}\n");
}

TEST(HttpPagesTest, PageShowsBothTablesAndFetchesNothingFromElsewhere) {
    const Snapshot snapshot;
    const std::string page = LeaderboardPage(snapshot.scores, snapshot.slots, 1500);
    EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>10.0.0.1</td><td class=\"n\">3</td><td class=\"n\">65535</td>"),
              std::string::npos);
    // A player row shows the slot, the address and the age in milliseconds, traced here as 500 for
    // slot 2.
    EXPECT_NE(page.find("<tr><td class=\"n\">2</td><td>10.0.0.1</td><td class=\"n\">500</td>"),
              std::string::npos);
    EXPECT_EQ(page.find("1.2.3.4"), std::string::npos);
    EXPECT_NE(page.find("setInterval(refresh, " + std::to_string(PAGE_REFRESH_MS) + ")"),
              std::string::npos);
    EXPECT_NE(page.find("fetch(\"leaderboard.json\""), std::string::npos);
    // The page must load nothing from another origin. Checking for "//" also rules out
    // protocol-relative URLs and any JavaScript line comment in the page.
    for (const char* outside : {"http:", "https:", "src=", "href=", "@import", "//"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
}

using CounterField = std::atomic<std::uint64_t> ServerCounters::*;

// The counters are the process's: each test looks at how much they grew while it ran.
class CountersTest : public ServerTest {
protected:
    // These are the counters that Grew can report on. start_ is indexed in parallel with this
    // array.
    static constexpr CounterField FIELDS[] = {&ServerCounters::joins,
                                              &ServerCounters::joinsRefused,
                                              &ServerCounters::drops,
                                              &ServerCounters::kills,
                                              &ServerCounters::joinDatagrams,
                                              &ServerCounters::stateDatagrams,
                                              &ServerCounters::ignoredDatagrams,
                                              &ServerCounters::tooLongDatagrams,
                                              &ServerCounters::relaysSent,
                                              &ServerCounters::sendsFailed,
                                              &ServerCounters::savesOk,
                                              &ServerCounters::savesFailed};

    // The starting values are read after the base set-up, so anything that set-up counts is not
    // charged to the test.
    void SetUp() override {
        ServerTest::SetUp();
        for (std::size_t index = 0; index < std::size(FIELDS); ++index) {
            start_[index] = CountOf(serverCounters.*FIELDS[index]);
        }
    }

    // Finds the field by comparing member pointers, then subtracts its starting value. A field
    // that is not listed records a test failure and yields 0.
    std::uint64_t Grew(CounterField field) const {
        for (std::size_t index = 0; index < std::size(FIELDS); ++index) {
            if (FIELDS[index] == field) {
                return CountOf(serverCounters.*field) - start_[index];
            }
        }
        ADD_FAILURE() << "a counter not in FIELDS";
        return 0;
    }

    std::array<std::uint64_t, std::size(FIELDS)> start_{};
};

TEST_F(CountersTest, EachEventCountsOnceInItsCounter) {
    Join(PLAYER_A);
    Join(PLAYER_B);
    // Traced totals: the relays are 2 join replies, plus this packet to 2 players, plus slot 0's
    // drop relayed to slot 1, which makes 5. The ignored datagrams are the stranger's packet, the
    // 3-byte datagram and the join-sized datagram that is not a join, which makes 3.
    Receive(PLAYER_A, StateBytes(1, KilledBy(1)));         // relayed to two players
    Receive(fake::Address(9, 9, 9, 9), StateBytes(2, 0));  // a stranger's
    Receive(PLAYER_A, {1, 2, 3});
    Receive(PLAYER_A, std::vector<std::uint8_t>(JOIN_REQUEST_SIZE, 'x'));
    Receive(PLAYER_A, std::vector<std::uint8_t>(RECEIVE_BUFFER_SIZE + 1, 'y'));
    fake::state.sendError = SOCKET_ERROR_NO_BUFFER_SPACE;
    // Both failed sends count only in sendsFailed and not in relaysSent.
    Receive(PLAYER_B, StateBytes(3, 0));  // both sends fail and are dropped
    fake::state.sendError = 0;
    PassAt(fake::state.clock + PLAYER_TIMEOUT_MS + 1);  // both dropped, the first relayed once
    EXPECT_EQ(Grew(&ServerCounters::joinDatagrams), 2u);
    EXPECT_EQ(Grew(&ServerCounters::joins), 2u);
    EXPECT_EQ(Grew(&ServerCounters::stateDatagrams), 2u);
    EXPECT_EQ(Grew(&ServerCounters::ignoredDatagrams), 3u);
    EXPECT_EQ(Grew(&ServerCounters::kills), 1u);
    EXPECT_EQ(Grew(&ServerCounters::relaysSent), 5u);
    EXPECT_EQ(Grew(&ServerCounters::sendsFailed), 2u);
    EXPECT_EQ(Grew(&ServerCounters::drops), 2u);
    EXPECT_EQ(Grew(&ServerCounters::tooLongDatagrams), 1u);
    EXPECT_EQ(Grew(&ServerCounters::joinsRefused), 0u);
}

TEST_F(CountersTest, ARefusedJoinCountsAsRefusedNotAsJoined) {
    fake::state.socketError = SOCKET_ERROR_TOO_MANY_OPEN;
    // While the socket cannot be made, both joins count as join datagrams and as refusals, but not
    // as joins.
    Join(PLAYER_A);
    Join(PLAYER_B);
    fake::state.socketError = 0;
    Join(PLAYER_A);
    EXPECT_EQ(Grew(&ServerCounters::joinDatagrams), 3u);
    EXPECT_EQ(Grew(&ServerCounters::joinsRefused), 2u);
    EXPECT_EQ(Grew(&ServerCounters::joins), 1u);
}

TEST_F(CountersTest, SavesCountByOutcomeAndStampTheLastGoodOne) {
    CaptureOutput(DumpScores);
    const std::int64_t stamped = serverCounters.lastSaveUnixSeconds.load();
    // The stamp must be a plausible wall-clock Unix time, not zero.
    EXPECT_GT(stamped, 1600000000);
    // A directory at the temporary file's path makes the next save fail.
    std::filesystem::create_directory(SCORES_TEMP_FILE);
    CaptureOutput(DumpScores);
    EXPECT_EQ(Grew(&ServerCounters::savesOk), 1u);
    EXPECT_EQ(Grew(&ServerCounters::savesFailed), 1u);
    CreateScoreTable();  // as before the load: a save then writes nothing, and counts as failed
    CaptureOutput(DumpScores);
    EXPECT_EQ(Grew(&ServerCounters::savesFailed), 2u);
    // Failed saves leave the stamp of the last good save unchanged.
    EXPECT_EQ(serverCounters.lastSaveUnixSeconds.load(), stamped);
}

TEST_F(ServerTest, SlotsArePublishedAfterThePassThatChangedThem) {
    fake::state.clock = 700;
    Join(PLAYER_A);
    PublishedSlots slots = ReadPublishedSlots();
    EXPECT_EQ(slots[0], (PublishedSlot{1, PLAYER_A, 700}));
    EXPECT_FALSE(slots[1].active);
    fake::state.clock = 900;
    Receive(PLAYER_A, StateBytes(1, 0));
    EXPECT_EQ(ReadPublishedSlots()[0].lastHeard, 900u);
    // The drop clears active but keeps the address and the last-heard time, as the next check
    // shows.
    PassAt(900 + PLAYER_TIMEOUT_MS + 1);
    slots = ReadPublishedSlots();
    EXPECT_EQ(slots[0], (PublishedSlot{0, PLAYER_A, 900}));
}

}  // namespace
