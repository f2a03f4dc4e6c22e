// nightcomet-bench --many-games: many games on one host, the server's waiting loop against the
// reference relay blocking in its receive (bench/README.md).
#pragma once

#include <string>

// Runs the many-games measurement with the options in argv (argv[0] is "--many-games") and
// prints its figures. Returns the process exit status: 0, 1 when something could not be
// measured, 2 for a bad option.
int RunManyGames(int argc, char** argv, const std::string& server, const std::string& reference);
