// Backups of folder trees through the engine steps, read back through the floppy logical layer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "backup_fixture.h"
#include "fakes/floppy_support.h"
#include "platform/doserror.h"
#include "fakes/forwarding_drive.h"

namespace {

using namespace bktest;
using fakes::pattern;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes typed(USHORT type, const std::string& rest) {
    Bytes v{BYTE(type), BYTE(type >> 8)};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

[[maybe_unused]] bool has_line(const std::vector<std::string>& log, const std::string& part) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

using Backup = BackupRun;

TEST_F(Backup, ATreeComesBackWithItsDataEasFlagsAndListings) {
    use_media(3);
    put("EMPTY.TXT", {});
    put("EXACT.BIN", pattern(524288, 1));
    put("OVER.BIN", pattern(524289, 2));
    const fs::path readme = put("DOCS/README.TXT", bytes_of("read me"));
    ASSERT_TRUE(fakes::set_user_xattr(readme, ".TYPE", typed(0xFFFD, "Plain Text")));
    ASSERT_TRUE(fakes::set_user_xattr(readme, "one", Bytes{0x42}));
    ASSERT_TRUE(fakes::set_user_xattr(readme, "none", Bytes{}));
    ASSERT_TRUE(fakes::set_user_xattr(mkdir("DOCS"), "dir.ea", typed(0xFFFE, "d")));
    put("DOCS/SUB/DEEP.TXT", bytes_of("deep"));
    mkdir("VOID");
    put(".hidden", bytes_of("h"));
    const fs::path ro = put("RO.TXT", bytes_of("r"));
    ::chmod(ro.c_str(), 0444);
    scan();
    run_backup();

    const std::vector<ReadEntry> set = read_set();
    // The walk's order: the root's listing, then DOCS's, then SUB's.
    std::vector<std::string> paths;
    for (const ReadEntry& r : set) paths.push_back(r.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"\\.hidden", "\\DOCS", "\\EMPTY.TXT", "\\EXACT.BIN",
                                        "\\OVER.BIN", "\\RO.TXT", "\\VOID", "\\DOCS\\README.TXT",
                                        "\\DOCS\\SUB", "\\DOCS\\SUB\\DEEP.TXT"}));
    for (const ReadEntry& r : set) EXPECT_EQ(r.state, r.name == "VOID" ? 4u : 0u) << r.path;
    EXPECT_EQ(entry(set, "\\EMPTY.TXT").data, Bytes{});
    EXPECT_EQ(entry(set, "\\EXACT.BIN").data, pattern(524288, 1));
    EXPECT_EQ(entry(set, "\\OVER.BIN").data, pattern(524289, 2));
    EXPECT_EQ(entry(set, "\\DOCS\\SUB\\DEEP.TXT").data, bytes_of("deep"));
    // Flags: plain 0x07, hidden 0x0F, read-only 0x05, directory 0x27; 0x40 ends each listing,
    // 0x80 the index.
    EXPECT_EQ(entry(set, "\\EMPTY.TXT").flags, 0x07);
    EXPECT_EQ(entry(set, "\\.hidden").flags, 0x0F);
    EXPECT_EQ(entry(set, "\\RO.TXT").flags, 0x05);
    EXPECT_EQ(entry(set, "\\DOCS").flags, 0x27);
    EXPECT_EQ(entry(set, "\\VOID").flags, 0x27 | 0x40);
    EXPECT_EQ(entry(set, "\\DOCS\\SUB").flags, 0x27 | 0x40);
    EXPECT_EQ(entry(set, "\\DOCS\\SUB\\DEEP.TXT").flags, 0x07 | 0x40 | 0x80);
    EXPECT_EQ(entry(set, "\\OVER.BIN").filedatalen, 524289u);

