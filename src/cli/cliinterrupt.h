// The console's interrupt catcher. While one lives, Ctrl-C (SIGINT), SIGTERM (a `kill`, a
// shutdown, a service manager's stop) and SIGHUP (the terminal went away) raise the process's
// abort flag and nothing else, so that each ends a run as a cancel does (the index of what was
// written is kept, the log is written, the exit status is 1): a format, a backup and a restore stop alike at their next check, and a
// prompt waiting for an answer gives up (the pending read is not restarted), taking the cautious
// answer.
//
// Threads: create and destroy on the main thread, one at a time. The handler runs on whichever
// thread the signal reaches; it only makes the lock-free store of
// raise_abort_status_from_signal. A worker thread started while a catcher lives should block
// these signals (stop_signals), so that they reach the main thread and end its read.
#pragma once

#include <signal.h>

#include <array>

namespace cli {

class InterruptCatcher {
public:
    // Lowers the abort flag (a new operation starts unstopped) and installs the handler.
    InterruptCatcher();
    // Puts the previous handler back; the abort flag stays as it is.
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // The signals a catcher takes, as a set for pthread_sigmask.
    static void stop_signals(sigset_t& set);

private:
    static constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, kStopSignals.size()> previous_{};
};

}  // namespace cli
