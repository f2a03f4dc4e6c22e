// What the POSIX sources of the platform layer share: threads of the server's own (the timer, the
// key reader) that take no signals, so that every signal reaches the main thread.
#pragma once

#include <signal.h>

#include <thread>

template <typename Function>
void StartQuietThread(Function function) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(function).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
