// The platform layer's waiting on Windows: WaitForMultipleObjects on the listening socket's event
// (WSAEventSelect), the stop event that the console control handler sets, the console input
// handle when standard input is a console, and the event that the reader of a piped standard
// input sets (Windows cannot wait on a pipe's data). PlatformStartClock's 1 ms timer period
// makes the timeout good to the millisecond.
#include "platform/win32/windows_headers.h"

#include "platform/platform.h"
#include "platform/win32/wake.h"

namespace {

SOCKET watchedSocket = INVALID_SOCKET;
WSAEVENT socketEvent = WSA_INVALID_EVENT;

// Whether a console input record is one that _kbhit counts and _getch returns: a key press that
// gives a character, or one of the keys that _getch reports as two codes (arrows, function keys,
// Home, End, Insert, Delete, Page Up and Down).
bool IsKeyCode(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
        return false;
    }
    if (record.Event.KeyEvent.uChar.AsciiChar != 0) {
        return true;
    }
    const WORD key = record.Event.KeyEvent.wVirtualKeyCode;
    return (key >= VK_PRIOR && key <= VK_DOWN) || key == VK_INSERT || key == VK_DELETE ||
           (key >= VK_F1 && key <= VK_F12);
}

// The console's input handle stays signalled while its buffer holds any event, and _kbhit passes
// over those that are no key code (a key release, Shift on its own, the mouse, a focus change)
// without removing them. Those at the front are removed here, so that they do not keep every
// wait from sleeping; a key code stops the removal, so none is lost or reordered.
void DropLeadingNonKeyEvents(HANDLE input) {
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!PeekConsoleInputA(input, records, 64, &count)) {
        return;
    }
    DWORD leading = 0;
    while (leading < count && !IsKeyCode(records[leading])) {
        ++leading;
    }
    if (leading > 0) {
        DWORD read = 0;
        ReadConsoleInputA(input, records, leading, &read);
    }
}

}  // namespace

void PlatformWatchSocket(SocketHandle handle) {
    watchedSocket = static_cast<SOCKET>(handle);
    socketEvent = WSACreateEvent();
    // The socket stays non-blocking (WSAEventSelect would make it so anyway). Its event is set
    // when a datagram arrives, and then not again until a receive: a receive that leaves a
    // datagram behind sets it again at once, one that empties the socket lets the next arrival
    // set it. The event is reset after each wait, before the main loop's next receive, so the
    // wait returns at once while a datagram is waiting, and no datagram stays unread.
    WSAEventSelect(watchedSocket, socketEvent, FD_READ);
}

void PlatformWaitForWork(std::uint32_t timeoutMs) {
    HANDLE handles[4];
    DWORD count = 0;
    handles[count++] = socketEvent;
    handles[count++] = StopEvent();
    handles[count++] = PipedKeysEvent();
    const HANDLE console = ConsoleInputToWatch();
    if (console != nullptr) {
        handles[count++] = console;
    }
    // A timeout of INFINITE (0xFFFFFFFF) would never end: the loop never asks for that long.
    const DWORD timeout = timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs;
    const DWORD woken = WaitForMultipleObjects(count, handles, FALSE, timeout);
    // The socket's event is reset here, before the receive that follows: if that receive leaves a
    // datagram behind, or one arrives after it, the event is set again.
    WSANETWORKEVENTS events{};
    WSAEnumNetworkEvents(watchedSocket, socketEvent, &events);
    if (console != nullptr && woken == WAIT_OBJECT_0 + count - 1) {
        DropLeadingNonKeyEvents(console);
    }
}
