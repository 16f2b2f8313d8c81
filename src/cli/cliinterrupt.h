// The console's interrupt catcher. While one lives, Ctrl-C (SIGINT) raises the process's abort
// flag and nothing else: a format, a backup and a restore stop alike at their next check, and a
// prompt waiting for an answer gives up (the pending read is not restarted), taking the cautious
// answer.
//
// Threads: create and destroy on the main thread, one at a time. The handler runs on whichever
// thread the signal reaches; it only makes the lock-free store of
// raise_abort_status_from_signal. A worker thread started while a catcher lives should block
// SIGINT, so that the signal reaches the main thread and ends its read.
#pragma once

#include <signal.h>

namespace cli {

class InterruptCatcher {
public:
    // Lowers the abort flag (a new operation starts unstopped) and installs the handler.
    InterruptCatcher();
    // Puts the previous handler back; the abort flag stays as it is.
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    struct sigaction previous_ {};
};

}  // namespace cli
