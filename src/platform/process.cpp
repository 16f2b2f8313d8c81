#include "platform/process.h"

#include <signal.h>

namespace platform {

void prepare_process() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    // A closed pipe on standard output or error makes the write fail (EPIPE) instead of ending
    // the program before the set's index is written.
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace platform