    const ReadEntry* r = find(set, "\\DOCS\\README.TXT");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->eas.size(), 3u);
    std::map<std::string, Bytes> eas;
    for (const ReadEa& ea : r->eas) {
        eas[ea.name] = ea.value;
        EXPECT_EQ(ea.state, CCBACK_EASTATE_COMPLETE);
    }
    EXPECT_EQ(eas[".TYPE"], typed(0xFFFD, "Plain Text"));
    EXPECT_EQ(eas["one"], Bytes{0x42});
    EXPECT_EQ(eas["none"], Bytes{});
    const ReadEntry* docs = find(set, "\\DOCS");
    ASSERT_NE(docs, nullptr);
    ASSERT_EQ(docs->eas.size(), 1u);
    EXPECT_EQ(docs->eas[0].value, typed(0xFFFE, "d"));

    ULONG files = 0, full = 0, part = 0, selected = 0, written = 0, items = 0;
    ccback_get_stats(tree, &files, &full, &part, &selected, &written, &items, nullptr, 0);
    EXPECT_EQ(files, 7u);
    EXPECT_EQ(written, 524288u + 524289u + 7 + 4 + 1 + 1);
    EXPECT_EQ(items, set.size());
}

TEST_F(Backup, DataAndEasCutByDiskChangesComeBackExact) {
    use_media(1);
    // 360 KB disks hold 11 blocks: the big file runs over three disks, and the EA after the data
    // of MID.BIN is cut by the end of a disk.
    put("A.BIN", pattern(700000, 3));
    const fs::path mid = put("MID.BIN", pattern(29696 * 11 - 700000 % (29696 * 11) - 1500, 4));
    ASSERT_TRUE(fakes::set_user_xattr(mid, "split", pattern(3000, 5)));
    put("Z.BIN", pattern(100000, 6));
    scan();
    run_backup();
    EXPECT_EQ(disk_requests, (std::vector<ULONG>{2, 3, 4}));
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set[0].data, pattern(700000, 3));
    EXPECT_EQ(set[1].data.size(), fs::file_size(mid));
    ASSERT_EQ(set[1].eas.size(), 1u);
    EXPECT_EQ(set[1].eas[0].value, pattern(3000, 5));
    EXPECT_EQ(set[2].data, pattern(100000, 6));
    for (const ReadEntry& r : set) EXPECT_EQ(r.state, 0u);
}

// ---- Source reads with faults ----------------------------------------------------------------

// Reads of the file whose path (as the engine names it) is `fault_name` deliver `fault_after`
// bytes and then fail as a disk fault does; `on_read` runs before every read of it.
std::string fault_name;
ULONG fault_after = 0;
ULONG fault_served = 0;
std::function<void()> on_read;

std::string engine_name() {
    std::string name(CCMAXPATH, '\0');
    ccback_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name.data(), 0);
    return name.c_str();
}

APIRET faulty_read(HFILE hf, PVOID buf, ULONG len, PULONG got) {
    if (engine_name() != fault_name) return DosRead(hf, buf, len, got);
    if (on_read) on_read();
    if (fault_served >= fault_after) {
        *got = 0;
        return ERROR_GEN_FAILURE;
    }
    const APIRET rc = DosRead(hf, buf, std::min(len, fault_after - fault_served), got);
    fault_served += *got;
    return rc;
}

class BackupFaults : public BackupRun {
  protected:
    void SetUp() override {
        BackupRun::SetUp();
        fault_name.clear();
        fault_served = 0;
        fault_after = 0;
        on_read = nullptr;
        set_ccback_source_reader(faulty_read);
    }
};

