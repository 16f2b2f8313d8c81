#include "core/abort.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::atomic<BOOL> abort_flag{FALSE};
static_assert(std::atomic<BOOL>::is_always_lock_free, "the signal handler stores the flag");

std::mutex wake_mutex;
std::condition_variable wake_condition;

// A signal handler cannot notify a condition variable, so waiters look at the flag at least
// this often.
constexpr std::chrono::milliseconds kSignalSlice{50};

}  // namespace

void set_abort_status(BOOL abort) {
    abort_flag.store(abort != FALSE ? TRUE : FALSE);
    if (abort != FALSE) wake_abort_waiters();
}

BOOL get_abort_status() { return abort_flag.load(); }

void raise_abort_status_from_signal() { abort_flag.store(TRUE); }

void wake_abort_waiters() {
    // Taking the mutex orders the waker's change before a waiter's test of its condition.
    { std::lock_guard<std::mutex> lock(wake_mutex); }
    wake_condition.notify_all();
}

bool wait_abort_status(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(wake_mutex);
    for (;;) {
        if (done && done()) return true;
        if (abort_flag.load() != FALSE) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        wake_condition.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                          deadline - now, kSignalSlice));
    }
}
