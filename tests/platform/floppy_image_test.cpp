/*
 * Exercises FloppyImage, which serves a drive from a single image file. An absent file or a FIFO
 * is an empty drive, an empty file is a blank disk without sectors, and missing owner write
 * permission means write protection. Formatting truncates the image and appends one track per
 * format_track call. A list file named by floppy_bad_sector_list beside the image marks sectors
 * that fail to read, until a format deletes it. A lock taken through one FloppyImage object shuts
 * out others on the same path.
 */
#include "platform/floppy_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
using platform::FloppyDriveType;
using platform::FloppyGeometry;
using platform::FloppyImage;
using platform::FloppySectorId;

using fakes::plain_layout;
using fakes::write_file;

namespace {

// 720 KB has 80 × 2 × 9 = 1440 sectors; 1.44 MB has 2880.
constexpr FloppyGeometry k720{80, 2, 9};
constexpr FloppyGeometry k144{80, 2, 18};

class FloppyImageTest : public ::testing::Test {
protected:
    // SetUp only picks the path; each test makes the file itself or leaves it absent.
    void SetUp() override { path = (fakes::scratch_dir() / "disk.img").string(); }
    std::string path;
    std::vector<BYTE> sector = std::vector<BYTE>(512);
};

TEST_F(FloppyImageTest, AbsentFileIsAnEmptyDrive) {
    FloppyImage image(path, FloppyDriveType::k1_44M);
    EXPECT_EQ(image.check_ready(), ERROR_NOT_READY);
    EXPECT_EQ(image.read_sectors(k144, 0, sector), ERROR_NOT_READY);
    EXPECT_EQ(image.write_sectors(k144, 0, sector), ERROR_NOT_READY);
    EXPECT_EQ(image.lock(), ERROR_NOT_READY);
    // Even a format does not create the missing file.
    EXPECT_EQ(image.format_track(k144, 0, 0, plain_layout(0, 0, 18)), ERROR_NOT_READY);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FloppyImageTest, AFifoInPlaceOfTheImageIsNoDiskAndIsNeverWaitedOn) {
    ASSERT_TRUE(fakes::make_fifo(path));
    FloppyImage image(path, FloppyDriveType::k1_44M);
    const std::function<APIRET()> calls[] = {
        [&] { return image.check_ready(); },
        [&] { return image.read_sectors(k144, 0, sector); },
        [&] { return image.write_sectors(k144, 0, sector); },
        [&] { return image.lock(); },
        [&] { return image.format_track(k144, 0, 0, plain_layout(0, 0, 18)); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        // An empty optional means the call blocked on the FIFO.
        const std::optional<APIRET> rc = fakes::without_waiting_on(path, calls[i]);
        ASSERT_TRUE(rc.has_value()) << "waited on the FIFO";
        EXPECT_EQ(*rc, ERROR_NOT_READY);
    }
}

TEST_F(FloppyImageTest, EmptyFileIsABlankDiskWithoutSectors) {
    write_file(path, 0, 0);
    FloppyImage image(path, FloppyDriveType::k1_44M);
    EXPECT_EQ(image.check_ready(), NO_ERROR);
    // The file holds zero sectors, so sector 0 lies past the end for reads and writes alike.
    EXPECT_EQ(image.read_sectors(k144, 0, sector), ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(image.write_sectors(k144, 0, sector), ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(fs::file_size(path), 0u) << "a write must not make sectors appear";
}

TEST_F(FloppyImageTest, FormatStartsANewImageAndGrowsItTrackByTrack) {
    // An old, larger image of other data is replaced from track 0 on.
    write_file(path, k144.bytes(), 'x');
    FloppyImage image(path, FloppyDriveType::k1_44M);
    ASSERT_EQ(image.lock(), NO_ERROR);
    // The first track truncates the 2880-sector image of 'x' bytes: cylinder 0, head 0 leaves 9 ×
    // 512 = 4608 bytes, and head 1 doubles that.
    ASSERT_EQ(image.format_track(k720, 0, 0, plain_layout(0, 0, 9)), NO_ERROR);
    EXPECT_EQ(fs::file_size(path), 9u * 512);
    ASSERT_EQ(image.format_track(k720, 0, 1, plain_layout(0, 1, 9)), NO_ERROR);
    EXPECT_EQ(fs::file_size(path), 18u * 512);

    std::vector<BYTE> track(18 * 512);
    ASSERT_EQ(image.read_sectors(k720, 0, track), NO_ERROR);
    // Both formatted tracks read back as filler. Sector 18, cylinder 1 head 0, lies past the
    // file's end.
    EXPECT_EQ(std::count(track.begin(), track.end(), platform::FLOPPY_FORMAT_FILLER), 18 * 512);
    EXPECT_EQ(image.read_sectors(k720, 18, sector), ERROR_SECTOR_NOT_FOUND)
        << "cylinder 1 was never formatted";

    for (USHORT c = 1; c < 80; ++c) {
        for (USHORT h = 0; h < 2; ++h) {
            ASSERT_EQ(image.format_track(k720, c, h, plain_layout(c, h, 9)), NO_ERROR);
        }
    }
    // After all 160 tracks the file holds 1440 × 512 = 737280 bytes. Sector 1440 is past the end,
    // and 1439, the last, is written and read back.
    EXPECT_EQ(fs::file_size(path), k720.bytes());
    EXPECT_EQ(image.read_sectors(k720, k720.total_sectors(), sector), ERROR_SECTOR_NOT_FOUND);
    std::fill(sector.begin(), sector.end(), BYTE{0x5A});
    ASSERT_EQ(image.write_sectors(k720, 1439, sector), NO_ERROR);
    std::vector<BYTE> back(512);
    ASSERT_EQ(image.read_sectors(k720, 1439, back), NO_ERROR);
    EXPECT_EQ(back, sector);
}

// The sectors listed beside the image fail to read, as on the floppy it was copied from; a
// read that touches one fails whole, the others read; a new format forgets the list.
TEST_F(FloppyImageTest, SectorsListedAsUnreadableFailToRead) {
    write_file(path, k144.bytes(), 'x');
    const std::string list = platform::floppy_bad_sector_list(path);
    // Only 7 and 9 are numbers. The comment after #, the leading spaces, the blank line and the
    // noise line must not stop them from being read.
    const std::string text = "# copied from a worn disk\n7\n  9  # second pass failed too\n\nnoise\n";
    write_file(list, text);
    FloppyImage image(path, FloppyDriveType::k1_44M);
    std::vector<BYTE> two(1024);
    // A two-sector read from 6 covers 6 and 7 and fails whole. The reads from 5 (5, 6) and from 10
    // (10, 11) touch no listed sector.
    const struct { ULONG first; std::vector<BYTE>* out; APIRET rc; } reads[] = {
        {7, &sector, ERROR_SECTOR_NOT_FOUND}, {9, &sector, ERROR_SECTOR_NOT_FOUND},
        {8, &sector, NO_ERROR},               {6, &two, ERROR_SECTOR_NOT_FOUND},
        {5, &two, NO_ERROR},                  {10, &two, NO_ERROR},
    };
    for (const auto& r : reads) {
        EXPECT_EQ(image.read_sectors(k144, r.first, *r.out), r.rc) << "from sector " << r.first;
    }
    ASSERT_EQ(image.format_track(k144, 0, 0, plain_layout(0, 0, 18)), NO_ERROR);
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(image.read_sectors(k144, 7, sector), NO_ERROR);
}

TEST_F(FloppyImageTest, FileWithoutOwnerWritePermissionIsWriteProtected) {
    write_file(path, k144.bytes(), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    FloppyImage image(path, FloppyDriveType::k1_44M);
    EXPECT_EQ(image.check_ready(), NO_ERROR);
    EXPECT_EQ(image.read_sectors(k144, 5, sector), NO_ERROR);
    EXPECT_EQ(image.write_sectors(k144, 5, sector), ERROR_WRITE_PROTECT);
    // Unlike the write-protected FloppyDevice, lock() succeeds here. The refusal comes from
    // format_track, and the file keeps its size.
    EXPECT_EQ(image.lock(), NO_ERROR);
    EXPECT_EQ(image.format_track(k144, 0, 0, plain_layout(0, 0, 18)), ERROR_WRITE_PROTECT);
    EXPECT_EQ(fs::file_size(path), k144.bytes());
}

TEST_F(FloppyImageTest, RefusesTrackRequestsTheDriveCannotFormat) {
    write_file(path, k720.bytes(), 'x');
    struct Case {
        const char* what;
        FloppyDriveType drive;
        FloppyGeometry geo;
        USHORT cylinder, head;
        std::vector<FloppySectorId> layout;
    } cases[] = {
        {"18 sectors in a 720 KB drive", FloppyDriveType::k720K, k144, 0, 0, plain_layout(0, 0, 18)},
        {"80 cylinders in a 360 KB drive", FloppyDriveType::k360K, k720, 0, 0, plain_layout(0, 0, 9)},
        {"cylinder beyond the disk", FloppyDriveType::k1_44M, k720, 80, 0, plain_layout(80, 0, 9)},
        {"layout of another head", FloppyDriveType::k1_44M, k720, 0, 0, plain_layout(0, 1, 9)},
        {"too few sectors", FloppyDriveType::k1_44M, k720, 0, 0, plain_layout(0, 0, 8)},
        {"1024-byte sectors", FloppyDriveType::k1_44M, k720, 0, 0,
         [] { auto l = plain_layout(0, 0, 9); l[3].size_code = 3; return l; }()},
        {"sector number twice", FloppyDriveType::k1_44M, k720, 0, 0,
         [] { auto l = plain_layout(0, 0, 9); l[8].sector = 1; return l; }()},
    };
    // One 1440-sector file serves every case through a new FloppyImage. A single size code 3 entry
    // or a repeated sector 1 is enough to refuse an otherwise valid 9-sector layout.
    for (const Case& c : cases) {
        FloppyImage image(path, c.drive);
        EXPECT_EQ(image.format_track(c.geo, c.cylinder, c.head, c.layout), ERROR_GEN_FAILURE)
            << c.what;
        EXPECT_EQ(fs::file_size(path), k720.bytes()) << c.what << ": image changed";
    }
}

TEST_F(FloppyImageTest, InterleavedLayoutFormatsTheSameTrack) {
    write_file(path, 0, 0);
    FloppyImage image(path, FloppyDriveType::k720K);
    std::vector<FloppySectorId> layout;
    // The sectors come in interleaved order 1, 6, 2, 7 and so on, and still make one full track of
    // 9 × 512 bytes.
    for (UCHAR s : {1, 6, 2, 7, 3, 8, 4, 9, 5}) layout.push_back({0, 0, s, 2});
    EXPECT_EQ(image.format_track(k720, 0, 0, layout), NO_ERROR);
    EXPECT_EQ(fs::file_size(path), 9u * 512);
}

TEST_F(FloppyImageTest, LockShutsOutEveryOtherUserOfTheImage) {
    write_file(path, 0, 0);
    FloppyImage holder(path, FloppyDriveType::k720K);
    ASSERT_EQ(holder.lock(), NO_ERROR);
    for (USHORT c = 0; c < 80; ++c) {
        for (USHORT h = 0; h < 2; ++h) {
            ASSERT_EQ(holder.format_track(k720, c, h, plain_layout(c, h, 9)), NO_ERROR);
        }
    }

    // other opens the path after holder has locked it and formatted all 160 tracks.
    FloppyImage other(path, FloppyDriveType::k720K);
    EXPECT_EQ(other.read_sectors(k720, 0, sector), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(other.write_sectors(k720, 0, sector), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(other.lock(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(holder.read_sectors(k720, 0, sector), NO_ERROR);

    ASSERT_EQ(holder.unlock(), NO_ERROR);
    EXPECT_EQ(other.read_sectors(k720, 0, sector), NO_ERROR);
    // After unlock, the other object may read and take the lock itself.
    EXPECT_EQ(other.lock(), NO_ERROR);
}

}  // namespace
