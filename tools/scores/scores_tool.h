// nightcomet-scores: reads one or more scores.bin files and prints the records in use, for an
// operator who wants to see or publish the scores without the server's console. It never
// writes a file. Several files (the games of a fleet) are ranked together: the counts of each
// address are added up over all of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "command_line.h"
#include "scores/scores_file.h"

enum class ScoresFormat { LEADERBOARD, TABLE, CSV, JSON };

// The order of the printed records. Every sort is descending, and records that tie keep their
// order in the file. The ratio is kills / deaths with 0 deaths counted as 1, so 7-0 ties with 7-1.
enum class ScoresSort { FILE_ORDER, KILLS, DEATHS, RATIO };

struct ScoresOptions {
    ScoresFormat format = ScoresFormat::LEADERBOARD;
    ScoresSort sort = ScoresSort::FILE_ORDER;
    // Without --sort the table is sorted by kills, the other formats keep file order.
    bool sortGiven = false;
    std::vector<std::string> paths{SCORES_FILE};
};

// Parses the arguments after the program name.
CommandLine ParseScoresArguments(std::span<const char* const> arguments, ScoresOptions& options);

// Reads a scores file the way the server loads it: a short file fills the table from its start
// and leaves the rest zero, bytes beyond SCORES_FILE_SIZE are ignored, a recordCount above
// MAX_SCORE_RECORDS is read as MAX_SCORE_RECORDS. Each of these gets a warning on err. Returns
// false, with a message on err, when the file cannot be opened or read.
bool ReadScoresFile(const std::string& path, ScoreTable& table, std::FILE* err);

// One line of the output: an address and its counts, wide enough for the sum over any number of
// files (a single file's counts wrap at 65535, their sum does not).
struct ScoreTotal {
    std::uint32_t address;  // first octet in the lowest byte, as in ScoreRecord
    std::uint64_t kills;
    std::uint64_t deaths;
};

// What is ranked. One table: its records in use, each as stored, in file order (a damaged file
// may hold an address twice; it is shown twice, as the server's leaderboard shows it). Several
// tables: one line per address, in the order the addresses first appear (the tables in the
// order given, each in file order), with kills and deaths added up over every record of it.
std::vector<ScoreTotal> CombineScores(std::span<const ScoreTable> tables);

// The positions of the totals in the requested order; ties keep their order in totals.
std::vector<int> SortedPositions(std::span<const ScoreTotal> totals, ScoresSort sort);

// "2.50": kills / deaths, 0 deaths counted as 1, rounded half up to two decimals.
std::string FormatRatio(const ScoreTotal& total);

// Prints the totals at the given positions in one of the formats.
void WriteScores(std::FILE* out, ScoresFormat format, std::span<const ScoreTotal> totals,
                 std::span<const int> positions);

// The whole tool: parses, reads every file, prints. Returns the exit status: 0; 1 when a file
// cannot be read (each such file is named on err, nothing is printed on out) or the output
// cannot be written; 2 (EXIT_USAGE) for a usage error.
int RunScoresTool(std::span<const char* const> arguments, std::FILE* out, std::FILE* err);
