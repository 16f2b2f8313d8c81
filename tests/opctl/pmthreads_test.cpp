// The scan, backup and restore threads run as a front end runs them: through PmifcThreads, over
// a scripted front end that records every post and answers every box, on real folder trees
// (C: the source, D: the restore target) and the default image-set folder of A:.
#include "opctl/pmthreads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../media/fdlogic_fixture.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "fakes/script_port.h"
#include "fakes/tree_compare.h"
#include "fakes/unix_socket.h"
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

class PmThreads : public fdltest::FdlogicDisks {
  protected:
    void SetUp() override {
        fdltest::FdlogicDisks::SetUp();
        use_set(3);  // A: an image-set folder of 1.44 MB disks, none there yet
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
        // The front end formats the disk in the drive when it is asked to.
        port.on_request = [this](const Seen& s) {
            if (s.msg != PMIFC_MSG_FORMAT) return;
            format_requests.push_back(s);
            // The disk loaded in whatever folder A: is bound to now (a new set's disk lies in
            // the folder's working folder until the set is complete).
            fs::copy_file(template_of(map_ccconfg_device_to_mediaid(USHORT(s.mp1))),
                          platform::floppy_disk_path('A'), fs::copy_options::overwrite_existing);
        };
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
        EXPECT_TRUE(port.script_used()) << "scripted answers left over";
        fdltest::FdlogicDisks::TearDown();
    }

    fs::path put(const std::string& rel, const std::vector<BYTE>& data) {
        const fs::path p = src / rel;
        fs::create_directories(p.parent_path());
        fakes::write_file(p, data);
        return p;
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

    // Temporary files the restore left below `folder` (none may stay).
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(".corvane-restore-", 0) == 0) out.push_back(name);
        }
        return out;
    }

    ScriptPort port;
    std::unique_ptr<PmifcThreads> threads = std::make_unique<PmifcThreads>();
    PMIFC_TREES backup_trees, restore_trees;
    std::vector<Seen> format_requests;
    fs::path src, target;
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

    // Disk 1 is blank: a new image of the set, formatted without a question (the front end
    // formats and answers 1). Disk 2 too.
    port.script({1, 1, MBID_OK});
    const PMIFC_OUTCOME& backup = back_up();
    EXPECT_EQ(backup.end, PMIFC_END::kFinished);
    EXPECT_EQ(backup.error_skips, 0u);
    ASSERT_EQ(format_requests.size(), 2u);
    for (const Seen& f : format_requests) {
        EXPECT_EQ(f.mp1, 6u) << "the set's kind is offered";
        EXPECT_EQ(f.mp2, PMIFC_FORMAT_AT_ONCE);
    }
    EXPECT_EQ(port.boxes(), std::vector<std::string>{"Backup to floppy disk finished."});
    EXPECT_TRUE(fs::exists(disk_path(2)));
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
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});
}

// Two drives to one image-set folder, unattended: each blank disk is formatted with the set's
// kind at once, the second drive's set goes to a folder of its own inside the first's (the first
// set stays whole), and each set brings its own tree back.
TEST_F(PmThreads, TwoDrivesUnattendedGiveTwoWholeSets) {
    const fs::path src2 = dir / "src2";
    fs::create_directories(src2 / "inner");
    fakes::write_file(src2 / "inner" / "second.txt", std::string("drive E"));
    ASSERT_TRUE(platform::DriveTable::instance().bind_drive('E', src2.string()));
    put("first.txt", fakes::pattern(5000, 3));
    pmifc_delayon = TRUE;

    scan("CE");
    ASSERT_NE(backup_trees.pmifc_tree[1], nullptr);
    port.clear();
    port.script({1, 1});  // the two formats
    EXPECT_EQ(back_up().end, PMIFC_END::kFinished);
    ASSERT_EQ(format_requests.size(), 2u);
    for (const Seen& f : format_requests) EXPECT_EQ(f.mp2, PMIFC_FORMAT_AT_ONCE);
    std::vector<std::pair<ULONG, ULONG>> progress;
    for (const Seen& s : port.seen(PMIFC_MSG_PROGRESS)) progress.emplace_back(s.mp1, s.mp2);
    EXPECT_EQ(progress, (std::vector<std::pair<ULONG, ULONG>>{{0, 0}, {1, 0}, {1, 1}}));
    EXPECT_EQ(messages().back(), PMIFC_MSG_OPDONE);
    EXPECT_EQ(port.notices().back(), "Backup to floppy disk finished.");
    EXPECT_TRUE(
        logged("The backup set of drive E: goes to the folder " + (set_dir / "E").string() + "."));
    EXPECT_EQ(platform::DriveTable::instance().floppy('A')->path, set_dir.string())
        << "the binding is back";

    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    EXPECT_EQ(restore().end, PMIFC_END::kFinished);
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});

    const fs::path target2 = dir / "target2";
    fs::create_directories(target2);
    ASSERT_TRUE(platform::DriveTable::instance().bind_drive('D', target2.string()));
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', (set_dir / "E").string()));
    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    EXPECT_EQ(restore().end, PMIFC_END::kFinished);
    EXPECT_EQ(fakes::tree_differences(src2, target2), std::vector<std::string>{});
}

