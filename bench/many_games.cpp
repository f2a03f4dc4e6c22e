// Many games on one host: K games at once, each a relay process with 8 simulated players at 60
// packets/s, for the server's waiting loop (busypoll= 0) and for the reference relay blocking in
// its receive, in turns (A B A B). Per game: the relay's processor time (from the kernel's own
// accounting of its threads), loss and latency; the driver's own processor time beside them.
#include "many_games.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_game.h"

namespace {

// The send rate for each player in every game, put into each game's SimConfig by StartGame.
constexpr double RATE = 60;
// Goes into each game's config as drainMs. Unlike the main benchmark, nothing here calls
// AwaitRelays after RunLoad.
constexpr int DRAIN_MS = 200;

// Targets, the server's waiting loop against the blocking reference.
constexpr double IDLE_TARGET = 0.001;        // share of one core, under
constexpr double CPU_TARGET = 1.3;           // per game, at most
constexpr double ONE_GAME_P99_TARGET = 1.2;  // at most
constexpr double MANY_P50_TARGET = 1.3;      // at most, at TARGET_GAMES
// The game count whose server rounds are checked for no loss and against the p50 target in the
// summary.
constexpr int TARGET_GAMES = 32;
constexpr std::uint64_t HELD_P99_MICROS = 5000;  // "held": no loss and p99 under this
constexpr double HELD_TARGET = 0.9;              // most games held, at least

// The defaults, which RunManyGames changes from its arguments. Each count in games is measured for
// rounds rounds of seconds seconds each; maxGames bounds the --search doubling.
struct Settings {
    std::vector<int> games = {1, 8, TARGET_GAMES};
    int rounds = 2;
    double seconds = 4;
    double idleSeconds = 5;
    bool search = false;
    int maxGames = 128;
    bool verbose = false;
    std::string server;
    std::string reference;
};

// The three ways a relay is started; StartGame gives each its own arguments and settings.
enum class Relay { WAITING_SERVER, BLOCKING_REFERENCE, POLLING_SERVER };

const char* Name(Relay relay) {
    switch (relay) {
        case Relay::WAITING_SERVER:
            return "server";
        case Relay::BLOCKING_REFERENCE:
            return "reference";
        case Relay::POLLING_SERVER:
            return "polling";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

// Processor time of every thread of a process in nanoseconds, from /proc/PID/task/*/schedstat
// (exact, where /proc/PID/stat counts in clock ticks of 10 ms); -1 when unknown.
double CpuNanos(const std::string& pid) {
    double total = 0;
    std::error_code error;
    // The error_code form reports a missing task directory, such as that of a process that has
    // exited, through error instead of throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
        std::ifstream file(task.path() / "schedstat");
        double nanos = 0;
        // The first number in a thread's schedstat is its time on a processor in nanoseconds. A
        // file that cannot be read adds nothing.
        if (file >> nanos) {
            total += nanos;
        }
    }
    return error ? -1 : total;
}

double CpuNanos(pid_t pid) {
    return CpuNanos(std::to_string(pid));
}

// This process's own processor time in nanoseconds, the threads that have ended included.
double OwnCpuNanos() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto nanos = [](const timeval& time) {
        // For example, 2 s and 500 us give 2.0005e9 ns.
        return static_cast<double>(time.tv_sec) * 1e9 + static_cast<double>(time.tv_usec) * 1e3;
    };
    return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

// One relay with its players. cpuNanos and dropsBefore hold readings taken just before the load,
// and MeasureGames subtracts them afterwards.
struct Game {
    RelayProcess process;
    std::unique_ptr<SimRun> run = std::make_unique<SimRun>();
    double cpuNanos = 0;
    std::uint64_t dropsBefore = 0;
};

std::uint64_t PlayerDrops(const Game& game) {
    return PlayerSocketDrops(game.run->config.otherPort);
}

bool StartGame(const Settings& settings, Relay relay, Game& game) {
    SimConfig sim;
    sim.rate = RATE;
    sim.drainMs = DRAIN_MS;
    // The reference gets --blocking as an argument. The waiting server gets "busypoll= 0" in its
    // settings, and the polling server gets no extra setting.
    if (relay == Relay::BLOCKING_REFERENCE) {
        return StartAndJoin(settings.reference, game.process, *game.run, sim, {"--blocking"});
    }
    return StartAndJoin(settings.server, game.process, *game.run, sim, {},
                        relay == Relay::WAITING_SERVER ? "busypoll= 0\n" : "");
}

// One game's figures for one run. cpuShare is the relay's processor time over the run's wall time:
// 40 ms over 4 s is 0.01 of a core.
struct GameFigures {
    double cpuShare;  // of one core
    std::uint64_t expected;
    std::uint64_t received;
    std::uint64_t driverDrops;  // thrown away at the players' full sockets: the driver's loss
    LatencyHistogram latency;
};

// All games of one run: latency merged and lost and expected summed over the games, meanCpu and
// maxCpu taken over their cpuShare values. measured stays false when any game failed to start.
struct RunFigures {
    bool measured = false;
    std::vector<GameFigures> games;
    double driverShare = 0;
    LatencyHistogram latency{};
    std::uint64_t lost = 0;
    std::uint64_t expected = 0;
    double meanCpu = 0;
    double maxCpu = 0;
};

// K games of one relay at once for the given time.
RunFigures MeasureGames(const Settings& settings, Relay relay, int count) {
    RunFigures figures;
    // Sized once and never resized, so the references that the driver threads capture below stay
    // valid.
    std::vector<Game> games(static_cast<std::size_t>(count));
    bool started = true;
    for (Game& game : games) {
        // Stops at the first game that fails to start; the games started before it are still
        // stopped at the end, and the run is reported as not measured.
        if (!(started = StartGame(settings, relay, game))) {
            break;
        }
    }
    if (started) {
        // Every counter and reading is taken only after all relays have started, so starting later
        // games is not charged to earlier ones.
        for (Game& game : games) {
            ResetCounters(*game.run);
            game.dropsBefore = PlayerDrops(game);
            game.cpuNanos = CpuNanos(game.process.pid);
        }
        const double driverBefore = OwnCpuNanos();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> drivers;
        // One driver thread per game, so all games run their load at the same time; every thread
        // is joined before any reading is taken.
        for (Game& game : games) {
            drivers.emplace_back(
                [&game, &settings] { RunLoad(*game.run, settings.seconds, nullptr); });
        }
        for (std::thread& driver : drivers) {
            driver.join();
        }
        // Wall time in nanoseconds to match CpuNanos: a 4 s run gives 4e9.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e9;
        // The share of one core this whole process used: 2e9 ns over 4e9 ns of wall time is 0.5.
        figures.driverShare = (OwnCpuNanos() - driverBefore) / elapsed;
        figures.measured = true;
        for (Game& game : games) {
            const SimTotals totals = Totals(*game.run);
            GameFigures one{};
            one.cpuShare = (CpuNanos(game.process.pid) - game.cpuNanos) / elapsed;
            one.expected = totals.expected;
            one.received = totals.received;
            one.driverDrops = PlayerDrops(game) - game.dropsBefore;
            one.latency = totals.latency;
            // A single game that received nothing, or whose relay is no longer running, marks the
            // whole run unmeasured; its figures are still gathered.
            figures.measured =
                figures.measured && totals.received > 0 && RelayRunning(game.process);
            figures.games.push_back(one);
            MergeLatency(figures.latency, one.latency);
            figures.expected += one.expected;
            // Clamped so that a game receiving more than expected adds 0 instead of wrapping
            // around.
            figures.lost += one.expected - std::min(one.expected, one.received);
            // Each game adds its share divided by count, so the sum is the mean: 32 games at 0.002
            // each add up to 0.002.
            figures.meanCpu += one.cpuShare / count;
            figures.maxCpu = std::max(figures.maxCpu, one.cpuShare);
        }
    }
    // Loops over every game, whether or not all starts succeeded, so games started before a
    // failure are stopped too.
    for (Game& game : games) {
        ClosePlayers(*game.run);
        StopRelay(game.process);
    }
    return figures;
}

void PrintRun(const Settings& settings, int count, Relay relay, const RunFigures& figures) {
    if (!figures.measured) {
        std::printf("%5d  %-9s  not measured\n", count, Name(relay));
        return;
    }
    // Shares print as percent of one core: a meanCpu of 0.0025 shows as 0.25.
    std::printf(
        "%5d  %-9s %9.2f %8.2f %8llu %10llu %7llu %7llu %7llu %9.1f\n", count, Name(relay),
        100 * figures.meanCpu, 100 * figures.maxCpu, static_cast<unsigned long long>(figures.lost),
        static_cast<unsigned long long>(figures.expected),
        static_cast<unsigned long long>(LatencyPercentile(figures.latency, 50)),
        static_cast<unsigned long long>(LatencyPercentile(figures.latency, 99)),
        static_cast<unsigned long long>(figures.latency.maxMicros), 100 * figures.driverShare);
    if (settings.verbose) {
        for (std::size_t index = 0; index < figures.games.size(); ++index) {
            const GameFigures& game = figures.games[index];
            std::printf(
                "         game %3zu: cpu %.2f%%, lost %llu of %llu (%llu at the driver's "
                "sockets), p50 %llu us, p99 %llu us, max %llu us\n",
                index + 1, 100 * game.cpuShare,
                static_cast<unsigned long long>(game.expected -
                                                std::min(game.expected, game.received)),
                static_cast<unsigned long long>(game.expected),
                static_cast<unsigned long long>(game.driverDrops),
                static_cast<unsigned long long>(LatencyPercentile(game.latency, 50)),
                static_cast<unsigned long long>(LatencyPercentile(game.latency, 99)),
                static_cast<unsigned long long>(game.latency.maxMicros));
        }
    }
    std::fflush(stdout);
}

// The mean over the rounds of one figure.
double Mean(const std::vector<RunFigures>& runs, double (*figure)(const RunFigures&)) {
    // Unmeasured runs are skipped rather than counted as 0. With none measured the result is 0,
    // which Ratio and the verdicts then treat as missed.
    double sum = 0;
    int counted = 0;
    for (const RunFigures& run : runs) {
        if (run.measured) {
            sum += figure(run);
            ++counted;
        }
    }
    return counted > 0 ? sum / counted : 0;
}

double MeanCpu(const RunFigures& run) {
    return run.meanCpu;
}
double P50(const RunFigures& run) {
    return static_cast<double>(LatencyPercentile(run.latency, 50));
}
double P99(const RunFigures& run) {
    return static_cast<double>(LatencyPercentile(run.latency, 99));
}

bool Held(const RunFigures& run) {
    // A run holds only when it was measured, lost nothing and its p99 over all games is under 5000
    // us.
    return run.measured && run.lost == 0 && LatencyPercentile(run.latency, 99) < HELD_P99_MICROS;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

double Ratio(double server, double reference) {
    return reference > 0 ? server / reference : 0;
}

std::vector<int> ParseGames(const std::string& text) {
    std::vector<int> games;
    std::istringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        // atoi gives 0 for text that is not a number, and counts of 0 or less are dropped, so
        // "8,x,32" yields {8, 32}. An all-invalid list leaves games empty, which RunManyGames
        // rejects.
        const int count = std::atoi(item.c_str());
        if (count > 0) {
            games.push_back(count);
        }
    }
    return games;
}

const char* const USAGE =
    "Usage: nightcomet-bench --many-games [--quick] [--games K,K,...] [--seconds S]\n"
    "                        [--rounds N] [--search] [--max-games K] [--verbose]\n"
    "                        [--server PATH] [--reference PATH]\n"
    "\n"
    "K games at once (1, 8 and 32 unless told), each with 8 players at 60 packets/s, for the\n"
    "server with busypoll= 0 and the reference relay blocking in its receive, taking turns\n"
    "(N rounds of A B, 2 unless told; S seconds a run, 4 unless told); one game of the polling\n"
    "server beside them; one idle waiting server. --search: the most games each holds without\n"
    "loss and with p99 under 5 ms. --verbose: a line per game. --quick: a check that it runs.\n";

}  // namespace

int RunManyGames(int argc, char** argv, const std::string& server, const std::string& reference) {
    Settings settings;
    settings.server = server;
    settings.reference = reference;
    // Starts at 1 because main passes its arguments from "--many-games" on, so argv[0] here is
    // that flag.
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // An option that needs a value but comes last falls through to the usage branch.
        const bool hasValue = index + 1 < argc;
        if (argument == "--quick") {
            // --quick overwrites all four fields, so its position matters: a --rounds after it
            // wins, and one before it is overwritten.
            settings.games = {1, 2};
            settings.rounds = 1;
            settings.seconds = 0.5;
            settings.idleSeconds = 0.5;
        } else if (argument == "--games" && hasValue) {
            settings.games = ParseGames(argv[++index]);
        } else if (argument == "--seconds" && hasValue) {
            // At least 0.2 s per run; text that is not a number gives 0 and so 0.2.
            settings.seconds = std::max(0.2, std::atof(argv[++index]));
        } else if (argument == "--rounds" && hasValue) {
            settings.rounds = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--search") {
            settings.search = true;
        } else if (argument == "--max-games" && hasValue) {
            settings.maxGames = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--verbose") {
            settings.verbose = true;
        } else if (argument == "--server" && hasValue) {
            settings.server = argv[++index];
        } else if (argument == "--reference" && hasValue) {
            settings.reference = argv[++index];
        } else {
            std::fputs(USAGE, argument == "--help" ? stdout : stderr);
            // --help prints to stdout and exits with 0. Any other unknown argument prints to
            // stderr and is a usage error with status 2.
            return argument == "--help" ? 0 : 2;
        }
    }
    if (settings.games.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Each game's players hold 8 sockets in this process.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Raised to the hard limit, since 32 games at once hold 256 player sockets here. If the
        // change fails, the soft limit stays.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    std::printf(
        "nightcomet-bench --many-games: 8 players at 60 packets/s a game, %.1f s a run, %d "
        "rounds; load average %s",
        settings.seconds, settings.rounds,
        [] {
            std::ifstream file("/proc/loadavg");
            std::string line;
            std::getline(file, line);
            return line + "\n";
        }()
            .c_str());
    bool measured = true;

