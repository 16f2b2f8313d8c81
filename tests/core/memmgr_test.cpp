/*
 * Tests memmgr, a heap manager whose state lives in a MEMMGR_HEAP record that the caller owns.
 * init_memmgr reserves a region of a given size. alloc_memmgr and free_memmgr hand out and take
 * back blocks, and the caller passes the block size again when freeing. get_memmgr_stats reports
 * the total bytes allocated and freed, and deinit_memmgr releases the region and clears the
 * record. Typed helpers (memmgr_new and memmgr_delete, and byte and name copies) use the same heap
 * and are tested through a fixture that provides a 64 KB heap for each test.
 */
#include "core/memmgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns the second field of /proc/self/statm, the number of pages the process has resident. If
// the file cannot be read, the result stays 0.
long resident_pages() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident;
}

TEST(Memmgr, CallsOnUninitialisedHeapReturn5AndStoreNothing) {
    MEMMGR_HEAP heap;
    // block holds an arbitrary non-null value so the test can show that a failing alloc leaves the
    // caller's pointer untouched.
    void* block = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(alloc_memmgr(&block, 16, &heap), MEMMGR_NOT_INITIALISED);
    EXPECT_EQ(block, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(free_memmgr(block, 16, &heap), MEMMGR_NOT_INITIALISED);
    ULONG a = 7, f = 7;
    EXPECT_EQ(get_memmgr_stats(&a, &f, &heap), MEMMGR_NOT_INITIALISED);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(deinit_memmgr(&heap), MEMMGR_NOT_INITIALISED);
}

// The statistics count bytes, not calls: one alloc and one free of 100 bytes read as 100 and 100.
// deinit then resets both counters and InitCalled.
TEST(Memmgr, StatisticsCountBytesAndDeinitClearsThem) {
    MEMMGR_HEAP heap;
    ASSERT_EQ(init_memmgr(1000000, &heap), MEMMGR_OK);
    void* block = nullptr;
    ASSERT_EQ(alloc_memmgr(&block, 100, &heap), MEMMGR_OK);
    ASSERT_EQ(free_memmgr(block, 100, &heap), MEMMGR_OK);
    ULONG a = 0, f = 0;
    ASSERT_EQ(get_memmgr_stats(&a, &f, &heap), MEMMGR_OK);
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(f, 100u);
    ASSERT_EQ(deinit_memmgr(&heap), MEMMGR_OK);
    EXPECT_EQ(heap.AllocCount, 0u);
    EXPECT_EQ(heap.FreeCount, 0u);
    EXPECT_EQ(heap.InitCalled, FALSE);
}

TEST(Memmgr, BlocksAreDistinctAlignedWritableAndReused) {
    MEMMGR_HEAP heap;
    ASSERT_EQ(init_memmgr(4000000, &heap), MEMMGR_OK);
    std::vector<std::pair<void*, ULONG>> blocks;
    std::set<void*> seen;
    // The sizes sit on both sides of 8 and of 256 and include a block above 64 KB, so blocks from
    // several size classes are mixed. Each block must be 8-byte aligned and at a new address.
    for (ULONG size : {1u, 7u, 8u, 9u, 63u, 256u, 257u, 1000u, 4096u, 70000u}) {
        void* block = nullptr;
        ASSERT_EQ(alloc_memmgr(&block, size, &heap), MEMMGR_OK) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
        std::memset(block, 0xA5, size);
        EXPECT_TRUE(seen.insert(block).second);
        blocks.emplace_back(block, size);
    }
    // Every block still holds its own bytes: no two overlap.
    for (auto [block, size] : blocks) {
        // This runs only after every block was filled, so a block that overlapped another would
        // now hold the wrong bytes.
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(static_cast<unsigned char*>(block)[i], 0xA5);
        ASSERT_EQ(free_memmgr(block, size, &heap), MEMMGR_OK);
    }
    void* again = nullptr;
    ASSERT_EQ(alloc_memmgr(&again, 1000, &heap), MEMMGR_OK);
    // blocks[7] is the 1000-byte block. Once all the blocks are freed, a new 1000-byte request
    // gets that same address back.
    EXPECT_EQ(again, blocks[7].first);  // same size class comes back from its free list
    EXPECT_EQ(deinit_memmgr(&heap), MEMMGR_OK);
}

// With 1 KB blocks on a 64 KB heap, more than 50 blocks fit before MEMMGR_NO_MEMORY. Freeing one
// makes room for one more. A zero-size request, and a free of an address outside the heap, both
// give MEMMGR_FAILED.
TEST(Memmgr, ExhaustionReturns4AndFreeingMakesRoomAgain) {
    MEMMGR_HEAP heap;
    ASSERT_EQ(init_memmgr(64 * 1024, &heap), MEMMGR_OK);
    std::vector<void*> blocks;
    void* block = nullptr;
    ULONG rc;
    while ((rc = alloc_memmgr(&block, 1024, &heap)) == MEMMGR_OK) blocks.push_back(block);
    EXPECT_EQ(rc, MEMMGR_NO_MEMORY);
    EXPECT_GT(blocks.size(), 50u);
    ASSERT_EQ(free_memmgr(blocks.back(), 1024, &heap), MEMMGR_OK);
    EXPECT_EQ(alloc_memmgr(&block, 1024, &heap), MEMMGR_OK);
    EXPECT_EQ(alloc_memmgr(&block, 0, &heap), MEMMGR_FAILED);
    int outside = 0;
    EXPECT_EQ(free_memmgr(&outside, 4, &heap), MEMMGR_FAILED);
    deinit_memmgr(&heap);
}

// Resident pages are measured before the reservation, after it, and after 4 MB has been written,
// to show that the region is committed only as its pages are touched.
TEST(Memmgr, ReservedRegionCostsNoResidentMemoryUntilUsed) {
    const long page = sysconf(_SC_PAGESIZE);
    const long before = resident_pages();
    MEMMGR_HEAP heap;
    ASSERT_EQ(init_memmgr(PMIFC_HEAP_SIZE, &heap), MEMMGR_OK);
    const long reserved = resident_pages();
    // A page of bookkeeping (plus sanitizer shadow pages) at most, far from the 50 MB reserved.
    EXPECT_LT((reserved - before) * page, 1024 * 1024) << "reservation committed memory";
    // Using 4 MB commits about 4 MB, not the whole 50 MB region.
    for (int i = 0; i < 64; ++i) {
        void* block = nullptr;
        ASSERT_EQ(alloc_memmgr(&block, 65536, &heap), MEMMGR_OK);
        std::memset(block, 1, 65536);
    }
    const long used = resident_pages();
    // 64 blocks of 65536 bytes are 4,194,304 bytes; the lower bound allows 64 KB of slack below
    // that.
    EXPECT_GE((used - reserved) * page, 4 * 1024 * 1024 - 64 * 1024);
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer commits shadow memory beside each page
    EXPECT_LT((used - reserved) * page, 8 * 1024 * 1024);
#endif
    deinit_memmgr(&heap);
}

// A heap for the typed helpers, released after each test.
class MemmgrTyped : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(init_memmgr(64 * 1024, &heap), MEMMGR_OK); }
    void TearDown() override { deinit_memmgr(&heap); }
    // Returns (bytes allocated, bytes freed) and ignores the return code.
    std::pair<ULONG, ULONG> stats() {
        ULONG a = 0, f = 0;
        get_memmgr_stats(&a, &f, &heap);
        return {a, f};
    }
    MEMMGR_HEAP heap;
};