TEST_F(BackupFaults, AReadFaultSkipsItsFileAsIncompleteAndTheNextFileIsExact) {
    use_media(3);
    put("F1.BIN", pattern(600000, 7));
    put("F2.BIN", pattern(70000, 8));
    scan();
    fault_name = "\\F1.BIN";
    fault_after = 524288 + 1000;
    run_backup();
    // Retried once, then skipped: never a stop of the backup.
    std::vector<ULONG> transfer;
    for (const Event& e : events_of(Step::Transfer)) transfer.push_back(e.code);
    EXPECT_EQ(transfer,
              (std::vector<ULONG>{CCBACK_RC_OPEN_FAILED, CCBACK_RC_OPEN_FAILED, CCBACK_RC_OK}));
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].state, CCBACK_STATE_INCOMPLETE);
    const Bytes f1 = pattern(600000, 7);
    EXPECT_EQ(set[0].data, Bytes(f1.begin(), f1.begin() + fault_after));
    EXPECT_EQ(set[1].state, CCBACK_STATE_COMPLETE);
    EXPECT_EQ(set[1].data, pattern(70000, 8));
}

TEST_F(BackupFaults, ACancelInTheMiddleOfAFileRecordsItIncompleteAndTheSetOpens) {
    use_media(3);
    put("A.TXT", bytes_of("first"));
    put("F1.BIN", pattern(600000, 9));
    put("F2.BIN", pattern(1000, 10));
    scan();
    fault_name = "\\F1.BIN";
    fault_after = 524288;
    on_result = [](const Event& e) {
        return e.code == CCBACK_RC_OPEN_FAILED ? Answer::Cancel : Answer::Usual;
    };
    run_backup();
    // The thread closes the entry with state 0 after the cancel; it was not complete.
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].state, CCBACK_STATE_COMPLETE);
    EXPECT_EQ(set[1].name, "F1.BIN");
    EXPECT_EQ(set[1].state, CCBACK_STATE_INCOMPLETE);
    EXPECT_EQ(set[1].data.size(), 524288u);
    EXPECT_TRUE(has_line(log, "C:\\F1.BIN: backed up incomplete"));
}

TEST_F(BackupFaults, AFileThatKeepsChangingWhileItIsReadIsStoredAsReadAndMarked) {
    use_media(3);
    const fs::path grow = put("GROW.BIN", pattern(600000, 11));
    put("SAME.BIN", pattern(600000, 12));
    scan();
    fault_name = "\\GROW.BIN";
    fault_after = 0xFFFFFFFF;
    on_read = [&] { std::ofstream(grow, std::ios::app) << "more"; };
    run_backup();
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].state, CCBACK_STATE_CHANGED);
    // Never more than the size found at the open.
    EXPECT_EQ(set[0].data, pattern(600000, 11));
    EXPECT_EQ(set[1].state, CCBACK_STATE_COMPLETE);
    EXPECT_TRUE(has_line(
        log, "C:\\GROW.BIN: it kept changing while it was read; backed up as it was read."));
}

// ---- Disk changes, cancels and the index ----------------------------------------------------

TEST_F(Backup, ACancelInsideAnEaAtADiskChangeLeavesTheEarlierDiskAsWrittenAndTheNextBackupRuns) {
    use_media(1);
    // The EA begins 1000 bytes before the end of disk 1 and goes on to disk 2.
    const fs::path f = put("F.BIN", pattern(29696 * 11 - 1000, 13));
    ASSERT_TRUE(fakes::set_user_xattr(f, "ea", pattern(3000, 14)));
    scan();
    Bytes disk1;
    on_result = [&](const Event& e) {
        if (e.code != CCBACK_RC_INSERT_DISK) return Answer::Usual;
        disk1 = fakes::read_file(disk_path(1));
        return Answer::Cancel;
    };
    run_backup();
    ASSERT_FALSE(disk1.empty());
    EXPECT_EQ(events_of(Step::Transfer).back().info, "2");
    // Closing the file while its EA was open would have handed the volume the position before
    // the disk change, and the session end would have written disk 1 again.
    EXPECT_TRUE(fakes::read_file(disk_path(1)) == disk1) << "disk 1 was written again";
    EXPECT_FALSE(fs::exists(disk_path(2)));
    EXPECT_TRUE(has_line(log, "the set cannot be read"));

    // The cancelled session released everything: the next backup in the process runs.
    on_result = nullptr;
    use_set(1, 1);
    fs::remove_all(src);
    put("NEXT.TXT", bytes_of("next"));
    scan();
    run_backup();
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].data, bytes_of("next"));
}

