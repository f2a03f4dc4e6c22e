/*
 * Turns one or more scores.bin files into a printed ranking. ParseScoresArguments fills
 * ScoresOptions from the command line, and ReportCommandLine answers help, version and usage
 * errors. RunScoresTool then reads every file with ReadScoresFile, which decodes each one into a
 * ScoreTable and warns on odd sizes and counts, and stops with status 1 if any file fails.
 * Otherwise CombineScores merges the tables into ScoreTotal lines by address, SortedPositions
 * orders indexes into those lines, and WriteScores prints them in one of four formats. A final
 * flush check turns a failed write into status 1.
 */
#include "scores_tool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>

namespace {

constexpr const char* PROGRAM = "nightcomet-scores";

// The help text's description, passed to CLI::App together with PROGRAM.
constexpr const char* DESCRIPTION =
    "Prints the kill and death counts kept by the Nightcomet II game server in FILE (default:\n"
    "scores.bin in the current folder). Files are only read, never written, so it is safe to\n"
    "run while the server is running. Several files, such as the scores.bin of every game of\n"
    "a fleet, are ranked together: the kills and deaths of each address are added up.\n";

// Shown after the options in the --help output through app.footer.
constexpr const char* FOOTER =
    "A file that is not 804 bytes long, or that claims more than 100 records, gets a warning\n"
    "on standard error and is read as the server reads it.\n"
    "\n"
    "Exit status: 0 on success; 1 if a FILE cannot be read (every such FILE is named and\n"
    "nothing is printed) or the output cannot be written; 2 for a usage error.";

constexpr const char* FORMAT_HELP =
    "leaderboard  the server's own leaderboard lines (default)\n"
    "table        an aligned table with a kill/death ratio\n"
    "csv          comma-separated values with a header line\n"
    "json         one JSON object";

// The ratio rule described here is the one RatioDivisor and Ahead apply, so the two must change
// together.
constexpr const char* SORT_HELP =
    "file    the order in the file, which is the order in which the\n"
    "        addresses first scored (default, except for table);\n"
    "        with several files, the order of first appearance over\n"
    "        the files as given\n"
    "kills   most kills first (default for table)\n"
    "deaths  most deaths first\n"
    "ratio   highest kills/deaths first; 0 deaths counts as 1, so\n"
    "        7-0 ranks with 7-1, and 0-0 ranks last with 0-5\n"
    "Records that tie keep their order in the file.";

constexpr const char* FILE_HELP =
    "scores.bin files; several are ranked together, the counts of\n"
    "each address added up";

// Pairs a command-line word with its enum value. FORMATS and SORTS are the only word lists: the
// validator, the lookup after parsing and the error message all read them, so a new choice needs
// one entry.
template <typename Value>
struct Named {
    std::string_view name;
    Value value;
};

constexpr std::array<Named<ScoresFormat>, 4> FORMATS{{{"leaderboard", ScoresFormat::LEADERBOARD},
                                                      {"table", ScoresFormat::TABLE},
                                                      {"csv", ScoresFormat::CSV},
                                                      {"json", ScoresFormat::JSON}}};

constexpr std::array<Named<ScoresSort>, 4> SORTS{{{"file", ScoresSort::FILE_ORDER},
                                                  {"kills", ScoresSort::KILLS},
                                                  {"deaths", ScoresSort::DEATHS},
                                                  {"ratio", ScoresSort::RATIO}}};

// Linear search. On no match it returns false and leaves value as it was, so an option that was
// not given keeps the value options already held.
template <typename Value, std::size_t N>
bool Lookup(const std::array<Named<Value>, N>& names, std::string_view name, Value& value) {
    for (const Named<Value>& named : names) {
        if (named.name == name) {
            value = named.value;
            return true;
        }
    }
    return false;
}

// Joins the names with ", ", for example "leaderboard, table, csv, json" in the validator's error.
template <typename Value, std::size_t N>
std::string NameList(const std::array<Named<Value>, N>& names) {
    std::string list;
    for (const Named<Value>& named : names) {
        list += list.empty() ? "" : ", ";
        list += named.name;
    }
    return list;
}

// The four octets of an address, first octet first, as the server prints them.
std::string FormatAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF,
                  (address >> 16) & 0xFF, (address >> 24) & 0xFF);
    return text;
}

// Zero deaths counts as one, so that the ratio never divides by zero and 7-0 ranks with 7-1.
std::uint64_t RatioDivisor(const ScoreTotal& total) {
    return std::max<std::uint64_t>(total.deaths, 1);
}

