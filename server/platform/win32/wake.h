// What the Windows sources of the platform layer share about waking the waiting main loop: events
// that the console's side sets, for PlatformWaitForWork to wait on.
#pragma once

#include "platform/win32/windows_headers.h"

// Set (and left set) by the console control handler on a request to stop.
HANDLE StopEvent();

// Set by the reader of a piped standard input after it adds key codes; reset by the wait.
HANDLE PipedKeysEvent();

// The console input handle when standard input is a console, else nullptr. It is signalled while
// the console's input buffer holds any event, a key code or not.
HANDLE ConsoleInputToWatch();