    // One idle waiting server: no players, nothing but its tick.
    {
        Game idle;
        int port = 0;
        int otherPort = 0;
        std::string error;
        // Stays -1 when no ports are found, the relay does not start, or it never prints
        // "Listening on" within WaitForConsole's limit.
        double share = -1;
        // One address, since no players join this relay.
        if (PickPorts(FIRST_PLAYER, 1, port, otherPort) &&
            StartRelay(idle.process, {settings.server}, port, otherPort, error, "busypoll= 0\n") &&
            WaitForConsole(idle.process, "Listening on", 20000)) {
            const double before = CpuNanos(idle.process.pid);
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
            // The same share of one core as in MeasureGames, over the real sleeping time rather
            // than idleSeconds.
            share =
                (CpuNanos(idle.process.pid) - before) /
                (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
                 1e9);
        }
        // Called whether or not the start succeeded.
        StopRelay(idle.process);
        // A share of -1 marks the whole benchmark unmeasured, and its verdict below reads missed.
        measured = measured && share >= 0;
        std::printf("idle waiting server: %.4f%% of a core over %.1f s (target under %.1f%%: %s)\n",
                    100 * share, settings.idleSeconds, 100 * IDLE_TARGET,
                    Verdict(share >= 0 && share < IDLE_TARGET));
    }

