// What every fuzz harness needs besides the server: stopping at a broken promise, and a scratch
// folder of its own for the files it writes.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "scratch_folder.h"

// Stops the run when a promise does not hold, naming it; libFuzzer keeps the input.
inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "violated: %s\n", what);
        __builtin_trap();
    }
}

// Makes a new scratch folder the current folder, once for the whole run.
inline void EnterScratchFolder() {
    static const bool entered = [] {
        const std::filesystem::path folder = testsupport::MakeScratchFolder("nightcomet-fuzz");
        return !folder.empty() && chdir(folder.c_str()) == 0;
    }();
    Require(entered, "a scratch folder");
}
