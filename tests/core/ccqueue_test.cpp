/*
 * Tests the ccqueue module, a first-in-first-out queue that copies each element's bytes into
 * storage taken from a heap set up by init_ccqueue. The fixture initialises that heap with
 * CCQUEUE_HEAP_SIZE before each TEST_F body and deinitialises it afterwards. Tests that need no
 * heap, or a smaller one, skip the fixture and make those calls themselves. The tests cover calls
 * before initialisation, FIFO order and empty-queue reporting, dequeue into a buffer that is too
 * small, head and tail after the queue drains, and a failed enqueue.
 */
#include "core/ccqueue.h"

#include <gtest/gtest.h>

#include "core/memmgr.h"

namespace {

class Ccqueue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(init_ccqueue(CCQUEUE_HEAP_SIZE), CCQUEUE_OK); }
    void TearDown() override { EXPECT_EQ(deinit_ccqueue(), CCQUEUE_OK); }
};

// This test runs without the fixture, so no heap exists: both creating a queue and deinitialising
// report CCQUEUE_NOT_INITIALISED.
TEST(CcqueueUninitialised, CallsReturn2) {
    CCQUEUE_HANDLE queue = nullptr;
    EXPECT_EQ(ccqueue_create_queue(&queue), CCQUEUE_NOT_INITIALISED);
    EXPECT_EQ(deinit_ccqueue(), CCQUEUE_NOT_INITIALISED);
}

TEST_F(Ccqueue, FifoOrderAndEmptyQueue) {
    CCQUEUE_HANDLE queue = nullptr;
    ASSERT_EQ(ccqueue_create_queue(&queue), CCQUEUE_OK);
    // isnext starts at TRUE, so the check below proves that peek wrote FALSE for the empty queue
    // rather than leaving the value alone.
    BOOL isnext = TRUE;
    EXPECT_EQ(ccqueue_peek_next(queue, &isnext), CCQUEUE_OK);
    EXPECT_EQ(isnext, FALSE);
    for (ULONG v = 1; v <= 3; ++v) ASSERT_EQ(ccqueue_enqueue(queue, &v, sizeof v), CCQUEUE_OK);
    EXPECT_EQ(ccqueue_peek_next(queue, &isnext), CCQUEUE_OK);
    EXPECT_EQ(isnext, TRUE);
    for (ULONG want = 1; want <= 3; ++want) {
        ULONG got = 0;
        ASSERT_EQ(ccqueue_dequeue(queue, &got, sizeof got), CCQUEUE_OK);
        EXPECT_EQ(got, want);
    }
    // got is preset to 99 so the test can show that a dequeue on an empty queue returns
    // CCQUEUE_EMPTY without writing to the buffer.
    ULONG got = 99;
    EXPECT_EQ(ccqueue_dequeue(queue, &got, sizeof got), CCQUEUE_EMPTY);
    EXPECT_EQ(got, 99u);
    EXPECT_EQ(ccqueue_destroy_queue(queue), CCQUEUE_OK);
}

TEST_F(Ccqueue, ShortBufferLeavesElementFirst) {
    CCQUEUE_HANDLE queue = nullptr;
    ASSERT_EQ(ccqueue_create_queue(&queue), CCQUEUE_OK);
    const char text[] = "abcdefgh";
    // sizeof text is 9 bytes, the eight letters plus the terminator, which is more than the 4-byte
    // buffer below.
    ASSERT_EQ(ccqueue_enqueue(queue, text, sizeof text), CCQUEUE_OK);
    char small[4] = {};
    EXPECT_EQ(ccqueue_dequeue(queue, small, sizeof small), CCQUEUE_BUFFER_TOO_SMALL);
    char big[16] = {};
    // The 16-byte buffer receives the whole element, so the refused dequeue above did not remove
    // it.
    EXPECT_EQ(ccqueue_dequeue(queue, big, sizeof big), CCQUEUE_OK);
    EXPECT_STREQ(big, text);
    EXPECT_EQ(ccqueue_destroy_queue(queue), CCQUEUE_OK);
}

TEST_F(Ccqueue, EnqueueAfterLastDequeueMakesNewElementHeadAndTail) {
    CCQUEUE_HANDLE queue = nullptr;
    ASSERT_EQ(ccqueue_create_queue(&queue), CCQUEUE_OK);
    ULONG v = 1, got = 0;
    ASSERT_EQ(ccqueue_enqueue(queue, &v, sizeof v), CCQUEUE_OK);
    ASSERT_EQ(ccqueue_dequeue(queue, &got, sizeof got), CCQUEUE_OK);
    v = 2;
    ASSERT_EQ(ccqueue_enqueue(queue, &v, sizeof v), CCQUEUE_OK);
    // After the only element was dequeued, enqueue must make the new node both head and tail; the
    // later dequeues of 2 then 3 depend on those links.
    ASSERT_NE(queue->head, nullptr);
    EXPECT_EQ(queue->head, queue->tail);
    v = 3;
    ASSERT_EQ(ccqueue_enqueue(queue, &v, sizeof v), CCQUEUE_OK);
    ASSERT_EQ(ccqueue_dequeue(queue, &got, sizeof got), CCQUEUE_OK);
    EXPECT_EQ(got, 2u);
    ASSERT_EQ(ccqueue_dequeue(queue, &got, sizeof got), CCQUEUE_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(ccqueue_destroy_queue(queue), CCQUEUE_OK);
}

TEST(CcqueueSmallHeap, FailedEnqueueLeavesQueueConsistent) {
    // A 16 KB heap cannot hold the 64 KB element below. The array is static, which keeps 64 KB off
    // the stack. After the refused enqueue, the first element must still dequeue and the queue
    // must then read empty.
    ASSERT_EQ(init_ccqueue(16 * 1024), CCQUEUE_OK);
    CCQUEUE_HANDLE queue = nullptr;
    ASSERT_EQ(ccqueue_create_queue(&queue), CCQUEUE_OK);
    ULONG v = 5;
    ASSERT_EQ(ccqueue_enqueue(queue, &v, sizeof v), CCQUEUE_OK);
    static char huge[64 * 1024];
    EXPECT_EQ(ccqueue_enqueue(queue, huge, sizeof huge), CCQUEUE_HEAP_ERROR);
    ULONG got = 0;
    ASSERT_EQ(ccqueue_dequeue(queue, &got, sizeof got), CCQUEUE_OK);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(ccqueue_dequeue(queue, &got, sizeof got), CCQUEUE_EMPTY);
    EXPECT_EQ(ccqueue_destroy_queue(queue), CCQUEUE_OK);
    EXPECT_EQ(deinit_ccqueue(), CCQUEUE_OK);
}

}  // namespace
