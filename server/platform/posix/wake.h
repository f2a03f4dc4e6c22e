// What the POSIX sources of the platform layer share about waking the waiting main loop: the
// console's key reader and stop-signal handler call WakeMainLoop after they note a key or a stop.
#pragma once

// Makes a PlatformWaitForWork that is blocked, or the next one, return. Does nothing before
// PlatformWatchSocket (the polling loop never calls it, so it pays nothing). Async-signal-safe.
void WakeMainLoop();
