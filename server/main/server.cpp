#include "main/server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console.h"
#include "http/http.h"
#include "main/settings.h"
#include "relay/published_slots.h"
#include "relay/relay.h"
#include "scores/scores.h"
#include "stats/stats.h"

std::int32_t listenPort = 0;
Endpoint listenEndpoint{};
std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> receiveBuffer{};
std::atomic<std::uint32_t> lastLoopPassMs{0};

bool ReadServerConfig(const char* path, std::int32_t& port, std::int32_t& otherPort,
                      std::string* rest) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    // The return values are not needed: a pattern that does not match leaves its variable alone.
    static_cast<void>(std::fscanf(file, "port= %d\n", &port));
    static_cast<void>(std::fscanf(file, "otherport= %d\n", &otherPort));
    if (rest != nullptr) {
        char chunk[256];
        std::size_t count = 0;
        while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            rest->append(chunk, count);
        }
    }
    std::fclose(file);
    return true;
}

void StartServer() {
    receiveBuffer = {};
    InitNetwork();
    PlatformOpenConsole();
    PlatformSetConsoleTitle(CONSOLE_TITLE);
    std::string settingsText;
    if (!ReadServerConfig(CONFIG_FILE, listenPort, transmitPort, &settingsText)) {
        Print(
            "Cannot open %s: it must be in the current folder and hold the lines "
            "\"port= <listening port>\" and \"otherport= <transmitting port>\"\n",
            CONFIG_FILE);
        std::exit(1);
    }
    // Everything the server sends goes to this port, and no system sends to port 0: without
    // it the first join would end the server with a send failure.
    if ((transmitPort & 0xFFFF) == 0) {
        Print(
            "%s gives no transmitting port: it must hold the lines \"port= <listening port>\" and "
            "\"otherport= <transmitting port>\"\n",
            CONFIG_FILE);
        std::exit(1);
    }
    std::string settingsError;
    serverSettings = ServerSettings{};
    if (!ParseSettings(settingsText, serverSettings, settingsError)) {
        Print("%s: %s\n", CONFIG_FILE, settingsError.c_str());
        std::exit(1);
    }
    listenEndpoint = CreateListenEndpoint(listenPort, ANY_ADDRESS);
    ClearSlots();
    CreateScoreTable();
    StartScoreDump();
    Print("Transmitting port: %d | Listening on %d\n", transmitPort, listenPort);
    int error = 0;
    if (!LoadScores(error)) {
        Print(
            "Cannot read %s (%s); the server stops so that the saved scores are not "
            "overwritten\n",
            SCORES_FILE, std::strerror(error));
        std::exit(1);
    }
    // Last, so that its one possible line follows the ports message and it serves the stored
    // scores from its first request.
    if (serverSettings.httpEnabled) {
        StartHttp(serverSettings.httpAddress, serverSettings.httpPort, lastLoopPassMs);
    }
}

void DispatchDatagram(const ReceiveResult& result, const std::uint8_t* buffer) {
    if (result.length == JOIN_REQUEST_SIZE) {
        if (std::equal(JOIN_REQUEST.begin(), JOIN_REQUEST.end(), buffer)) {
            Count(serverCounters.joinDatagrams);
            HandleJoin(result);
        } else {
            Count(serverCounters.ignoredDatagrams);
        }
    } else if (result.length == STATE_PACKET_SIZE) {
        HandleStatePacket(result, buffer);
    } else {
        Count(serverCounters.ignoredDatagrams);
    }
    // Any other length is not the protocol's and is ignored.
}

void RunLoopPass() {
    lastLoopPassMs.store(PlatformMilliseconds(), std::memory_order_relaxed);
    CheckLeaderboardKey();
    const ReceiveResult result =
        ReceiveDatagram(listenEndpoint, receiveBuffer.data(), RECEIVE_BUFFER_SIZE);
    if (result.received) {
        DispatchDatagram(result, receiveBuffer.data());
    }
    SweepTimeouts();
    PublishSlots();
}

std::uint32_t MillisecondsUntilNextPass(std::uint32_t now) {
    std::uint32_t wait = LOOP_TICK_MS;
    for (const PlayerSlot& slot : slots) {
        if (!slot.active) {
            continue;
        }
        // The sweep drops the slot once its age passes PLAYER_TIMEOUT_MS, at age
        // PLAYER_TIMEOUT_MS + 1. The age is an unsigned difference, right across the wrap.
        const std::uint32_t age = now - slot.lastHeard;
        if (age > PLAYER_TIMEOUT_MS) {
            return 0;
        }
        wait = std::min(wait, PLAYER_TIMEOUT_MS + 1 - age);
    }
    return wait;
}

void RunPollingLoop() {
    // The loop never sleeps: one non-blocking receive a pass, so a datagram is answered within
    // one pass.
    while (!PlatformStopRequested()) {
        RunLoopPass();
    }
}

void RunWaitingLoop() {
    PlatformWatchSocket(listenEndpoint.handle);
    // The polling loop's passes, with a sleep before each: the wait returns at once while a
    // datagram is waiting, so each pass still takes the next datagram as the polling loop's
    // would, and the socket is read once per datagram, never again to learn that it is empty.
    // A key taken leaves more keys for the passes that follow without a sleep.
    while (!PlatformStopRequested()) {
        RunLoopPass();
        if (!PlatformKeyWaiting()) {
            PlatformWaitForWork(MillisecondsUntilNextPass(PlatformMilliseconds()));
        }
    }
}

void RunServer() {
    StartServer();
    if (serverSettings.busyPoll) {
        RunPollingLoop();
    } else {
        RunWaitingLoop();
    }
    DumpScores();
    PlatformEndAfterStop();
}
