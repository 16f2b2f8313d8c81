/*
 * Checks that platform::start_thread returns 0 and gives the worker the stack size it asked for,
 * measured from inside the thread through its own pthread attributes, and that it returns nonzero
 * for a size too small to honour.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(Threads, WorkerGetsTheStackSizeAskedFor) {
    std::atomic<size_t> stack{0};
    pthread_t thread{};
    ASSERT_EQ(platform::start_thread(
                  [&] {
                      pthread_attr_t attr;
                      pthread_getattr_np(pthread_self(), &attr);
                      size_t size = 0;
                      pthread_attr_getstacksize(&attr, &size);
                      pthread_attr_destroy(&attr);
                      stack = size;
                  },
                  25000000, &thread),
              0u);
    pthread_join(thread, nullptr);
    // The size may be rounded up a little, so the test accepts anything from the request up to one
    // million bytes more.
    EXPECT_GE(stack.load(), 25000000u);
    EXPECT_LT(stack.load(), 26000000u);
}

TEST(Threads, ImpossibleStackSizeIsRefused) {
    EXPECT_NE(platform::start_thread([] {}, 1), 0u);  // below the system's minimum
}

}  // namespace
