/*
 * Tests rsltmgr, which wraps a result code and optional information bytes in a heap-allocated
 * record and returns a handle to it. init_rsltmgr and deinit_rsltmgr report success as TRUE. The
 * tests cover calls before initialisation and on null handles, copying the information whole or
 * not at all, how codes are classified, and that a create which fails on a full heap leaves
 * nothing allocated.
 */
#include "core/rsltmgr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/memmgr.h"

namespace {

class Rsltmgr : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(init_rsltmgr(RSLTMGR_HEAP_SIZE), TRUE); }
    void TearDown() override { EXPECT_EQ(deinit_rsltmgr(), TRUE); }
};

// With no heap, create returns null. A null handle reads as code 0, class 1 and data 1, and
// get_rsltmgr_info writes nothing into the buffer.
TEST(RsltmgrUninitialised, CreateReturnsNullAndNullHandleReadsAsCodeZero) {
    EXPECT_EQ(create_rsltmgr_result(CCBACK_RC_OK, 0, nullptr), nullptr);
    EXPECT_EQ(deinit_rsltmgr(), FALSE);
    EXPECT_EQ(get_rsltmgr_code(nullptr), 0u);
    EXPECT_EQ(rsltmgr_classify_result(nullptr), 1u);
    EXPECT_EQ(rsltmgr_isdata_result(nullptr), 1u);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    get_rsltmgr_info(nullptr, buffer, sizeof buffer);
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(Rsltmgr, InfoIsCopiedWholeOrNotAtAll) {
    const char path[] = "C:\\DIR\\FILE.TXT";
    RSLTMGR_HRESULT r = create_rsltmgr_result(CCBACK_RC_SHARING, sizeof path, path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_rsltmgr_code(r), CCBACK_RC_SHARING);
    // path is 16 bytes including its terminator, so this 15-byte buffer is refused entirely.
    char small[sizeof path - 1];
    std::memset(small, '#', sizeof small);
    get_rsltmgr_info(r, small, sizeof small);  // one byte short: nothing copied
    EXPECT_EQ(small[0], '#');
    char buffer[300] = {};
    get_rsltmgr_info(r, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, path);
    EXPECT_EQ(destroy_rsltmgr_result(r), TRUE);

    // A size of 0 stores no information even with a pointer.
    r = create_rsltmgr_result(CCREST_RC_OK, 0, path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->InfoSize, 0u);
    EXPECT_EQ(r->Info, nullptr);
    char untouched[4] = {'u', 'u', 'u', 'u'};
    get_rsltmgr_info(r, untouched, sizeof untouched);
    EXPECT_EQ(untouched[0], 'u');
    EXPECT_EQ(destroy_rsltmgr_result(r), TRUE);
}

TEST_F(Rsltmgr, ClassificationOfCodes) {
    struct Case {
        ULONG code;
        BOOL error;
        ULONG cls;
        ULONG data;
    } cases[] = {
        {CCREST_RC_NO_MORE_FILES, FALSE, 1, 1},
        {CCREST_RC_FILE_EXISTS, FALSE, 1, 3},
        {CCREST_RC_NOTHING_SELECTED, TRUE, 5, 4},
        {CCBACK_RC_INTERNAL, TRUE, 2, 1},
        {CCBACK_RC_NOTHING_SELECTED_ALT, FALSE, 3, 5},
        {CCBACK_RC_MEDIA_FULL, TRUE, 5, 4},
        {CCBACK_RC_WRITE_PROTECTED, TRUE, 4, 5},  // same number 0x16, another class
        {CCEA_RC_NO_EAS, FALSE, 4, 5},
        {0x00570000, TRUE, 6, 6},
    };
    // In every case, is_rsltmgr_message is the opposite of is_rsltmgr_error. Two codes with the
    // same number get different classes, so the class depends on more than that number, and a code
    // in none of the rows gets class 6 and data 6.
    for (const auto& c : cases) {
        RSLTMGR_HRESULT r = create_rsltmgr_result(c.code, 0, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(is_rsltmgr_error(r), c.error) << std::hex << c.code;
        EXPECT_EQ(is_rsltmgr_message(r), c.error ? FALSE : TRUE) << std::hex << c.code;
        EXPECT_EQ(rsltmgr_classify_result(r), c.cls) << std::hex << c.code;
        EXPECT_EQ(rsltmgr_isdata_result(r), c.data) << std::hex << c.code;
        EXPECT_EQ(destroy_rsltmgr_result(r), TRUE);
    }
}

TEST(RsltmgrHeap, ExhaustedHeapGivesNullAndLeavesNothingAllocated) {
    // On an 8192-byte heap the 7100-byte information cannot be copied. The record allocated for it
    // must be given back, because a 3000-byte copy then succeeds.
    ASSERT_EQ(init_rsltmgr(8192), TRUE);  // TRUE (1) is success here
    static char big[7100];
    EXPECT_EQ(create_rsltmgr_result(CCBACK_RC_SHARING, sizeof big, big), nullptr);
    // The record allocated before the failing copy was given back: the heap still has room.
    RSLTMGR_HRESULT r = create_rsltmgr_result(CCBACK_RC_SHARING, 3000, big);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(destroy_rsltmgr_result(r), TRUE);
    EXPECT_EQ(deinit_rsltmgr(), TRUE);
}

}  // namespace
