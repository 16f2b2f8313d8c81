// Opening a restore session and the tree built from the index. The indexes are built by hand
// from the byte tables of docs/format.md (media/fdlogic_index_bytes.h) and read from a hard
// drive bound as the backup device, so no floppy is involved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../media/fdlogic_index_bytes.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "fakes/sandbox.h"
#include "fileset/ccfilset.h"
#include "platform/drives.h"
#include "restore/ccrest.h"

namespace {

namespace fs = std::filesystem;
using fdltest::build_index;
using fdltest::IndexEntry;

IndexEntry rec(std::string name, UCHAR flags, ULONG state = 0) {
    IndexEntry e;
    e.name = std::move(name);
    e.flags = flags;
    e.filestate = state;
    return e;
}
// kDir is kFile with 0x20 added, which makes the entry a directory that takes a listing. kLast
// (0x40) marks the final entry of a listing, so the next entries open the next listing.
constexpr UCHAR kFile = 0x07, kDir = 0x27, kLast = 0x40;

class RestoreTree : public fakes::Sandbox {
  protected:
    // The index is read from the sandbox folder bound as D:, so put_index only has to write a file
    // there. Device 6 is a 1.44 MB drive, which later opens the set as media id 3. The tree starts
    // empty for every test.
    void SetUp() override {
        fakes::Sandbox::SetUp();
        auto& t = platform::DriveTable::instance();
        ASSERT_TRUE(t.bind_drive('D', dir.string()));
        ASSERT_EQ(set_logical_backup_device('D'), 0u);
        ASSERT_EQ(set_physical_backup_device(6), 0u);  // 1.44 MB
        ASSERT_EQ(init_rsltmgr(RSLTMGR_HEAP_SIZE), TRUE);
        ASSERT_EQ(init_ccfilset(CCFILSET_HEAP_SIZE), CCFILSET_RC_OK);
        ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
    }
    // An open session is closed before its tree is destroyed. Teardown then runs in the reverse
    // order of SetUp.
    void TearDown() override {
        if (session != nullptr) {
            EXPECT_EQ(code_of(deinit_ccrest(session)), CCREST_RC_OK);
        }
        EXPECT_EQ(destroy_ccfilset_dirtree(tree), CCFILSET_RC_OK);
        EXPECT_EQ(deinit_ccfilset(), CCFILSET_RC_OK);
        EXPECT_EQ(deinit_rsltmgr(), TRUE);
        fakes::Sandbox::TearDown();
    }

    // Reads the code and destroys the result, so each result handle is released exactly once. The
    // caller must not use `r` afterwards.
    static ULONG code_of(RSLTMGR_HRESULT r) {
        const ULONG code = get_rsltmgr_code(r);
        destroy_rsltmgr_result(r);
        return code;
    }

