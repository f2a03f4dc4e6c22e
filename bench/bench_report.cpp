/*
 * Prints the method and the machine, one line of figures for each relay and round, and a summary
 * that holds medians of per-round server/reference ratios against fixed targets. AddRound is
 * called once per round with both relays' figures, and PrintSummary then takes the median of each
 * list, so one odd round does not decide a verdict. A ratio is 0 whenever the reference figure is
 * 0, and every verdict except the throughput one treats such a 0 as missed.
 */
#include "bench_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Targets: the server against the reference.
constexpr double THROUGHPUT_TARGET = 0.9;        // at least
constexpr double LATENCY_TARGET = 1.2;           // at most (p99 realistic, p50 high)
constexpr double PEAK_MEMORY_TARGET_KIB = 4096;  // under

double Ratio(double server, double reference) {
    // Gives 0 instead of dividing by zero when the reference has no figure; 90 against 100 gives
    // 0.9.
    return reference > 0 ? server / reference : 0;
}

// Takes the values by copy, so sorting leaves the caller's round order intact.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // With an even count the two middle values are averaged: {1.1, 0.9, 1.0, 1.3} sorts to {0.9,
    // 1.0, 1.1, 1.3} and gives 1.05. An empty list gives 0.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// The first line of a file, "" when it cannot be read.
std::string FirstLine(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

// What the figures came from: processors, their model, the kernel, and how busy the machine is.
void PrintMachine(const char* when) {
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    // Stops at the first "model name" line and keeps the text after its ": ". model stays empty
    // when no such line is found.
    for (std::string line; model.empty() && std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
        }
    }
    utsname system{};
    uname(&system);
    std::printf("machine %s: %ld processors, %s, %s %s, load average %s\n", when,
                sysconf(_SC_NPROCESSORS_ONLN), model.c_str(), system.sysname, system.release,
                FirstLine("/proc/loadavg").c_str());
}

void PrintMethod(const BenchSettings& settings) {
    std::printf(
        "nightcomet-bench: %d players on 127.0.0.2-9, %d rounds, server and reference "
        "relay alternating\n",
        PLAYERS, settings.rounds);
    PrintMachine("at the start");
    std::printf(
        "saturation: highest send rate without loss, %.2f s steps; latency in us from a "
        "send to each relay; cpu in us per relayed packet (busy polling included)\n\n",
        settings.trialSeconds);
    std::printf(
        "round  relay     sat pkt/s   deliver/s  8x60p50  8x60p99 8x2kp50 8x2kp99  "
        "cpu@sat cpu@8x2k peak KiB\n");
}

void PrintFigures(int round, const char* name, const RelayFigures& figures) {
    // The star marks a search whose last losing step was the simulator's. The last cpu column is
    // the high load's processor time per sent packet: 0.02 s over 8000 packets gives 2.5 us, and 0
    // when nothing was sent.
    std::printf("%5d  %-9s %9.0f%s %11.0f %8llu %8llu %8llu %8llu %9.1f %8.1f %8ld\n", round, name,
                figures.saturation, figures.simulatorLimited ? "*" : " ",
                figures.saturation * PLAYERS,
                static_cast<unsigned long long>(figures.realistic.p50),
                static_cast<unsigned long long>(figures.realistic.p99),
                static_cast<unsigned long long>(figures.high.p50),
                static_cast<unsigned long long>(figures.high.p99), figures.cpuMicrosAtSaturation,
                figures.high.sent > 0
                    ? 1e6 * figures.high.cpuSeconds / static_cast<double>(figures.high.sent)
                    : 0.0,
                figures.peakKiB);
    // Flushed after each line so that each relay's figures show as soon as it finishes, even when
    // stdout is a pipe or a file.
    std::fflush(stdout);
}

void AddRound(RoundRatios& ratios, const RelayFigures& server, const RelayFigures& reference) {
    // Each round adds one value to each of the three lists, so all three lists have the same
    // length, the number of rounds.
    ratios.throughput.push_back(Ratio(server.saturation, reference.saturation));
    ratios.realisticP99.push_back(Ratio(static_cast<double>(server.realistic.p99),
                                        static_cast<double>(reference.realistic.p99)));
    ratios.highP50.push_back(
        Ratio(static_cast<double>(server.high.p50), static_cast<double>(reference.high.p50)));
}

void PrintSummary(const BenchSettings& settings, const RoundRatios& ratios, const LoadFigures& soak,
                  long peakKiB) {
    const double throughputRatio = Median(ratios.throughput);
    const double realisticRatio = Median(ratios.realisticP99);
    const double highRatio = Median(ratios.highP50);
    // Clamped so that more received than expected gives 0 lost instead of wrapping around in the
    // unsigned subtraction.
    const std::uint64_t soakLoss = soak.expected - std::min(soak.expected, soak.received);
    std::printf("\nmedians of the server/reference ratios over %d rounds:\n", settings.rounds);
    std::printf("  throughput at saturation  %5.2f  (target at least %.1f: %s)\n", throughputRatio,
                THROUGHPUT_TARGET, Verdict(throughputRatio >= THROUGHPUT_TARGET));
    std::printf("  p99 latency at 8x60       %5.2f  (target at most %.1f: %s)\n", realisticRatio,
                LATENCY_TARGET, Verdict(realisticRatio > 0 && realisticRatio <= LATENCY_TARGET));
    std::printf("  p50 latency at 8x2000     %5.2f  (target at most %.1f: %s)\n", highRatio,
                LATENCY_TARGET, Verdict(highRatio > 0 && highRatio <= LATENCY_TARGET));
    std::printf(
        "server at 8x60 for %.0f s: %llu packets sent, %llu of %llu relays received, "
        "%llu lost (target none: %s), p50 %llu us, p99 %llu us\n",
        settings.soakSeconds, static_cast<unsigned long long>(soak.sent),
        static_cast<unsigned long long>(soak.received),
        static_cast<unsigned long long>(soak.expected), static_cast<unsigned long long>(soakLoss),
        Verdict(soak.received > 0 && soakLoss == 0), static_cast<unsigned long long>(soak.p50),
        static_cast<unsigned long long>(soak.p99));
    std::printf(
        "server peak resident memory (VmHWM): %ld KiB = %.2f MiB (target under 4 MiB: %s)\n",
        peakKiB, static_cast<double>(peakKiB) / 1024,
        Verdict(peakKiB > 0 && static_cast<double>(peakKiB) < PEAK_MEMORY_TARGET_KIB));
    PrintMachine("at the end");
}
