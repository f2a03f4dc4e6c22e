// The platform layer's console on Windows: the Win32 console, key codes from it or from a piped
// standard input, and the console control handler.
#include "platform/win32/windows_headers.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "platform/win32/wake.h"

namespace {

std::atomic<bool> stopRequested{false};

// The waiting loop's wake-ups (platform/win32/wake.h), made before the handler and the reader
// can use them. A manual-reset stop event stays set; the piped keys' event is auto-reset.
const HANDLE stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
const HANDLE pipedKeysEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
HANDLE consoleInput = nullptr;

void NoteStopRequest() {
    stopRequested.store(true);
    SetEvent(stopEvent);
}

// Key codes read from a standard input that is a pipe or a file and not yet taken. The reader
// stops reading while this many are waiting, so input that comes faster than it is taken is
// held back in the pipe, never lost.
constexpr int MAX_PENDING_KEYS = 4096;
std::atomic<int> pendingKeys{0};

// Ctrl+C and Ctrl+Break are only noted: the main loop sees the note, saves the scores and ends
// the process. Closing the console window and a system shutdown end the process as soon as this
// handler returns (or after a few seconds), so the handler does not return: the main loop saves
// the scores and PlatformEndAfterStop ends the process while this thread still waits.
// A logoff is ignored: interactive programs are ended by the logoff itself, and only a server
// run as a service sees the event, for any user's logoff, which is no reason to stop.
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            NoteStopRequest();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            NoteStopRequest();
            Sleep(INFINITE);
            return TRUE;
        case CTRL_LOGOFF_EVENT:
            return TRUE;
        default:
            return FALSE;
    }
}

// Reads a standard input that is a pipe or a file for as long as it lasts; each byte is one key
// code, as on the other platforms. A console is read with _kbhit and _getch instead.
void ReadPipedKeys(HANDLE input) {
    char bytes[64];
    for (;;) {
        const int waiting = pendingKeys.load();
        if (waiting >= MAX_PENDING_KEYS) {
            Sleep(10);
            continue;
        }
        const DWORD room = static_cast<DWORD>(
            std::min<int>(static_cast<int>(sizeof bytes), MAX_PENDING_KEYS - waiting));
        DWORD count = 0;
        if (!ReadFile(input, bytes, room, &count, nullptr) || count == 0) {
            return;  // end of input or a broken pipe: there will be no more keys
        }
        pendingKeys.fetch_add(static_cast<int>(count));
        SetEvent(pipedKeysEvent);
    }
}

// Whether standard input is a pipe or a file (not the console, not absent).
bool InputIsPipeOrFile(HANDLE input) {
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) {
        return false;
    }
    const DWORD type = GetFileType(input);
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

}  // namespace

void PlatformOpenConsole() {
    // Ctrl+C is handled even when the program that started the server had it ignored (a
    // process group of its own, a script), as on the other platforms.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // Messages go out byte for byte as the server writes them, "\n" line ends included, whether
    // to the console, a pipe or a file: the same bytes as on the other platforms. A process
    // started without standard output has no descriptor for it, and the Microsoft runtime would
    // end the process for an invalid one.
    if (_fileno(stdout) >= 0) {
        _setmode(_fileno(stdout), _O_BINARY);
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (InputIsPipeOrFile(input)) {
        std::thread(ReadPipedKeys, input).detach();
    } else if (DWORD mode = 0;
               input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
        consoleInput = input;
    }
}

HANDLE StopEvent() {
    return stopEvent;
}

HANDLE PipedKeysEvent() {
    return pipedKeysEvent;
}

HANDLE ConsoleInputToWatch() {
    return consoleInput;
}

void PlatformSetConsoleTitle(const char* title) {
    SetConsoleTitleA(title);
}

bool PlatformKeyWaiting() {
    return pendingKeys.load(std::memory_order_relaxed) > 0 || _kbhit() != 0;
}

void PlatformTakeKey() {
    if (pendingKeys.load() > 0) {
        pendingKeys.fetch_sub(1);
    } else {
        static_cast<void>(_getch());
    }
}

bool PlatformStopRequested() {
    return stopRequested.load(std::memory_order_relaxed);
}

void PlatformEndAfterStop() {
    std::fflush(stdout);
    // The exit code that Ctrl+C and a closed console window give a program that has no handler.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
