// For the tests that put a FIFO where a disk image or device is expected: runs the call under
// test on a thread of its own, so that a call that waits on the FIFO (a blocking open or read)
// fails the test quickly instead of hanging it. Such a call is set free by opening the FIFO's
// other ends and writing into it, and the check reports that it waited.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace fakes {

// The result of `call()`, or nullopt when the call was still waiting on `fifo` after `limit`.
template <class Call>
auto without_waiting_on(const std::filesystem::path& fifo, Call call,
                        std::chrono::milliseconds limit = std::chrono::seconds(2))
    -> std::optional<decltype(call())> {
    using Result = decltype(call());
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> done = promise->get_future();
    std::thread worker([promise, call]() mutable { promise->set_value(call()); });
    if (done.wait_for(limit) == std::future_status::ready) {
        worker.join();
        return done.get();
    }
    // A waiting open of either end returns once the other end is open; a waiting read once
    // there are bytes.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        const char bytes[512] = {};
        [[maybe_unused]] const ssize_t n = ::write(fd, bytes, sizeof bytes);
    }
    if (done.wait_for(limit) == std::future_status::ready) {
        worker.join();
    } else {
        worker.detach();  // still stuck: the test has failed, the process must not hang on it
    }
    if (fd >= 0) ::close(fd);
    return std::nullopt;
}

// Makes a FIFO at `path`; false when the file system cannot hold one.
inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0666) == 0; }

}  // namespace fakes
