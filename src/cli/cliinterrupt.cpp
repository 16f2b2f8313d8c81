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
    ::sigaction(SIGINT, &action, &previous_);
}

InterruptCatcher::~InterruptCatcher() { ::sigaction(SIGINT, &previous_, nullptr); }

}  // namespace cli
