/*
 * Exercises FloppyImageSet, which serves a drive from a folder of images named DISKnnn.IMG with
 * three digits, one of them loaded at a time. Checking, reading or writing a missing disk creates
 * neither file nor folder. provide_disk makes a blank image when the disk is absent, and
 * formatting writes to the loaded disk. The loaded disk is shared between FloppyImageSet objects
 * on the same folder, except that a lock keeps the holder's disk. Only non-empty images with
 * uppercase names count toward last_disk.
 */
#include "platform/floppy_imageset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fifo_watchdog.h"
#include "fakes/files.h"
#include "fakes/floppy_support.h"
#include "fakes/scratch_dir.h"
#include "platform/doserror.h"

namespace fs = std::filesystem;
using platform::FLOPPY_LAST_DISK;
using platform::FloppyDriveType;
using platform::FloppyGeometry;
using platform::FloppyImageSet;
using platform::FloppySectorId;

using fakes::plain_layout;
using fakes::write_file;

namespace {

constexpr FloppyGeometry k720{80, 2, 9};

class FloppyImageSetTest : public ::testing::Test {
protected:
    // SetUp names a folder that does not exist yet; the tests that need it create it.
    void SetUp() override { folder = fakes::scratch_dir() / "set"; }
    fs::path folder;
    std::vector<BYTE> sector = std::vector<BYTE>(512);
};

TEST_F(FloppyImageSetTest, ReadingNeverCreatesADiskProvidingOneDoes) {
    FloppyImageSet drive(folder.string(), FloppyDriveType::k1_44M);
    drive.select_disk(3);
    EXPECT_EQ(drive.current_disk(), 3u);
    // A disk that is not there is an empty drive, whatever is asked of it short of a format.
    EXPECT_EQ(drive.check_ready(), ERROR_NOT_READY);
    EXPECT_EQ(drive.read_sectors(k720, 0, sector), ERROR_NOT_READY);
    EXPECT_EQ(drive.write_sectors(k720, 0, sector), ERROR_NOT_READY);
    // A missing disk answers ERROR_NOT_READY, and none of these calls made the folder.
    EXPECT_FALSE(fs::exists(folder)) << "reading made the folder";

    // Before a set is written on it the disk is made blank, folder and all.
    ASSERT_EQ(drive.provide_disk(), NO_ERROR);
    ASSERT_TRUE(fs::exists(folder / "DISK003.IMG"));
    EXPECT_EQ(fs::file_size(folder / "DISK003.IMG"), 0u);
    EXPECT_EQ(drive.check_ready(), NO_ERROR);
    EXPECT_EQ(drive.read_sectors(k720, 0, sector), ERROR_SECTOR_NOT_FOUND);
    // Numbers are zero-padded to three digits, so 12 becomes DISK012.IMG.
    EXPECT_EQ(drive.disk_path(12), (folder / "DISK012.IMG").string());

    // A disk that is there stays as it is.
    write_file(folder / "DISK003.IMG", k720.bytes(), 3);
    ASSERT_EQ(drive.provide_disk(), NO_ERROR);
    EXPECT_EQ(fs::file_size(folder / "DISK003.IMG"), k720.bytes());
    drive.select_disk(1000);
    // Disk 1000 would need four digits and cannot be provided.
    EXPECT_EQ(drive.provide_disk(), ERROR_NOT_READY);
}

TEST_F(FloppyImageSetTest, LastDiskIsTheHighestNumberedImagePresent) {
    fs::create_directories(folder);
    // Only DISK001, DISK002 and DISK010 count. Lowercase names, one- or four-digit numbers,
    // letters and other extensions are ignored, so the last disk is 10.
    for (const char* name : {"DISK001.IMG", "DISK002.IMG", "DISK010.IMG", "disk020.img",
                             "DISK0100.IMG", "DISK1.IMG", "DISKABC.IMG", "DISK011.BAK"}) {
        write_file(folder / name, 0, 0);
    }
    // A trailing slash on the folder name is accepted.
    FloppyImageSet drive(folder.string() + "/", FloppyDriveType::k1_44M);
    EXPECT_EQ(drive.current_disk(), 10u) << "before any selection the drive holds the last disk";
    drive.select_disk(1);
    EXPECT_EQ(drive.current_disk(), 1u);
    drive.select_disk(FLOPPY_LAST_DISK);
    EXPECT_EQ(drive.current_disk(), 10u);
}

TEST_F(FloppyImageSetTest, BlankDisksAboveTheSetAreNotItsLastDisk) {
    // A read that asked for a disk beyond the set left a blank image behind; the set's last disk
    // is still the highest one that holds something.
    fs::create_directories(folder);
    write_file(folder / "DISK001.IMG", k720.bytes(), 1);
    write_file(folder / "DISK002.IMG", k720.bytes(), 2);
    // DISK003.IMG is empty, so it does not count and the last disk is 2.
    write_file(folder / "DISK003.IMG", 0, 0);
    FloppyImageSet drive(folder.string(), FloppyDriveType::k720K);
    drive.select_disk(FLOPPY_LAST_DISK);
    EXPECT_EQ(drive.current_disk(), 2u);
}

TEST_F(FloppyImageSetTest, EmptyFolderHoldsDiskOneAndReadingItCreatesNothing) {
    fs::create_directories(folder);
    FloppyImageSet drive(folder.string(), FloppyDriveType::k1_44M);
    drive.select_disk(FLOPPY_LAST_DISK);
    // With no images, last_disk is 0 while selecting FLOPPY_LAST_DISK loads disk 1. Checking that
    // disk creates nothing.
    EXPECT_EQ(drive.current_disk(), 1u);
    EXPECT_EQ(drive.last_disk(), 0u);
    EXPECT_EQ(drive.check_ready(), ERROR_NOT_READY);
    EXPECT_EQ(drive.read_sectors(k720, 0, sector), ERROR_NOT_READY);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(FloppyImageSetTest, RemovingTheDisksAboveALastDiskLeavesEverythingElse) {
    fs::create_directories(folder);
    const char* kept[] = {"DISK001.IMG", "DISK002.IMG", "disk020.img", "DISK005.BAK", "NOTES.TXT"};
    for (const char* name : kept) write_file(folder / name, 512, 1);
    for (const char* name : {"DISK003.IMG", "DISK010.IMG"}) write_file(folder / name, 512, 2);
    write_file(folder / "DISK004.IMG", 0, 0);  // blank disks above the set go too
    FloppyImageSet drive(folder.string(), FloppyDriveType::k1_44M);
    EXPECT_EQ(drive.last_disk(), 10u);
    drive.select_disk(3);
    ASSERT_EQ(drive.check_ready(), NO_ERROR);

    // Removal takes DISK003, the blank DISK004 and DISK010, and leaves every name that never
    // counted as a disk. last_disk drops to 2, and the loaded disk 3 is no longer ready.
    EXPECT_EQ(drive.remove_disks_above(2), NO_ERROR);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> want(std::begin(kept), std::end(kept));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_EQ(drive.last_disk(), 2u);
    EXPECT_EQ(drive.check_ready(), ERROR_NOT_READY) << "the loaded disk 3 is gone";
}

TEST_F(FloppyImageSetTest, AFifoNamedLikeADiskIsNoDiskAndIsNeverWaitedOn) {
    fs::create_directories(folder);
    ASSERT_TRUE(fakes::make_fifo(folder / "DISK001.IMG"));
    FloppyImageSet drive(folder.string(), FloppyDriveType::k720K);
    drive.select_disk(1);
    struct Case {
        const char* call;
        std::function<APIRET()> run;
        APIRET rc;
    } cases[] = {
        {"check_ready", [&] { return drive.check_ready(); }, ERROR_NOT_READY},
        {"read_sectors", [&] { return drive.read_sectors(k720, 0, sector); }, ERROR_NOT_READY},
        {"write_sectors", [&] { return drive.write_sectors(k720, 0, sector); }, ERROR_NOT_READY},
        {"provide_disk", [&] { return drive.provide_disk(); }, NO_ERROR},
        {"lock", [&] { return drive.lock(); }, ERROR_NOT_READY},
        {"format_track", [&] { return drive.format_track(k720, 0, 0, plain_layout(0, 0, 9)); },
         ERROR_NOT_READY},
    };
    // provide_disk reports NO_ERROR yet leaves the FIFO in place, as the status check after the
    // loop shows. The other calls report an empty drive, and the FIFO never counts as a disk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const std::optional<APIRET> rc = fakes::without_waiting_on(folder / "DISK001.IMG", c.run);
        ASSERT_TRUE(rc.has_value()) << "waited on the FIFO";
        EXPECT_EQ(*rc, c.rc);
    }
    EXPECT_EQ(drive.last_disk(), 0u);
    EXPECT_EQ(fs::status(folder / "DISK001.IMG").type(), fs::file_type::fifo);
}

TEST_F(FloppyImageSetTest, LoadedDiskBelongsToTheFolderNotToOneDriveObject) {
    fs::create_directories(folder);
    write_file(folder / "DISK001.IMG", k720.bytes(), 1);
    write_file(folder / "DISK002.IMG", k720.bytes(), 2);
    FloppyImageSet first(folder.string(), FloppyDriveType::k720K);
    FloppyImageSet second(folder.string(), FloppyDriveType::k720K);

    // A selection made through either object changes what the other reads.
    first.select_disk(1);
    ASSERT_EQ(second.read_sectors(k720, 0, sector), NO_ERROR);
    EXPECT_EQ(sector[0], 1);
    second.select_disk(2);
    EXPECT_EQ(first.current_disk(), 2u);
    ASSERT_EQ(first.read_sectors(k720, 0, sector), NO_ERROR);
    EXPECT_EQ(sector[0], 2);
}

TEST_F(FloppyImageSetTest, FormatFormatsTheLoadedDiskAndKeepsItWhileLocked) {
    fs::create_directories(folder);
    write_file(folder / "DISK001.IMG", k720.bytes(), 1);
    FloppyImageSet formatter(folder.string(), FloppyDriveType::k720K);
    formatter.select_disk(2);
    // lock() succeeds on disk 2 although its image does not exist yet, and the format then creates
    // it with one 9-sector track.
    ASSERT_EQ(formatter.lock(), NO_ERROR);
    // Someone else asks for disk 1 in the middle of the format: the format stays on disk 2.
    FloppyImageSet other(folder.string(), FloppyDriveType::k720K);
    other.select_disk(1);
    std::vector<FloppySectorId> layout;
    for (UCHAR s = 1; s <= 9; ++s) layout.push_back({0, 0, s, 2});
    ASSERT_EQ(formatter.format_track(k720, 0, 0, layout), NO_ERROR);
    ASSERT_EQ(formatter.unlock(), NO_ERROR);

    EXPECT_EQ(fs::file_size(folder / "DISK002.IMG"), 9u * 512);
    // Disk 1 keeps its full 1440 sectors, so other's selection did not redirect the format.
    EXPECT_EQ(fs::file_size(folder / "DISK001.IMG"), k720.bytes());
}

TEST_F(FloppyImageSetTest, DiskNumbersBeyondThreeDigitsLeaveTheDriveEmpty) {
    FloppyImageSet drive(folder.string(), FloppyDriveType::k1_44M);
    // Without any folder or file, disk 1000 is simply an empty drive.
    drive.select_disk(1000);
    EXPECT_EQ(drive.check_ready(), ERROR_NOT_READY);
    EXPECT_EQ(drive.read_sectors(k720, 0, sector), ERROR_NOT_READY);
}

}  // namespace
