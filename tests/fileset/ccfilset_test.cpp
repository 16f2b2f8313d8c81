// The tree: module set-up, insertion, accessors, destruction and path building.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/fdlogic.h"

#include "fileset_fixture.h"

namespace {

using ::testing::ElementsAre;

// Walks the module through its whole life and checks each return code. Before set-up, both
// creating a tree and tearing down answer NOT_INIT. A second set-up answers NO_MEMORY. Once set
// up, the module holds the queue module: it is not available to others, and it is gone again after
// deinit_ccfilset.
TEST(CcfilsetModule, SetUpAndTearDownCodes) {
    CCFILSET_HANDLE tree = nullptr;
    EXPECT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_NOT_INIT);
    EXPECT_EQ(deinit_ccfilset(), CCFILSET_RC_NOT_INIT);
    ASSERT_EQ(init_ccfilset(CCFILSET_HEAP_SIZE), CCFILSET_RC_OK);
    EXPECT_EQ(init_ccfilset(CCFILSET_HEAP_SIZE), CCFILSET_RC_NO_MEMORY);  // already set up
    // The queue module belongs to the file set now; nobody else may create it.
    EXPECT_EQ(init_ccqueue(CCQUEUE_HEAP_SIZE), CCQUEUE_HEAP_ERROR);
    // This tree is deliberately left alive, so the deinit below has a tree to release along with
    // the module.
    ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
    // Releasing the module releases every tree with it.
    EXPECT_EQ(deinit_ccfilset(), CCFILSET_RC_OK);
    // NOT_INITIALISED here shows that deinit_ccfilset already took the queue module down with it.
    EXPECT_EQ(deinit_ccqueue(), CCQUEUE_NOT_INITIALISED);
    // After deinit the module is back in its unset state, so tree creation is refused again with
    // NOT_INIT.
    EXPECT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_NOT_INIT);
}

// Checks the root the fixture created: it is named with a single backslash, has no parent and no
// sibling, has FileState 1 and is unselected. Its directory info has an empty child list and a
// queue that exists but holds nothing.
TEST_F(FilesetTest, NewRootAndNewEntries) {
    EXPECT_STREQ(root->Name, "\\");
    EXPECT_EQ(root->Parent, nullptr);
    EXPECT_EQ(root->Next, nullptr);
    EXPECT_EQ(root->FileState, 1u);
    EXPECT_EQ(root->Selected, CCFILSET_NOT_SELECTED);
    ASSERT_NE(root->DirInfo, nullptr);
    EXPECT_EQ(root->DirInfo->Files, nullptr);
    ASSERT_NE(root->DirInfo->Queue, nullptr);
    BOOL queued = TRUE;
    // queued starts TRUE, so FALSE can only come from the call writing it.
    EXPECT_EQ(ccqueue_peek_next(root->DirInfo->Queue, &queued), CCQUEUE_OK);
    EXPECT_EQ(queued, FALSE);

    // The index entry is only carried and compared by address here, so any address cast to the
    // handle type will do.
    int index_entry = 0;
    auto* entry = reinterpret_cast<FDLOGIC_HVOLENTRY>(&index_entry);
    CCFILSET_HANDLE file = nullptr;
    // Arguments line up with the getter's outputs below: attrib 0x21, times 11/12/13, size 1000,
    // alloc 1024, xattrib 77, the entry, and state 5.
    ASSERT_EQ(insert_ccfilset_file(root, "report.doc", 0x21, 11, 12, 13, 1000, 1024, 77, entry, 5,
                                   &file),
              CCFILSET_RC_OK);
    EXPECT_EQ(file->Xattrib, 77u);

    char name[CCFILSET_MAXNAME] = {};
    // Outputs start at values the call should not produce: xattrib 0xABCD, selected -1 and
    // directory TRUE. A field the getter skips then shows up, as xattrib does, though the node
    // holds 77.
    ULONG attrib = 0, size = 0, alloc = 0, xattrib = 0xABCD, state = 0;
    CVTIME_TIMESTAMP created = 0, read = 0, written = 0;
    LONG selected = -1;
    BOOL directory = TRUE;
    FDLOGIC_HVOLENTRY current = nullptr;
    CCFILSET_HANDLE parent = nullptr;
    ASSERT_EQ(get_ccfilset_file_info(file, name, &attrib, &created, &read, &written, &size, &alloc,
                                     &xattrib, &selected, &directory, &current, &state, &parent),
              CCFILSET_RC_OK);
    EXPECT_STREQ(name, "report.doc");
    EXPECT_EQ(attrib, 0x21u);
    EXPECT_EQ(created, 11u);
    EXPECT_EQ(read, 12u);
    EXPECT_EQ(written, 13u);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(alloc, 1024u);
    EXPECT_EQ(xattrib, 0xABCDu) << "the EA size is not reported";
    // A newly inserted file is unselected and reports 0.
    EXPECT_EQ(selected, 0);
    EXPECT_EQ(directory, FALSE);
    EXPECT_EQ(current, entry);
    EXPECT_EQ(state, 5u);
    EXPECT_EQ(parent, root);

    // Refreshes attrib 0x01, times 21/22/23, size 2000, alloc 2048 and xattrib 88. The call takes
    // no index entry, so CurrentEntry keeps the one given at insertion.
    ASSERT_EQ(update_ccfilset_node_info(file, 0x01, 21, 22, 23, 2000, 2048, 88), CCFILSET_RC_OK);
    EXPECT_EQ(get_ccfilset_write_date(file, &written), CCFILSET_RC_OK);
    EXPECT_EQ(written, 23u);
    EXPECT_EQ(get_ccfilset_file_size(file, &size), CCFILSET_RC_OK);
    EXPECT_EQ(size, 2000u);
    EXPECT_EQ(get_ccfilset_file_attrib(file, &attrib), CCFILSET_RC_OK);
    EXPECT_EQ(attrib, 0x01u);
    EXPECT_EQ(file->TimeCr, 21u);
    EXPECT_EQ(file->TimeRead, 22u);
    EXPECT_EQ(file->FileAlloc, 2048u);
    EXPECT_EQ(file->Xattrib, 88u);
    EXPECT_EQ(file->CurrentEntry, entry) << "the index entry is not refreshed";
}