    std::printf(
        "\ncpu in %% of one core per game (mean, max); lost relays of all expected; latency in "
        "us from a send to each relay over all games; the driver's own cpu in %% of one core\n");
    std::printf(
        "games  relay     cpu/game  cpu max     lost   expected     p50     p99     max  "
        "driver%%\n");
    // The polling server, one game: the latency floor of the default loop.
    const RunFigures polling = MeasureGames(settings, Relay::POLLING_SERVER, 1);
    PrintRun(settings, 1, Relay::POLLING_SERVER, polling);
    struct Pair {
        int games;
        std::vector<RunFigures> server;
        std::vector<RunFigures> reference;
    };
    std::vector<Pair> pairs;
    for (const int count : settings.games) {
        Pair pair{count, {}, {}};
        for (int round = 0; round < settings.rounds; ++round) {
            // Within each round the waiting server runs before the blocking reference, so the runs
            // alternate A B A B over the rounds.
            pair.server.push_back(MeasureGames(settings, Relay::WAITING_SERVER, count));
            PrintRun(settings, count, Relay::WAITING_SERVER, pair.server.back());
            pair.reference.push_back(MeasureGames(settings, Relay::BLOCKING_REFERENCE, count));
            PrintRun(settings, count, Relay::BLOCKING_REFERENCE, pair.reference.back());
            measured = measured && pair.server.back().measured && pair.reference.back().measured;
        }
        pairs.push_back(std::move(pair));
    }

