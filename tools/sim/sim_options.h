// The command line of nightcomet-sim.
#pragma once

#include <span>

#include "command_line.h"
#include "sim_engine.h"

struct SimOptions {
    SimConfig config;
    double durationSeconds = 10;
    bool quiet = false;  // no live status line, even on a terminal
};

// Reads the arguments after the program name into options. The outcome is RUN when they are
// good; a usage error says in one line what is wrong; --help gives the help text.
CommandLine ParseSimOptions(std::span<const char* const> arguments, SimOptions& options);