// Nothing selected starts nothing: no disk is asked for, made or touched, and the window leaves
// the running stage.
TEST_F(PmThreads, NothingSelectedStartsNothing) {
    put("a.txt", fakes::pattern(10, 1));
    scan("C");
    ASSERT_EQ(deselect_ccfilset_dir(backup_trees.pmifc_tree[0]), 0u);
    port.clear();
    port.script({MBID_OK});
    EXPECT_EQ(back_up().end, PMIFC_END::kCancelled);
    EXPECT_EQ(port.boxes(), (std::vector<std::string>{"No files are selected for backup."}));
    EXPECT_TRUE(logged("Backup to floppy disk canceled."));
    EXPECT_TRUE(fs::is_empty(set_dir));
    EXPECT_EQ(port.seen(PMIFC_MSG_CANCEL).size(), 1u);
    EXPECT_EQ(get_abort_status(), FALSE);
}

// A drive that needs someone at it: Cancel at the first media prompt cancels the backup before
// any session, with the messages in their order.
TEST_F(PmThreads, CancelAtTheFirstMediaPromptCancelsTheBackup) {
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', (dir / "one.img").string()));
    put("a.txt", fakes::pattern(10, 1));
    scan("C");
    port.clear();
    port.script({MBID_CANCEL});
    EXPECT_EQ(back_up().end, PMIFC_END::kCancelled);
    EXPECT_EQ(port.boxes(), (std::vector<std::string>{
                                "Starting backup of drive C: to floppy disk A:.  Please insert "
                                "the floppy disk and select Ok."}));
    std::vector<std::pair<ULONG, ULONG>> order;
    for (const Seen& s : port.seen()) {
        if (s.msg != PMIFC_MSG_LOGTEXT && s.msg != PMIFC_MSG_SHOWMESSAGE)
            order.emplace_back(s.msg, s.mp1);
    }
    EXPECT_EQ(order, (std::vector<std::pair<ULONG, ULONG>>{{PMIFC_MSG_PROGRESS, 0},
                                                           {PMIFC_MSG_PROGRESS, 0},
                                                           {PMIFC_MSG_CANCEL, 1},
                                                           {PMIFC_MSG_PROGRESS, 0}}));
    EXPECT_TRUE(logged("Backup to floppy disk canceled."));
    EXPECT_FALSE(fs::exists(dir / "one.img"));

    // Unattended the prompt proceeds, and the empty drive's error cancels.
    port.clear();
    pmifc_delayon = TRUE;
    EXPECT_EQ(back_up().end, PMIFC_END::kCancelled);
    EXPECT_EQ(port.notices()[1], "Error accessing floppy disk.");
}