    // Each call replaces the previous index. The temporary stream is flushed and closed at the end
    // of the statement, before init_ccrest reads it.
    void put_index(const std::vector<BYTE>& bytes) {
        std::ofstream(dir / "BAKINDEX.CVB", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // Opens a session on `bytes`; the result code and its information.
    ULONG open(const std::vector<BYTE>& bytes, std::string* info = nullptr) {
        put_index(bytes);
        RSLTMGR_HRESULT r = init_ccrest('C', "", &session, tree);
        char buf[64] = {};
        // Only 63 bytes are requested into a zeroed 64-byte buffer, so the text always stays
        // terminated.
        get_rsltmgr_info(r, buf, sizeof buf - 1);
        if (info != nullptr) *info = buf;
        const ULONG code = code_of(r);
        // Only OK and SET_DAMAGED leave a session to deinit. Any other code clears the handle so
        // TearDown does not close a session that was never opened.
        if (code != CCREST_RC_OK && code != CCREST_RC_SET_DAMAGED) session = nullptr;
        return code;
    }

    // The tree as text: names in list order, a directory's children in parentheses.
    static std::string shape(CCFILSET_HANDLE dir) {
        // Recurses once per directory level, which is fine for the small trees it prints. The deep
        // test walks its tree with a loop instead.
        std::string out;
        CCFILSET_HANDLE child = nullptr;
        find_ccfilset_first(dir, &child);
        for (; child != nullptr; find_ccfilset_next(&child)) {
            if (!out.empty()) out += ",";
            out += child->Name;
            // A non-null DirInfo marks a directory, so an empty one prints as "D()" and a file
            // prints bare.
            if (child->DirInfo != nullptr) out += "(" + shape(child) + ")";
        }
        return out;
    }

    // Opens a session on the entries and builds the tree. It returns the shape, or "<not open>"
    // when opening refused the index.
    std::string build(const std::vector<IndexEntry>& entries) {
        const ULONG code = open(build_index(1, 0, 1, entries));
        EXPECT_TRUE(code == CCREST_RC_OK || code == CCREST_RC_SET_DAMAGED) << std::hex << code;
        if (session == nullptr) return "<not open>";
        FDLOGIC_HVOLENTRY position = nullptr;
        EXPECT_EQ(ccrest_build(tree, session, FALSE, &position), CCREST_BUILD_OK);
        return shape(tree);
    }

    CCFILSET_HANDLE tree = nullptr;
    CCREST_HREST session = nullptr;
};

// The listings of an index become the directories of the tree (the layout of docs/format.md).
TEST_F(RestoreTree, ListingsBecomeDirectories) {
    struct Case {
        const char* what;
        std::vector<IndexEntry> entries;
        const char* shape;
    };
    // Trace of the walk-order case. The root listing A,D,B,F ends at F (0x40). The next listing
    // belongs to D, the first directory: X,E, ending at E. Then comes E's own listing, Y, before
    // F's listing, Z. This gives "A,D(X,E(Y)),B,F(Z)".
    const Case cases[] = {
        {"two files, the second ends the root listing",
         {rec("A", kFile), rec("B", kFile | kLast)},
         "A,B"},
        {"the walk order of the backup",
         {rec("A", kFile), rec("D", kDir), rec("B", kFile), rec("F", kDir | kLast), rec("X", kFile),
          rec("E", kDir | kLast), rec("Y", kFile | kLast), rec("Z", kFile | kLast)},
         "A,D(X,E(Y)),B,F(Z)"},
        {"a directory in state 4 has no listing",
         {rec("D", kDir, CCREST_STATE_EMPTY_DIR), rec("F", kFile | kLast)},
         "D(),F"},
        {"a skipped entry is left out and its 0x40 still ends the listing",
         {rec("A", kFile), rec("D", kDir), rec("S", kFile | kLast, CCREST_STATE_SKIPPED),
          rec("X", kFile | kLast)},
         "A,D(X)"},
        {"a skipped directory takes no listing",
         {rec("S", kDir, CCREST_STATE_SKIPPED), rec("D", kDir | kLast), rec("X", kFile | kLast)},
         "D(X)"},
    };
    // Each case closes its session and replaces the tree, so the next case builds into an empty
    // tree. SCOPED_TRACE names the failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build(c.entries), c.shape);
        EXPECT_EQ(code_of(deinit_ccrest(session)), CCREST_RC_OK);
        session = nullptr;
        EXPECT_EQ(destroy_ccfilset_dirtree(tree), CCFILSET_RC_OK);
        ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
    }
}

TEST_F(RestoreTree, NodesCarryTheEntryAttributesTimesAndSizes) {
    std::vector<IndexEntry> entries = {rec("PLAIN", 0x07), rec("RO", 0x05),
                                       rec("HS", 0x1F | kLast)};
    entries[0].write_time = 0x4A2C8E15;
    entries[0].create_time = 0x4A2C8E11;
    entries[0].read_time = 0x4A2C8E13;
    entries[0].bytecount = 100;
    // If the attributes came from osflags, RO would show every bit. The expectations below show
    // they come from flags alone.
    entries[1].osflags = 0xFF;  // the index's attribute byte is replaced by the flags
    ASSERT_EQ(build(entries), "PLAIN,RO,HS");
    CCFILSET_HANDLE plain = tree->DirInfo->Files;
    CCFILSET_HANDLE ro = plain->Next;
    CCFILSET_HANDLE hs = ro->Next;
    // 0x07 gives no attribute, and 0x05 (0x02 clear) gives read-only. 0x1F adds 0x08 and 0x10,
    // which give hidden and system.
    EXPECT_EQ(plain->Attrib, 0u);
    EXPECT_EQ(ro->Attrib, ULONG(FILE_READONLY));
    EXPECT_EQ(hs->Attrib, ULONG(FILE_HIDDEN | FILE_SYSTEM));
    EXPECT_EQ(plain->TimeWrite, 0x4A2C8E15u);
    EXPECT_EQ(plain->TimeCr, 0x4A2C8E11u);
    EXPECT_EQ(plain->TimeRead, 0x4A2C8E13u);
    EXPECT_EQ(plain->FileSize, 100u);
    // The allocation equals the byte count of the entry, 100.
    EXPECT_EQ(plain->FileAlloc, 100u);
    ASSERT_NE(plain->CurrentEntry, nullptr);
    EXPECT_STREQ(plain->CurrentEntry->name, "PLAIN");
    // The 1.44 MB device opens the set as media id 3.
    EXPECT_EQ(session->Volhandle->mediaid, 3u);
    EXPECT_EQ(session->Diskseqid, 1u);
}

// A directory nested in every directory, 40 000 deep: the build takes no stack per level.
TEST_F(RestoreTree, DeepNestingBuildsWithoutRecursion) {
    constexpr int kDepth = 40000;
    std::vector<IndexEntry> entries;
    entries.reserve(kDepth + 1);
    // Each directory is the sole entry of its listing and carries 0x40. The next listing therefore
    // belongs to it, nesting every "d" inside the previous one.
    for (int i = 0; i < kDepth; ++i) entries.push_back(rec("d", kDir | kLast));
    entries.push_back(rec("f", kFile | kLast));
    ASSERT_EQ(open(build_index(1, 0, 1, entries)), CCREST_RC_OK);
    FDLOGIC_HVOLENTRY position = nullptr;
    ASSERT_EQ(ccrest_build(tree, session, FALSE, &position), CCREST_BUILD_OK);
    int depth = 0;
    CCFILSET_HANDLE node = tree;
    // Walks the first child iteratively, since shape() would recurse 40 000 levels. The count
    // includes the final file, so the depth is kDepth + 1.
    while (node->DirInfo != nullptr && node->DirInfo->Files != nullptr) {
        node = node->DirInfo->Files;
        ++depth;
    }
    EXPECT_EQ(depth, kDepth + 1);
    EXPECT_STREQ(node->Name, "f");
}

// What opening answers for the set in the drive.
TEST_F(RestoreTree, OpeningAnswersForTheSetInTheDrive) {
    const std::vector<IndexEntry> good = {rec("A", kFile), rec("D", kDir | kLast),
                                          rec("X", kFile | kLast)};
    // This index, built with 2 as its third argument, opens with Diskseqid 2 at the end of the
    // test.
    const std::vector<BYTE> intact = build_index(1, 0, 2, good);
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        ULONG code;
        const char* shape;
    };
    std::vector<BYTE> version2 = intact;
    // Changing only the first byte is enough for the index to be refused as unreadable.
    version2[0] = 2;
    // Damaged sets still open and build as much as the bytes give. For example, cutting two bytes
    // loses X, leaving "A,D()". Unreadable ones leave no session, marked by a null shape.
    const Case cases[] = {
        {"intact", intact, CCREST_RC_OK, "A,D(X)"},
        {"cut inside the last entry", std::vector<BYTE>(intact.begin(), intact.end() - 2),
         CCREST_RC_SET_DAMAGED, "A,D()"},
        {"a listing without its end",
         build_index(1, 0, 1, {rec("A", kFile), rec("D", kDir | kLast), rec("X", kFile)}),
         CCREST_RC_SET_DAMAGED, "A,D(X)"},
        {"a directory whose listing never comes",
         build_index(1, 0, 1, {rec("A", kFile), rec("D", kDir | kLast)}), CCREST_RC_SET_DAMAGED,
         "A,D()"},
        {"entries after the last listing",
         build_index(1, 0, 1, {rec("A", kFile | kLast), rec("Q", kFile | kLast)}),
         CCREST_RC_SET_DAMAGED, "A"},
        {"an index of another version", version2, CCREST_RC_UNREADABLE, nullptr},
        {"an index without a complete entry",
         std::vector<BYTE>(intact.begin(), intact.begin() + 30), CCREST_RC_UNREADABLE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(open(c.bytes), c.code);
        if (c.shape == nullptr) {
            EXPECT_EQ(session, nullptr);
            continue;
        }
        // The damage flag read from the session agrees with the code opening returned.
        EXPECT_EQ(ccrest_set_damaged(session), c.code == CCREST_RC_SET_DAMAGED ? TRUE : FALSE);
        FDLOGIC_HVOLENTRY position = nullptr;
        EXPECT_EQ(ccrest_build(tree, session, FALSE, &position), CCREST_BUILD_OK);
        EXPECT_EQ(shape(tree), c.shape);
        EXPECT_EQ(code_of(deinit_ccrest(session)), CCREST_RC_OK);
        session = nullptr;
        EXPECT_EQ(destroy_ccfilset_dirtree(tree), CCFILSET_RC_OK);
        ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
    }

    // No index on the disk asks for the last disk of the set; repeated attempts start afresh.
    fs::remove(dir / "BAKINDEX.CVB");
    // Both attempts answer INSERT_DISK with info "0". The second attempt getting the same answer
    // shows no state is kept from the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RSLTMGR_HRESULT r = init_ccrest('C', "", &session, tree);
        char info[8] = {};
        get_rsltmgr_info(r, info, sizeof info - 1);
        EXPECT_EQ(code_of(r), CCREST_RC_INSERT_DISK);
        EXPECT_STREQ(info, "0");
    }
    // The handle is cleared so TearDown does not deinit a session after the failed opens.
    session = nullptr;
    put_index(intact);
    // Once the index is back, opening succeeds without any reset of the earlier attempts.
    EXPECT_EQ(code_of(init_ccrest('C', "", &session, tree)), CCREST_RC_OK);
    EXPECT_EQ(session->Diskseqid, 2u);
}

TEST_F(RestoreTree, ATapeOrAFloppyOfNoKindIsRefused) {
    put_index(build_index(1, 0, 1, {rec("A", kFile | kLast)}));
    // Device 1 answers NO_MEDIA and device 7 answers UNREADABLE, both before any tree is built.
    ASSERT_EQ(set_physical_backup_device(1), 0u);
    EXPECT_EQ(code_of(init_ccrest('C', "", &session, tree)), CCREST_RC_NO_MEDIA);
    ASSERT_EQ(set_physical_backup_device(7), 0u);
    EXPECT_EQ(code_of(init_ccrest('C', "", &session, tree)), CCREST_RC_UNREADABLE);
    // Cleared before the 360 KB attempt, which opens as media id 1.
    session = nullptr;
    ASSERT_EQ(set_physical_backup_device(3), 0u);  // 360 KB
    ASSERT_EQ(code_of(init_ccrest('C', "", &session, tree)), CCREST_RC_OK);
    EXPECT_EQ(session->Volhandle->mediaid, 1u);
}

TEST_F(RestoreTree, TheAbortFlagStopsTheBuildKeepingWhatWasBuilt) {
    ASSERT_EQ(open(build_index(1, 0, 1, {rec("A", kFile), rec("B", kFile | kLast)})), CCREST_RC_OK);
    // With the flag set before the build, ccrest_build still reports BUILD_OK but adds no entries,
    // so the shape stays empty.
    set_abort_status(TRUE);
    FDLOGIC_HVOLENTRY position = nullptr;
    EXPECT_EQ(ccrest_build(tree, session, FALSE, &position), CCREST_BUILD_OK);
    EXPECT_EQ(shape(tree), "");
}

}  // namespace
