#include "scores/scores.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "console/console.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "stats/stats.h"

ScoreTable* scoreTable = nullptr;

namespace {

// One dump at a time: the timer's and the one made when the server is asked to stop share the
// temporary file.
std::mutex dumpLock;

// Whether the table holds the stored scores: set by a load that read them (or found none), under
// serverLock, and cleared when the table is made. No save writes before that, or a save that
// comes while the load is held up (a hung network mount) would write an empty table over them.
std::atomic<bool> scoresLoaded{false};

// The errno of a failed file call, or EIO where the call failed without setting it (a short
// write, a read error that the library reports only through ferror).
int ErrnoOrInputOutputError() {
    return errno != 0 ? errno : EIO;
}

// Writes the image to a temporary file beside the file that SCORES_FILE is (itself, or where
// its symbolic link leads) and renames it over that file, with the old file's owner, group and
// permissions, so a link stays a link and an operator's chmod or chgrp stays. On failure the
// temporary file is removed, the file is as it was and error holds the errno of the failure.
bool SaveScoresImage(const std::uint8_t* image, int& error) {
    std::string target;
    errno = 0;
    if (!PlatformResolveFile(SCORES_FILE, target)) {
        error = ErrnoOrInputOutputError();
        return false;
    }
    const std::string temporary = target == SCORES_FILE ? SCORES_TEMP_FILE : target + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        error = errno;
        return false;
    }
    errno = 0;
    bool saved = std::fwrite(image, 1, SCORES_FILE_SIZE, file) == SCORES_FILE_SIZE;
    if (saved) {
        PlatformCopyFileAttributes(file, target.c_str());
        errno = 0;
        saved = PlatformSyncFile(file);
    }
    error = ErrnoOrInputOutputError();
    if (std::fclose(file) != 0 && saved) {
        saved = false;
        error = errno;
    }
    if (saved && !PlatformReplaceFile(temporary.c_str(), target.c_str())) {
        saved = false;
        error = errno;
    }
    if (!saved) {
        std::remove(temporary.c_str());
    }
    return saved;
}

void AddDeath(std::uint32_t address) {
    const int position = FindOrAddScore(address);
    if (position != NO_SCORE_RECORD) {
        ++scoreTable->records[position].deaths;
    }
}

void AddKill(std::uint32_t address) {
    const int position = FindOrAddScore(address);
    if (position != NO_SCORE_RECORD) {
        ++scoreTable->records[position].kills;
    }
}

}  // namespace

void CreateScoreTable() {
    if (scoreTable == nullptr) {
        scoreTable = new ScoreTable{};
    }
    *scoreTable = ScoreTable{};
    scoresLoaded = false;
}

int FindOrAddScore(std::uint32_t address) {
    for (int position = 0; position < MAX_SCORE_RECORDS; ++position) {
        if (scoreTable->records[position].address == address) {
            return position;
        }
    }
    if (scoreTable->recordCount >= MAX_SCORE_RECORDS) {
        return NO_SCORE_RECORD;  // full: the new address is not kept, nothing else is touched
    }
    const int position = static_cast<int>(scoreTable->recordCount);
    scoreTable->records[position] = ScoreRecord{address, 0, 0};
    ++scoreTable->recordCount;
    return position;
}

void ScoreKill(std::uint32_t victimAddress, std::uint32_t killerAddress) {
    const std::lock_guard<std::mutex> hold(serverLock);
    AddDeath(victimAddress);
    AddKill(killerAddress);
}

void ScoreDrop(std::uint32_t address) {
    const std::lock_guard<std::mutex> hold(serverLock);
    AddDeath(address);
}

bool LoadScores(int& error) {
    std::array<std::uint8_t, SCORES_FILE_SIZE> image{};
    std::size_t length = 0;
    bool readable = true;
    std::string path;
    errno = 0;
    if (!PlatformResolveFile(SCORES_FILE, path)) {
        // A link to nothing: the scores are somewhere the server cannot see (a storage not
        // mounted, a link made wrong), not missing.
        readable = false;
        error = ErrnoOrInputOutputError();
    } else if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        length = std::fread(image.data(), 1, image.size(), file);
        if (std::ferror(file) != 0) {
            readable = false;
            error = ErrnoOrInputOutputError();
            length = 0;
        }
        std::fclose(file);
    } else if (errno != ENOENT) {
        readable = false;
        error = ErrnoOrInputOutputError();
    }
    const std::lock_guard<std::mutex> hold(serverLock);
    DecodeScoreTable(std::span(image.data(), length), *scoreTable);
    scoresLoaded = readable;
    return readable;
}

bool ScoresLoaded() {
    return scoresLoaded;
}

void StartScoreDump() {
    PlatformStartPeriodicTimer(SCORE_DUMP_INTERVAL_MS, DumpScores);
}

void DumpScores() {
    const std::lock_guard<std::mutex> dumping(dumpLock);
    if (!scoresLoaded) {
        Count(serverCounters.savesFailed);
        Print(
            "Could not save score records to %s (the stored scores are not loaded yet); the old "
            "file is kept\n",
            SCORES_FILE);
        return;
    }
    std::array<std::uint8_t, SCORES_FILE_SIZE> image;
    {
        // A copy taken under the lock: the file is written without holding up the main loop.
        const std::lock_guard<std::mutex> hold(serverLock);
        EncodeScoreTable(*scoreTable, image);
    }
    int error = 0;
    if (SaveScoresImage(image.data(), error)) {
        Count(serverCounters.savesOk);
        serverCounters.lastSaveUnixSeconds.store(std::time(nullptr), std::memory_order_relaxed);
        Print("Dumping score records\n");
    } else {
        Count(serverCounters.savesFailed);
        Print("Could not save score records to %s (%s); the old file is kept\n", SCORES_FILE,
              std::strerror(error));
    }
}

void CheckLeaderboardKey() {
    if (PlatformKeyWaiting()) {
        PrintLeaderboard();
        PlatformTakeKey();
    }
}

void PrintLeaderboard() {
    const std::lock_guard<std::mutex> hold(serverLock);
    PrintLocked("\nPRINTING LEADERBOARD\n---\n");
    for (std::uint32_t position = 0; position < scoreTable->recordCount; ++position) {
        const ScoreRecord& record = scoreTable->records[position];
        PrintLocked("%d.%d.%d.%d K-D: %d-%d\n", AddressOctet(record.address, 0),
                    AddressOctet(record.address, 1), AddressOctet(record.address, 2),
                    AddressOctet(record.address, 3), record.kills, record.deaths);
    }
    PrintLocked("---\n");
}
