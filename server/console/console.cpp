#include "console/console.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

std::mutex serverLock;

namespace {

// The longest line about dropped lines (a 20-digit count).
constexpr std::size_t DROPPED_LINE_MAX = 96;
// The longest last dropped message that is kept to be written after that line.
constexpr std::size_t LAST_MESSAGE_MAX = 1024;
// A message longer than this is cut to it, so that an empty queue always has room for it and for
// the gap before it.
constexpr std::size_t MESSAGE_MAX = CONSOLE_QUEUE_BYTES - DROPPED_LINE_MAX - LAST_MESSAGE_MAX;

// The queue between the printing threads and the writer: a ring of bytes. Bytes from written to
// queued (counts since the start, the ring position being the count modulo its size) wait for
// standard output; the writer frees them only once they are written, so a line is never
// overwritten while it is being written.
struct ConsoleQueue {
    std::mutex lock;
    std::condition_variable linesWaiting;  // the writer waits on it for lines
    std::condition_variable linesWritten;  // a flush waits on it for the writer
    std::array<char, CONSOLE_QUEUE_BYTES> ring{};
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    // Lines that found no room since the last line about dropped lines.
    std::uint64_t droppedLines = 0;
    // Where the last line about dropped lines ends in the count of queued bytes.
    std::uint64_t droppedLineEnd = 0;
    // The last message that found no room (length 0 once it is queued after all, or when it is
    // too long to keep): it is queued after the line about dropped lines and not counted there,
    // so that the newest line is never lost (before an exit, the one that says why).
    std::array<char, LAST_MESSAGE_MAX> lastDropped{};
    std::size_t lastDroppedLength = 0;
    std::uint64_t lastDroppedLines = 0;
    bool writerStarted = false;
};

// Never destroyed: the writer may still be inside a write, holding on to the ring, when the
// process ends, and a condition variable must not be destroyed under a waiting thread.
ConsoleQueue& queue = *new ConsoleQueue;

// Where a message is formatted before it is queued. Guarded by serverLock, which every printing
// caller holds.
std::array<char, MESSAGE_MAX + 1> message{};

std::size_t FreeBytes() {
    return CONSOLE_QUEUE_BYTES - static_cast<std::size_t>(queue.queued - queue.written);
}

// Appends bytes to the ring; the caller has made sure they fit and holds queue.lock.
void Put(const char* bytes, std::size_t length) {
    const std::size_t start = static_cast<std::size_t>(queue.queued % CONSOLE_QUEUE_BYTES);
    const std::size_t first = std::min(length, CONSOLE_QUEUE_BYTES - start);
    std::copy_n(bytes, first, queue.ring.begin() + static_cast<std::ptrdiff_t>(start));
    std::copy_n(bytes + first, length - first, queue.ring.begin());
    queue.queued += length;
}

// Formats the line about the lines dropped so far, but for the last one when it is kept, into
// line; returns its length, 0 when there is no such line.
std::size_t FormatDroppedLine(std::array<char, DROPPED_LINE_MAX>& line) {
    const std::uint64_t count =
        queue.droppedLines - (queue.lastDroppedLength > 0 ? queue.lastDroppedLines : 0);
    if (count == 0) {
        return 0;
    }
    const int length = std::snprintf(line.data(), line.size(), DROPPED_LINES_FORMAT,
                                     static_cast<unsigned long long>(count), count == 1 ? "" : "s");
    return std::min(static_cast<std::size_t>(std::max(length, 0)), line.size() - 1);
}

// The bytes PutGap needs.
std::size_t GapBytes() {
    std::array<char, DROPPED_LINE_MAX> line{};
    return queue.droppedLines > 0 ? FormatDroppedLine(line) + queue.lastDroppedLength : 0;
}

// Queues what stands for the lines dropped since the last time: the line that says how many,
// then the last of them when it is kept. The caller has made sure it fits.
void PutGap() {
    std::array<char, DROPPED_LINE_MAX> line{};
    Put(line.data(), FormatDroppedLine(line));
    Put(queue.lastDropped.data(), queue.lastDroppedLength);
    queue.droppedLines = 0;
    queue.lastDroppedLength = 0;
    queue.droppedLineEnd = queue.queued;
}

// Writes the queue out for as long as the process lives. Standard output may take any time over
// a write; meanwhile the printing threads go on queueing behind it.
void WriteQueuedLines() {
    std::unique_lock<std::mutex> hold(queue.lock);
    for (;;) {
        if (queue.queued == queue.written && queue.droppedLines > 0) {
            // Through again, with everything before the gap written: the gap now. An empty ring
            // always has room for it.
            PutGap();
        }
        if (queue.queued == queue.written) {
            queue.linesWritten.notify_all();
            queue.linesWaiting.wait(hold);
            continue;
        }
        const std::size_t start = static_cast<std::size_t>(queue.written % CONSOLE_QUEUE_BYTES);
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(queue.queued - queue.written, CONSOLE_QUEUE_BYTES - start));
        hold.unlock();
        // A standard output that fails (closed, or a reader that went away) loses these bytes,
        // as a failed write to it always has; the server goes on without its log.
        static_cast<void>(PlatformWriteOutput(queue.ring.data() + start, length));
        hold.lock();
        queue.written += length;
        queue.linesWritten.notify_all();
    }
}

void FlushAtEnd() {
    static_cast<void>(FlushConsole(END_FLUSH_MS));
}

// Queues one formatted message, or counts it as dropped when the queue has no room for it (and
// for the gap before it, which then goes first). Never waits for standard output.
void Queue(const char* bytes, std::size_t length) {
    const std::lock_guard<std::mutex> hold(queue.lock);
    if (!queue.writerStarted) {
        queue.writerStarted = true;
        PlatformStartThread(WriteQueuedLines);
        PlatformAtEnd(FlushAtEnd);
    }
    const std::size_t gapLength = GapBytes();
    if (FreeBytes() < gapLength + length) {
        // A message is one line, or as many as it has line ends.
        const std::uint64_t lines =
            std::max<std::size_t>(1, std::count(bytes, bytes + length, '\n'));
        queue.droppedLines += lines;
        queue.lastDroppedLength = length <= LAST_MESSAGE_MAX ? length : 0;
        queue.lastDroppedLines = lines;
        std::copy_n(bytes, queue.lastDroppedLength, queue.lastDropped.begin());
    } else {
        if (gapLength > 0) {
            PutGap();
        }
        Put(bytes, length);
    }
    queue.linesWaiting.notify_one();
}

void PrintArguments(const char* format, std::va_list arguments) {
    const int length = std::vsnprintf(message.data(), message.size(), format, arguments);
    if (length > 0) {
        Queue(message.data(), std::min(static_cast<std::size_t>(length), MESSAGE_MAX));
    }
}

}  // namespace

void Print(const char* format, ...) {
    const std::lock_guard<std::mutex> hold(serverLock);
    std::va_list arguments;
    va_start(arguments, format);
    PrintArguments(format, arguments);
    va_end(arguments);
}

void PrintLocked(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    PrintArguments(format, arguments);
    va_end(arguments);
}

bool FlushConsole(std::uint32_t waitMs) {
    std::unique_lock<std::mutex> hold(queue.lock);
    const std::uint64_t target = queue.queued;
    return queue.linesWritten.wait_for(hold, std::chrono::milliseconds(waitMs), [target] {
        return queue.written >= std::max(target, queue.droppedLineEnd) && queue.droppedLines == 0;
    });
}
