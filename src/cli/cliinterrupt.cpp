#include "cli/cliinterrupt.h"

#include "core/abort.h"

namespace cli {

namespace {

extern "C" void on_interrupt(int) { raise_abort_status_from_signal(); }

}  // namespace

InterruptCatcher::InterruptCatcher() {
    set_abort_status(FALSE);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read waiting for an answer returns, so the prompt sees the stop.
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], &action, &previous_[i]);
    }
}

InterruptCatcher::~InterruptCatcher() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
}

void InterruptCatcher::stop_signals(sigset_t& set) {
    sigemptyset(&set);
    for (int signal : kStopSignals) sigaddset(&set, signal);
}

}  // namespace cli
