// Score keeping: kills and deaths per IPv4 address in one table of 100 records, kept in the
// file "scores.bin" (its layout: scores/scores_file.h), saved every 60 seconds on the timer's
// thread and printed on a key press.
#pragma once

#include <cstdint>

#include "scores/scores_file.h"

inline constexpr std::uint32_t SCORE_DUMP_INTERVAL_MS = 60000;

// Where a dump writes before it replaces SCORES_FILE: the same folder, so the rename is atomic.
// When SCORES_FILE is a symbolic link, the dump writes beside the file it leads to instead, to
// that file's name with ".tmp" added.
inline constexpr const char* SCORES_TEMP_FILE = "scores.bin.tmp";

// The one table, made at start-up. The main thread changes and prints it, the dump thread reads
// it; both hold serverLock (console/console.h) while they do.
extern ScoreTable* scoreTable;

// Returned by FindOrAddScore when a new address finds the table full.
inline constexpr int NO_SCORE_RECORD = -1;

// Makes the table (or empties it), zero-filled; it does not hold the stored scores until
// LoadScores has read them.
void CreateScoreTable();

// The position of the first record, at any of the 100 positions, that holds address; else a new
// record for it at recordCount; else, with all 100 in use, NO_SCORE_RECORD. Needs serverLock.
int FindOrAddScore(std::uint32_t address);

// The events of the relay: a death for the victim's address, then a kill for the killer's; a
// death for a dropped player's address.
void ScoreKill(std::uint32_t victimAddress, std::uint32_t killerAddress);
void ScoreDrop(std::uint32_t address);

// Reads SCORES_FILE (through a symbolic link to where it leads) into the table; a missing file
// means an empty table. A file that is there but cannot be read (no permission, held by another
// program, a folder of that name, a read error, a symbolic link that leads to no file) leaves the
// table empty and returns false with error set: the server must not go on, or its first save
// would replace the stored scores with an empty table.
bool LoadScores(int& error);

// Whether LoadScores has read the stored scores (or found none) since the table was made.
bool ScoresLoaded();

// Saves the table to SCORES_FILE every SCORE_DUMP_INTERVAL_MS, on a thread of its own.
void StartScoreDump();

// Saves the table: writes a temporary file beside SCORES_FILE (or beside the file its symbolic
// link leads to) and puts it in its place with the old file's owner, group and permissions, so
// a crash or a full disk leaves the old file whole. Prints what it did. Before the stored scores
// are loaded it writes nothing and says "Could not save score records to scores.bin (the stored
// scores are not loaded yet); the old file is kept". Safe from any thread.
void DumpScores();

// When a key code is waiting: prints the leaderboard and takes the key code.
void CheckLeaderboardKey();

// Prints the records in use, in table order.
void PrintLeaderboard();
