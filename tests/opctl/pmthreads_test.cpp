// The scan, backup and restore threads run as a front end runs them: through PmifcThreads, over
// a scripted front end that records every post and answers every box, on real folder trees
// (C: the source, D: the restore target) and the default image-set folder of A:.
#include "opctl/pmthreads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "device/fdphys.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "fakes/sandbox.h"
#include "fakes/script_port.h"
#include "fakes/tree_compare.h"
#include "fakes/xattr_dir.h"
#include "fileset/ccfilset.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;
using namespace opctl;
using namespace std::chrono_literals;
using fakes::ScriptPort;
using fakes::Seen;

class PmThreads : public fakes::Sandbox {
  protected:
    void SetUp() override {
        fakes::Sandbox::SetUp();
        ASSERT_EQ(init_rsltmgr(RSLTMGR_HEAP_SIZE), TRUE);
        ASSERT_EQ(init_ccfilset(CCFILSET_HEAP_SIZE), 0u);
        ASSERT_EQ(set_ccconfg_errors(2, TRUE, TRUE), 0u);
        ASSERT_EQ(set_ccconfg_locked_files(2, TRUE, TRUE), 0u);
        ASSERT_EQ(set_logical_backup_device('A'), 0u);
        ASSERT_EQ(set_physical_backup_device(6), 0u);
        ASSERT_EQ(set_ccconfg_compression(1), 0u);
        ASSERT_EQ(set_ccconfg_overwrite(2), 0u);
        set_pmtxt_variant_source(&query_pmtxt_variant);
        set_pmrslt_retry_pause(0ms);
        pmifc_delayon = FALSE;
        src = dir / "src";
        target = dir / "target";
        fs::create_directories(src);
        fs::create_directories(target);
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('C', src.string()));
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('D', target.string()));
        set_folder = dir / "corvane" / "A";
    }
    void TearDown() override {
        threads.reset();
        for (PMIFC_TREES* t : {&backup_trees, &restore_trees}) {
            for (CCFILSET_HANDLE& tree : t->pmifc_tree) {
                if (tree != nullptr) destroy_ccfilset_dirtree(tree);
                tree = nullptr;
            }
        }
        set_pmrslt_port(nullptr);
        set_pmrslt_retry_pause(PMRSLT_RETRY_PAUSE);
        set_pmtxt_variant_source(nullptr);
        pmifc_delayon = FALSE;
        pmifc_operation = PMIFC_OP_NONE;
        deinit_ccfilset();
        EXPECT_EQ(deinit_rsltmgr(), TRUE);
        fakes::Sandbox::TearDown();
    }

    fs::path put(const std::string& rel, const std::vector<BYTE>& data) {
        const fs::path p = src / rel;
        fs::create_directories(p.parent_path());
        fakes::write_file(p, data);
        return p;
    }

    // The front end's format of the disk in A: with the kind of physical device `device`.
    static void format_loaded_disk(USHORT device) {
        FDPHYS_HFMT hfmt = nullptr;
        ULONG tracks = 0;
        ASSERT_EQ(
            start_fdphys_standardformat('A', map_ccconfg_device_to_mediaid(device), &hfmt, &tracks),
            FDPHYS_RC_OK);
        for (ULONG t = 0; t < tracks; ++t) EXPECT_EQ(format_fdphys_track(hfmt, t), FDPHYS_RC_OK);
        EXPECT_EQ(end_fdphys_format(hfmt, FDPHYS_END_WRITE), FDPHYS_RC_OK);
    }

    // Runs one thread start to its end; the start must be accepted.
    const PMIFC_OUTCOME& run(const std::string& why) {
        EXPECT_EQ(why, "");
        EXPECT_TRUE(threads->wait_pmifc_thread(60s)) << "the thread does not end";
        return threads->pmifc_outcome();
    }

    // Scans the drives `letters` and selects everything of every tree.
    void scan(const std::string& letters) {
        pmifc_operation = PMIFC_OP_BACKUP;
        backup_trees = PMIFC_TREES{};
        for (std::size_t i = 0; i < letters.size(); ++i) backup_trees.pmifc_drive[i] = letters[i];
        backup_trees.pmifc_tree_num = LONG(letters.size());
        ASSERT_EQ(run(threads->create_pmback_tree(port, backup_trees)).end, PMIFC_END::kFinished);
        for (std::size_t i = 0; i < letters.size(); ++i) {
            if (backup_trees.pmifc_tree[i] != nullptr) {
                ASSERT_EQ(select_ccfilset_dir(backup_trees.pmifc_tree[i], nullptr, 0, 1), 0u);
            }
        }
    }
    const PMIFC_OUTCOME& back_up() { return run(threads->start_pmback(port, backup_trees)); }

    // Reads the set in A: for a restore to D: and selects all of it; the outcome of the read.
    PMIFC_END read_set() {
        pmifc_operation = PMIFC_OP_RESTORE;
        restore_trees = PMIFC_TREES{};
        restore_trees.pmifc_drive[0] = 'D';
        restore_trees.pmifc_tree_num = 1;
        const PMIFC_END end = run(threads->create_pmrest_tree(port, restore_trees, 'D')).end;
        if (restore_trees.pmifc_tree[0] != nullptr) {
            EXPECT_EQ(select_ccfilset_dir(restore_trees.pmifc_tree[0], nullptr, 0, 1), 0u);
        }
        return end;
    }
    const PMIFC_OUTCOME& restore() { return run(threads->start_pmrest(port, restore_trees)); }

    std::vector<ULONG> messages() {
        std::vector<ULONG> out;
        for (const Seen& s : port.seen()) {
            if (s.msg != PMIFC_MSG_LOGTEXT && s.msg != PMIFC_MSG_SHOWMESSAGE) out.push_back(s.msg);
        }
        return out;
    }
    bool logged(const std::string& line) {
        const auto logs = port.logs();
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    ScriptPort port;
    std::unique_ptr<PmifcThreads> threads = std::make_unique<PmifcThreads>();
    PMIFC_TREES backup_trees, restore_trees;
    fs::path src, target, set_folder;
};

