// The HTTP endpoints where the build has no embedded HTTP server (the Windows build): the
// setting is refused at start-up rather than silently ignored.
#include <cstdlib>

#include "console/console.h"
#include "http/http.h"

void StartHttp(std::uint32_t, std::uint16_t, const std::atomic<std::uint32_t>&) {
    Print("svrcfg.ini: http is not available in this build\n");
    std::exit(1);
}