// a * b as a high and a low 64-bit half, so that products of sums over many files compare exactly.
std::pair<std::uint64_t, std::uint64_t> WideProduct(std::uint64_t a, std::uint64_t b) {
    // Schoolbook multiplication on 32-bit halves. Each partial product fits in 64 bits, and middle
    // and middle2 carry the overflow upward. The pair compares as a 128-bit number because the
    // high half comes first. For example, 2^32 * 2^32 gives {1, 0}, which is 2^64.
    const std::uint64_t aLow = a & 0xFFFFFFFF;
    const std::uint64_t aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFF;
    const std::uint64_t bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t middle = aHigh * bLow + (lowLow >> 32);
    const std::uint64_t middle2 = aLow * bHigh + (middle & 0xFFFFFFFF);
    return {aHigh * bHigh + (middle >> 32) + (middle2 >> 32),
            (middle2 << 32) | (lowLow & 0xFFFFFFFF)};
}

// Whether a scores strictly higher than b in the given order.
bool Ahead(const ScoreTotal& a, const ScoreTotal& b, ScoresSort sort) {
    // This is a strict ordering for stable_sort. FILE_ORDER answers false for every pair, so all
    // records tie and keep their order.
    switch (sort) {
        case ScoresSort::KILLS:
            return a.kills > b.kills;
        case ScoresSort::DEATHS:
            return a.deaths > b.deaths;
        case ScoresSort::RATIO:
            // Compared as exact fractions, without rounding.
            return WideProduct(a.kills, RatioDivisor(b)) > WideProduct(b.kills, RatioDivisor(a));
        case ScoresSort::FILE_ORDER:
            break;
    }
    return false;
}

// Casts to the type that %llu expects, whichever type std::uint64_t is on the platform.
unsigned long long Count(std::uint64_t count) {
    return static_cast<unsigned long long>(count);
}

void WriteLeaderboard(std::FILE* out, std::span<const ScoreTotal> totals,
                      std::span<const int> positions) {
    // The server's leaderboard, byte for byte (see PrintLeaderboard in server/scores).
    std::fputs("\nPRINTING LEADERBOARD\n---\n", out);
    // Lines follow the order in positions; each entry is an index into totals.
    for (const int position : positions) {
        const ScoreTotal& total = totals[position];
        std::fprintf(out, "%s K-D: %llu-%llu\n", FormatAddress(total.address).c_str(),
                     Count(total.kills), Count(total.deaths));
    }
    std::fputs("---\n", out);
}

void WriteTable(std::FILE* out, std::span<const ScoreTotal> totals,
                std::span<const int> positions) {
    // Widths fit the widest values of one file: 100 ranks, "255.255.255.255", 65535 kills,
    // "65535.00". Sums over several files may be wider and push the columns after them.
    std::fprintf(out, "%4s  %-15s  %5s  %6s  %8s\n", "rank", "address", "kills", "deaths", "k/d");
    // The rank counts from 1 in printed order. CSV and JSON instead print position, the line's
    // index in totals.
    int rank = 0;
    for (const int position : positions) {
        const ScoreTotal& total = totals[position];
        std::fprintf(out, "%4d  %-15s  %5llu  %6llu  %8s\n", ++rank,
                     FormatAddress(total.address).c_str(), Count(total.kills), Count(total.deaths),
                     FormatRatio(total).c_str());
    }
}

void WriteCsv(std::FILE* out, std::span<const ScoreTotal> totals, std::span<const int> positions) {
    std::fputs("position,address,kills,deaths,ratio\n", out);
    for (const int position : positions) {
        const ScoreTotal& total = totals[position];
        // position is the index in totals, which is file order or first appearance, not the rank.
        std::fprintf(out, "%d,%s,%llu,%llu,%s\n", position, FormatAddress(total.address).c_str(),
                     Count(total.kills), Count(total.deaths), FormatRatio(total).c_str());
    }
}

void WriteJson(std::FILE* out, std::span<const ScoreTotal> totals, std::span<const int> positions) {
    // recordCount is the number of combined lines, not a count read from any file.
    std::fprintf(out, "{\n  \"recordCount\": %zu,\n  \"records\": [", totals.size());
    // The first record is preceded only by a newline and later ones by ",\n", so no trailing comma
    // appears.
    const char* separator = "\n";
    for (const int position : positions) {
        const ScoreTotal& total = totals[position];
        std::fprintf(out,
                     "%s    {\"position\": %d, \"address\": \"%s\", \"kills\": %llu, "
                     "\"deaths\": %llu, \"ratio\": %s}",
                     separator, position, FormatAddress(total.address).c_str(), Count(total.kills),
                     Count(total.deaths), FormatRatio(total).c_str());
        separator = ",\n";
    }
    // With no records, the array closes on the same line as "records": [], followed by the closing
    // brace.
    std::fputs(positions.empty() ? "]\n}\n" : "\n  ]\n}\n", out);
}