// The restore's questions on a drive someone serves: Cancel at the last-disk question reads
// nothing; a disk without an index asks for the last disk until the cancel is confirmed; a
// selection without a file ends the restore as cancelled.
TEST_F(PmThreads, TheRestoresQuestionsOnADriveSomeoneServes) {
    const fs::path image = dir / "one.img";
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', image.string()));
    fs::copy_file(template_of(3), image);
    put("a.txt", fakes::pattern(100, 1));
    scan("C");
    port.script({MBID_OK, MBID_OK});  // the media prompt, the end box
    ASSERT_EQ(back_up().end, PMIFC_END::kFinished);

    port.clear();
    port.script({MBID_CANCEL});
    EXPECT_EQ(read_set(), PMIFC_END::kCancelled);
    EXPECT_EQ(port.boxes(),
              (std::vector<std::string>{
                  "Please insert the last floppy disk of the backup set in drive A:."}));
    EXPECT_EQ(restore_trees.pmifc_tree[0], nullptr);
    EXPECT_EQ(messages(), (std::vector<ULONG>{PMIFC_MSG_PROGRESS, PMIFC_MSG_WAITWINDOW,
                                              PMIFC_MSG_SETSTATE, PMIFC_MSG_PROGRESS}));

    port.clear();
    port.script({MBID_OK, MBID_OK});  // the last disk; "No files are selected for restore."
    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    ASSERT_EQ(deselect_ccfilset_dir(restore_trees.pmifc_tree[0]), 0u);
    EXPECT_EQ(restore().end, PMIFC_END::kCancelled);
    EXPECT_EQ(port.boxes().back(), "No files are selected for restore.");
    EXPECT_TRUE(logged("Restore from floppy disk canceled."));
    EXPECT_EQ(messages().back(), PMIFC_MSG_OPDONE);
    EXPECT_FALSE(fs::exists(target / "a.txt"));

    fs::copy_file(template_of(3), image, fs::copy_options::overwrite_existing);
    port.clear();
    // The last disk; no index: the last disk again (OK), again (Cancel); the cancel confirmed.
    port.script({MBID_OK, MBID_OK, MBID_CANCEL, MBID_YES});
    EXPECT_EQ(read_set(), PMIFC_END::kCancelled);
    EXPECT_EQ(port.boxes()[1], "Please insert the last floppy disk of the backup set");
    EXPECT_EQ(port.seen(PMIFC_MSG_CANCEL).size(), 1u);
    EXPECT_EQ(restore_trees.pmifc_tree[0], nullptr);
}

// A file that went away after the scan is retried, then skipped: the backup still finishes, but
// the skip is counted and named; the restore brings back the rest.
TEST_F(PmThreads, FilesSkippedAfterErrorsAreCountedAndNamed) {
    put("a.txt", fakes::pattern(100, 1));
    put("dir/gone.txt", fakes::pattern(100, 2));
    pmifc_delayon = TRUE;
    scan("C");
    fs::remove(src / "dir" / "gone.txt");
    port.script({1});
    const PMIFC_OUTCOME& outcome = back_up();
    EXPECT_EQ(outcome.end, PMIFC_END::kFinished);
    EXPECT_EQ(outcome.error_skips, 1u);
    EXPECT_EQ(outcome.skipped, (std::vector<std::string>{"C:\\dir\\gone.txt"}));
    EXPECT_TRUE(logged("File not found.  C:\\dir\\gone.txt"));

    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    EXPECT_EQ(restore().error_skips, 0u);
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});
}

// A restored file that waited in its batch to replace a file could not take its place (a folder
// took the name meanwhile): the engine tells after the file's steps are over, and the thread
// counts and names it among the entries skipped after errors all the same.
TEST_F(PmThreads, AReplacementThatCouldNotBePutInPlaceIsCountedAndNamed) {
    put("a.txt", fakes::pattern(100, 1));
    put("b.txt", fakes::pattern(100, 2));
    pmifc_delayon = TRUE;
    scan("C");
    port.script({1});
    ASSERT_EQ(back_up().end, PMIFC_END::kFinished);
    fakes::write_file(target / "a.txt", std::string("the user's"));

    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    ASSERT_EQ(set_ccconfg_overwrite(CCREST_OVERWRITE_YES), 0u);
    port.on_post = [this](const Seen& s) {
        if (s.text == "Processing file:  D:\\b.txt") {
            fs::remove(target / "a.txt");
            fs::create_directories(target / "a.txt" / "inside");
        }
    };
    const PMIFC_OUTCOME& outcome = restore();
    port.on_post = nullptr;
    EXPECT_EQ(outcome.end, PMIFC_END::kFinished);
    EXPECT_EQ(outcome.error_skips, 1u);
    EXPECT_EQ(outcome.skipped, (std::vector<std::string>{"D:\\a.txt"}));
    const auto logs = port.logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.rfind("D:\\a.txt: the restored file could not take the place of the file "
                          "there (",
                          0) == 0;
    })) << ::testing::PrintToString(logs);
    EXPECT_TRUE(fs::is_directory(target / "a.txt" / "inside"));
    EXPECT_EQ(fakes::read_file(target / "b.txt"), fakes::pattern(100, 2));
    EXPECT_EQ(leftovers(target), std::vector<std::string>{});
}

