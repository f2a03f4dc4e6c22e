// The command lines of the tools (nightcomet-scores, nightcomet-sim, nightcomet-bench), parsed
// with CLI11 and answered as a Unix tool answers: --help and --version print on standard output
// and exit 0; a usage error prints "PROGRAM: what is wrong" and a hint to --help on standard
// error and exits 2.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <span>
#include <string>

// The exit status of a usage error (an unknown option, a bad or missing value).
inline constexpr int EXIT_USAGE = 2;

// Sets what every tool's command line does alike. Call it before adding options: an option
// given twice keeps the last value, a flag takes no value ("--quiet=yes" is an error), and an
// unknown option is reported by ParseCommandLine in the tool's own words.
void PrepareCommandLine(CLI::App& app);

enum class CommandLineOutcome { RUN, HELP, VERSION, USAGE_ERROR };

struct CommandLine {
    CommandLineOutcome outcome;
    std::string text;  // the help or version text, or the error in one line
};

// Parses the arguments after the program name.
CommandLine ParseCommandLine(CLI::App& app, std::span<const char* const> arguments);

// Prints what the outcome asks for. Returns the exit status (0 or EXIT_USAGE), or -1 for RUN.
int ReportCommandLine(const CommandLine& commandLine, const char* program, std::FILE* out,
                      std::FILE* err);
