// The process-wide abort flag through which the user interface, the result evaluation and the
// engines stop an operation, and the waits that end as soon as it is raised.
//
// Threads: any thread. A store is seen by every other thread at its next poll; a waiting thread
// wakes at once when set_abort_status or wake_abort_waiters is called, and within a short
// slice when the flag is raised from a signal handler.
#pragma once

#include <chrono>
#include <functional>

#include "platform/basetypes.h"

void set_abort_status(BOOL abort);
BOOL get_abort_status();

// Raises the flag from a signal handler: a lock-free atomic store and nothing else.
void raise_abort_status_from_signal();

// Wakes every thread blocked in wait_abort_status so that it tests its condition again. Called
// by whoever changes what a waiter waits for (a reply word, a quit flag).
void wake_abort_waiters();

// Blocks until `done()` holds, the abort flag is up, or `timeout` has passed, whichever comes
// first; `done` may be empty (a plain sleep that an abort cuts short). Returns true when done()
// held, false on abort or timeout. `done` runs under the waiters' lock: it only reads state and
// never calls wake_abort_waiters.
bool wait_abort_status(std::chrono::milliseconds timeout, const std::function<bool()>& done = {});
