#pragma once

#include <csignal>

#include <pthread.h>

namespace tunelov {

// Blocks SIGINT and SIGTERM in the calling thread and returns that set, for programs that wait for
// them (sigtimedwait, signalfd) instead of handling them. Call it before starting any thread, so
// every thread inherits the mask and no signal lands in a thread that ignores it. Cannot fail:
// pthread_sigmask only refuses an unknown action.
inline sigset_t BlockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

} // namespace tunelov