TEST_F(Backup, DirectoriesGoneAfterTheScanKeepTheListingsReadable) {
    use_media(3);
    put("A/A1.TXT", bytes_of("a1"));
    put("A/AS/X.TXT", bytes_of("x"));
    put("B/B1.TXT", bytes_of("b1"));
    put("C.TXT", bytes_of("c"));
    put("Z/Z1.TXT", bytes_of("z1"));
    scan();
    fs::remove_all(src / "A");
    fs::remove_all(src / "Z");
    run_backup();
    const std::vector<ReadEntry> set = read_set();
    std::vector<std::string> paths;
    for (const ReadEntry& r : set) paths.push_back(r.path);
    // A leaves nothing; Z, the last of the root's listing, leaves its placeholder; B's listing
    // is read as B's.
    EXPECT_EQ(paths, (std::vector<std::string>{"\\B", "\\C.TXT", "\\Z", "\\B\\B1.TXT"}));
    EXPECT_EQ(entry(set, "\\Z").state, CCBACK_STATE_SKIPPED);
    EXPECT_EQ(entry(set, "\\Z").flags, 0x27 | 0x40);
    EXPECT_EQ(entry(set, "\\B\\B1.TXT").data, bytes_of("b1"));
    // Nothing below A or Z was opened or retried.
    std::vector<std::string> opened;
    for (const Event& e : events_of(Step::Open)) opened.push_back(e.entry);
    opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"\\A", "\\B", "\\C.TXT", "\\Z", "\\B\\B1.TXT"}));
}

TEST_F(Backup, ASelectionWhoseIndexCannotFitOneDiskIsRefusedBeforeAnythingIsWritten) {
    use_media(3);
    ASSERT_EQ(create_ccfilset_dirtree(&tree), 0u);
    // 1 441 792 bytes hold the index of 22 884 entries with 11-byte names beside the extension
    // entry's record: one more is refused.
    const ULONG fit = (11 * 32768 * 4 - 16 - kExtensionRecord) / 63;
    char name[16];
    for (ULONG i = 0; i < fit; ++i) {
        std::snprintf(name, sizeof name, "F%06u.TXT", unsigned(i));
        CCFILSET_HANDLE n = nullptr;
        ASSERT_EQ(insert_ccfilset_file(tree, name, 0x20, 0, 0, 0, 0, 0, 4, nullptr, 0, &n), 0u);
    }
    ASSERT_EQ(select_ccfilset_dir(tree, nullptr, 0, 1), 0u);
    RSLTMGR_HRESULT r = init_ccback('C', "", &h, tree);
    EXPECT_EQ(get_rsltmgr_code(r), CCBACK_RC_OK);
    destroy_rsltmgr_result(r);
    set_abort_status(TRUE);  // ended at once: released without writing
    destroy_rsltmgr_result(deinit_ccback(h));
    set_abort_status(FALSE);

    CCFILSET_HANDLE n = nullptr;
    ASSERT_EQ(insert_ccfilset_file(tree, "ONE.MORE", 0x20, 0, 0, 0, 0, 0, 4, nullptr, 0, &n), 0u);
    ASSERT_EQ(select_ccfilset_file(n, nullptr, 0, 1), 0u);
    const std::vector<std::string> before = files_on(1);
    run_backup();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, CCBACK_RC_MEDIA_FULL);
    EXPECT_TRUE(has_line(log, "one disk's index holds 1441792 bytes, the first " +
                                  std::to_string(fit) + " of them"));
    EXPECT_EQ(files_on(1), before);
}

