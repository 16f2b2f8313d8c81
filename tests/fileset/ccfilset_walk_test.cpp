// The selection walk: order, groups, last-entry marks, restarts and changed selections.
#include <map>
#include <string>
#include <vector>

#include "fileset_fixture.h"

namespace {

class WalkTest : public FilesetTest {
public:
    CCFILSET_HANDLE a = nullptr, d = nullptr, x = nullptr, e = nullptr, y = nullptr, w = nullptr,
                    b = nullptr, f = nullptr, z = nullptr;
    using FilesetTest::root;

protected:
    // The entries handed out, space-separated, "*" after each one marked last of its group.
    static std::string Describe(const std::vector<CCFILSET_HANDLE>& nodes) {
        std::string text;
        for (CCFILSET_HANDLE node : nodes) {
            if (!text.empty()) text += ' ';
            text += node->Name;
            BOOL last = FALSE, last_entry = TRUE;
            EXPECT_EQ(get_ccfilset_islastdir(node, &last, &last_entry), CCFILSET_RC_OK);
            EXPECT_EQ(last_entry, FALSE);
            if (last) text += '*';
        }
        return text;
    }

    // Continues a walk to its end.
    static void Finish(CCFILSET_HANDLE tree, std::vector<CCFILSET_HANDLE>* nodes) {
        for (int guard = 0; guard < 10000; ++guard) {
            CCFILSET_HANDLE node = nullptr;
            ASSERT_EQ(find_ccfilset_next_selected_preorder(tree, &node), CCFILSET_RC_OK);
            if (node == nullptr) return;
            nodes->push_back(node);
        }
        FAIL() << "the walk does not end";
    }

    static std::vector<CCFILSET_HANDLE> WalkAll(CCFILSET_HANDLE tree) {
        std::vector<CCFILSET_HANDLE> nodes;
        CCFILSET_HANDLE first = nullptr;
        EXPECT_EQ(find_ccfilset_first_selected_preorder(tree, &first), CCFILSET_RC_OK);
        if (first == nullptr) return nodes;
        nodes.push_back(first);
        Finish(tree, &nodes);
        return nodes;
    }

    // Reads the walk back as the restore side reads the index: a directory's listing runs to
    // the entry marked last; then each directory of that listing that has children at all
    // gets the next listing, depth first. Every entry must come back under its own parent,
    // and every listing must be there.
    static void ExpectRestorable(const std::vector<CCFILSET_HANDLE>& nodes,
                                 CCFILSET_HANDLE tree) {
        std::size_t position = 0;
        std::map<CCFILSET_HANDLE, CCFILSET_HANDLE> parent_of;
        bool complete = true;
        auto read_listing = [&](auto&& self, CCFILSET_HANDLE dir) -> void {
            std::vector<CCFILSET_HANDLE> subdirs;
            for (;;) {
                if (position == nodes.size()) {
                    complete = false;
                    return;
                }
                CCFILSET_HANDLE node = nodes[position++];
                parent_of[node] = dir;
                if (node->DirInfo != nullptr && node->DirInfo->Files != nullptr) {
                    subdirs.push_back(node);
                }
                if (node->LastNodeFlag) break;
            }
            for (CCFILSET_HANDLE subdir : subdirs) self(self, subdir);
        };
        if (!nodes.empty()) read_listing(read_listing, tree);
        EXPECT_TRUE(complete) << "a directory's listing is missing";
        EXPECT_EQ(position, nodes.size()) << "listings without a directory entry";
        for (const auto& [node, parent] : parent_of) {
            EXPECT_EQ(node->Parent, parent) << node->Name << " would be restored elsewhere";
        }
    }

    // The tree of the reference example: A, D (X, E (Y)), B, F (Z), with an unselected W in D
    // where a case wants one.
    void BuildExample(bool with_w = false) {
        a = File(root, "A");
        d = Dir(root, "D");
        x = File(d, "X");
        e = Dir(d, "E");
        y = File(e, "Y");
        if (with_w) w = File(d, "W");
        b = File(root, "B");
        f = Dir(root, "F");
        z = File(f, "Z");
        ASSERT_EQ(select_ccfilset_dir(root, nullptr, 0, 1), CCFILSET_RC_OK);
        if (w != nullptr) {
            ASSERT_EQ(deselect_ccfilset_file(w), CCFILSET_RC_OK);
        }
    }

