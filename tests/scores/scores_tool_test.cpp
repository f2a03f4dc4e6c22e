/*
 * Checks the scores tool by calling RunScoresTool in the test process, with temporary files in
 * place of its standard output and error, on table images made by the same EncodeScoreTable that
 * the expected values follow. Table builds a ScoreTable from records, Image encodes it to a
 * full-size byte vector that a test may cut short or extend, WriteFile puts those bytes in the
 * fixture's scratch folder, and RunTool runs the tool and reads back its status and both streams.
 * The tests cover the four formats, the sort orders, files of the wrong size or count, unusable
 * files and output, option parsing, and several files summed per address. Tests that need a
 * relative path move the current folder into the scratch folder and move it back before checking.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "fake_platform.h"
#include "scores/scores.h"
#include "scores_tool.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using fake::Address;

// What one run of the tool left: its return value and everything it wrote to each stream.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Reads a stream the tool wrote from its start, one byte at a time until EOF, and then closes it,
// so each FILE can be passed here only once.
std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text += static_cast<char>(c);
    }
    std::fclose(file);
    return text;
}

// The parts one after the other. Each is appended: a literal put in front of a temporary string
// with operator+ is an insert at its start, in which g++ 12 at -O3 sees a memcpy overlap that
// cannot happen (-Wrestrict).
std::string Concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) {
        text += part;
    }
    return text;
}

// The two temporary files stand in for standard output and error; the tool runs to completion
// before either is read back, so the texts hold all it wrote.
ToolRun RunTool(const std::vector<const char*>& arguments) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = RunScoresTool(arguments, out, err);
    return ToolRun{status, ReadAll(out), ReadAll(err)};
}

// Encodes through a fixed array of SCORES_FILE_SIZE bytes (804: a 4-byte count and 100 records of
// 8, as the size warnings below show) and returns a vector, so a test can truncate it or add bytes
// beyond the table.
std::vector<std::uint8_t> Image(const ScoreTable& table) {
    std::array<std::uint8_t, SCORES_FILE_SIZE> image{};
    EncodeScoreTable(table, image);
    return std::vector<std::uint8_t>(image.begin(), image.end());
}

// Records go in the given order from position 0, and recordCount is the number given; every later
// record stays zero, as in a table the server has not filled.
ScoreTable Table(std::initializer_list<ScoreRecord> records) {
    ScoreTable table{};
    for (const ScoreRecord& record : records) {
        table.records[table.recordCount++] = record;
    }
    return table;
}

// The order of one table's records.
std::vector<int> Sorted(const ScoreTable& table, ScoresSort sort) {
    // Runs the same combining step the tool uses for several files, here over a span of one table;
    // with distinct addresses the combined list keeps file order, so the positions are file
    // indices.
    return SortedPositions(CombineScores(std::span<const ScoreTable>(&table, 1)), sort);
}

// A folder of its own for each test, removed afterwards.
class ScoresToolTest : public testing::Test {
protected:
    // Returns the full path as text, because the tool takes its arguments as const char*.
    std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path path = folder / name;
        testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }

    // Declared before folder because members are initialised in declaration order, and folder is
    // taken from this one.
    const testsupport::ScratchFolder scratch_{"nightcomet-scores"};
    const fs::path folder = scratch_.Path();
};

// Three players as the server adds them: first scorer first.
const ScoreTable THREE = Table({{Address(10, 0, 0, 1), 5, 2},
                                {Address(192, 168, 1, 20), 12, 0},
                                {Address(127, 0, 0, 255), 0, 7}});

// ---------------------------------------------------------------------------------------------
// Formats

// Each format on the same three records, with its default order and with others.
TEST_F(ScoresToolTest, EachFormatPrintsTheRecordsInUse) {
    const std::string path = WriteFile("scores.bin", Image(THREE));
    struct Case {
        std::vector<const char*> options;
        const char* expected;
    };
    // The table ranks by kills unless told otherwise, while csv, like the leaderboard, keeps file
    // order; 12-0 prints a ratio of 12.00 because no deaths counts as one. JSON's position is the
    // record's index in the file, here listed by deaths 7, 2, 0.
    const std::array<Case, 6> cases{{
        {{},
         "\nPRINTING LEADERBOARD\n---\n"
         "10.0.0.1 K-D: 5-2\n"
         "192.168.1.20 K-D: 12-0\n"
         "127.0.0.255 K-D: 0-7\n"
         "---\n"},
        {{"--sort=ratio"},
         "\nPRINTING LEADERBOARD\n---\n"
         "192.168.1.20 K-D: 12-0\n"
         "10.0.0.1 K-D: 5-2\n"
         "127.0.0.255 K-D: 0-7\n"
         "---\n"},
        {{"--format=table"},
         "rank  address          kills  deaths       k/d\n"
         "   1  192.168.1.20        12       0     12.00\n"
         "   2  10.0.0.1             5       2      2.50\n"
         "   3  127.0.0.255          0       7      0.00\n"},
        {{"--format=table", "--sort=file"},
         "rank  address          kills  deaths       k/d\n"
         "   1  10.0.0.1             5       2      2.50\n"
         "   2  192.168.1.20        12       0     12.00\n"
         "   3  127.0.0.255          0       7      0.00\n"},
        {{"--format=csv"},
         "position,address,kills,deaths,ratio\n"
         "0,10.0.0.1,5,2,2.50\n"
         "1,192.168.1.20,12,0,12.00\n"
         "2,127.0.0.255,0,7,0.00\n"},
        {{"--format=json", "--sort=deaths"},
         "{\n"
         "  \"recordCount\": 3,\n"
         "  \"records\": [\n"
         "    {\"position\": 2, \"address\": \"127.0.0.255\", \"kills\": 0, \"deaths\": 7, "
         "\"ratio\": 0.00},\n"
         "    {\"position\": 0, \"address\": \"10.0.0.1\", \"kills\": 5, \"deaths\": 2, "
         "\"ratio\": 2.50},\n"
         "    {\"position\": 1, \"address\": \"192.168.1.20\", \"kills\": 12, \"deaths\": 0, "
         "\"ratio\": 12.00}\n"
         "  ]\n"
         "}\n"},
    }};
    // The same image serves every case; its path goes last, after the case's options.
    for (const Case& test : cases) {
        std::vector<const char*> arguments = test.options;
        arguments.push_back(path.c_str());
        const ToolRun run = RunTool(arguments);
        const std::string label = test.options.empty() ? "no options" : test.options[0];
        EXPECT_EQ(run.status, 0) << label;
        EXPECT_EQ(run.out, test.expected) << label;
        EXPECT_EQ(run.err, "") << label;
    }
}

// The server's own PrintLeaderboard on the same table prints the very same bytes, for the
// widest values, an empty table and a full one.
TEST_F(ScoresToolTest, LeaderboardMatchesTheServersPrinter) {
    // A full table: each of the 100 positions has its own first octet and 65535 deaths, so every
    // line carries the widest deaths count.
    ScoreTable full{};
    for (int position = 0; position < MAX_SCORE_RECORDS; ++position) {
        full.records[position] = {Address(position, 255, 0, 1),
                                  static_cast<std::uint16_t>(position), 65535};
    }
    full.recordCount = MAX_SCORE_RECORDS;
    // The second table pairs the widest address and counts with an all-zero record.
    const std::array<ScoreTable, 3> tables{
        Table({}), Table({{Address(255, 255, 255, 255), 65535, 65535}, {0, 0, 0}}), full};
    for (const ScoreTable& table : tables) {
        const std::string path = WriteFile("scores.bin", Image(table));
        // PrintLeaderboard prints the global table that CreateScoreTable sets up, so the table
        // under test is copied into it.
        CreateScoreTable();
        *scoreTable = table;
        // Output the console still holds from earlier work is written out before capturing starts,
        // so only the leaderboard lands in the capture.
        ASSERT_TRUE(FlushConsole(30000));
        testing::internal::CaptureStdout();
        PrintLeaderboard();
        EXPECT_TRUE(FlushConsole(30000));  // the console's writer thread writes the lines out
        const std::string server = testing::internal::GetCapturedStdout();
        // The tool's leaderboard of the file must match the server's bytes exactly, frame lines
        // included.
        EXPECT_EQ(RunTool({"--format=leaderboard", path.c_str()}).out, server);
    }
}

// 65535 kills and no deaths give the longest ratio, 65535.00, beside the longest address; each
// value still ends under its header.
TEST_F(ScoresToolTest, TableKeepsItsColumnsForTheWidestValues) {
    const std::string path =
        WriteFile("scores.bin", Image(Table({{Address(255, 255, 255, 255), 65535, 0}})));
    EXPECT_EQ(RunTool({"--format=table", path.c_str()}).out,
              "rank  address          kills  deaths       k/d\n"
              "   1  255.255.255.255  65535       0  65535.00\n");
}

// An empty table prints the header, or the leaderboard's frame, with no rows and no warning.
TEST_F(ScoresToolTest, EmptyTableInEveryFormat) {
    const std::string path = WriteFile("scores.bin", Image(Table({})));
    struct Case {
        const char* format;
        const char* expected;
    };
    const std::array<Case, 4> cases{{
        {"--format=leaderboard", "\nPRINTING LEADERBOARD\n---\n---\n"},
        {"--format=table", "rank  address          kills  deaths       k/d\n"},
        {"--format=csv", "position,address,kills,deaths,ratio\n"},
        {"--format=json", "{\n  \"recordCount\": 0,\n  \"records\": []\n}\n"},
    }};
    for (const Case& test : cases) {
        const ToolRun run = RunTool({test.format, path.c_str()});
        EXPECT_EQ(run.status, 0) << test.format;
        EXPECT_EQ(run.out, test.expected) << test.format;
        EXPECT_EQ(run.err, "") << test.format;
    }
}

// ---------------------------------------------------------------------------------------------
// Sorting

TEST(ScoresSortTest, OrdersDescendingWithTiesInFileOrder) {
    const ScoreTable table = Table({{Address(1, 0, 0, 1), 3, 1},    // 0: ratio 3
                                    {Address(1, 0, 0, 2), 7, 1},    // 1: ratio 7
                                    {Address(1, 0, 0, 3), 0, 0},    // 2: ratio 0, no deaths
                                    {Address(1, 0, 0, 4), 7, 0},    // 3: ratio 7, no deaths
                                    {Address(1, 0, 0, 5), 3, 4},    // 4: ratio 0.75
                                    {Address(1, 0, 0, 6), 0, 5},    // 5: ratio 0
                                    {Address(1, 0, 0, 7), 6, 8}});  // 6: ratio 0.75
    struct Case {
        ScoresSort sort;
        std::vector<int> expected;
    };
    // Kills gives 7, 7, 6, 3, 3, 0, 0 with ties in file order (1 before 3, 0 before 4, 2 before
    // 5); deaths gives 8, 5, 4, 1, 1, 0, 0.
    const std::array<Case, 4> cases{{
        {ScoresSort::FILE_ORDER, {0, 1, 2, 3, 4, 5, 6}},
        {ScoresSort::KILLS, {1, 3, 6, 0, 4, 2, 5}},
        {ScoresSort::DEATHS, {6, 5, 4, 0, 1, 2, 3}},
        // 7-0 ties with 7-1 since no deaths counts as one; 3-4 and 6-8 are the same fraction;
        // 0-0 and 0-5 both have ratio 0.
        {ScoresSort::RATIO, {1, 3, 0, 4, 6, 2, 5}},
    }};
    for (const Case& test : cases) {
        EXPECT_EQ(Sorted(table, test.sort), test.expected)
            << "sort " << static_cast<int>(test.sort);
    }
}

TEST(ScoresSortTest, RatioComparesExactFractionsOfLargeCounts) {
    // 65535/65534 and 65534/65533 differ only in the tenth decimal place.
    const ScoreTable table =
        Table({{Address(1, 0, 0, 1), 65534, 65533}, {Address(1, 0, 0, 2), 65535, 65534}});
    // 65534/65533 is 1+1/65533, larger than 1+1/65534, so record 0 ranks first; below, 1-1/65535
    // beats 1-1/65534, so record 1 does. Both gaps are far below a float's precision near 1.
    EXPECT_EQ(Sorted(table, ScoresSort::RATIO), (std::vector<int>{0, 1}));
    EXPECT_EQ(
        Sorted(Table({{Address(1, 0, 0, 1), 65533, 65534}, {Address(1, 0, 0, 2), 65534, 65535}}),
               ScoresSort::RATIO),
        (std::vector<int>{1, 0}));
}

TEST(ScoresSortTest, RatioTextRoundsHalfUpAndCountsNoDeathsAsOne) {
    struct Case {
        std::uint16_t kills;
        std::uint16_t deaths;
        const char* expected;
    };
    // 1/8 is exactly 0.125, so "0.13" checks that a half rounds up; 1/3 and 2/3 check ordinary
    // rounding down and up, and 0-0 and 7-0 divide by one.
    const std::array<Case, 7> cases{{{0, 0, "0.00"},
                                     {7, 0, "7.00"},
                                     {1, 3, "0.33"},
                                     {2, 3, "0.67"},
                                     {1, 8, "0.13"},
                                     {0, 65535, "0.00"},
                                     {65535, 1, "65535.00"}}};
    for (const Case& test : cases) {
        EXPECT_EQ(FormatRatio({0, test.kills, test.deaths}), test.expected)
            << test.kills << "-" << test.deaths;
    }
}

// ---------------------------------------------------------------------------------------------
// Files that the server did not write whole

TEST_F(ScoresToolTest, ShortFileIsReadAsFarAsItGoesWithAWarning) {
    // The count, the first record and three octets of the second record's address.
    std::vector<std::uint8_t> image = Image(THREE);
    // 15 bytes: the count still says 3, the second record keeps 192.168.1 with its last octet and
    // both counts read as zero, and the third record is all zero.
    image.resize(4 + 8 + 3);
    const std::string path = WriteFile("short.bin", image);
    const ToolRun run = RunTool({"--format=csv", path.c_str()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "position,address,kills,deaths,ratio\n"
              "0,10.0.0.1,5,2,2.50\n"
              "1,192.168.1.0,0,0,0.00\n"
              "2,0.0.0.0,0,0,0.00\n");
    EXPECT_EQ(run.err, "nightcomet-scores: warning: '" + path +
                           "' is 15 bytes long, not 804; the missing bytes are read as zero, as "
                           "the server does\n");
}

// Neither 0 nor 3 bytes hold the whole 4-byte count, so it reads as zero and only the empty
// leaderboard is printed; the warning names the actual length.
TEST_F(ScoresToolTest, FilesTooShortForACountHoldNoRecords) {
    for (const std::vector<std::uint8_t>& bytes :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 0, 0}}) {
        const std::string path = WriteFile("tiny.bin", bytes);
        const ToolRun run = RunTool({path.c_str()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "\nPRINTING LEADERBOARD\n---\n---\n");
        EXPECT_NE(
            run.err.find(Concat({"is ", std::to_string(bytes.size()), " bytes long, not 804"})),
            std::string::npos)
            << run.err;
    }
}

TEST_F(ScoresToolTest, BytesBeyondTheTableAreIgnoredWithAWarning) {
    std::vector<std::uint8_t> image = Image(THREE);
    image.resize(SCORES_FILE_SIZE + 5000, 0xFF);  // more than one read's worth of extra bytes
    const std::string path = WriteFile("long.bin", image);
    const ToolRun run = RunTool({path.c_str()});
    EXPECT_EQ(run.status, 0);
    // The extra 0xFF bytes change nothing: the output matches that of the exact 804-byte image,
    // and the warning gives 804 + 5000 = 5804.
    EXPECT_EQ(run.out, RunTool({WriteFile("exact.bin", Image(THREE)).c_str()}).out);
    EXPECT_EQ(run.err, "nightcomet-scores: warning: '" + path +
                           "' is 5804 bytes long, not 804; the bytes beyond the table are "
                           "ignored, as the server does\n");
}

// A count of 250 is capped at the 100 records the file holds, so csv prints a header and 100 rows,
// the three real records and then zero ones, and JSON reports 100.
TEST_F(ScoresToolTest, RecordCountAboveTheTableIsReadAsAFullTable) {
    ScoreTable table = THREE;
    table.recordCount = 250;
    const std::string path = WriteFile("scores.bin", Image(table));
    const ToolRun run = RunTool({"--format=csv", path.c_str()});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines;
    // Splits the output at each newline; end is set in the condition before it is used, and text
    // after the last newline is not collected.
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(run.out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 1u + MAX_SCORE_RECORDS);
    EXPECT_EQ(lines[1], "0,10.0.0.1,5,2,2.50");
    EXPECT_EQ(lines[4], "3,0.0.0.0,0,0,0.00");
    EXPECT_EQ(lines[100], "99,0.0.0.0,0,0,0.00");
    EXPECT_EQ(run.err, "nightcomet-scores: warning: '" + path +
                           "' claims 250 records in use, but the table holds 100; all 100 are "
                           "shown\n");
    EXPECT_NE(RunTool({"--format=json", path.c_str()}).out.find("\"recordCount\": 100,"),
              std::string::npos);
}

// A count of exactly 100 is in range, so it brings no warning even though positions 3 to 99 are
// empty.
TEST_F(ScoresToolTest, RecordCountOfExactlyAFullTableIsNoWarning) {
    ScoreTable table = THREE;
    table.recordCount = MAX_SCORE_RECORDS;
    const ToolRun run = RunTool({WriteFile("scores.bin", Image(table)).c_str()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------------------------------------------
// Files and output that cannot be used

TEST_F(ScoresToolTest, MissingFileIsAnErrorThatNamesIt) {
    // The file is never created, so opening fails: status 1, nothing on standard output, and an
    // error that starts with the quoted path and goes on with the reason.
    const std::string path = (folder / "absent.bin").string();
    const ToolRun run = RunTool({path.c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("nightcomet-scores: cannot open '" + path + "': ", 0), 0u) << run.err;
}

TEST_F(ScoresToolTest, FolderIsAnError) {
    // Opening a folder fails on some systems and reading it on the others; both are errors.
    const ToolRun run = RunTool({folder.string().c_str()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(Concat({"'", folder.string(), "'"})), std::string::npos) << run.err;
}

// A stream opened for reading only stands in for standard output, so the tool's writes fail, and
// it must report that with status 1.
TEST_F(ScoresToolTest, OutputThatCannotBeWrittenIsAnError) {
    const std::string path = WriteFile("scores.bin", Image(THREE));
    std::FILE* readOnly = std::fopen(path.c_str(), "rb");
    ASSERT_NE(readOnly, nullptr);
    std::FILE* err = std::tmpfile();
    const std::vector<const char*> arguments{path.c_str()};
    // The same file is also the tool's input; only the output stream is read-only.
    EXPECT_EQ(RunScoresTool(arguments, readOnly, err), 1);
    std::fclose(readOnly);
    EXPECT_EQ(ReadAll(err).rfind("nightcomet-scores: cannot write the output", 0), 0u);
}

// Without a path the tool reads scores.bin in the current folder, and it leaves the file and
// the folder as they were: it never saves, so no temporary file appears either.
TEST_F(ScoresToolTest, ReadsScoresBinInTheCurrentFolderAndNeverWrites) {
    const std::vector<std::uint8_t> image = Image(THREE);
    WriteFile("scores.bin", image);
    const fs::path previous = fs::current_path();
    // The default path is relative, so the run happens with the scratch folder as the current
    // folder, and the previous one is restored before any check so that later tests do not run
    // from it.
    fs::current_path(folder);
    const ToolRun run = RunTool({"--format=csv"});
    fs::current_path(previous);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, RunTool({"--format=csv", (folder / "scores.bin").string().c_str()}).out);
    std::ifstream file(folder / "scores.bin", std::ios::binary);
    // The file is byte for byte as written, and the folder holds exactly one entry, so the run
    // made no other file.
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {}), image);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------------------------
// Options

TEST_F(ScoresToolTest, OptionValuesCanBeJoinedOrSeparate) {
    // The first run fixes the output every other spelling must match: a value joined with "=", a
    // value as the next argument, short names, options after the path, and a repeated option.
    const std::string path = WriteFile("scores.bin", Image(THREE));
    const std::string expected = RunTool({"--format=csv", "--sort=kills", path.c_str()}).out;
    EXPECT_EQ(RunTool({"--format", "csv", "--sort", "kills", path.c_str()}).out, expected);
    EXPECT_EQ(RunTool({"-f", "csv", "-s", "kills", path.c_str()}).out, expected);
    EXPECT_EQ(RunTool({path.c_str(), "-s", "kills", "-f", "csv"}).out, expected);
    EXPECT_EQ(RunTool({"-f", "json", "-f", "csv", "-s", "kills", path.c_str()}).out, expected)
        << "the last of a repeated option wins";
}

TEST_F(ScoresToolTest, DoubleDashEndsTheOptions) {
    // A file literally named -f; after "--" the tool must take "-f" as this relative path, not as
    // the short format option, so the run happens inside the scratch folder.
    const std::string path = WriteFile("-f", Image(THREE));
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    const ToolRun run = RunTool({"--format=csv", "--", "-f"});
    fs::current_path(previous);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, RunTool({"--format=csv", path.c_str()}).out);
}

TEST(ScoresOptionsTest, UsageErrorsExitWithTwoAndSayWhat) {
    struct Case {
        std::vector<const char*> arguments;
        const char* message;
    };
    // Long options are neither matched by prefix nor abbreviated, format and sort values are
    // case-sensitive, a missing or empty value is an error even after a path, and --version
    // refuses a value. The cases naming a.bin still get status 2 though no such file exists, so an
    // argument error wins over an unreadable file.
    const std::array<Case, 10> cases{{
        {{"--colour"}, "unknown option '--colour'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--formats=csv"}, "unknown option '--formats=csv'"},
        {{"a.bin", "--form=csv"}, "unknown option '--form=csv'"},
        {{"--format=xml"}, "--format: 'xml' is not one of leaderboard, table, csv, json"},
        {{"--format="}, "--format needs a value"},
        {{"--format=CSV"}, "--format: 'CSV' is not one of"},
        {{"-s", "name"}, "--sort: 'name' is not one of file, kills, deaths, ratio"},
        {{"a.bin", "--format"}, "--format needs a value"},
        {{"--version=2"}, "--version takes no value"},
    }};
    for (const Case& test : cases) {
        const ToolRun run = RunTool(test.arguments);
        EXPECT_EQ(run.status, 2) << test.message;
        EXPECT_EQ(run.out, "") << test.message;
        const std::string& error = run.err;
        // Only the start of the message is compared, so the CSV case checks it up to "is not one
        // of".
        EXPECT_EQ(error.rfind(std::string("nightcomet-scores: ") + test.message, 0), 0u) << error;
        EXPECT_NE(error.find("\nTry 'nightcomet-scores --help' for more information.\n"),
                  std::string::npos)
            << error;
    }
}

TEST(ScoresOptionsTest, HelpAndVersionPrintAndReadNoFile) {
    // The path does not exist, yet the status is 0 with nothing on standard error, so help is
    // printed without reading any file.
    const ToolRun help = RunTool({"--help", "/no/such/file"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: nightcomet-scores [OPTIONS] [FILE...]\n"), std::string::npos)
        << help.out;
    for (const char* part : {"--format", "--sort", "0 deaths counts as 1", "Exit status"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(RunTool({"-h"}).out, help.out);

    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the program name and the final newline are checked, not the version itself.
    ASSERT_EQ(version.out.rfind("nightcomet-scores ", 0), 0u);
    EXPECT_EQ(version.out.back(), '\n');
}

TEST(ScoresOptionsTest, DefaultsAreLeaderboardInFileOrderAndTableByKills) {
    ScoresOptions options;
    // With no arguments the only path is scores.bin.
    ASSERT_EQ(ParseScoresArguments({}, options).outcome, CommandLineOutcome::RUN);
    EXPECT_EQ(options.format, ScoresFormat::LEADERBOARD);
    EXPECT_EQ(options.sort, ScoresSort::FILE_ORDER);
    EXPECT_EQ(options.paths, std::vector<std::string>{"scores.bin"});

    // The same options object is parsed again: the table format brings its own default sort,
    // kills, and the two named paths replace scores.bin instead of joining it.
    const std::vector<const char*> table{"--format=table", "a.bin", "b.bin"};
    ASSERT_EQ(ParseScoresArguments(table, options).outcome, CommandLineOutcome::RUN);
    EXPECT_EQ(options.sort, ScoresSort::KILLS);
    EXPECT_EQ(options.paths, (std::vector<std::string>{"a.bin", "b.bin"}));
}

// ---------------------------------------------------------------------------------------------
// Several files: a fleet ranked as one

// Two games that share a player, and two whose counts sum past what one file can hold.
const ScoreTable GAME_A = Table({{Address(10, 0, 0, 1), 5, 2}, {Address(192, 168, 1, 20), 12, 0}});
const ScoreTable GAME_B =
    Table({{Address(192, 168, 1, 20), 3, 4}, {Address(127, 0, 0, 255), 0, 7}});
const ScoreTable FULL_A = Table({{Address(10, 0, 0, 1), 65535, 65535}});
const ScoreTable FULL_B = Table({{Address(10, 0, 0, 1), 65535, 1}, {Address(10, 0, 0, 1), 1, 0}});

TEST_F(ScoresToolTest, SeveralFilesAreRankedWithTheCountsOfEachAddressAddedUp) {
    const std::string a = WriteFile("a.bin", Image(GAME_A));
    const std::string b = WriteFile("b.bin", Image(GAME_B));
    const std::string fullA = WriteFile("full-a.bin", Image(FULL_A));
    const std::string fullB = WriteFile("full-b.bin", Image(FULL_B));
    struct Case {
        std::vector<std::string> arguments;
        const char* expected;
    };
    const std::array<Case, 6> cases{{
        // The leaderboard: addresses in the order they first appear, the files as given.
        {{a, b},
         "\nPRINTING LEADERBOARD\n---\n"
         "10.0.0.1 K-D: 5-2\n"
         "192.168.1.20 K-D: 15-4\n"
         "127.0.0.255 K-D: 0-7\n"
         "---\n"},
        {{b, a},
         "\nPRINTING LEADERBOARD\n---\n"
         "192.168.1.20 K-D: 15-4\n"
         "127.0.0.255 K-D: 0-7\n"
         "10.0.0.1 K-D: 5-2\n"
         "---\n"},
        {{"--format=table", a, b},
         "rank  address          kills  deaths       k/d\n"
         "   1  192.168.1.20        15       4      3.75\n"
         "   2  10.0.0.1             5       2      2.50\n"
         "   3  127.0.0.255          0       7      0.00\n"},
        // Positions are those of the combined list.
        {{"--format=csv", "--sort=deaths", a, b},
         "position,address,kills,deaths,ratio\n"
         "2,127.0.0.255,0,7,0.00\n"
         "1,192.168.1.20,15,4,3.75\n"
         "0,10.0.0.1,5,2,2.50\n"},
        // Sums do not wrap at 65535; a file that holds an address twice adds both records.
        {{"--format=json", fullA, fullB},
         "{\n"
         "  \"recordCount\": 1,\n"
         "  \"records\": [\n"
         "    {\"position\": 0, \"address\": \"10.0.0.1\", \"kills\": 131071, \"deaths\": 65536, "
         "\"ratio\": 2.00}\n"
         "  ]\n"
         "}\n"},
        {{"--format=table", fullA, fullB, fullA},
         "rank  address          kills  deaths       k/d\n"
         "   1  10.0.0.1         196606  131071      1.50\n"},
    }};
    for (const Case& test : cases) {
        std::vector<const char*> arguments;
        for (const std::string& argument : test.arguments) {
            arguments.push_back(argument.c_str());
        }
        const ToolRun run = RunTool(arguments);
        // The case's arguments label every failure inside it.
        SCOPED_TRACE(testing::PrintToString(test.arguments));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, test.expected);
        EXPECT_EQ(run.err, "");
    }
}

// One file of a fleet that cannot be read spoils the ranking: nothing is printed, every such
// file is named, and the status is 1.
TEST_F(ScoresToolTest, AnUnreadableFileAmongSeveralIsNamedAndNothingIsPrinted) {
    const std::string good = WriteFile("a.bin", Image(GAME_A));
    const std::string missing = (folder / "absent.bin").string();
    const std::string directory = folder.string();
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> named;
    };
    // The third case names two bad files, so the tool must go on after the first failure and
    // report the rest.
    const std::array<Case, 3> cases{{
        {{missing, good}, {missing}},
        {{"--format=json", good, good, missing}, {missing}},
        {{good, directory, missing}, {directory, missing}},
    }};
    for (const Case& test : cases) {
        std::vector<const char*> arguments;
        for (const std::string& argument : test.arguments) {
            arguments.push_back(argument.c_str());
        }
        const ToolRun run = RunTool(arguments);
        SCOPED_TRACE(testing::PrintToString(test.arguments));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        for (const std::string& name : test.named) {
            // Opening a folder fails on some systems and reading it on the others.
            const bool named =
                run.err.find("nightcomet-scores: cannot open '" + name + "'") !=
                    std::string::npos ||
                run.err.find("nightcomet-scores: cannot read '" + name + "'") != std::string::npos;
            EXPECT_TRUE(named) << name << "\n" << run.err;
        }
        // The readable file must not appear quoted on standard error, so only failures are named.
        EXPECT_EQ(run.err.find("'" + good + "'"), std::string::npos) << run.err;
    }
}

}  // namespace