TEST_F(BackupFaults, AnEntryThatWouldOverflowTheIndexEndsTheWalkAndTheIndexGoesAloneOnTheNextDisk) {
    use_media(1);
    // 360 KB: the index has 11 blocks, 360 448 bytes. 1 150 entries with 250-byte names take
    // 347 316 of them; the EA records that four files gain while the first is read (12 EAs with
    // 250-byte names each; the check at the start saw none) overflow it before the last entries.
    const std::string stem(245, 'n');
    char num[8];
    std::vector<fs::path> gaining;
    for (int i = 0; i < 1150; ++i) {
        std::snprintf(num, sizeof num, "%05d", i);
        const fs::path p = put((i < 5 ? "A" : "B") + stem.substr(1) + num, bytes_of("x"));
        if (i == 0) fault_name = "\\" + p.filename().string();
        if (i > 0 && i < 5) gaining.push_back(p);
    }
    scan();
    fault_after = 0xFFFFFFFF;
    on_read = [&] {
        for (const fs::path& p : gaining) {
            for (int k = 0; k < 12; ++k) {
                fakes::set_user_xattr(p, std::string(248, 'e') + char('a' + k), {1});
            }
        }
        gaining.clear();
    };
    run_backup();
    EXPECT_EQ(events_of(Step::Open).back().code, CCBACK_RC_NO_MORE_FILES);
    EXPECT_TRUE(has_line(log, "the entries written so far keep their index"));
    // The data took one block of disk 1; the index did not fit its other ten slots.
    EXPECT_EQ(events_of(Step::End).front().code, CCBACK_RC_INSERT_DISK);
    EXPECT_EQ(events_of(Step::End).front().info, "2");
    EXPECT_EQ(files_on(2), (std::vector<std::string>{"BAKINDEX.CVB"}));
    const std::vector<ReadEntry> set = read_set();
    const ULONG eas = 4 * 12 * (37 + 249);
    EXPECT_EQ(set.size(), (11 * 32768 - 16 - kExtensionRecord - eas) / 302);
    for (const ReadEntry& r : set) EXPECT_EQ(r.state, CCBACK_STATE_COMPLETE) << r.name;
}

TEST_F(Backup, AFileGrownTo4GiBSinceTheScanIsSkippedNeverWrittenWithAWrappedSize) {
    use_media(3);
    const fs::path big = put("BIG.BIN", bytes_of("small at the scan"));
    put("NEXT.TXT", bytes_of("next"));
    scan();
    fs::resize_file(big, 0x100000000ull + 10);  // sparse: no disk space taken
    run_backup();
    std::vector<std::pair<ULONG, std::string>> opens;
    for (const Event& e : events_of(Step::Open)) opens.push_back({e.code, e.info});
    EXPECT_EQ(opens,
              (std::vector<std::pair<ULONG, std::string>>{{CCBACK_RC_OPEN_FAILED, "C:\\BIG.BIN"},
                                                          {CCBACK_RC_OPEN_FAILED, "C:\\BIG.BIN"},
                                                          {CCBACK_RC_OK, ""}}));
    EXPECT_TRUE(has_line(log, "C:\\BIG.BIN: 4 GiB or larger, skipped."));
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].name, "NEXT.TXT");
}

// ---- EAs over the limits ---------------------------------------------------------------------

TEST_F(Backup, EasOverTheLimitsAreReportedAndTheDataIsStillBackedUp) {
    if (!source_on_tmpfs()) GTEST_SKIP() << "no tmpfs with large user attributes";
    use_media(3);
    const fs::path many = put("MANY.TXT", bytes_of("many"));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(fakes::set_user_xattr(many, "ea" + std::to_string(i), {BYTE(i)}));
    }
    const fs::path sizes = put("SIZES.TXT", bytes_of("sizes"));
    ASSERT_TRUE(fakes::set_user_xattr(sizes, "zero", {}));
    ASSERT_TRUE(fakes::set_user_xattr(sizes, "one", {7}));
    ASSERT_TRUE(fakes::set_user_xattr(sizes, "max", pattern(65535, 15)));
    scan();
    run_backup();
    const std::vector<Event> opens = events_of(Step::Open);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].code, CCBACK_RC_EA_FAILED);
    EXPECT_EQ(opens[0].info, "C:\\MANY.TXT");
    EXPECT_EQ(opens[1].code, CCBACK_RC_OK);
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].data, bytes_of("many"));
    EXPECT_EQ(set[0].state, CCBACK_STATE_COMPLETE);
    EXPECT_TRUE(set[0].eas.empty());
    std::map<std::string, Bytes> eas;
    for (const ReadEa& ea : set[1].eas) eas[ea.name] = ea.value;
    EXPECT_EQ(eas.size(), 3u);
    EXPECT_EQ(eas["zero"], Bytes{});
    EXPECT_EQ(eas["one"], Bytes{7});
    EXPECT_EQ(eas["max"], pattern(65535, 15));
}

