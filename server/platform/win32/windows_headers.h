// What the Windows sources of the platform layer share: windows.h without its min and max macros
// and without the parts the server does not use, and winsock2.h before it, which it would
// otherwise replace with the old winsock.h.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>
