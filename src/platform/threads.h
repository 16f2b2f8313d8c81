// Starting a worker thread with a given stack size (the operation threads ask for 25 000 000
// bytes). Any thread.
#pragma once

#include <pthread.h>

#include <functional>

#include "platform/basetypes.h"

namespace platform {

// Runs `body` on a new thread with a stack of `stacksize` bytes. With `thread` null the thread
// is detached; otherwise its id is stored there and the caller joins it. 0 on success, else the
// system's error number for the failure (8 out of memory, 31 otherwise).
APIRET start_thread(std::function<void()> body, ULONG stacksize, pthread_t* thread = nullptr);

}  // namespace platform
