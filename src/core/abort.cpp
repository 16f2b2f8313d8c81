#include "core/abort.h"

#include <atomic>

namespace {
std::atomic<BOOL> abort_flag{FALSE};
}

void set_abort_status(BOOL abort) { abort_flag.store(abort != FALSE ? TRUE : FALSE); }
BOOL get_abort_status() { return abort_flag.load(); }