// Overwrite policy Prompt: unattended nobody answers the dialog, so the existing file is kept
// (a choice, not an error); attended, Yes replaces it.
TEST_F(PmThreads, TheOverwriteQuestionIsAnsweredNoUnattendedAndAskedOtherwise) {
    put("a.txt", fakes::sample_data("text", 500, 1));
    pmifc_delayon = TRUE;
    scan("C");
    port.script({1});
    ASSERT_EQ(back_up().end, PMIFC_END::kFinished);
    fakes::write_file(target / "a.txt", std::string("newer work"));

    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    const PMIFC_OUTCOME& kept = restore();
    EXPECT_EQ(kept.end, PMIFC_END::kFinished);
    EXPECT_EQ(kept.error_skips, 0u);
    EXPECT_TRUE(logged("File not overwritten."));
    EXPECT_EQ(port.seen(PMIFC_MSG_DIALOG).size(), 0u);
    EXPECT_EQ(fakes::read_text(target / "a.txt"), "newer work");

    pmifc_delayon = FALSE;
    port.clear();
    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    port.script({PMRSLT_DID_YES, MBID_OK});
    EXPECT_EQ(restore().end, PMIFC_END::kFinished);
    const auto dialogs = port.seen(PMIFC_MSG_DIALOG);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].mp1, PMRSLT_DLG_OVERWRITE);
    EXPECT_EQ(dialogs[0].text, "D:\\a.txt");
    EXPECT_TRUE(logged("File overwritten."));
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});
}

// A 720 KB set configured for a 1.44 MB drive: the blank first disk is formatted with the set's
// kind, not the drive's, and the set is written as 720 KB disks.
TEST_F(PmThreads, TheFormatOfferedIsTheSetsKind) {
    ASSERT_EQ(set_physical_backup_device(5), 0u);
    put("a.txt", fakes::pattern(1000, 1));
    scan("C");
    port.script({1, MBID_OK});
    EXPECT_EQ(back_up().end, PMIFC_END::kFinished);
    ASSERT_EQ(format_requests.size(), 1u);
    EXPECT_EQ(format_requests[0].mp1, 5u);
    EXPECT_EQ(fs::file_size(disk_path(1)), 737280u);
    USHORT physical = 0;
    get_physical_backup_device(&physical);
    EXPECT_EQ(physical, 5u);
}

// A set of three disks whose middle disk is missing. The autoloader finds no image: unattended
// the request is bounded and the restore cancels, leaving the files wholly on disk 1 restored and
// nothing partial; attended the box names the disk, the user puts it back, and all comes back.
class PmThreadsMissingDisk : public PmThreads {
  protected:
    void SetUp() override {
        PmThreads::SetUp();
        ASSERT_EQ(set_ccconfg_compression(0), 0u);
        put("a.txt", fakes::pattern(2000, 1));                  // wholly on disk 1
        put("big.bin", fakes::pattern(2 * 1457664 + 1000, 2));  // disks 1 to 3
        pmifc_delayon = TRUE;
        scan("C");
        port.script({1, 1, 1});
        ASSERT_EQ(back_up().end, PMIFC_END::kFinished);
        ASSERT_TRUE(fs::exists(disk_path(3)));
        fs::rename(disk_path(2), dir / "aside.img");
        port.clear();
    }
};

TEST_F(PmThreadsMissingDisk, UnattendedTheRequestIsBoundedAndTheRestoreCancels) {
    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    const PMIFC_OUTCOME& outcome = restore();
    EXPECT_EQ(outcome.end, PMIFC_END::kCancelled);
    EXPECT_TRUE(
        logged("Please insert floppy disk number 2 in drive A:.  " + disk_path(2).string()));
    EXPECT_EQ(fakes::read_file(target / "a.txt"), fakes::pattern(2000, 1));
    EXPECT_FALSE(fs::exists(target / "big.bin"));
    EXPECT_EQ(leftovers(target), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(disk_path(2))) << "a restore never creates a disk";
}

