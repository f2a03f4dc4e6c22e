// What the POSIX sources of the platform layer share: threads of the server's own (the timer, the
// key reader, the console writer) that take no signals, so that every signal reaches the main
// thread.
#pragma once

#include <signal.h>

#include <future>
#include <thread>
#include <utility>

// Returns once the new thread runs, so that every thread has started when start-up is over.
// What a thread's start needs of the process is then never left to a moment when the game may
// have used every descriptor (a sanitizer runtime, for one, checks the new thread's first call
// through a pipe, and reports a false fault when it cannot make one).
template <typename Function>
void StartQuietThread(Function function) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::thread([function = std::move(function), started = std::move(started)]() mutable {
        started.set_value();
        function();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    running.wait();
}
