// A test fixture for the file-set module: the module set up per test, a tree root, short
// helpers that insert entries, and a checker of the selection invariants of a whole tree.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memmgr.h"
#include "fileset/ccfilset.h"

// Every test gets a freshly set-up module and an empty root. Tear-down destroys the root, then
// requires the heap's allocated and freed counts to match before the module is released, so any
// test that leaks blocks fails.
class FilesetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(init_ccfilset(CCFILSET_HEAP_SIZE), CCFILSET_RC_OK);
        ASSERT_EQ(create_ccfilset_dirtree(&root), CCFILSET_RC_OK);
    }
    void TearDown() override {
        // Destruction is skipped when root is null.
        if (root != nullptr) {
            EXPECT_EQ(destroy_ccfilset_dirtree(root), CCFILSET_RC_OK);
        }
        // The counts are compared before deinit_ccfilset, while the module can still report them.
        ULONG allocated = 0;
        ULONG freed = 0;
        EXPECT_EQ(get_ccfilset_heap_stats(&allocated, &freed), CCFILSET_RC_OK);
        EXPECT_EQ(allocated, freed) << "the tree left blocks behind";
        EXPECT_EQ(deinit_ccfilset(), CCFILSET_RC_OK);
    }

    // Inserts a file with attrib 0x20, using size for both size and allocation, with no index
    // entry and state 0. A failed insert records a failure and returns whatever the call left in
    // node.
    static CCFILSET_HANDLE File(CCFILSET_HANDLE dir, const char* name, ULONG size = 0,
                                CVTIME_TIMESTAMP write_time = 0) {
        CCFILSET_HANDLE node = nullptr;
        EXPECT_EQ(insert_ccfilset_file(dir, name, 0x20, 0, 0, write_time, size, size, 0, nullptr,
                                       0, &node),
                  CCFILSET_RC_OK);
        return node;
    }
    // Inserts a directory with attrib 0x10 and zero sizes.
    static CCFILSET_HANDLE Dir(CCFILSET_HANDLE dir, const char* name,
                               CVTIME_TIMESTAMP write_time = 0) {
        CCFILSET_HANDLE node = nullptr;
        EXPECT_EQ(insert_ccfilset_dir(dir, name, 0x10, 0, 0, write_time, 0, 0, 0, nullptr, 0,
                                      &node),
                  CCFILSET_RC_OK);
        return node;
    }

    // find_ccfilset_next sets the handle to null after the last child, which ends the loop.
    static std::vector<std::string> ChildNames(CCFILSET_HANDLE dir) {
        std::vector<std::string> names;
        CCFILSET_HANDLE child = nullptr;
        EXPECT_EQ(find_ccfilset_first(dir, &child), CCFILSET_RC_OK);
        while (child != nullptr) {
            names.emplace_back(child->Name);
            EXPECT_EQ(find_ccfilset_next(&child), CCFILSET_RC_OK);
        }
        return names;
    }

    // Every directory's counts must match its children, and its state must be the one the
    // counts give; an empty directory may be 0 or 1. Reports the first directory that breaks.
    static void ExpectSelectionConsistent(CCFILSET_HANDLE dir) {
        const CCFILSET_DIR_INFO_TYPE& info = *dir->DirInfo;
        ULONG files = 0, dirs = 0, files_sel = 0, dirs_sel = 0, dirs_part = 0;
        for (CCFILSET_HANDLE child = info.Files; child != nullptr; child = child->Next) {
            if (child->DirInfo == nullptr) {
                ++files;
                // A file's state is only 0 or 1; only a directory may be 2, partly selected.
                ASSERT_TRUE(child->Selected == 0 || child->Selected == 1) << child->Name;
                if (child->Selected == 1) ++files_sel;
            } else {
                ++dirs;
                if (child->Selected == 1) ++dirs_sel;
                if (child->Selected == 2) ++dirs_part;
                ExpectSelectionConsistent(child);
            }
        }
        EXPECT_EQ(info.NumFiles, files) << dir->Name;
        EXPECT_EQ(info.NumDirs, dirs) << dir->Name;
        EXPECT_EQ(info.FilesSelected, files_sel) << dir->Name;
        EXPECT_EQ(info.DirsSelected, dirs_sel) << dir->Name;
        EXPECT_EQ(info.DirsPartSelected, dirs_part) << dir->Name;
        // A directory with no children has no counts to decide its state, so either 0 or 1 passes.
        if (files + dirs == 0) {
            EXPECT_TRUE(dir->Selected == 0 || dir->Selected == 1) << dir->Name;
            return;
        }
        // Example: two files both selected and one directory fully selected give 1. Any partly
        // selected directory makes both all and none false, which gives 2.
        const bool all = files_sel == files && dirs_sel == dirs;
        const bool none = files_sel == 0 && dirs_sel == 0 && dirs_part == 0;
        EXPECT_EQ(dir->Selected, all ? 1 : none ? 0 : 2) << dir->Name;
    }

    CCFILSET_HANDLE root = nullptr;
};