// A check of CLI11 that takes a name from the list and says what is wrong with anything else.
template <typename Value, std::size_t N>
CLI::Validator OneOf(const std::array<Named<Value>, N>& names) {
    // The lambda captures names by reference, which stays valid because FORMATS and SORTS live at
    // namespace scope. An empty string is CLI11's sign of a valid value. The empty description
    // adds nothing to the help.
    return CLI::Validator(
        [&names](std::string& text) {
            Value value{};
            return Lookup(names, text, value) ? std::string()
                                              : "'" + text + "' is not one of " + NameList(names);
        },
        "");
}

}  // namespace

// options is changed only when the outcome is RUN. An empty format or sort string means the option
// was not given, and Lookup then leaves the existing value.
CommandLine ParseScoresArguments(std::span<const char* const> arguments, ScoresOptions& options) {
    CLI::App app(DESCRIPTION, PROGRAM);
    PrepareCommandLine(app);
    app.set_version_flag("--version", std::string(PROGRAM) + " " + NIGHTCOMET_VERSION,
                         "Print the version and exit");
    app.footer(FOOTER);
    std::string format;
    std::string sort;
    app.add_option("-f,--format", format, FORMAT_HELP)->type_name("FORMAT")->check(OneOf(FORMATS));
    CLI::Option* sortOption =
        app.add_option("-s,--sort", sort, SORT_HELP)->type_name("ORDER")->check(OneOf(SORTS));
    std::vector<std::string> paths;
    app.add_option("FILE", paths, FILE_HELP)
        ->type_name("")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // For help, version or usage errors, the returned text is what ReportCommandLine prints.
    CommandLine commandLine = ParseCommandLine(app, arguments);
    if (commandLine.outcome != CommandLineOutcome::RUN) {
        return commandLine;
    }
    Lookup(FORMATS, format, options.format);
    // count() tells a given --sort from an absent one, which the empty string alone cannot, since
    // a table defaults to kills only when no order was chosen.
    options.sortGiven = sortOption->count() > 0;
    if (options.sortGiven) {
        Lookup(SORTS, sort, options.sort);
    } else if (options.format == ScoresFormat::TABLE) {
        options.sort = ScoresSort::KILLS;
    }
    // Without FILE arguments, the paths options already held are kept.
    if (!paths.empty()) {
        options.paths = paths;
    }
    return commandLine;
}

bool ReadScoresFile(const std::string& path, ScoreTable& table, std::FILE* err) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(err, "%s: cannot open '%s': %s\n", PROGRAM, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // The first SCORES_FILE_SIZE bytes are the table. One byte more tells that there is more;
    // nothing beyond it is read, so a file that never ends (a device, a pipe) cannot hold the
    // tool up.
    std::array<std::uint8_t, SCORES_FILE_SIZE + 1> image{};
    // Asking for one byte past the table is enough to tell a longer file. The errno value is taken
    // before fclose can change it.
    const std::size_t read = std::fread(image.data(), 1, image.size(), file);
    const int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (readError != 0) {
        std::fprintf(err, "%s: cannot read '%s': %s\n", PROGRAM, path.c_str(),
                     std::strerror(readError));
        return false;
    }

    // Capping the length keeps the extra byte out of decoding.
    const std::size_t length = std::min(read, SCORES_FILE_SIZE);
    if (read < SCORES_FILE_SIZE) {
        std::fprintf(err,
                     "%s: warning: '%s' is %zu bytes long, not %zu; the missing bytes are read "
                     "as zero, as the server does\n",
                     PROGRAM, path.c_str(), read, SCORES_FILE_SIZE);
    } else if (read > SCORES_FILE_SIZE) {
        // A device or a pipe has no size to tell.
        std::error_code sizeError;
        // file_size fails for a pipe or device, and the warning then only says that the file is
        // longer than the table.
        const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
        const std::string expected = std::to_string(SCORES_FILE_SIZE);
        const std::string sizeText = sizeError
                                         ? "longer than " + expected + " bytes"
                                         : std::to_string(size) + " bytes long, not " + expected;
        std::fprintf(err,
                     "%s: warning: '%s' is %s; the bytes beyond the table are ignored, as the "
                     "server does\n",
                     PROGRAM, path.c_str(), sizeText.c_str());
    }
    // image starts zeroed, so the stored count below reads zeros for bytes a short file lacks. A
    // two-byte file yields just those two bytes as the count.
    DecodeScoreTable(std::span<const std::uint8_t>(image.data(), length), table);
    // The count as stored, before the decoding caps it: the first four bytes, little-endian.
    const std::uint32_t storedCount =
        static_cast<std::uint32_t>(image[0]) | static_cast<std::uint32_t>(image[1]) << 8 |
        static_cast<std::uint32_t>(image[2]) << 16 | static_cast<std::uint32_t>(image[3]) << 24;
    // This compares against the decoded count, so it warns only when decoding has lowered the
    // stored one, as for a stored 250 against a table of 100.
    if (storedCount > table.recordCount) {
        std::fprintf(err,
                     "%s: warning: '%s' claims %u records in use, but the table holds %d; "
                     "all %d are shown\n",
                     PROGRAM, path.c_str(), storedCount, MAX_SCORE_RECORDS, MAX_SCORE_RECORDS);
    }
    return true;
}