// The index entry a restore tree's node came from travels with the node, for files and
// directories alike, and is handed back unchanged.
TEST_F(FilesetTest, CurrentEntryGivesBackEachNodesOwnIndexEntry) {
    // Three zeroed entries give three distinct addresses: one for a directory, one for a file at
    // the root, and one for a file inside that directory.
    FDLOGIC_VOLENTRY entries[3] = {};
    CCFILSET_HANDLE dir = nullptr, file = nullptr, inner = nullptr;
    ASSERT_EQ(insert_ccfilset_dir(root, "D", 0x10, 0, 0, 0, 0, 0, 0, &entries[0], 0, &dir),
              CCFILSET_RC_OK);
    ASSERT_EQ(insert_ccfilset_file(root, "f", 0x20, 0, 0, 0, 1, 1, 0, &entries[1], 0, &file),
              CCFILSET_RC_OK);
    ASSERT_EQ(insert_ccfilset_file(dir, "g", 0x20, 0, 0, 0, 1, 1, 0, &entries[2], 0, &inner),
              CCFILSET_RC_OK);
    // The root was created rather than inserted, so it has no index entry and is expected to
    // report null.
    const std::pair<CCFILSET_HANDLE, FDLOGIC_HVOLENTRY> expected[] = {
        {dir, &entries[0]}, {file, &entries[1]}, {inner, &entries[2]}, {root, nullptr}};
    for (const auto& [node, entry] : expected) {
        SCOPED_TRACE(node->Name);
        // Each output is seeded with something other than the expected answer. The root is seeded
        // with &entries[0], the others with null, so a call that wrote nothing fails the check.
        FDLOGIC_HVOLENTRY current = entry == nullptr ? &entries[0] : nullptr;  // not the answer
        ASSERT_EQ(get_ccfilset_current_entry(node, &current), CCFILSET_RC_OK);
        EXPECT_EQ(current, entry);
    }
    // A null node is refused with NULL_HANDLE, and the output keeps its earlier value.
    FDLOGIC_HVOLENTRY untouched = &entries[1];
    EXPECT_EQ(get_ccfilset_current_entry(nullptr, &untouched), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(untouched, &entries[1]);
}

// The child list is one list for files and directories alike, kept in insertion order with no
// sorting by name or kind. Files points at the first child inserted.
TEST_F(FilesetTest, ChildListKeepsInsertionOrderWithFilesAndDirectoriesIntermixed) {
    CCFILSET_HANDLE f1 = File(root, "zeta.txt");
    CCFILSET_HANDLE d1 = Dir(root, "alpha");
    File(root, "Beta");
    Dir(root, "alpha");  // names need not be unique
    File(d1, "inner");   // inserting elsewhere does not disturb the root's tail
    File(root, "aardvark");
    EXPECT_THAT(ChildNames(root), ElementsAre("zeta.txt", "alpha", "Beta", "alpha", "aardvark"));
    // zeta.txt, Beta and aardvark are the root's three files, and the two "alpha" entries are its
    // two directories. "inner" is counted under d1 only.
    EXPECT_EQ(root->DirInfo->NumFiles, 3u);
    EXPECT_EQ(root->DirInfo->NumDirs, 2u);
    EXPECT_EQ(root->DirInfo->Files, f1);
    for (CCFILSET_HANDLE child = root->DirInfo->Files; child != nullptr; child = child->Next) {
        EXPECT_EQ(child->Parent, root);
    }
    EXPECT_THAT(ChildNames(d1), ElementsAre("inner"));

    // Selection counters and states are left alone by insertion.
    ASSERT_EQ(select_ccfilset_dir(root, nullptr, 0, 1), CCFILSET_RC_OK);
    // The root was fully selected before this insert. The new file arrives unselected, yet the
    // root stays SELECTED with FilesSelected at 3.
    File(root, "late");
    EXPECT_EQ(root->Selected, CCFILSET_SELECTED);
    EXPECT_EQ(root->DirInfo->FilesSelected, 3u);
}

// Files heads the list of all children, directories included. D therefore has NumFiles 0 and is
// still not empty, while its first child S1 has no children and is empty.
TEST_F(FilesetTest, DirectoryOfSubdirectoriesOnly) {
    CCFILSET_HANDLE dir = Dir(root, "D");
    Dir(dir, "S1");
    Dir(dir, "S2");
    EXPECT_EQ(dir->DirInfo->NumFiles, 0u);
    EXPECT_EQ(dir->DirInfo->NumDirs, 2u);
    EXPECT_THAT(ChildNames(dir), ElementsAre("S1", "S2"));
    BOOL empty = TRUE;
    EXPECT_EQ(ccfilset_is_empty_dir(dir, &empty), CCFILSET_RC_OK);
    EXPECT_EQ(empty, FALSE);
    EXPECT_EQ(ccfilset_is_empty_dir(dir->DirInfo->Files, &empty), CCFILSET_RC_OK);
    EXPECT_EQ(empty, TRUE);
}

TEST_F(FilesetTest, RefusedInsertionsChangeNothing) {
    CCFILSET_HANDLE file = File(root, "f");
    CCFILSET_HANDLE out = root;
    // A file node cannot take children, whether a file or a directory is being inserted.
    EXPECT_EQ(insert_ccfilset_file(file, "x", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, &out),
              CCFILSET_RC_NOT_DIR);
    EXPECT_EQ(insert_ccfilset_dir(file, "x", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, &out),
              CCFILSET_RC_NOT_DIR);
    EXPECT_EQ(insert_ccfilset_file(nullptr, "x", 0, 0, 0, 0, 0, 0, 0, nullptr, 0, &out),
              CCFILSET_RC_NULL_HANDLE);
    // A name that would not fit the 300-byte buffers callers copy names into.
    const std::string too_long(CCFILSET_MAXNAME, 'n');
    // CCFILSET_MAXNAME characters need one more byte for the terminator than a name buffer holds,
    // so the insert fails.
    EXPECT_EQ(insert_ccfilset_file(root, too_long.c_str(), 0, 0, 0, 0, 0, 0, 0, nullptr, 0, &out),
              CCFILSET_RC_FAILED);
    EXPECT_EQ(out, root);
    EXPECT_THAT(ChildNames(root), ElementsAre("f"));
    EXPECT_EQ(root->DirInfo->NumFiles, 1u);

    // CCFILSET_MAXNAME - 1 characters plus the terminator fill a name buffer exactly and are
    // accepted.
    const std::string longest(CCFILSET_MAXNAME - 1, 'n');
    EXPECT_EQ(insert_ccfilset_file(root, longest.c_str(), 0, 0, 0, 0, 0, 0, 0, nullptr, 0, &out),
              CCFILSET_RC_OK);
    char name[CCFILSET_MAXNAME];
    EXPECT_EQ(get_ccfilset_file_name(out, name), CCFILSET_RC_OK);
    EXPECT_EQ(name, longest);
}

TEST_F(FilesetTest, AccessorsRefuseNullAndWrongKinds) {
    CCFILSET_HANDLE file = File(root, "f");
    ULONG value = 0;
    LONG selected = 0;
    BOOL flag = FALSE;
    CCFILSET_HANDLE handle = nullptr;
    char name[CCFILSET_MAXNAME];
    EXPECT_EQ(get_ccfilset_file_name(nullptr, name), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(get_ccfilset_file_attrib(nullptr, &value), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(get_ccfilset_file_select(nullptr, &selected), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(get_ccfilset_parent(nullptr, &handle), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(is_ccfilset_dir(nullptr, &flag), CCFILSET_RC_NULL_HANDLE);
    // Only the return code matters here, so the same flag serves as both outputs.
    EXPECT_EQ(get_ccfilset_islastdir(nullptr, &flag, &flag), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(update_ccfilset_node_info(nullptr, 0, 0, 0, 0, 0, 0, 0), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(ccfilset_is_empty_dir(file, &flag), CCFILSET_RC_NOT_DIR);
    EXPECT_EQ(find_ccfilset_first(file, &handle), CCFILSET_RC_NOT_DIR);
    // find_ccfilset_next refuses both a null pointer and a pointer to a null handle.
    EXPECT_EQ(find_ccfilset_next(nullptr), CCFILSET_RC_NULL_HANDLE);
    handle = nullptr;
    EXPECT_EQ(find_ccfilset_next(&handle), CCFILSET_RC_NULL_HANDLE);

    EXPECT_EQ(is_ccfilset_dir(file, &flag), CCFILSET_RC_OK);
    EXPECT_EQ(flag, FALSE);
    EXPECT_EQ(is_ccfilset_dir(root, &flag), CCFILSET_RC_OK);
    EXPECT_EQ(flag, TRUE);
    // last_entry is seeded TRUE; a freshly inserted file reports both marks as FALSE.
    BOOL last_entry = TRUE;
    EXPECT_EQ(get_ccfilset_islastdir(file, &flag, &last_entry), CCFILSET_RC_OK);
    EXPECT_EQ(flag, FALSE);
    EXPECT_EQ(last_entry, FALSE);
}

TEST_F(FilesetTest, DestroyRefusesNonRootsAndFreesEveryBlock) {
    CCFILSET_HANDLE dir = Dir(root, "D");
    File(dir, "f");
    // The counts are taken after the tree is built, so only the two refused calls are measured
    // against them.
    ULONG allocated_before = 0, freed_before = 0;
    ASSERT_EQ(get_ccfilset_heap_stats(&allocated_before, &freed_before), CCFILSET_RC_OK);
    // Only a root can be destroyed; D has a parent, so it is refused with NOT_ROOT.
    EXPECT_EQ(destroy_ccfilset_dirtree(dir), CCFILSET_RC_NOT_ROOT);
    EXPECT_EQ(destroy_ccfilset_dirtree(nullptr), CCFILSET_RC_NULL_HANDLE);
    ULONG allocated = 0, freed = 0;
    ASSERT_EQ(get_ccfilset_heap_stats(&allocated, &freed), CCFILSET_RC_OK);
    // An unchanged freed count and an intact child list show that the refusals freed nothing.
    EXPECT_EQ(freed, freed_before) << "a refused destruction freed something";
    EXPECT_THAT(ChildNames(dir), ElementsAre("f"));
    // The fixture's tear-down destroys the tree and checks that every byte came back.
}

// A long child list and a deep chain are freed without a stack frame per entry.
TEST_F(FilesetTest, DestroysLongListsAndDeepChains) {
    // 200000 siblings in one list and a chain of directories 100000 deep. The destruction itself
    // happens in the fixture's tear-down, which also checks that every block comes back.
    for (int i = 0; i < 200000; ++i) File(root, "f");
    CCFILSET_HANDLE dir = root;
    for (int depth = 0; depth < 100000; ++depth) dir = Dir(dir, "d");
    // Only the root's own files are counted here; the chain adds a single directory to the root.
    EXPECT_EQ(root->DirInfo->NumFiles, 200000u);
}

// ---- Paths --------------------------------------------------------------------------------------

class PathTest : public FilesetTest {
protected:
    // The path of `node` in a buffer of `length` bytes, or "<1>" when the call fails; a failed
    // call must leave the buffer as it was.
    static std::string PathOf(CCFILSET_HANDLE node, ULONG length) {
        // Prefilling with '#' exposes two faults: a failed call that wrote anything, and a
        // successful call that left bytes after the path unset.
        std::vector<char> buffer(length, '#');
        if (ccfilset_build_complete_path(node, buffer.data(), length, 0) != CCFILSET_RC_OK) {
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(length, '#'));
            return "<1>";
        }
        // A successful call must zero every byte from the end of the path up to length.
        const std::size_t text = std::strlen(buffer.data());
        for (std::size_t i = text; i < length; ++i) {
            EXPECT_EQ(buffer[i], '\0') << "byte " << i << " after the path";
        }
        return buffer.data();
    }
};

TEST_F(PathTest, RootFirstLevelAndDeepEntries) {
    CCFILSET_HANDLE dir = Dir(root, "DIR");
    CCFILSET_HANDLE sub = Dir(dir, "SUB");
    CCFILSET_HANDLE file = File(sub, "FILE.EXT");
    EXPECT_EQ(PathOf(root, CCMAXPATH), "\\");
    EXPECT_EQ(PathOf(dir, CCMAXPATH), "\\DIR");
    EXPECT_EQ(PathOf(sub, CCMAXPATH), "\\DIR\\SUB");
    EXPECT_EQ(PathOf(file, CCMAXPATH), "\\DIR\\SUB\\FILE.EXT");
    // CCFILSET_MINPATHBUFFER is the smallest length at which the root's path is accepted; one byte
    // less fails.
    EXPECT_EQ(PathOf(root, CCFILSET_MINPATHBUFFER), "\\");
    EXPECT_EQ(PathOf(root, CCFILSET_MINPATHBUFFER - 1), "<1>");
    // A null node succeeds and yields an empty, fully zeroed buffer, not the failure marker.
    EXPECT_EQ(PathOf(nullptr, CCMAXPATH), "");

    // Above level 0 the path is appended to what the buffer holds, as a directory on the way.
    std::vector<char> buffer(CCMAXPATH, '\0');
    // With level 1 the path goes after the existing "C:" and ends in a backslash, giving
    // "C:\DIR\SUB\".
    std::strcpy(buffer.data(), "C:");
    ASSERT_EQ(ccfilset_build_complete_path(sub, buffer.data(), CCMAXPATH, 1), CCFILSET_RC_OK);
    EXPECT_STREQ(buffer.data(), "C:\\DIR\\SUB\\");
}

TEST_F(PathTest, PathsLongerThanTheBufferFail) {
    // "\" and a 259-character name fill a 261-byte buffer exactly; one more character does not.
    CCFILSET_HANDLE fits = Dir(root, std::string(259, 'a').c_str());
    CCFILSET_HANDLE too_long = File(root, std::string(260, 'b').c_str());
    EXPECT_EQ(PathOf(fits, 261), "\\" + std::string(259, 'a'));
    // 1 + 260 + 1 = 262 bytes, one more than the buffer has.
    EXPECT_EQ(PathOf(too_long, 261), "<1>");
    EXPECT_EQ(PathOf(too_long, 262), "\\" + std::string(260, 'b'));

    // A path deeper than the host limit: 20 levels of 250 characters.
    CCFILSET_HANDLE deep = root;
    // Each level adds a backslash and 250 characters, 251 in all. Twenty levels make 5020
    // characters, which does not fit in CCMAXPATH but does fit in 20 * 251 + 1 bytes.
    for (int level = 0; level < 20; ++level) deep = Dir(deep, std::string(250, 'c').c_str());
    EXPECT_EQ(PathOf(deep, CCMAXPATH), "<1>");
    EXPECT_EQ(PathOf(deep, 20 * 251 + 1).size(), 20u * 251u);

    // Appending above level 0 is bounded by the same buffer.
    std::vector<char> buffer(300, '\0');
    // 40 + "\" + 259 + the trailing "\" + the terminator = 302 bytes, more than 300. The call
    // fails and the 40-character prefix is left as it was.
    std::strcpy(buffer.data(), std::string(40, 'x').c_str());
    EXPECT_EQ(ccfilset_build_complete_path(fits, buffer.data(), 300, 1), CCFILSET_RC_FAILED);
    EXPECT_EQ(std::string(buffer.data()), std::string(40, 'x'));
}

}  // namespace
