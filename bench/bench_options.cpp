/*
 * Reads the benchmark's command line into BenchSettings, with both executables defaulting to paths
 * beside the program itself. Parsing writes verbose, server and reference straight into settings.
 * quick and rounds go through locals that are applied only after a successful parse, in that
 * order, so an explicit --rounds still wins over the one round that --quick sets.
 */
#include "bench_options.h"

#include <string>

namespace {

const char* const DESCRIPTION =
    "Measures the server's relay against the reference relay on this machine (about 2.5\n"
    "minutes). Both executables default to the ones built next to nightcomet-bench.\n"
    "nightcomet-bench --many-games [...] measures many games on one host instead\n"
    "(--many-games --help for its options).\n";

const char* const FOOTER =
    "Exit status: 0 when every figure was measured (whether or not its target was met), 1 when\n"
    "some could not be, 2 for a usage error.";

// The settings of a short run, for a check that the benchmark runs at all.
void MakeQuick(BenchSettings& settings) {
    settings.rounds = 1;
    settings.trialSeconds = 0.25;
    settings.trialDrainMs = 150;
    settings.startRate = 1000;
    // With start 1000 and maximum 2000 the doubling tries at most two rates, and with no bisection
    // steps the search ends there.
    settings.maxRate = 2000;
    settings.bisectSteps = 0;
    settings.realisticSeconds = 0.6;
    settings.highSeconds = 0.4;
    settings.soakSeconds = 1;
}

}  // namespace

std::string Sibling(const char* self, const char* name) {
    std::string path = self;
    const std::size_t slash = path.find_last_of('/');
    // Keeps everything up to and including the last slash: "./out/bench" with "relay" gives
    // "./out/relay", and a self without a slash gives the bare name.
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

CommandLine ParseBenchOptions(std::span<const char* const> arguments, const char* self,
                              BenchSettings& settings) {
    settings.server = Sibling(self, "nightcomet-server");
    settings.reference = Sibling(self, "nightcomet-reference-relay");
    CLI::App app(DESCRIPTION, "nightcomet-bench");
    PrepareCommandLine(app);
    app.footer(FOOTER);
    bool quick = false;
    // Read into a local rather than settings.rounds, so that MakeQuick, which runs after the
    // parse, cannot overwrite a --rounds given on the command line.
    int rounds = settings.rounds;
    app.add_flag("--quick", quick, "a few seconds instead, for a check that it runs");
    app.add_flag("--verbose", settings.verbose, "print each step of the saturation search");
    CLI::Option* roundsOption =
        app.add_option("--rounds", rounds, "rounds of both relays, 1 to 1000 (default 3)")
            ->type_name("N")
            ->check(CLI::Range(1, 1000).description(""));
    app.add_option("--server", settings.server, "the server to measure")->type_name("PATH");
    app.add_option("--reference", settings.reference, "the reference relay")->type_name("PATH");
    const CommandLine commandLine = ParseCommandLine(app, arguments);
    // Any outcome other than RUN returns here, before --quick or --rounds change settings.
    if (commandLine.outcome != CommandLineOutcome::RUN) {
        return commandLine;
    }
    if (quick) {
        MakeQuick(settings);
    }
    // count() is how often --rounds appeared, so its value is applied only when it was given, and
    // after MakeQuick: "--quick --rounds 5" runs five rounds with the quick settings otherwise.
    if (roundsOption->count() > 0) {
        settings.rounds = rounds;
    }
    return commandLine;
}