// ---- Disk writes that fail ------------------------------------------------------------------

// The drive of A: with its writes to the data area of a 360 KB disk (from sector 12) refused as
// write protected while `protect` is set; the file system's own sectors are still written.
class ProtectableDrive : public fakes::ForwardingDrive {
  public:
    static constexpr ULONG kDataSector = 12;
    ProtectableDrive(std::unique_ptr<platform::FloppyDrive> inner, const bool& protect)
        : ForwardingDrive(std::move(inner)), protect_(protect) {}
    APIRET write_sectors(const platform::FloppyGeometry& g, ULONG f,
                         std::span<const BYTE> d) override {
        return protect_ && f >= kDataSector ? ERROR_WRITE_PROTECT : ForwardingDrive::write_sectors(g, f, d);
    }

  private:
    const bool& protect_;
};

TEST_F(Backup, AWriteProtectedDiskPutRightIsWrittenAndTheNextDiskIsAskedFor) {
    use_media(1);
    bool protect = true;
    platform::set_floppy_opener([&](char letter) -> std::unique_ptr<platform::FloppyDrive> {
        auto inner = platform::open_floppy_drive(letter);
        if (!inner) return nullptr;
        return std::make_unique<ProtectableDrive>(std::move(inner), protect);
    });
    const fs::path big = put("BIG.BIN", pattern(400000, 16));
    ASSERT_TRUE(fakes::set_user_xattr(big, "after", pattern(2000, 17)));
    scan();
    on_result = [&](const Event& e) {
        if (e.code == CCBACK_RC_WRITE_PROTECTED) protect = false;
        return Answer::Usual;
    };
    run_backup();
    std::vector<std::pair<ULONG, std::string>> transfer;
    for (const Event& e : events_of(Step::Transfer)) transfer.push_back({e.code, e.info});
    // Disk 1 is written once the protection is off; then disk 2 is asked for before a byte more
    // is written, so that it never lands on the disk just written.
    EXPECT_EQ(transfer, (std::vector<std::pair<ULONG, std::string>>{{CCBACK_RC_WRITE_PROTECTED, ""},
                                                                    {CCBACK_RC_INSERT_DISK, "2"},
                                                                    {CCBACK_RC_OK, ""}}));
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].data, pattern(400000, 16));
    ASSERT_EQ(set[0].eas.size(), 1u);
    EXPECT_EQ(set[0].eas[0].value, pattern(2000, 17));
}

// The figure a progress display reads, taken at every write of a sector of the data area (from
// sector 12 of a 360 KB disk): it moves as the blocks of a disk are written, never counts data
// still waiting in the media buffer, and reaches the whole file at the end.
class ProgressReadingDrive : public fakes::ForwardingDrive {
  public:
    ProgressReadingDrive(std::unique_ptr<platform::FloppyDrive> inner, std::vector<ULONG>& seen)
        : ForwardingDrive(std::move(inner)), seen_(seen) {}
    APIRET write_sectors(const platform::FloppyGeometry& g, ULONG f,
                         std::span<const BYTE> d) override {
        if (f >= ProtectableDrive::kDataSector) {
            ULONG written = 0;
            ccback_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, &written, nullptr,
                             nullptr, 0);
            seen_.push_back(written);
        }
        return ForwardingDrive::write_sectors(g, f, d);
    }

  private:
    std::vector<ULONG>& seen_;
};

