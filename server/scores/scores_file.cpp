/*
 * Converts the score table to and from its 804-byte file image, one byte at a time in
 * little-endian order, so the file has the same bytes on any host. Encode writes the count and all
 * 100 records. Decode first copies the image into a zero-filled buffer of full size, so a short
 * image reads as zeros past its end.
 */
#include "scores/scores_file.h"

#include <algorithm>
#include <cstring>

namespace {

void Put32(std::uint8_t* bytes, std::uint32_t value) {
    for (int index = 0; index < 4; ++index) {
        // Byte index holds bits 8*index to 8*index+7, so 0x01020304 is written as 04 03 02 01.
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
}

void Put16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint32_t Get32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint16_t Get16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace

void EncodeScoreTable(const ScoreTable& table, std::span<std::uint8_t, SCORES_FILE_SIZE> image) {
    Put32(image.data(), table.recordCount);
    for (int position = 0; position < MAX_SCORE_RECORDS; ++position) {
        // Record k starts after the 4-byte count at 4 + 8k: record 2 at byte 20.
        std::uint8_t* bytes = image.data() + 4 + 8 * position;
        const ScoreRecord& record = table.records[position];
        Put32(bytes, record.address);
        Put16(bytes + 4, record.kills);
        Put16(bytes + 6, record.deaths);
    }
}

void DecodeScoreTable(std::span<const std::uint8_t> image, ScoreTable& table) {
    std::array<std::uint8_t, SCORES_FILE_SIZE> full{};
    if (!image.empty()) {
        std::memcpy(full.data(), image.data(), std::min(image.size(), SCORES_FILE_SIZE));
    }
    // Clamped so no position past the last record is counted as in use: a stored 250 reads as 100.
    table.recordCount = std::min<std::uint32_t>(Get32(full.data()), MAX_SCORE_RECORDS);
    for (int position = 0; position < MAX_SCORE_RECORDS; ++position) {
        const std::uint8_t* bytes = full.data() + 4 + 8 * position;
        table.records[position] = ScoreRecord{Get32(bytes), Get16(bytes + 4), Get16(bytes + 6)};
    }
}
