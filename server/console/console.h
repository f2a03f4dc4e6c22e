// The server's console output: its log, one line a message.
//
// Two threads print (the main loop and the score dump), and the dump reads the score table that
// the main loop changes. One lock guards both the printing and the score table, so that lines
// never mix and a dump always sees a consistent table.
//
// Printing never waits for standard output. A line is formatted and put into a queue of fixed
// size, and a writer thread of the console's own writes the queue out as fast as standard output
// takes it. A reader that keeps up sees every line at once and in order. One that stalls (a
// terminal stopped with Ctrl+S, a pipe nobody reads, a stalled journal) holds up only the writer:
// lines are queued up to CONSOLE_QUEUE_BYTES, those that find no room are dropped and counted, and
// once the writer gets through again it first writes one line that says how many were dropped,
// then the last of them, which is kept (so that the newest line, such as the fatal message before
// an exit, is never lost to a reader that comes back in time) and not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

extern std::mutex serverLock;

// Bytes of lines held for a standard output that does not take them yet: about two thousand
// lines, or twenty full leaderboards. Allocated once.
inline constexpr std::size_t CONSOLE_QUEUE_BYTES = 64 * 1024;

// How long the last lines may take to reach standard output when the process ends of its own
// accord (exit, or the end after a stop): long enough for any reader that is still reading,
// short enough that a stalled one never holds up the end.
inline constexpr std::uint32_t END_FLUSH_MS = 2000;

// The line written in place of dropped lines, with their count: "(N console lines dropped while
// the output was blocked)", "line" for one. The last dropped message follows it.
inline constexpr const char* DROPPED_LINES_FORMAT =
    "(%llu console line%s dropped while the output was blocked)\n";

// Prints a formatted message: queues it for standard output (or counts it as dropped when the
// queue is full) and returns without waiting for the output. Takes serverLock for the duration.
[[gnu::format(printf, 1, 2)]] void Print(const char* format, ...);

// As Print, for a caller that already holds serverLock. Messages printed under one hold of the
// lock stay together and in order.
[[gnu::format(printf, 1, 2)]] void PrintLocked(const char* format, ...);

// Waits until everything printed so far (and the line about dropped lines, if any) has reached
// standard output, for at most waitMs. Returns whether it all did. The process waits like this,
// for END_FLUSH_MS, whenever it ends of its own accord, so that a fatal message is the last
// thing written and is not lost.
bool FlushConsole(std::uint32_t waitMs);