// Fields of mixed types with a trailing char array, so the test can check that every one comes
// back zero from a reused dirty block.
struct Record {
    ULONG a;
    PBYTE p;
    char name[13];
};

// Counts destructor calls, so the test sees that delete runs it.
struct Tracked {
    static inline int destroyed = 0;
    ULONG value = 7;
    ~Tracked() { ++destroyed; }
};

TEST_F(MemmgrTyped, NewHandsOutAZeroedRecordOnReusedDirtyBlocksAndDeleteReturnsItsSize) {
    // Dirty a block of the record's size class so the next record comes from a used block.
    PBYTE dirty = memmgr_bytes(sizeof(Record), &heap);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xEE, sizeof(Record));
    ASSERT_EQ(memmgr_free_bytes(dirty, sizeof(Record), &heap), MEMMGR_OK);

    Record* r = memmgr_new<Record>(&heap);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(static_cast<void*>(r), static_cast<void*>(dirty));
    EXPECT_EQ(r->a, 0u);
    EXPECT_EQ(r->p, nullptr);
    EXPECT_EQ(r->name[12], '\0');
    // The dirty block and the record both count, so allocated is twice sizeof(Record); delete
    // frees the record with that same size.
    EXPECT_EQ(stats().first, 2 * sizeof(Record));
    EXPECT_EQ(memmgr_delete(r, &heap), MEMMGR_OK);
    EXPECT_EQ(stats().second, 2 * sizeof(Record));

    Tracked::destroyed = 0;
    Tracked* t = memmgr_new<Tracked>(&heap);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->value, 7u);  // the default member initialiser ran
    EXPECT_EQ(memmgr_delete(t, &heap), MEMMGR_OK);
    EXPECT_EQ(Tracked::destroyed, 1);
    // Deleting a null pointer returns MEMMGR_OK and runs no destructor, so the count stays at 1.
    EXPECT_EQ(memmgr_delete<Tracked>(nullptr, &heap), MEMMGR_OK);
    EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(MemmgrTyped, ByteAndNameCopiesHoldTheirBytesAndFreeWithTheSizeAsked) {
    const char data[5] = {'a', '\0', 'b', 'c', 'd'};
    PBYTE bytes = memmgr_copy_bytes(data, 5, &heap);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, data, 5), 0);

    // A name keeps its stored size even across a zero inside it, and ends with one more zero.
    PSZ name = memmgr_copy_name(data, 5, &heap);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::memcmp(name, data, 5), 0);
    EXPECT_EQ(name[5], '\0');
    // copy_bytes of 5 takes 5 bytes and copy_name of 5 takes 6 because of the extra zero.
    // free_name with length 5 frees 6, so both totals are 11.
    EXPECT_EQ(stats().first, 5u + 6u);

    EXPECT_EQ(memmgr_free_name(name, 5, &heap), MEMMGR_OK);
    EXPECT_EQ(memmgr_free_bytes(bytes, 5, &heap), MEMMGR_OK);
    EXPECT_EQ(stats().second, 5u + 6u);

    // Null data copies as zeros of the size asked, also on a reused block that held other bytes
    // (past the free list's link in its first 8 bytes).
    PBYTE dirty = memmgr_bytes(24, &heap);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 'x', 24);
    ASSERT_EQ(memmgr_free_bytes(dirty, 24, &heap), MEMMGR_OK);
    PSZ blank = memmgr_copy_name(nullptr, 23, &heap);
    ASSERT_EQ(static_cast<void*>(blank), static_cast<void*>(dirty));
    EXPECT_EQ(std::string(blank, 24), std::string(24, '\0'));
    ASSERT_EQ(memmgr_free_name(blank, 23, &heap), MEMMGR_OK);
    PBYTE zeros = memmgr_copy_bytes(nullptr, 24, &heap);
    ASSERT_EQ(zeros, dirty);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(zeros), 24), std::string(24, '\0'));
    ASSERT_EQ(memmgr_free_bytes(zeros, 24, &heap), MEMMGR_OK);

    const auto [allocated, freed] = stats();
    EXPECT_EQ(allocated, freed);
    // Five allocations were made: 5, 6, 24, 24 and 24 bytes.
    EXPECT_EQ(freed, 5u + 6u + 24u + 24u + 24u);
}