    std::printf("\nmeans over the rounds, server (busypoll= 0) / blocking reference:\n");
    for (const Pair& pair : pairs) {
        // Each side is first averaged over its measured rounds, then divided: 0.30% against 0.25%
        // gives 1.20, within the 1.3 target.
        const double cpuRatio = Ratio(Mean(pair.server, MeanCpu), Mean(pair.reference, MeanCpu));
        std::printf("  %3d games: cpu per game %.2f%% / %.2f%% = %.2f (target at most %.1f: %s)",
                    pair.games, 100 * Mean(pair.server, MeanCpu),
                    100 * Mean(pair.reference, MeanCpu), cpuRatio, CPU_TARGET,
                    Verdict(cpuRatio > 0 && cpuRatio <= CPU_TARGET));
        const double p50 = Ratio(Mean(pair.server, P50), Mean(pair.reference, P50));
        const double p99 = Ratio(Mean(pair.server, P99), Mean(pair.reference, P99));
        std::printf("; p50 %.2f, p99 %.2f", p50, p99);
        // Only a count of 1 and TARGET_GAMES get the extra verdicts; other counts print just their
        // ratios.
        if (pair.games == 1) {
            std::printf(" (p99 target at most %.1f: %s; polling server's p99 %llu us)",
                        ONE_GAME_P99_TARGET, Verdict(p99 > 0 && p99 <= ONE_GAME_P99_TARGET),
                        static_cast<unsigned long long>(LatencyPercentile(polling.latency, 99)));
        }
        if (pair.games == TARGET_GAMES) {
            // Lost relays are summed over all of the server's rounds at this count, and any loss
            // misses the target.
            std::uint64_t lost = 0;
            for (const RunFigures& run : pair.server) {
                lost += run.lost;
            }
            std::printf(" (lost %llu, target none: %s; p50 target at most %.1f: %s)",
                        static_cast<unsigned long long>(lost), Verdict(lost == 0), MANY_P50_TARGET,
                        Verdict(p50 > 0 && p50 <= MANY_P50_TARGET));
        }
        std::printf("\n");
    }

