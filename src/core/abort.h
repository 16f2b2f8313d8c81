// The process-wide abort flag through which the user interface, the result evaluation and the
// engines stop an operation. Any thread: a store is seen by every other thread at its next poll.
#pragma once

#include "platform/basetypes.h"

void set_abort_status(BOOL abort);
BOOL get_abort_status();
