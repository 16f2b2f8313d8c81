// Disks and image sets used again for a new set: whatever the new set leaves on them, no older
// set can be opened over its blocks, and reading a set never makes a disk. Every case is a round
// trip through the layer on 360 KB disks (11 blocks per disk), written without compression so
// that the block counts follow from the sizes: a block carries 29 696 stream bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/patterns.h"
#include "fdlogic_fixture.h"
#include "media/fdlogic.h"

namespace {

namespace fs = std::filesystem;
using fakes::pattern;
using fdltest::blocks;
using fdltest::entry;
using fdltest::FdlogicDisks;
using fdltest::index_files;
using fdltest::TestEntry;
using fdltest::with_index;

constexpr ULONG k360 = 1;
constexpr ULONG kBlockData = 29696;  // stream bytes per stored block
constexpr ULONG kSlots = 11;         // blocks per 360 KB disk

class FdlogicReuse : public FdlogicDisks {
  protected:
    // A new set whose backup is cancelled once its first disk is written: one entry of `data`
    // (more than a disk holds) is written up to the disk change, then the volume is closed with
    // no index written, as a backup stopped at the request for disk 2 leaves it.
    void cancel_after_first_disk(const std::vector<BYTE>& data) {
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, FDLOGIC_COMPR_NONE, media, &disks),
                  FDLOGIC_RC_OK);
        FDLOGIC_HFILE fh = nullptr;
        ASSERT_EQ(
            openwrite_fdlogic_file(vol, &fh, "NEW.DAT", 7, 0x07, 0x20, 0, 0, 0, ULONG(data.size())),
            FDLOGIC_RC_OK);
        ULONG disk = 0, taken = 0;
        ULONG rc = write_fdlogic_file(fh, data.data(), ULONG(data.size()), &disk, &taken);
        while (settle(rc) == FDLOGIC_RC_UNFORMATTED) {
            rc = rewrite_fdlogic_file(fh, &disk);
            if (rc == FDLOGIC_RC_OK) rc = FDLOGIC_RC_DISK_FULL;  // the disk is written now
        }
        ASSERT_EQ(rc, FDLOGIC_RC_DISK_FULL);
        ASSERT_EQ(disk, 2u);
        ASSERT_EQ(deinit_fdlogic(vol), FDLOGIC_RC_OK);
        vol = nullptr;
    }

    // The status of opening the set for reading; the volume is closed again at once.
    ULONG open_for_reading() {
        ULONG disks = 0;
        const ULONG rc = init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, media, &disks);
        if (vol != nullptr) deinit_fdlogic(vol);
        vol = nullptr;
        return rc;
    }

    // The DISKnnn.IMG files of the image-set folder.
    std::vector<std::string> disks_in_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(set_dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A complete set, then a new backup into the same drive stopped after its first disk. An
// image-set folder keeps its last good set until the new one is complete: the old set opens and
// reads back whole, and nothing of the new one is left. On an image file the disk was written in
// place: the old index named the old entries over blocks that now hold new data; it must be
// gone, so that opening the set asks for its last disk instead of handing out old names over new
// bytes.
TEST_F(FdlogicReuse, ACancelledBackupKeepsAnImageSetsOldSetAndLeavesAnImageNoIndex) {
    struct Case {
        const char* what;
        bool image_file;     // one image file (a drive whose disk the user changes) or a folder
        std::size_t before;  // stream bytes of the complete set written first
    } cases[] = {
        {"one-disk set in an image-set folder", false, 100000},
        {"two-disk set in an image-set folder", false, 500000},
        {"one-disk set on an image file", true, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "set");
        use_set(k360);
        if (c.image_file) {
            format_disk(1, k360);
            ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', disk_path(1).string()));
        }
        const std::vector<TestEntry> old = {entry("OLD.DAT", pattern(c.before, 1))};
        write_set(old, FDLOGIC_COMPR_NONE);
        ASSERT_EQ(open_for_reading(), FDLOGIC_RC_OK) << "the old set is complete";
        const std::vector<std::string> folder = disks_in_folder();

        cancel_after_first_disk(pattern(2 * kSlots * kBlockData - 1000, 2));
        if (c.image_file) {
            EXPECT_EQ(open_for_reading(), FDLOGIC_RC_NOT_FOUND);
            EXPECT_EQ(files_on(1), blocks(1, kSlots)) << "disk 1 holds the new blocks, no index";
            continue;
        }
        EXPECT_EQ(disks_in_folder(), folder) << "the new set's disks are gone with it";
        read_and_compare(old);
    }
}

// A shorter set after a longer one: the older set's disks above the new last disk go when the
// new index is written, so the autoloader's last disk is the new set's.
TEST_F(FdlogicReuse, AShorterSetRemovesTheOlderTailOfTheImageSet) {
    struct Case {
        const char* what;
        std::size_t size;                       // stream bytes of the new set
        std::vector<std::string> disk1, disk2;  // files on disks 1 and 2 afterwards
        std::vector<std::string> folder;
    } cases[] = {
        {"index beside the blocks on disk 1",
         100000,
         with_index(blocks(1, 4)),
         {},
         {"DISK001.IMG"}},
        // The data fill disk 1 to its last slot: the index goes alone to disk 2, which loses the
        // older set's blocks there.
        {"index alone on disk 2",
         kSlots * kBlockData,
         blocks(1, kSlots),
         index_files(),
         {"DISK001.IMG", "DISK002.IMG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "set");
        use_set(k360);
        write_set({entry("OLD.DAT", pattern(28 * kBlockData, 3))}, FDLOGIC_COMPR_NONE);
        ASSERT_EQ(disks_in_folder(),
                  (std::vector<std::string>{"DISK001.IMG", "DISK002.IMG", "DISK003.IMG"}));

        const std::vector<TestEntry> shorter = {entry("NEW.DAT", pattern(c.size, 4))};
        write_set(shorter, FDLOGIC_COMPR_NONE);
        EXPECT_EQ(disks_in_folder(), c.folder);
        EXPECT_EQ(files_on(1), c.disk1);
        if (!c.disk2.empty()) {
            EXPECT_EQ(files_on(2), c.disk2);
        }
        select_fdlogic_disk('A', platform::FLOPPY_LAST_DISK);
        EXPECT_EQ(loaded_disk(), c.folder.size()) << "the autoloader's last disk";
        read_and_compare(shorter);
    }
}

// Disks of an older set put back in another order: each disk of the new set gives up the
// blocks that are not its own before any of its blocks is written. A full disk of old blocks
// leaves no room for new ones, so writing fails unless they go first.
TEST_F(FdlogicReuse, ADiskLosesTheOlderSetsBlocksBeforeItsOwnAreWritten) {
    use_set(k360);
    write_set({entry("OLD.DAT", pattern(20 * kBlockData - 100, 5))}, FDLOGIC_COMPR_NONE);
    ASSERT_EQ(files_on(2), with_index(blocks(12, 20)));
    fs::rename(disk_path(1), set_dir / "swap");
    fs::rename(disk_path(2), disk_path(1));
    fs::rename(set_dir / "swap", disk_path(2));
    formats = 0;

    const std::vector<TestEntry> fresh = {entry("NEW.DAT", pattern(13 * kBlockData + 7, 6))};
    write_set(fresh, FDLOGIC_COMPR_NONE);
    EXPECT_EQ(formats, 0) << "the old disks are reused as they are";
    EXPECT_EQ(files_on(1), blocks(1, kSlots));
    EXPECT_EQ(files_on(2), with_index(blocks(12, 14)));
    read_and_compare(fresh);
}

// Reading looks for disks and never makes one: a missing disk is the request to insert it.
TEST_F(FdlogicReuse, ReadingNeverCreatesADisk) {
    use_set(k360);
    EXPECT_EQ(open_for_reading(), FDLOGIC_RC_NOT_FOUND) << "an empty folder";
    EXPECT_TRUE(fs::is_empty(set_dir));

    // A folder named for a set but not made yet stays unmade.
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', (dir / "later").string() + "/"));
    EXPECT_EQ(open_for_reading(), FDLOGIC_RC_NOT_FOUND);
    EXPECT_FALSE(fs::exists(dir / "later"));

    // A set whose first disk is missing: reading its first entry asks for disk 1.
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', set_dir.string()));
    const std::vector<BYTE> data = pattern(15 * kBlockData, 7);
    write_set({entry("F", data)}, FDLOGIC_COMPR_NONE);
    fs::remove(disk_path(1));
    ULONG disks = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, media, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
    std::vector<BYTE> buf(1000);
    ULONG disk = 0, got = 0;
    EXPECT_EQ(read_fdlogic_file(fh, buf.data(), ULONG(buf.size()), &disk, &got),
              FDLOGIC_RC_NOT_FOUND);
    EXPECT_EQ(disk, 1u);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(fs::exists(disk_path(1)));
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
}

}  // namespace
