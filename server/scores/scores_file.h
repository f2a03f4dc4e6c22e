// The score table and its file image, "scores.bin": always 804 bytes, little-endian, no header:
//   offset 0       4 bytes  recordCount
//   4 + 8k         4 bytes  record k address, octets a, b, c, d of a.b.c.d in that order
//   8 + 8k         2 bytes  record k kills
//   10 + 8k        2 bytes  record k deaths            (k from 0 to 99, all written)
//
// This module depends on nothing else of the server, so that tools can read a game's file exactly
// as the server loads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int MAX_SCORE_RECORDS = 100;
inline constexpr std::size_t SCORES_FILE_SIZE = 4 + 8 * MAX_SCORE_RECORDS;

// A game's file, in its folder.
inline constexpr const char* SCORES_FILE = "scores.bin";

struct ScoreRecord {
    std::uint32_t address;  // octets in transmission order, as the slots hold it
    std::uint16_t kills;    // wraps from 65535 to 0
    std::uint16_t deaths;   // wraps from 65535 to 0
};

struct ScoreTable {
    std::uint32_t recordCount;  // records in use: positions 0 to recordCount - 1
    std::array<ScoreRecord, MAX_SCORE_RECORDS> records;
};

// The file image of a table, and a table from a file image: a short image fills the table from
// its start and leaves the rest zero; bytes beyond SCORES_FILE_SIZE are not read. A recordCount
// above MAX_SCORE_RECORDS is read as MAX_SCORE_RECORDS.
void EncodeScoreTable(const ScoreTable& table, std::span<std::uint8_t, SCORES_FILE_SIZE> image);
void DecodeScoreTable(std::span<const std::uint8_t> image, ScoreTable& table);