    ULONG HeapInUse() {
        ULONG allocated = 0, freed = 0;
        EXPECT_EQ(get_ccfilset_heap_stats(&allocated, &freed), CCFILSET_RC_OK);
        return allocated - freed;
    }
};

TEST_F(WalkTest, ReferenceExampleOrderAndMarks) {
    BuildExample();
    const ULONG tree_bytes = HeapInUse();
    const std::vector<CCFILSET_HANDLE> nodes = WalkAll(root);
    EXPECT_EQ(Describe(nodes), "A D B F* X E* Y* Z*");
    ExpectRestorable(nodes, root);
    // A completed walk leaves nothing behind, and asking again keeps answering NULL.
    EXPECT_EQ(HeapInUse(), tree_bytes);
    EXPECT_EQ(root->DirInfo->Walk, nullptr);
    CCFILSET_HANDLE node = root;
    EXPECT_EQ(find_ccfilset_next_selected_preorder(root, &node), CCFILSET_RC_OK);
    EXPECT_EQ(node, nullptr);
}

TEST_F(WalkTest, NothingSelected) {
    CCFILSET_HANDLE node = root;
    EXPECT_EQ(find_ccfilset_first_selected_preorder(root, &node), CCFILSET_RC_OK);
    EXPECT_EQ(node, nullptr) << "empty tree";
    BuildExample();
    ASSERT_EQ(deselect_ccfilset_dir(root), CCFILSET_RC_OK);
    node = root;
    EXPECT_EQ(find_ccfilset_first_selected_preorder(root, &node), CCFILSET_RC_OK);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(root->DirInfo->Walk, nullptr);
}

TEST_F(WalkTest, CodesForBadRoots) {
    CCFILSET_HANDLE file = File(root, "f");
    CCFILSET_HANDLE node = nullptr;
    EXPECT_EQ(find_ccfilset_first_selected_preorder(nullptr, &node), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(find_ccfilset_next_selected_preorder(nullptr, &node), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(ccfilset_build_traversal_struct(nullptr, nullptr), CCFILSET_RC_NULL_HANDLE);
    EXPECT_EQ(find_ccfilset_first_selected_preorder(file, &node), CCFILSET_RC_NOT_DIR);
    EXPECT_EQ(ccfilset_build_traversal_struct(nullptr, file), CCFILSET_RC_NOT_DIR);
    // No walk started: the walk is complete.
    node = file;
    EXPECT_EQ(find_ccfilset_next_selected_preorder(root, &node), CCFILSET_RC_OK);
    EXPECT_EQ(node, nullptr);
}

TEST_F(WalkTest, OneFileDeepInTheTree) {
    BuildExample();
    ASSERT_EQ(deselect_ccfilset_dir(root), CCFILSET_RC_OK);
    ASSERT_EQ(select_ccfilset_file(y, nullptr, 0, 1), CCFILSET_RC_OK);
    const std::vector<CCFILSET_HANDLE> nodes = WalkAll(root);
    EXPECT_EQ(Describe(nodes), "D* E* Y*");
    ExpectRestorable(nodes, root);
}

TEST_F(WalkTest, EmptyAndPartlySelectedDirectories) {
    CCFILSET_HANDLE empty = Dir(root, "E");
    CCFILSET_HANDLE p = Dir(root, "P");
    CCFILSET_HANDLE p1 = File(p, "p1");
    File(p, "p2");
    CCFILSET_HANDLE q = Dir(p, "Q");
    File(q, "q1");
    CCFILSET_HANDLE r = Dir(p, "R");
    File(r, "r1");
    File(root, "f");
    ASSERT_EQ(select_ccfilset_dir(empty, nullptr, 0, 1), CCFILSET_RC_OK);
    ASSERT_EQ(select_ccfilset_file(p1, nullptr, 0, 1), CCFILSET_RC_OK);
    ASSERT_EQ(select_ccfilset_dir(r, nullptr, 0, 1), CCFILSET_RC_OK);
    ASSERT_EQ(p->Selected, CCFILSET_PART_SELECTED);
    // The empty directory is handed out once in its parent's group and has no group; the
    // partly selected one contributes its selected entries only; Q gets no group.
    const std::vector<CCFILSET_HANDLE> nodes = WalkAll(root);
    EXPECT_EQ(Describe(nodes), "E P* p1 R* r1*");
    ExpectRestorable(nodes, root);
}

TEST_F(WalkTest, AbandonedAfterTwoEntriesAndStartedAgain) {
    BuildExample();
    const ULONG tree_bytes = HeapInUse();
    CCFILSET_HANDLE node = nullptr;
    ASSERT_EQ(find_ccfilset_first_selected_preorder(root, &node), CCFILSET_RC_OK);
    EXPECT_EQ(node, a);
    ASSERT_EQ(find_ccfilset_next_selected_preorder(root, &node), CCFILSET_RC_OK);
    EXPECT_EQ(node, d);
    const std::vector<CCFILSET_HANDLE> nodes = WalkAll(root);
    EXPECT_EQ(Describe(nodes), "A D B F* X E* Y* Z*");
    EXPECT_EQ(HeapInUse(), tree_bytes) << "the abandoned walk was not released";
}

TEST_F(WalkTest, GroupsAppendedToAWalkByHand) {
    BuildExample();
    EXPECT_EQ(ccfilset_build_traversal_struct(nullptr, root), CCFILSET_RC_OK);
    ASSERT_EQ(ccfilset_build_traversal_struct(d->DirInfo->Files, root), CCFILSET_RC_OK);
    std::vector<CCFILSET_HANDLE> nodes;
    Finish(root, &nodes);
    EXPECT_EQ(Describe(nodes), "X E* Y*");
}

// The walk is built when it starts, and the first group is opened at once. A selection
// changed afterwards is seen when each later group opens; whatever the change, the output
// must still read back into the tree it came from.
struct ChangeCase {
    const char* name;
    const char* what;
    void (*change)(WalkTest& t);
    const char* expected;
};

const ChangeCase kChangeCases[] = {
    {"FirstOfGroupDeselected",
     "the first entry of a later group deselected: the rest of the group still goes",
     [](WalkTest& t) { EXPECT_EQ(deselect_ccfilset_file(t.x), CCFILSET_RC_OK); },
     "A D B F* E* Y* Z*"},
    {"DirectoryDeselectedBeforeItsGroup",
     "a directory deselected before its parent's group opens: it goes with its groups",
     [](WalkTest& t) { EXPECT_EQ(deselect_ccfilset_dir(t.e), CCFILSET_RC_OK); },
     "A D B F* X* Z*"},
    {"DirectoryDeselectedInOpenGroup",
     "a directory deselected after it was placed in an open group: its groups stay whole",
     [](WalkTest& t) { EXPECT_EQ(deselect_ccfilset_dir(t.d), CCFILSET_RC_OK); },
     "A D B F* X E* Y* Z*"},
    {"EntrySelectedLater",
     "an entry selected after the start is not handed out",
     [](WalkTest& t) { EXPECT_EQ(select_ccfilset_file(t.w, nullptr, 0, 1), CCFILSET_RC_OK); },
     "A D B F* X E* Y* Z*"},
    {"EverythingDeselected",
     "everything deselected after the start",
     [](WalkTest& t) { EXPECT_EQ(deselect_ccfilset_dir(t.root), CCFILSET_RC_OK); },
     "A D B F* X E* Y* Z*"},
};

class WalkChangeTest : public WalkTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(WalkChangeTest, SelectionChangedAfterTheWalkWasBuilt) {
    BuildExample(/*with_w=*/true);
    std::vector<CCFILSET_HANDLE> nodes;
    CCFILSET_HANDLE first = nullptr;
    ASSERT_EQ(find_ccfilset_first_selected_preorder(root, &first), CCFILSET_RC_OK);
    ASSERT_EQ(first, a);
    nodes.push_back(first);
    GetParam().change(*this);
    Finish(root, &nodes);
    EXPECT_EQ(Describe(nodes), GetParam().expected) << GetParam().what;
    ExpectRestorable(nodes, root);
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             return std::string(info.param.name);
                         });

// Two sibling directories with children, in a group that has not opened yet, both deselected
// after the walk was built: each is left out of its parent's group and takes its own groups
// (and, for the first, the group of its subdirectory) with it; the groups around them stay.
TEST_F(WalkTest, TwoSiblingDirectoriesDeselectedBeforeTheirParentsGroupOpens) {
    // A, D (X, E (Y, H (U)), G (V)), B, F (Z): groups [A D B F] [X E G] [Y H] [U] [V] [Z].
    a = File(root, "A");
    d = Dir(root, "D");
    x = File(d, "X");
    e = Dir(d, "E");
    y = File(e, "Y");
    CCFILSET_HANDLE h = Dir(e, "H");
    File(h, "U");
    CCFILSET_HANDLE g = Dir(d, "G");
    File(g, "V");
    b = File(root, "B");
    f = Dir(root, "F");
    z = File(f, "Z");
    ASSERT_EQ(select_ccfilset_dir(root, nullptr, 0, 1), CCFILSET_RC_OK);
    EXPECT_EQ(Describe(WalkAll(root)), "A D B F* X E G* Y H* U* V* Z*");

    std::vector<CCFILSET_HANDLE> nodes;
    CCFILSET_HANDLE first = nullptr;
    ASSERT_EQ(find_ccfilset_first_selected_preorder(root, &first), CCFILSET_RC_OK);
    nodes.push_back(first);
    ASSERT_EQ(deselect_ccfilset_dir(e), CCFILSET_RC_OK);
    ASSERT_EQ(deselect_ccfilset_dir(g), CCFILSET_RC_OK);
    Finish(root, &nodes);
    EXPECT_EQ(Describe(nodes), "A D B F* X* Z*");
    ExpectRestorable(nodes, root);
}

// A change inside an open group does not alter that group.
TEST_F(WalkTest, ChangeInsideTheOpenGroup) {
    BuildExample();
    std::vector<CCFILSET_HANDLE> nodes;
    CCFILSET_HANDLE node = nullptr;
    ASSERT_EQ(find_ccfilset_first_selected_preorder(root, &node), CCFILSET_RC_OK);
    nodes.push_back(node);
    for (int i = 0; i < 4; ++i) {  // D, B, F, and X opens D's group
        ASSERT_EQ(find_ccfilset_next_selected_preorder(root, &node), CCFILSET_RC_OK);
        nodes.push_back(node);
    }
    ASSERT_EQ(node, x);
    ASSERT_EQ(deselect_ccfilset_dir(e), CCFILSET_RC_OK);
    ASSERT_EQ(deselect_ccfilset_dir(f), CCFILSET_RC_OK);
    Finish(root, &nodes);
    EXPECT_EQ(Describe(nodes), "A D B F* X E* Y* Z*");
    ExpectRestorable(nodes, root);
}

}  // namespace