TEST_F(MemmgrTyped, FailuresAllocateNothingAndNothingToFreeIsNoError) {
    // A zero size, the largest ULONG length, and requests of 1 MB (beyond what a 64 KB heap can
    // give) all return null and count nothing in the statistics.
    EXPECT_EQ(memmgr_bytes(0, &heap), nullptr);
    EXPECT_EQ(memmgr_copy_bytes("abc", 0, &heap), nullptr);
    EXPECT_EQ(memmgr_copy_name("abc", 0xFFFFFFFFu, &heap), nullptr);
    EXPECT_EQ(memmgr_bytes(1024 * 1024, &heap), nullptr);  // beyond the ceiling
    EXPECT_EQ(memmgr_copy_name(nullptr, 1024 * 1024, &heap), nullptr);
    EXPECT_EQ(stats(), std::make_pair(ULONG{0}, ULONG{0}));
    // Freeing a null pointer is a no-op that returns MEMMGR_OK; freeing a pointer outside the heap
    // fails.
    EXPECT_EQ(memmgr_free_bytes(nullptr, 16, &heap), MEMMGR_OK);
    EXPECT_EQ(memmgr_free_name(nullptr, 16, &heap), MEMMGR_OK);
    EXPECT_EQ(stats(), std::make_pair(ULONG{0}, ULONG{0}));
    int outside = 0;
    EXPECT_EQ(memmgr_free_bytes(&outside, 4, &heap), MEMMGR_FAILED);

    // A heap that was never initialised makes the typed helpers return null.
    MEMMGR_HEAP none;
    EXPECT_EQ(memmgr_new<Record>(&none), nullptr);
    EXPECT_EQ(memmgr_copy_name("abc", 3, &none), nullptr);
}

}  // namespace
