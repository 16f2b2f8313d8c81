// Selection: states and their propagation, the name matcher, filters and statistics.
#include <algorithm>
#include <string>
#include <vector>

#include "fileset_fixture.h"

namespace {

// ---- The recomputation table, cell by cell ----------------------------------------------------
//
// A directory D under the root holds, by the row's file content, no files, one file F1, or two
// files F1 and F2; by the column's directory content no subdirectory, or one subdirectory S
// holding S1 and S2. Each cell is reached twice through real operations: selecting from
// nothing, and deselecting from everything selected.
enum class Files { kNone, kNoneSelected, kAllSelected, kSomeSelected };
enum class Dirs { kNone, kNoneSelected, kAllSelected, kPartSelected };

struct RecomputeCase {
    Files files;
    Dirs dirs;
    SHORT file_summary;
    SHORT dir_summary;
    SHORT expected;
};

const RecomputeCase kRecomputeCases[] = {
    {Files::kNoneSelected, Dirs::kNoneSelected, 0, 0, 0},
    {Files::kNoneSelected, Dirs::kAllSelected, 0, 1, 2},
    {Files::kNoneSelected, Dirs::kPartSelected, 0, 2, 2},
    {Files::kNoneSelected, Dirs::kNone, 0, 10, 0},
    {Files::kAllSelected, Dirs::kNoneSelected, 1, 0, 2},
    {Files::kAllSelected, Dirs::kAllSelected, 1, 1, 1},
    {Files::kAllSelected, Dirs::kPartSelected, 1, 2, 2},
    {Files::kAllSelected, Dirs::kNone, 1, 10, 1},
    {Files::kSomeSelected, Dirs::kNoneSelected, 2, 0, 2},
    {Files::kSomeSelected, Dirs::kAllSelected, 2, 1, 2},
    {Files::kSomeSelected, Dirs::kPartSelected, 2, 2, 2},
    {Files::kSomeSelected, Dirs::kNone, 2, 10, 2},
    {Files::kNone, Dirs::kNoneSelected, 9, 0, 0},
    {Files::kNone, Dirs::kAllSelected, 9, 1, 1},
    {Files::kNone, Dirs::kPartSelected, 9, 2, 2},
    // (9, 10), an empty directory, keeps the state given to it: see EmptyDirectory below.
};

class RecomputeTest : public FilesetTest,
                      public ::testing::WithParamInterface<RecomputeCase> {
protected:
    void Build(const RecomputeCase& c) {
        d = Dir(root, "D");
        if (c.files != Files::kNone) f1 = File(d, "F1");
        if (c.files == Files::kSomeSelected) f2 = File(d, "F2");
        if (c.dirs != Dirs::kNone) {
            s = Dir(d, "S");
            s1 = File(s, "S1");
            s2 = File(s, "S2");
        }
        File(root, "other");  // keeps the root partly selected whenever D is selected
    }
    // The files of the case that end up selected.
    std::vector<CCFILSET_HANDLE> Wanted(const RecomputeCase& c) const {
        std::vector<CCFILSET_HANDLE> wanted;
        if (c.files == Files::kAllSelected || c.files == Files::kSomeSelected) {
            wanted.push_back(f1);
        }
        if (c.dirs == Dirs::kAllSelected) wanted.insert(wanted.end(), {s1, s2});
        if (c.dirs == Dirs::kPartSelected) wanted.push_back(s1);
        return wanted;
    }
    void ExpectCell(const RecomputeCase& c) {
        EXPECT_EQ(ccfilset_file_state(d), c.file_summary);
        EXPECT_EQ(ccfilset_dir_state(d), c.dir_summary);
        EXPECT_EQ(d->Selected, c.expected);
        ExpectSelectionConsistent(root);
    }

    CCFILSET_HANDLE d = nullptr, f1 = nullptr, f2 = nullptr, s = nullptr, s1 = nullptr,
                    s2 = nullptr;
};

TEST_P(RecomputeTest, ReachedBySelectingFromNothing) {
    const RecomputeCase& c = GetParam();
    Build(c);
    for (CCFILSET_HANDLE file : Wanted(c)) {
        ASSERT_EQ(select_ccfilset_file(file, nullptr, 0, 1), CCFILSET_RC_OK);
    }
    ExpectCell(c);
}

TEST_P(RecomputeTest, ReachedByDeselectingFromEverything) {
    const RecomputeCase& c = GetParam();
    Build(c);
    ASSERT_EQ(select_ccfilset_dir(d, nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(d->Selected, CCFILSET_SELECTED);
    const std::vector<CCFILSET_HANDLE> wanted = Wanted(c);
    for (CCFILSET_HANDLE file : {f1, f2, s1, s2}) {
        if (file != nullptr && std::find(wanted.begin(), wanted.end(), file) == wanted.end()) {
            ASSERT_EQ(deselect_ccfilset_file(file), CCFILSET_RC_OK);
        }
    }
    ExpectCell(c);
}

INSTANTIATE_TEST_SUITE_P(EveryCell, RecomputeTest, ::testing::ValuesIn(kRecomputeCases),
                         [](const ::testing::TestParamInfo<RecomputeCase>& info) {
                             return "Files" + std::to_string(info.param.file_summary) + "Dirs" +
                                    std::to_string(info.param.dir_summary);
                         });

TEST_F(FilesetTest, EmptyDirectoryIsSelectedDirectlyAndCountedInItsParent) {
    CCFILSET_HANDLE empty = Dir(root, "E");
    File(root, "f");
    EXPECT_EQ(ccfilset_file_state(empty), CCFILSET_NO_FILES);
    EXPECT_EQ(ccfilset_dir_state(empty), CCFILSET_NO_DIRS);
    ASSERT_EQ(select_ccfilset_dir(empty, nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(empty->Selected, CCFILSET_SELECTED);
    EXPECT_EQ(root->DirInfo->DirsSelected, 1u);
    EXPECT_EQ(root->Selected, CCFILSET_PART_SELECTED);
    // A recomputation keeps the state an empty directory was given.
    EXPECT_EQ(ccfilset_update_dir_node(empty), CCFILSET_RC_OK);
    EXPECT_EQ(empty->Selected, CCFILSET_SELECTED);
    ASSERT_EQ(deselect_ccfilset_dir(empty), CCFILSET_RC_OK);
    EXPECT_EQ(empty->Selected, CCFILSET_NOT_SELECTED);
    EXPECT_EQ(root->DirInfo->DirsSelected, 0u);
    EXPECT_EQ(root->Selected, CCFILSET_NOT_SELECTED);
}

// Every row of the parent adjustment, driven through a subdirectory S of D whose state is set
// by selecting and deselecting its files; D's counters must follow each change.
TEST_F(FilesetTest, ParentCountersFollowEverySubdirectoryTransition) {
    CCFILSET_HANDLE d = Dir(root, "D");
    CCFILSET_HANDLE s = Dir(d, "S");
    CCFILSET_HANDLE a = File(s, "a");
    CCFILSET_HANDLE b = File(s, "b");
    struct Step {
        const char* what;
        CCFILSET_HANDLE file;
        bool select;
        SHORT s_state;
        ULONG dirs_selected;
        ULONG dirs_part;
    };
    const Step steps[] = {
        {"0 -> 2", a, true, 2, 0, 1},  {"2 -> 1", b, true, 1, 1, 0},
        {"1 -> 2", a, false, 2, 0, 1}, {"2 -> 0", b, false, 0, 0, 0},
        {"0 -> 1", nullptr, true, 1, 1, 0},  // select_ccfilset_dir(S)
        {"1 -> 0", nullptr, false, 0, 0, 0},  // deselect_ccfilset_dir(S)
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.file == nullptr) {
            ASSERT_EQ(step.select ? select_ccfilset_dir(s, nullptr, 0, 1) : deselect_ccfilset_dir(s),
                      CCFILSET_RC_OK);
        } else {
            ASSERT_EQ(step.select ? select_ccfilset_file(step.file, nullptr, 0, 1)
                                  : deselect_ccfilset_file(step.file),
                      CCFILSET_RC_OK);
        }
        EXPECT_EQ(s->Selected, step.s_state);
        EXPECT_EQ(d->DirInfo->DirsSelected, step.dirs_selected);
        EXPECT_EQ(d->DirInfo->DirsPartSelected, step.dirs_part);
        EXPECT_EQ(d->Selected, step.s_state) << "D holds only S";
        EXPECT_EQ(root->Selected, step.s_state) << "the root holds only D";
    }
}

TEST_F(FilesetTest, SelectionCodesAndDirectCalls) {
    CCFILSET_HANDLE file = File(root, "f");
    EXPECT_EQ(select_ccfilset_file(nullptr, nullptr, 0, 1), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(select_ccfilset_file(root, nullptr, 0, 1), CCFILSET_RC_IS_DIR);
    EXPECT_EQ(deselect_ccfilset_file(root), CCFILSET_RC_IS_DIR);
    EXPECT_EQ(select_ccfilset_dir(file, nullptr, 0, 1), CCFILSET_RC_NOT_DIR);
    EXPECT_EQ(deselect_ccfilset_dir(file), CCFILSET_RC_NOT_DIR);
    EXPECT_EQ(select_ccfilset_dir(nullptr, nullptr, 0, 1), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(deselect_ccfilset_dir(nullptr), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(ccfilset_update_dir_node(nullptr), CCFILSET_RC_OK);
    EXPECT_EQ(ccfilset_update_dir_node(file), CCFILSET_RC_NOT_DIR);
    EXPECT_EQ(ccfilset_set_gparent_dir_state(nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(ccfilset_set_gparent_dir_state(file, 0, 1), CCFILSET_RC_FAILED);
    // Equal states stop the propagation before any counter moves.
    EXPECT_EQ(ccfilset_set_gparent_dir_state(root, 1, 1), CCFILSET_RC_OK);
    EXPECT_EQ(root->DirInfo->DirsSelected, 0u);
    // A bad on_after only matters when a pattern is given.
    EXPECT_EQ(select_ccfilset_file(file, "*", 0, 2), CCFILSET_RC_FAILED);
    EXPECT_EQ(file->Selected, CCFILSET_NOT_SELECTED);
    EXPECT_EQ(select_ccfilset_dir(root, "*", 0, 7), CCFILSET_RC_FAILED);
    EXPECT_EQ(select_ccfilset_file(file, nullptr, 0, 2), CCFILSET_RC_OK);
    EXPECT_EQ(file->Selected, CCFILSET_SELECTED);
}

TEST_F(FilesetTest, SelectionOfDirectoriesWithMixedContent) {
    // One selected file and one unselected empty subdirectory make a partly selected directory.
    CCFILSET_HANDLE d = Dir(root, "D");
    CCFILSET_HANDLE f = File(d, "f");
    Dir(d, "empty");
    ASSERT_EQ(select_ccfilset_file(f, nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(d->Selected, CCFILSET_PART_SELECTED);

    LONG selected = 0;
    BOOL directory = FALSE;
    char name[CCFILSET_MAXNAME];
    ASSERT_EQ(get_ccfilset_file_info(d, name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, &selected, &directory, nullptr, nullptr,
                                     nullptr),
              CCFILSET_RC_OK);
    EXPECT_EQ(selected, 2);
    EXPECT_EQ(directory, TRUE);
    ASSERT_EQ(get_ccfilset_file_select(f, &selected), CCFILSET_RC_OK);
    EXPECT_EQ(selected, 1);

    // Selecting the partly selected directory completes it; selecting it again with a filter
    // that nothing passes changes nothing.
    ASSERT_EQ(select_ccfilset_dir(d, nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(d->Selected, CCFILSET_SELECTED);
    ASSERT_EQ(select_ccfilset_dir(d, "NOMATCH", 0xFFFFFFFF, 1), CCFILSET_RC_OK);
    EXPECT_EQ(d->Selected, CCFILSET_SELECTED);
    ExpectSelectionConsistent(root);
}

TEST_F(FilesetTest, DeselectingTheRootClearsEveryStateAndCounter) {
    CCFILSET_HANDLE a = Dir(root, "A");
    File(a, "1");
    CCFILSET_HANDLE b = Dir(a, "B");
    CCFILSET_HANDLE two = File(b, "2");
    File(b, "3");
    Dir(b, "empty");
    File(root, "4");
    ASSERT_EQ(select_ccfilset_dir(root, nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(root->Selected, CCFILSET_SELECTED);
    ExpectSelectionConsistent(root);
    ASSERT_EQ(deselect_ccfilset_file(two), CCFILSET_RC_OK);
    EXPECT_EQ(b->Selected, CCFILSET_PART_SELECTED);
    EXPECT_EQ(a->Selected, CCFILSET_PART_SELECTED);

    ASSERT_EQ(deselect_ccfilset_dir(root), CCFILSET_RC_OK);
    ExpectSelectionConsistent(root);
    EXPECT_EQ(root->Selected, CCFILSET_NOT_SELECTED);
    ULONG files = 9, full = 9, part = 9, bytes = 9;
    ASSERT_EQ(ccfilset_get_select_stats(root, &files, &full, &part, &bytes), CCFILSET_RC_OK);
    EXPECT_EQ(files + full + part + bytes, 0u);
}

// ---- The name matcher -----------------------------------------------------------------------

struct MatchCase {
    const char* pattern;
    const char* name;
    BOOL expected;
};

const MatchCase kMatchCases[] = {
    // The reference results of this matcher, its quirks included: a star is greedy, only
    // the last star is retried, and what follows a star is compared literally.
    {"*.TXT", "A.TXT", TRUE},
    {"A?C", "ABC", TRUE},
    {"AB?", "AB", TRUE},
    {"AB?", "ABC", TRUE},
    {"A*", "ABC", TRUE},
    {"*AB", "AAB", FALSE},
    {"*?X", "AX", FALSE},
    {"ABC.", "ABC", TRUE},
    {"ABC.", "ABC.TXT", FALSE},
    {"*.txt", "readme.TXT", TRUE},
    // Catch-alls, an empty pattern, plain literals.
    {"*", "anything.at.all", TRUE},
    {"*.*", "NOEXT", TRUE},
    {"", "A", FALSE},
    {"ABC", "ABC", TRUE},
    {"ABC", "ABD", FALSE},
    {"ABC", "ABCD", FALSE},
    {"ABCD", "ABC", FALSE},
    {"*.DOC", "A.TXT", FALSE},
    {"R*.TXT", "readme.txt", TRUE},
    {"*.T?T", "notes.tXt", TRUE},
    {"A*?", "AC", TRUE},
    // A mismatch in the same step that uses up the name is not forgotten.
    {"A?", "B", FALSE},
    {"X*", "Y", FALSE},
    {"AX*", "AB", FALSE},
};

TEST(CcfilsetCompareNames, ReferenceTable) {
    for (const MatchCase& c : kMatchCases) {
        EXPECT_EQ(ccfilset_compare_names(c.pattern, c.name), c.expected)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
    }
}

TEST_F(FilesetTest, FilterMatchesWithoutCaseAndLeavesNamesAsStored) {
    CCFILSET_HANDLE upper = File(root, "README.TXT");
    CCFILSET_HANDLE lower = File(root, "notes.txt");
    CCFILSET_HANDLE mixed = File(root, "Image.Png");
    char pattern[] = "*.tXt";
    ASSERT_EQ(select_ccfilset_dir(root, pattern, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(upper->Selected, CCFILSET_SELECTED);
    EXPECT_EQ(lower->Selected, CCFILSET_SELECTED);
    EXPECT_EQ(mixed->Selected, CCFILSET_NOT_SELECTED);
    EXPECT_STREQ(upper->Name, "README.TXT");
    EXPECT_STREQ(lower->Name, "notes.txt");
    EXPECT_STREQ(mixed->Name, "Image.Png");
    EXPECT_STREQ(pattern, "*.tXt");
    ExpectSelectionConsistent(root);
}

// ---- Date filter -------------------------------------------------------------------------------

TEST_F(FilesetTest, DateFilterSelectsOnOrAfterOrBefore) {
    CVTIME_TIMESTAMP day = 0;
    encode_cvtime_timestamp(&day, 0, 0, 0, 15, 6, 2001);
    CCFILSET_HANDLE before = File(root, "before", 0, day - 1);
    CCFILSET_HANDLE at = File(root, "at", 0, day);
    CCFILSET_HANDLE after = File(root, "after", 0, day + 86400);
    CCFILSET_HANDLE empty_old = Dir(root, "emptyold", day - 1);
    CCFILSET_HANDLE empty_new = Dir(root, "emptynew", day);

    struct Case {
        USHORT on_after;
        std::vector<CCFILSET_HANDLE> selected;
    };
    const Case cases[] = {
        {1, {at, after, empty_new}},
        {0, {before, empty_old}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on_after);
        ASSERT_EQ(deselect_ccfilset_dir(root), CCFILSET_RC_OK);
        ASSERT_EQ(select_ccfilset_dir(root, "*.*", day, c.on_after), CCFILSET_RC_OK);
        for (CCFILSET_HANDLE node : {before, at, after, empty_old, empty_new}) {
            const bool want = std::find(c.selected.begin(), c.selected.end(), node) !=
                              c.selected.end();
            EXPECT_EQ(node->Selected, want ? CCFILSET_SELECTED : CCFILSET_NOT_SELECTED)
                << node->Name;
        }
        ExpectSelectionConsistent(root);
    }

    // Without a pattern neither the name nor the date is tested.
    ASSERT_EQ(deselect_ccfilset_dir(root), CCFILSET_RC_OK);
    ASSERT_EQ(select_ccfilset_dir(root, nullptr, 0xFFFFFFFF, 1), CCFILSET_RC_OK);
    EXPECT_EQ(root->Selected, CCFILSET_SELECTED);
}

TEST_F(FilesetTest, PatternsCombineAsAUnion) {
    CCFILSET_HANDLE doc = File(root, "a.doc");
    CCFILSET_HANDLE txt = File(root, "b.txt");
    CCFILSET_HANDLE exe = File(root, "c.exe");
    for (const char* pattern : {"*.DOC", "*.TXT"}) {
        ASSERT_EQ(select_ccfilset_dir(root, pattern, 0, 1), CCFILSET_RC_OK);
    }
    EXPECT_EQ(doc->Selected, CCFILSET_SELECTED);
    EXPECT_EQ(txt->Selected, CCFILSET_SELECTED);
    EXPECT_EQ(exe->Selected, CCFILSET_NOT_SELECTED);
    EXPECT_EQ(root->Selected, CCFILSET_PART_SELECTED);
}

// ---- Statistics ----------------------------------------------------------------------------------

TEST_F(FilesetTest, StatisticsOfARootWithOneFile) {
    CCFILSET_HANDLE file = File(root, "f", 100);
    ASSERT_EQ(select_ccfilset_file(file, nullptr, 0, 1), CCFILSET_RC_OK);
    ULONG files = 7, full = 7, part = 7, bytes = 7;
    ASSERT_EQ(ccfilset_get_select_stats(root, &files, &full, &part, &bytes), CCFILSET_RC_OK);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(full, 1u);
    EXPECT_EQ(part, 0u);
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(ccfilset_get_select_stats(nullptr, &files, &full, &part, &bytes),
              CCFILSET_RC_NULL_HANDLE);
}

TEST_F(FilesetTest, StatisticsCountSelectedEntriesOnly) {
    CCFILSET_HANDLE a = Dir(root, "A");      // fully selected
    File(a, "a1", 10);
    Dir(a, "aempty");                        // selected, empty
    CCFILSET_HANDLE b = Dir(root, "B");      // partly selected
    CCFILSET_HANDLE b1 = File(b, "b1", 20);
    File(b, "b2", 400);
    CCFILSET_HANDLE c = Dir(root, "C");      // not selected: not entered
    File(c, "c1", 8000);
    File(root, "r1", 1);
    ASSERT_EQ(select_ccfilset_dir(a, nullptr, 0, 1), CCFILSET_RC_OK);
    ASSERT_EQ(select_ccfilset_file(b1, nullptr, 0, 1), CCFILSET_RC_OK);

    ULONG files = 0, full = 0, part = 0, bytes = 0;
    ASSERT_EQ(ccfilset_get_select_stats(root, &files, &full, &part, &bytes), CCFILSET_RC_OK);
    EXPECT_EQ(files, 2u);    // a1, b1
    EXPECT_EQ(full, 2u);     // A, aempty
    EXPECT_EQ(part, 2u);     // the root, B
    EXPECT_EQ(bytes, 30u);

    // From a directory: that directory and what is below it, not its siblings.
    ASSERT_EQ(ccfilset_get_select_stats(a, &files, &full, &part, &bytes), CCFILSET_RC_OK);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(full, 2u);
    EXPECT_EQ(part, 0u);
    EXPECT_EQ(bytes, 10u);

    // The worker adds a whole sibling list to what the outputs hold.
    ASSERT_EQ(ccfilset_get_select_stats_main(root->DirInfo->Files, &files, &full, &part, &bytes),
              CCFILSET_RC_OK);
    EXPECT_EQ(files, 1u + 2u);
    EXPECT_EQ(full, 2u + 2u);
    EXPECT_EQ(part, 0u + 1u);
    EXPECT_EQ(bytes, 10u + 30u);
}

}  // namespace

// A tree of folders nested a hundred thousand deep (a crafted index can give one): selecting,
// counting, walking and deselecting it go by stacks of their own, never by recursion, and end
// with the right result instead of an overflowed stack.
TEST_F(FilesetTest, AChainOfFoldersAHundredThousandDeepIsSelectedCountedAndWalked) {
    constexpr ULONG kDepth = 100000;
    CCFILSET_HANDLE dir = root;
    for (ULONG level = 0; level < kDepth; ++level) dir = Dir(dir, "D");
    File(dir, "BOTTOM.TXT", 7);

    ASSERT_EQ(select_ccfilset_dir(root, nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(root->Selected, CCFILSET_SELECTED);
    ULONG files = 0, full = 0, part = 0, bytes = 0;
    ASSERT_EQ(ccfilset_get_select_stats(root, &files, &full, &part, &bytes), CCFILSET_RC_OK);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(full, kDepth + 1) << "the root and every folder";
    EXPECT_EQ(bytes, 7u);

    ULONG walked = 0;
    CCFILSET_HANDLE node = nullptr;
    ASSERT_EQ(find_ccfilset_first_selected_preorder(root, &node), CCFILSET_RC_OK);
    for (; node != nullptr; ++walked) {
        ASSERT_EQ(find_ccfilset_next_selected_preorder(root, &node), CCFILSET_RC_OK);
    }
    EXPECT_EQ(walked, kDepth + 1) << "every folder and the file";

    ASSERT_EQ(deselect_ccfilset_dir(root), CCFILSET_RC_OK);
    EXPECT_EQ(root->Selected, CCFILSET_NOT_SELECTED);
    EXPECT_EQ(dir->Selected, CCFILSET_NOT_SELECTED);
}