std::vector<ScoreTotal> CombineScores(std::span<const ScoreTable> tables) {
    std::vector<ScoreTotal> totals;
    // A single table is copied as is: repeated addresses in one file stay separate lines. Only
    // several files are merged.
    if (tables.size() == 1) {
        const ScoreTable& table = tables.front();
        for (std::uint32_t position = 0; position < table.recordCount; ++position) {
            const ScoreRecord& record = table.records[position];
            totals.push_back({record.address, record.kills, record.deaths});
        }
        return totals;
    }
    std::map<std::uint32_t, std::size_t> lineOf;  // address -> its index in totals
    for (const ScoreTable& table : tables) {
        for (std::uint32_t position = 0; position < table.recordCount; ++position) {
            const ScoreRecord& record = table.records[position];
            // try_emplace keeps the first index for an address, so lines appear in order of first
            // appearance across the files. For example, A at 3-1 in one file and A at 2-2 in the
            // next give one line, 5-3.
            const auto [line, added] = lineOf.try_emplace(record.address, totals.size());
            if (added) {
                totals.push_back({record.address, 0, 0});
            }
            totals[line->second].kills += record.kills;
            totals[line->second].deaths += record.deaths;
        }
    }
    return totals;
}

std::vector<int> SortedPositions(std::span<const ScoreTotal> totals, ScoresSort sort) {
    std::vector<int> positions;
    for (int position = 0; position < static_cast<int>(totals.size()); ++position) {
        positions.push_back(position);
    }
    // stable_sort keeps tied records in totals order, which the help text promises.
    std::stable_sort(positions.begin(), positions.end(),
                     [&](int a, int b) { return Ahead(totals[a], totals[b], sort); });
    return positions;
}

std::string FormatRatio(const ScoreTotal& total) {
    // Hundredths, rounded half up: (2 * 100 * kills + divisor) / (2 * divisor).
    const std::uint64_t divisor = RatioDivisor(total);
    // For 2-3, the divisor is 3 and (400+3)/6 = 67, printed as "0.67". For 1-8, (200+8)/16 = 13,
    // so 0.125 rounds up to "0.13".
    const std::uint64_t hundredths = (200 * total.kills + divisor) / (2 * divisor);
    // The buffer holds a 20-digit integer part, the dot, two digits and the terminator.
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%02llu", Count(hundredths / 100),
                  Count(hundredths % 100));
    return text;
}

void WriteScores(std::FILE* out, ScoresFormat format, std::span<const ScoreTotal> totals,
                 std::span<const int> positions) {
    switch (format) {
        case ScoresFormat::LEADERBOARD:
            WriteLeaderboard(out, totals, positions);
            break;
        case ScoresFormat::TABLE:
            WriteTable(out, totals, positions);
            break;
        case ScoresFormat::CSV:
            WriteCsv(out, totals, positions);
            break;
        case ScoresFormat::JSON:
            WriteJson(out, totals, positions);
            break;
    }
}

// A negative status means RUN, and zero means help or version text was printed. Both reach the
// flush check, while a usage status returns at once.
int RunScoresTool(std::span<const char* const> arguments, std::FILE* out, std::FILE* err) {
    ScoresOptions options;
    const int status =
        ReportCommandLine(ParseScoresArguments(arguments, options), PROGRAM, out, err);
    if (status < 0) {
        // Every file is read before anything is printed: a fleet with one unreadable game
        // gets no ranking that silently leaves that game out.
        std::vector<ScoreTable> tables(options.paths.size());
        bool allRead = true;
        for (std::size_t index = 0; index < tables.size(); ++index) {
            // ReadScoresFile comes before && so that every file is tried and each unreadable one
            // is named, not just the first.
            allRead = ReadScoresFile(options.paths[index], tables[index], err) && allRead;
        }
        if (!allRead) {
            return 1;
        }
        const std::vector<ScoreTotal> totals = CombineScores(tables);
        WriteScores(out, options.format, totals, SortedPositions(totals, options.sort));
    } else if (status != 0) {
        return status;
    }
    // A write error from any earlier output, including help text, surfaces here through the flush
    // or the stream's error flag, and the tool reports it with status 1.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "%s: cannot write the output: %s\n", PROGRAM, std::strerror(errno));
        return 1;
    }
    return 0;
}
