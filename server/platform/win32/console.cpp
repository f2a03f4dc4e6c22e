// The platform layer's console on Windows: the Win32 console, key codes from it or from a piped
// standard input, the console control handler, and a hidden window that learns of the end of
// the Windows session.
#include "platform/win32/windows_headers.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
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

// What PlatformAtEnd was given, run in order at the end.
std::array<void (*)(), 4> endRoutines{};
std::atomic<int> endRoutineCount{0};

// The console input's mode before the server turned QuickEdit off, put back at the end.
DWORD savedInputMode = 0;
std::atomic<bool> inputModeChanged{false};

// How long the end of the session is held up for the save: the stop takes the save and at most
// two seconds of console output, and the system ends a program that holds it up much longer.
constexpr DWORD END_SESSION_WAIT_MS = 10000;

// Key codes read from a standard input that is a pipe or a file and not yet taken. The reader
// stops reading while this many are waiting, so input that comes faster than it is taken is
// held back in the pipe, never lost.
constexpr int MAX_PENDING_KEYS = 4096;
std::atomic<int> pendingKeys{0};

// Ctrl+C and Ctrl+Break are only noted: the main loop sees the note, saves the scores and ends
// the process. Closing the console window and a system shutdown end the process as soon as this
// handler returns (or after a few seconds), so the handler does not return: the main loop saves
// the scores and PlatformEndAfterStop ends the process while this thread still waits.
// A program that uses windows, as the server does for the session's end, is not sent the
// shutdown event; the hidden window hears of it instead. A logoff event is ignored: only a
// program run as a service sees it, for any user's logoff, which is no reason to stop.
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

// Puts the console input's own mode back (QuickEdit on again, if it was).
void RestoreInputMode() {
    if (inputModeChanged.exchange(false)) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedInputMode | ENABLE_EXTENDED_FLAGS);
    }
}

// QuickEdit lets a mouse selection in the console window hold every write to the console until
// the selection ends, and the console's lines with it; the server runs with it off. The mode
// reported holds the QuickEdit and insert bits as they are, so giving it back with
// ENABLE_EXTENDED_FLAGS puts both back exactly.
void TurnOffQuickEdit() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        return;
    }
    savedInputMode = mode;
    if (SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE})) {
        inputModeChanged.store(true);
        std::atexit(RestoreInputMode);
    }
}

// The end of the Windows session (shutdown, restart, or the user's logoff) reaches a console
// program through a top-level window, hidden here. The query is answered yes; on the end itself
// the stop is requested, and the message is held for the save, since the system may end the
// process as soon as it returns: the main loop saves and PlatformEndAfterStop ends the process
// while this thread waits.
LRESULT CALLBACK OnSessionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wParam != FALSE) {
                NoteStopRequest();
                Sleep(END_SESSION_WAIT_MS);
            }
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

void WatchSession() {
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = OnSessionMessage;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = "NightcometSessionWatch";
    if (RegisterClassA(&windowClass) == 0) {
        return;
    }
    // Top-level (a message-only window is not told of the session's end), never shown.
    const HWND window =
        CreateWindowExA(0, windowClass.lpszClassName, "Nightcomet II Game Server", WS_OVERLAPPED, 0,
                        0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return;
    }
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

}  // namespace

void PlatformOpenConsole() {
    // Ctrl+C is handled even when the program that started the server had it ignored (a
    // process group of its own, a script), as on the other platforms.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // Console lines go out with WriteFile (PlatformWriteOutput), byte for byte, "\n" line ends
    // included, whether to the console, a pipe or a file: the same bytes as on the other
    // platforms. Anything written through the C runtime's stdout goes out the same way. A process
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
    TurnOffQuickEdit();
    std::thread(WatchSession).detach();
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
    for (int index = 0; index < endRoutineCount.load(); ++index) {
        endRoutines[static_cast<std::size_t>(index)]();
    }
    RestoreInputMode();
    // The exit code that Ctrl+C and a closed console window give a program that has no handler.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

bool PlatformWriteOutput(const char* bytes, std::size_t length) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (length > 0) {
        DWORD count = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 20));
        if (!WriteFile(output, bytes, chunk, &count, nullptr) || count == 0) {
            return false;
        }
        bytes += count;
        length -= count;
    }
    return true;
}

void PlatformStartThread(void (*routine)()) {
    std::thread(routine).detach();
}

void PlatformAtEnd(void (*routine)()) {
    const int index = endRoutineCount.load();
    if (index < static_cast<int>(endRoutines.size())) {
        endRoutines[static_cast<std::size_t>(index)] = routine;
        endRoutineCount.store(index + 1);
        std::atexit(routine);
    }
}
