// The command line of nightcomet-bench.
#pragma once

#include <span>
#include <string>

#include "bench_measure.h"
#include "command_line.h"

// Reads the arguments after the program name into settings; self is the program's own path
// (argv[0]), next to which the server and the reference relay are looked for by default.
CommandLine ParseBenchOptions(std::span<const char* const> arguments, const char* self,
                              BenchSettings& settings);

// The path of the program name beside the benchmark's own (self, as it was started).
std::string Sibling(const char* self, const char* name);