TEST_F(PmThreadsMissingDisk, AttendedTheDiskIsPutBackAndAllComesBack) {
    pmifc_delayon = FALSE;
    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    auto format_hook = port.on_request;
    port.on_request = [&](const Seen& s) {
        if (s.text == "Please insert floppy disk number 2 in drive A:.") {
            fs::rename(dir / "aside.img", disk_path(2));
        }
        format_hook(s);
    };
    port.script({MBID_OK, MBID_OK});
    const PMIFC_OUTCOME& outcome = restore();
    EXPECT_EQ(outcome.end, PMIFC_END::kFinished);
    EXPECT_EQ(port.boxes().front(), "Please insert floppy disk number 2 in drive A:.");
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});
}

// Ctrl-C while a disk request waits for an answer: the thread ends at once, cancelled, with no
// partial file and no temporary file, and the abort flag down again.
TEST_F(PmThreadsMissingDisk, AnAbortAtADiskPromptEndsTheRestoreAtOnce) {
    pmifc_delayon = FALSE;
    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    port.script({fakes::kHold});
    ASSERT_EQ(threads->start_pmrest(port, restore_trees), "");
    while (port.held() == 0) std::this_thread::sleep_for(1ms);
    set_abort_status(TRUE);
    ASSERT_TRUE(threads->wait_pmifc_thread(10s));
    EXPECT_EQ(threads->pmifc_outcome().end, PMIFC_END::kCancelled);
    EXPECT_FALSE(fs::exists(target / "big.bin"));
    EXPECT_EQ(leftovers(target), std::vector<std::string>{});
    EXPECT_EQ(get_abort_status(), FALSE);
}

// An index cut short, and its copy damaged past correction, opens with the entries before the
// damage: the user is told, those are restored, and the outcome says the set was damaged. With
// the copy whole the set opens through it, and the log says so.
TEST_F(PmThreads, ADamagedIndexIsReportedAndWhatPrecedesItIsRestored) {
    put("a.txt", fakes::pattern(10, 1));
    put("b.txt", fakes::pattern(10, 2));
    put("c.txt", fakes::pattern(10, 3));
    pmifc_delayon = TRUE;
    scan("C");
    port.script({1});
    ASSERT_EQ(back_up().end, PMIFC_END::kFinished);
    std::vector<BYTE> index = file_on(1, "BAKINDEX.CVB");
    ASSERT_FALSE(index.empty());
    index.resize(index.size() - 4);  // inside the last entry
    put_file_on(1, "BAKINDEX.CVB", index);
    // Its copy damaged past correction too (two rows of its piece).
    for (ULONG row = 0; row < 2; ++row) {
        patch_file_on(1, "BAKINDEX.CVR", row * 1024, std::vector<BYTE>(1024, 0xA5));
    }

    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    EXPECT_EQ(port.notices().back(),
              "The index of this backup set is damaged.  Only the files listed before the damage "
              "can be restored.");
    const PMIFC_OUTCOME& outcome = restore();
    EXPECT_EQ(outcome.end, PMIFC_END::kFinished);
    EXPECT_TRUE(outcome.set_damaged);
    EXPECT_TRUE(fs::exists(target / "b.txt"));
    EXPECT_FALSE(fs::exists(target / "c.txt"));

    fs::remove_all(target);
    fs::create_directories(target);
    port.clear();
    ASSERT_EQ(back_up().end, PMIFC_END::kFinished);  // over the set, on its formatted disk
    index = file_on(1, "BAKINDEX.CVB");
    index.resize(index.size() - 4);
    put_file_on(1, "BAKINDEX.CVB", index);
    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    EXPECT_TRUE(logged(
        "The index BAKINDEX.CVB of the set is damaged; it was read from its copy BAKINDEX.CVR "
        "(0 rows corrected)."));
    EXPECT_FALSE(restore().set_damaged);
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});
}