TEST_F(Backup, TheBytesWrittenMoveBlockByBlockAsADiskIsWritten) {
    use_media(1);
    std::vector<ULONG> seen;
    platform::set_floppy_opener([&](char letter) -> std::unique_ptr<platform::FloppyDrive> {
        auto inner = platform::open_floppy_drive(letter);
        if (!inner) return nullptr;
        return std::make_unique<ProgressReadingDrive>(std::move(inner), seen);
    });
    put("BIG.BIN", pattern(600000, 18));  // two 360 KB disks of blocks that do not compress
    scan();
    run_backup();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LT(seen.front(), 40000u) << "the first block's write counts no more than it holds";
    std::vector<ULONG> distinct = seen;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GT(distinct.size(), 10u) << "the figure moves with the blocks, not a disk at a time";
    ULONG written = 0;
    ccback_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, &written, nullptr, nullptr, 0);
    EXPECT_EQ(written, 600000u);
}

// ---- What the entries carry -----------------------------------------------------------------

TEST_F(Backup, HostTimesOutsideTheTimestampsRangeAreClampedNeverWrapped) {
    use_media(3);
    const fs::path late = put("LATE.TXT", bytes_of("l"));
    const fs::path early = put("EARLY.TXT", bytes_of("e"));
    auto set_mtime = [](const fs::path& p, int year) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = 5;
        tm.tm_mday = 1;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        const timespec t[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    };
    set_mtime(late, 2100);
    set_mtime(early, 1975);
    scan();
    run_backup();
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 2u);
    CVTIME_TIMESTAMP last = 0, first = 0;
    encode_cvtime_timestamp(&last, 23, 59, 58, 31, 12, 2097);
    encode_cvtime_timestamp(&first, 0, 0, 0, 1, 1, 1980);
    EXPECT_EQ(entry(set, "\\LATE.TXT").write_time, last);
    EXPECT_EQ(entry(set, "\\EARLY.TXT").write_time, first);
}

TEST_F(Backup, LockedFilesAreReadWithoutTheLockOnlyWhenTheyAreProgramsLibrariesOrProfiles) {
    use_media(3);
    struct Case {
        std::string name;
        bool backed_up;
    };
    const Case cases[] = {{"A.DAT", false}, {"B.dll", true}, {"C.Exe", true},
                          {"D.INI", true},  {"E.TXT", true}, {"Z.DAT", false}};
    std::vector<int> locks;
    for (const Case& c : cases) {
        const fs::path p = put(c.name, bytes_of(c.name));
        if (c.name == "E.TXT") continue;  // not locked at all
        // Another open holds a write lock: "deny write" cannot be had.
        const int fd = ::open(p.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
        locks.push_back(fd);
    }
    scan();
    run_backup();
    for (int fd : locks) ::close(fd);
    const std::vector<ReadEntry> set = read_set();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadEntry* r = find(set, "\\" + c.name);
        if (c.backed_up) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->data, bytes_of(c.name));
            EXPECT_EQ(r->state, CCBACK_STATE_COMPLETE);
        } else if (c.name == "Z.DAT") {
            // The last of the listing leaves its placeholder.
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->state, CCBACK_STATE_SKIPPED);
            EXPECT_EQ(r->flags, 0x07 | 0x40 | 0x80);
            EXPECT_TRUE(r->data.empty());
        } else {
            EXPECT_EQ(r, nullptr);
        }
    }
    std::vector<std::pair<std::string, ULONG>> sharing;
    for (const Event& e : events_of(Step::Open)) {
        if (e.code == CCBACK_RC_SHARING) sharing.push_back({e.info, e.code});
    }
    EXPECT_EQ(sharing.size(), 4u);  // each of the two tried twice
}

}  // namespace