    if (settings.search) {
        // Doubling from 8 games while a run holds, then halving the gap, one run a step.
        int held[2] = {0, 0};
        for (const Relay relay : {Relay::WAITING_SERVER, Relay::BLOCKING_REFERENCE}) {
            int good = 0;
            int bad = 0;
            // Doubles from 8 up to maxGames: with 128 it tries 8, 16, 32, 64 and 128. The first
            // count that does not hold becomes bad. If every count holds, bad stays 0 and no
            // bisection follows.
            for (int count = 8; count <= settings.maxGames; count *= 2) {
                const RunFigures run = MeasureGames(settings, relay, count);
                PrintRun(settings, count, relay, run);
                if (!Held(run)) {
                    bad = count;
                    break;
                }
                good = count;
            }
            // Narrows the gap until it is within an eighth of good: from good 32 and bad 64 it
            // tries 48, and if that holds, 56 and then 60, where a gap of 4 is within 60/8. If 8
            // already fails, good is 0 and the search goes down through 4, 2 and 1.
            while (bad > good + std::max(1, good / 8)) {
                const int count = (good + bad) / 2;
                const RunFigures run = MeasureGames(settings, relay, count);
                PrintRun(settings, count, relay, run);
                (Held(run) ? good : bad) = count;
            }
            // held[0] is the server's count and held[1] the reference's; a count is 0 when not
            // even one game held.
            held[relay == Relay::WAITING_SERVER ? 0 : 1] = good;
        }
        // The server's count over the reference's: 48 against 56 gives about 0.86, under the 0.9
        // target.
        const double ratio = Ratio(held[0], held[1]);
        std::printf(
            "most games held (no loss, p99 under %llu us): server %d, reference %d, ratio %.2f "
            "(target at least %.1f: %s)\n",
            static_cast<unsigned long long>(HELD_P99_MICROS), held[0], held[1], ratio, HELD_TARGET,
            Verdict(ratio >= HELD_TARGET));
    }
    // Targets missed still give 0; only figures that could not be measured make the status 1.
    if (!measured) {
        std::printf("nightcomet-bench: some figures could not be measured (see above)\n");
        return 1;
    }
    return 0;
}