// Damage in a block: one damaged row is corrected and nothing is reported; two errors in a column
// are more than the check rows correct, so the file in that block is reported corrupted,
// skipped, counted and named, and the others are restored.
TEST_F(PmThreads, ABlockDamagedPastCorrectionSkipsOnlyItsFileAndIsCounted) {
    ASSERT_EQ(set_ccconfg_compression(0), 0u);
    put("after.txt", fakes::pattern(100, 1));
    put("big.bin", fakes::pattern(100000, 2));  // blocks 1 to 4
    pmifc_delayon = TRUE;
    scan("C");
    port.script({1});
    ASSERT_EQ(back_up().end, PMIFC_END::kFinished);
    port.clear();
    std::vector<BYTE> block = file_on(1, "BLK00002.CVB");
    ASSERT_EQ(block.size(), FDLOGIC_BLOCK_SIZE);
    block[5 * 1024 + 40] ^= 0x10;  // one row: corrected
    put_file_on(1, "BLK00002.CVB", block);
    block = file_on(1, "BLK00003.CVB");
    block[2 * 1024 + 17] ^= 0x01;
    block[9 * 1024 + 17] ^= 0x07;
    put_file_on(1, "BLK00003.CVB", block);

    ASSERT_EQ(read_set(), PMIFC_END::kFinished);
    const PMIFC_OUTCOME& outcome = restore();
    EXPECT_EQ(outcome.end, PMIFC_END::kFinished);
    EXPECT_EQ(outcome.error_skips, 1u);
    EXPECT_EQ(outcome.skipped, std::vector<std::string>{"D:\\big.bin"});
    EXPECT_EQ(port.notices(), (std::vector<std::string>{"File is corrupted, unable to restore.",
                                                        "Restore from floppy disk finished."}));
    EXPECT_EQ(fakes::read_file(target / "after.txt"), fakes::pattern(100, 1));
    EXPECT_FALSE(fs::exists(target / "big.bin"));
    EXPECT_EQ(leftovers(target), std::vector<std::string>{});
}

// The desktop pauses before the box that ends an operation (the console does not: every other
// test here ends without it), and the pause ends at once on an abort.
TEST_F(PmThreads, TheDesktopsPauseBeforeTheEndBoxEndsAtOnceOnAnAbort) {
    threads =
        std::make_unique<PmifcThreads>(PMIFC_SETTINGS{.end_pause = true, .on_thread_end = {}});
    put("a.txt", fakes::pattern(100, 1));
    pmifc_delayon = TRUE;
    scan("C");
    port.clear();
    port.script({1});
    ASSERT_EQ(threads->start_pmback(port, backup_trees), "");
    EXPECT_FALSE(threads->wait_pmifc_thread(500ms)) << "no pause";
    EXPECT_TRUE(logged("Processing file:  C:\\a.txt"));
    EXPECT_EQ(port.notices(), std::vector<std::string>{}) << "the end box came before the pause";
    set_abort_status(TRUE);
    ASSERT_TRUE(threads->wait_pmifc_thread(10s));
    EXPECT_EQ(threads->pmifc_outcome().end, PMIFC_END::kCancelled);
}

// A drive that cannot be read is named after the scan; the other drives stay usable, and what
// the scan of a drive left out is logged.
TEST_F(PmThreads, AnUnreadableDriveIsNamedAndTheOthersRemain) {
    put("a.txt", fakes::pattern(10, 1));
    const int sock = fakes::bind_unix_socket(src, "sock");
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(platform::DriveTable::instance().bind_drive('E', (dir / "absent").string()));
    pmifc_delayon = TRUE;
    scan("CE");
    EXPECT_NE(backup_trees.pmifc_tree[0], nullptr);
    EXPECT_EQ(backup_trees.pmifc_tree[1], nullptr);
    EXPECT_EQ(port.notices(),
              (std::vector<std::string>{"The following directory tree was unreadable:  E."}));
    // What the scan left out is in the message log.
    const auto logs = port.logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
        return line.rfind("C:\\sock: ", 0) == 0;
    })) << logs.size();
    ::close(sock);
    EXPECT_EQ(messages(), (std::vector<ULONG>{PMIFC_MSG_PROGRESS, PMIFC_MSG_SHOWTREES}));
}

}  // namespace