// The plain road, attended: an image-set folder inserts every disk and creates them blank, so
// the only questions are the format of each new disk and the end boxes; the restore brings the
// tree back as it was.
TEST_F(PmThreads, ABackupAndARestoreOfAPlainTreeGoEndToEnd) {
    put("plain.txt", fakes::sample_data("text", 3000, 1));
    put("dir/sub/deep.bin", fakes::pattern(1600000, 2));  // two disks of 1.44 MB, stored
    put("empty file", {});
    fs::create_directories(src / "empty dir");
    ASSERT_TRUE(fakes::set_user_xattr(src / "plain.txt", "kind", {'t', 'x', 't'}));
    ::chmod((src / "empty file").c_str(), 0444);
    ASSERT_EQ(set_ccconfg_compression(0), 0u);

    scan("C");
    ASSERT_NE(backup_trees.pmifc_tree[0], nullptr);
    EXPECT_EQ(messages(), (std::vector<ULONG>{PMIFC_MSG_PROGRESS, PMIFC_MSG_SHOWTREES}));
    port.clear();

    // Disk 1 is blank: formatted on Yes (the front end formats and answers 1). Disk 2 too.
    int formats = 0;
    port.on_request = [&](const Seen& s) {
        if (s.msg == PMIFC_MSG_FORMAT) {
            ++formats;
            EXPECT_EQ(s.mp1, 6u) << "the set's kind is offered";
            format_loaded_disk(USHORT(s.mp1));
        }
    };
    port.script({MBID_YES, 1, MBID_YES, 1, MBID_OK});
    const PMIFC_OUTCOME& backup = back_up();
    EXPECT_EQ(backup.end, PMIFC_END::kFinished);
    EXPECT_EQ(backup.error_skips, 0u);
    EXPECT_EQ(formats, 2);
    EXPECT_TRUE(fs::exists(set_folder / "DISK002.IMG"));
    EXPECT_TRUE(logged("Starting backup of drive C: to floppy disk A:."));
    EXPECT_TRUE(logged("Processing file:  C:\\dir\\sub\\deep.bin"));
    EXPECT_EQ(port.boxes().back(), "Backup to floppy disk finished.");
    EXPECT_EQ(messages().back(), PMIFC_MSG_OPDONE);
    port.clear();

    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    EXPECT_EQ(port.boxes().size(), 0u) << "the autoloader holds the last disk";
    EXPECT_EQ(messages().back(), PMIFC_MSG_SHOWTREES);
    port.clear();
    port.script({MBID_OK});
    const PMIFC_OUTCOME& restored = restore();
    EXPECT_EQ(restored.end, PMIFC_END::kFinished);
    EXPECT_EQ(restored.error_skips, 0u);
    EXPECT_FALSE(restored.set_damaged);
    EXPECT_EQ(port.boxes(), (std::vector<std::string>{"Restore from floppy disk finished."}));
    EXPECT_EQ(messages(),
              (std::vector<ULONG>{PMIFC_MSG_PROGRESS, PMIFC_MSG_PROGRESS, PMIFC_MSG_OPDONE}));
    fakes::expect_same_tree(src, target);
}

}  // namespace
