/*
 * Checks the physical floppy format calls (start, format each track, end), the device query and
 * the media query against image files bound to drive letters, image-set folders and a fake floppy
 * controller. The fixture binds A: to a.img in a sandbox folder as a 1.44 MB drive before the
 * image exists; a test creates the image when it needs a disk. A format is the sequence start,
 * then format_fdphys_track for tracks 0 to count-1, then end, and while a handle is open the drive
 * refuses other queries and formats. The tests cover the boot sector templates, the layout a
 * format leaves, cancelled and failing formats, and the order of controller calls with their
 * retries.
 */
#include "device/fdphys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fakes/files.h"
#include "fakes/floppy_fake_device.h"
#include "fakes/sandbox.h"
#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"

namespace fs = std::filesystem;
using platform::DriveTable;
using platform::FloppyDriveType;

namespace {

class Fdphys : public fakes::Sandbox {
protected:
    // A: is bound before a.img exists, so a query with no image written first sees an empty drive
    // and answers FDPHYS_RC_NOT_READY.
    void SetUp() override {
        fakes::Sandbox::SetUp();
        image = dir / "a.img";
        bind('A', image.string(), FloppyDriveType::k1_44M);
    }

    // ASSERT in a static void helper only leaves the helper on failure; the test goes on running.
    static void bind(char letter, const std::string& path, FloppyDriveType type) {
        ASSERT_TRUE(DriveTable::instance().bind_floppy(letter, path));
        ASSERT_TRUE(DriveTable::instance().set_drive_type(letter, type));
    }

    // A whole format as the format thread runs it; returns the first failing status.
    static APIRET format(char letter, USHORT mediaid, ULONG* tracks_done = nullptr) {
        // A failing start hands back its status before any handle exists, so end is never called
        // then.
        FDPHYS_HFMT hfmt = nullptr;
        ULONG count = 0;
        if (APIRET rc = start_fdphys_standardformat(letter, mediaid, &hfmt, &count)) return rc;
        APIRET rc = FDPHYS_RC_OK;
        ULONG track = 0;
        // The loop stops at the first failing track, but ++track still runs after it, so
        // tracks_done counts the tracks tried, the failed one included: a failure on track 0
        // reports 1, a clean 1.44 MB run reports 80.
        for (; track < count && rc == FDPHYS_RC_OK; ++track) rc = format_fdphys_track(hfmt, track);
        if (tracks_done != nullptr) *tracks_done = track;
        // The end call receives 1 after every track succeeded and 2 otherwise; a track error is
        // returned in place of the end status.
        const APIRET end = end_fdphys_format(hfmt, rc == FDPHYS_RC_OK ? 1 : 2);
        return rc != FDPHYS_RC_OK ? rc : end;
    }

    // Reads the whole image on each call and cuts out sector `linear`: linear 1 is bytes 512 to
    // 1023.
    std::vector<BYTE> sector(ULONG linear) const {
        const std::vector<BYTE> all = fakes::read_file(image);
        return {all.begin() + linear * 512, all.begin() + (linear + 1) * 512};
    }
    // Also true for an empty vector, so a slice that holds no bytes passes.
    static bool all_zero(const std::vector<BYTE>& s) {
        return std::all_of(s.begin(), s.end(), [](BYTE b) { return b == 0; });
    }

    fs::path image;
};

TEST_F(Fdphys, BootSectorTemplatesCarryTheParameterBlockOfTheirFormat) {
    // Expected values: the parameter block table of the four standard formats.
    struct Case {
        const std::array<BYTE, 512>* boot;
        BYTE spc;
        USHORT root, total;
        BYTE media;
        USHORT fat, spt;
        ULONG serial;
    } cases[] = {
        {&boot360, 2, 112, 720, 0xFD, 2, 9, 0xE23ECC15},
        {&boot720, 2, 112, 1440, 0xF9, 3, 9, 0xA23E1C14},
        {&boot12, 1, 224, 2400, 0xF9, 7, 15, 0xE2035C15},
        {&boot144, 1, 224, 2880, 0xF0, 9, 18, 0x220FE014},
    };
    // Little-endian 16-bit read: bytes 0x40 0x0B at offsets 19 and 20 give 0x0B40 = 2880, the
    // total sectors of a 1.44 MB disk.
    auto u16 = [](const std::array<BYTE, 512>& s, int at) { return s[at] | s[at + 1] << 8; };
    auto u32 = [&](const std::array<BYTE, 512>& s, int at) {
        return ULONG(u16(s, at)) | ULONG(u16(s, at + 2)) << 16;
    };
    // The checks follow the FAT boot sector layout: bytes per sector at 11, sectors per cluster at
    // 13, reserved sectors at 14, FAT count at 16, root entries at 17, total at 19, media at 21,
    // sectors per FAT at 22, sectors per track at 24, heads at 26, then hidden and large counts,
    // the 0x29 extended signature at 38, serial at 39, label at 43, type at 54, and 55 AA at 510.
    for (const Case& c : cases) {
        const auto& s = *c.boot;
        SCOPED_TRACE(c.total);
        EXPECT_EQ(s[0], 0xEB);
        EXPECT_EQ(s[2], 0x90);
        // A short jump EB counts from the byte after its two-byte instruction, so the displacement
        // at byte 1 plus 2 must reach offset 62.
        EXPECT_EQ(2 + s[1], 62) << "the jump lands on the boot code";
        EXPECT_EQ(std::string(s.begin() + 3, s.begin() + 11), "IBM 20.0");
        EXPECT_EQ(u16(s, 11), 512);
        EXPECT_EQ(s[13], c.spc);
        EXPECT_EQ(u16(s, 14), 1);
        EXPECT_EQ(s[16], 2);
        EXPECT_EQ(u16(s, 17), c.root);
        EXPECT_EQ(u16(s, 19), c.total);
        EXPECT_EQ(s[21], c.media);
        EXPECT_EQ(u16(s, 22), c.fat);
        EXPECT_EQ(u16(s, 24), c.spt);
        EXPECT_EQ(u16(s, 26), 2);
        EXPECT_EQ(u32(s, 28), 0u);
        EXPECT_EQ(u32(s, 32), 0u);
        EXPECT_EQ(s[36], 0);
        EXPECT_EQ(s[37], 0);
        EXPECT_EQ(s[38], 0x29);
        EXPECT_EQ(u32(s, 39), c.serial);
        EXPECT_EQ(std::string(s.begin() + 43, s.begin() + 54), "NO NAME    ");
        EXPECT_EQ(std::string(s.begin() + 54, s.begin() + 62), "FAT     ");
        EXPECT_EQ(s[62], 0xFA) << "boot code starts at offset 62";
        // The end of the string literal includes its terminating NUL, so one byte is dropped; the
        // search stops before the 55 AA signature.
        EXPECT_NE(std::search(s.begin() + 62, s.end() - 2, std::begin("not a system disk") ,
                              std::end("not a system disk") - 1),
                  s.end() - 2);
        EXPECT_EQ(s[510], 0x55);
        EXPECT_EQ(s[511], 0xAA);
    }
}

TEST_F(Fdphys, DeviceQueryAnswersTheDriveAndMediaQueryTheDisk) {
    struct Case {
        FloppyDriveType drive;
        USHORT device;
    } cases[] = {
        {FloppyDriveType::k360K, 1}, {FloppyDriveType::k720K, 2}, {FloppyDriveType::k1_2M, 4},
        {FloppyDriveType::k1_44M, 3}, {FloppyDriveType::k2_88M, 3},
    };
    for (const Case& c : cases) {
        bind('A', image.string(), c.drive);
        USHORT id = 0;
        EXPECT_EQ(query_fdphys_device('A', &id), FDPHYS_RC_OK);
        EXPECT_EQ(id, c.device) << platform::floppy_drive_type_name(c.drive);
    }

    // A 720 KB disk in a 1.44 MB drive.
    bind('A', image.string(), FloppyDriveType::k1_44M);
    // A zero-length image gives the format a disk to write into, where a missing image would be an
    // empty drive.
    fakes::write_file(image, 0, 0);
    ASSERT_EQ(format('A', FDPHYS_MEDIA_720K), FDPHYS_RC_OK);
    USHORT device = 0, media = 0;
    EXPECT_EQ(query_fdphys_device('A', &device), FDPHYS_RC_OK);
    EXPECT_EQ(query_fdphys_media('A', &media), FDPHYS_RC_OK);
    EXPECT_EQ(device, FDPHYS_MEDIA_144M);
    EXPECT_EQ(media, FDPHYS_MEDIA_720K);
}

// The first query runs before any image file exists.
TEST_F(Fdphys, MediaQueryOfDisksWithoutAKnownFormat) {
    USHORT id = 99;
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_NOT_READY) << "no image: empty drive";
    EXPECT_EQ(id, 99) << "the media id is left alone when the drive has no disk";

    fakes::write_file(image, 0, 0);
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_NOT_DOS_DISK) << "blank disk";
    EXPECT_EQ(id, FDPHYS_MEDIA_UNKNOWN);

    // 1474560 bytes is 2880 sectors of 512, a full 1.44 MB image holding only zeros.
    fakes::write_file(image, 1474560, 0);
    id = 99;
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_NOT_DOS_DISK) << "zeros";
    EXPECT_EQ(id, FDPHYS_MEDIA_UNKNOWN);

    // A format stopped after three cylinders leaves filler where the boot sector belongs.
    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    ASSERT_EQ(start_fdphys_standardformat('A', FDPHYS_MEDIA_144M, &hfmt, &count), FDPHYS_RC_OK);
    for (ULONG t = 0; t < 3; ++t) ASSERT_EQ(format_fdphys_track(hfmt, t), FDPHYS_RC_OK);
    ASSERT_EQ(end_fdphys_format(hfmt, FDPHYS_END_CANCEL), FDPHYS_RC_OK);
    EXPECT_EQ(fs::file_size(image), 3u * 2 * 18 * 512);
    id = 99;
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_NOT_DOS_DISK) << "half-formatted";
    EXPECT_EQ(id, FDPHYS_MEDIA_UNKNOWN);

    // A readable parameter block of a format outside the four (2.88 MB).
    std::array<BYTE, 512> boot = boot144;
    boot[24] = 36;
    fakes::write_file(image, 2949120, 0);
    {
        // Opening with in and out overwrites the first 512 bytes without truncating the
        // 2949120-byte image.
        std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
        f.write(reinterpret_cast<const char*>(boot.data()), 512);
    }
    id = 99;
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_OK);
    EXPECT_EQ(id, FDPHYS_MEDIA_UNKNOWN);

    // A boot sector in order on an image cut short within the root directory: the disk cannot
    // be used, so it is not reported as a good one.
    fakes::write_file(image, 0, 0);
    ASSERT_EQ(format('A', FDPHYS_MEDIA_144M), FDPHYS_RC_OK);
    // For 1.44 MB the root directory spans sectors 19 to 32, so 25 sectors ends the image inside
    // it, even though the boot sector is intact.
    fs::resize_file(image, 25 * 512);
    id = 99;
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_NOT_DOS_DISK) << "cut short";
    EXPECT_EQ(id, FDPHYS_MEDIA_UNKNOWN);

    // An unbound letter is FDPHYS_RC_ERROR, unlike the FDPHYS_RC_NOT_READY of a bound drive with
    // no image.
    EXPECT_EQ(query_fdphys_media('B', &id), FDPHYS_RC_ERROR) << "B: is not bound";
}

// The media query and the FAT12 volume judge a disk by the one check of its boot sector: for any
// one byte of the parameter block changed, either both take the disk or both refuse it.
TEST_F(Fdphys, MediaQueryRefusesExactlyTheDisksTheVolumeRefuses) {
    // Offsets 11 to 38 run from the bytes-per-sector field up to the extended signature byte. Each
    // value is written over the previous one at the same offset, and the original byte is put back
    // before the next offset.
    fakes::write_file(image, 0, 0);
    ASSERT_EQ(format('A', FDPHYS_MEDIA_144M), FDPHYS_RC_OK);
    int refused = 0, taken = 0;
    for (std::streamoff offset = 11; offset < 39; ++offset) {
        for (BYTE value : {0x00, 0x01, 0x03, 0x7F, 0x80, 0xF0, 0xFF}) {
            // A value equal to the original byte is skipped, since it would not change the disk.
            if (value == boot144[std::size_t(offset)]) continue;
            SCOPED_TRACE("byte " + std::to_string(offset) + " = " + std::to_string(value));
            {
                std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
                f.seekp(offset);
                f.put(char(value));
            }
            USHORT id = 99;
            const APIRET query = query_fdphys_media('A', &id);
            // A fresh drive and volume for each change, so the mount reads the byte just written.
            std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive('A');
            platform::Fat12Volume volume(*drive);
            const APIRET mount = volume.mount();
            // The volume's mount result decides what the query must answer: OK with a
            // known-or-unknown id other than 99, or NOT_DOS_DISK with FDPHYS_MEDIA_UNKNOWN.
            if (mount == NO_ERROR) {
                ++taken;
                EXPECT_EQ(query, FDPHYS_RC_OK);
                EXPECT_NE(id, 99);
            } else {
                ++refused;
                EXPECT_EQ(query, FDPHYS_RC_NOT_DOS_DISK);
                EXPECT_EQ(id, FDPHYS_MEDIA_UNKNOWN);
            }
        }
        std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(offset);
        f.put(char(boot144[std::size_t(offset)]));
    }
    // Both kinds of change occur, so the agreement above is not one-sided.
    EXPECT_GT(refused, 20);
    EXPECT_GT(taken, 20);
}

// The folder is bound without being created. Unknown ids 0, 5 and 7 must be refused before the
// drive is touched, leaving hfmt null and count at 1234.
TEST_F(Fdphys, StandardFormatOfAnUnknownMediaIdTouchesNoDrive) {
    const fs::path folder = dir / "set";
    bind('A', folder.string() + "/", FloppyDriveType::k1_44M);
    for (USHORT mediaid : {0, 5, 7}) {
        FDPHYS_HFMT hfmt = nullptr;
        ULONG count = 1234;
        EXPECT_EQ(start_fdphys_standardformat('A', mediaid, &hfmt, &count), FDPHYS_RC_BAD_MEDIA);
        EXPECT_EQ(hfmt, nullptr);
        EXPECT_EQ(count, 1234u);
    }
    EXPECT_FALSE(fs::exists(folder)) << "the autoloader was never asked for a disk";
}

// The expected numbers follow from the templates. For 1.44 MB, with 1 reserved sector and 2 FATs
// of 9, FAT 2 starts at 10 and the root at 19; 224 entries * 32 / 512 = 14 sectors, so the system
// area ends at 33. For 360 KB, FATs of 2 give FAT 2 at 3, the root at 5 and an end at 12. Tracks
// equal cylinders: 40, or 80 for the rest.
TEST_F(Fdphys, FormattedDisksHoldBootSectorEmptyFatsAndRootDirectory) {
    struct Case {
        USHORT mediaid;
        FloppyDriveType drive;
        const std::array<BYTE, 512>* boot;
        ULONG sectors_per_track, total;
        ULONG fat2;           // linear sector of FAT 2
        ULONG system_end;     // first linear sector after the root directory
        ULONG tracks;
    } cases[] = {
        {FDPHYS_MEDIA_360K, FloppyDriveType::k360K, &boot360, 9, 720, 3, 12, 40},
        {FDPHYS_MEDIA_720K, FloppyDriveType::k720K, &boot720, 9, 1440, 4, 14, 80},
        {FDPHYS_MEDIA_12M, FloppyDriveType::k1_2M, &boot12, 15, 2400, 8, 29, 80},
        {FDPHYS_MEDIA_144M, FloppyDriveType::k1_44M, &boot144, 18, 2880, 10, 33, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        bind('A', image.string(), c.drive);
        fakes::write_file(image, 0, 0);
        ULONG done = 0;
        ASSERT_EQ(format('A', c.mediaid, &done), FDPHYS_RC_OK);
        EXPECT_EQ(done, c.tracks);
        ASSERT_EQ(fs::file_size(image), c.total * 512);

        const std::vector<BYTE> all = fakes::read_file(image);
        EXPECT_TRUE(std::equal(c.boot->begin(), c.boot->end(), all.begin()));
        for (ULONG s = 1; s < c.system_end; ++s) {
            const std::vector<BYTE> sec = sector(s);
            // Each FAT begins with the media byte followed by FF FF, the two reserved FAT12
            // entries; the rest of both FATs and the root directory are zero.
            if (s == 1 || s == c.fat2) {
                EXPECT_EQ(sec[0], (*c.boot)[21]) << "sector " << s;
                EXPECT_EQ(sec[1], 0xFF);
                EXPECT_EQ(sec[2], 0xFF);
                EXPECT_TRUE(all_zero({sec.begin() + 3, sec.end()})) << "sector " << s;
            } else {
                EXPECT_TRUE(all_zero(sec)) << "sector " << s;
            }
        }
        // The end call writes only the system area; the data area keeps the 0xF6 bytes laid down
        // by track formatting.
        EXPECT_TRUE(std::all_of(all.begin() + c.system_end * 512, all.end(),
                                [](BYTE b) { return b == 0xF6; }))
            << "data area keeps the format filler";
        USHORT id = 0;
        EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_OK);
        EXPECT_EQ(id, c.mediaid);
    }
}

TEST_F(Fdphys, NamedSectorsAfterA360KAndA144MFormat) {
    bind('A', image.string(), FloppyDriveType::k360K);
    fakes::write_file(image, 0, 0);
    ASSERT_EQ(format('A', FDPHYS_MEDIA_360K), FDPHYS_RC_OK);
    // Cylinder 0: head 0 sector n is linear n-1, head 1 sector n is linear 9+n-1.
    const std::vector<BYTE> fat_begin = {0xFD, 0xFF, 0xFF};
    // With 2-sector FATs, linear 1 and 3 start FAT 1 and FAT 2, linear 2 and 4 are their second
    // sectors, and 5 to 11 hold the root directory.
    const std::vector<BYTE> sector2 = sector(1), sector4 = sector(3);
    EXPECT_EQ(std::vector<BYTE>(sector2.begin(), sector2.begin() + 3), fat_begin);
    EXPECT_EQ(std::vector<BYTE>(sector4.begin(), sector4.begin() + 3), fat_begin);
    for (ULONG s : {2, 4, 5, 6, 7, 8, 9, 10, 11}) EXPECT_TRUE(all_zero(sector(s))) << s;

    bind('A', image.string(), FloppyDriveType::k1_44M);
    fakes::write_file(image, 0, 0);
    ASSERT_EQ(format('A', FDPHYS_MEDIA_144M), FDPHYS_RC_OK);
    // On a 1.44 MB disk FAT 2 fills linear sectors 10 to 18, and linear 18 is head 1 sector 1 of
    // cylinder 0.
    EXPECT_TRUE(all_zero(sector(18))) << "head 1 sector 1: the last sector of FAT 2";
}

// Every track is formatted, so the image reaches its full 1474560 bytes, but cancelling writes no
// boot sector, so the media query finds no DOS disk.
TEST_F(Fdphys, CancelledFormatWritesNoFileSystem) {
    fakes::write_file(image, 0, 0);
    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    ASSERT_EQ(start_fdphys_standardformat('A', FDPHYS_MEDIA_144M, &hfmt, &count), FDPHYS_RC_OK);
    EXPECT_EQ(count, 80u);
    for (ULONG t = 0; t < count; ++t) ASSERT_EQ(format_fdphys_track(hfmt, t), FDPHYS_RC_OK);
    ASSERT_EQ(end_fdphys_format(hfmt, FDPHYS_END_CANCEL), FDPHYS_RC_OK);
    EXPECT_EQ(fs::file_size(image), 1474560u);
    USHORT id = 0;
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_NOT_DOS_DISK);
}

// While a handle is open, the media query and a second start both answer FDPHYS_RC_ERROR, and the
// second handle stays null. After end, the query works again.
TEST_F(Fdphys, FormatHoldsTheDriveAgainstMediaQueries) {
    fakes::write_file(image, 0, 0);
    ASSERT_EQ(format('A', FDPHYS_MEDIA_144M), FDPHYS_RC_OK);
    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    ASSERT_EQ(start_fdphys_standardformat('A', FDPHYS_MEDIA_144M, &hfmt, &count), FDPHYS_RC_OK);
    USHORT id = 0;
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_ERROR);
    FDPHYS_HFMT second = nullptr;
    EXPECT_EQ(start_fdphys_standardformat('A', FDPHYS_MEDIA_144M, &second, &count),
              FDPHYS_RC_ERROR);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(end_fdphys_format(hfmt, FDPHYS_END_CANCEL), FDPHYS_RC_OK);
    EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_OK);
}

// No image file is a missing disk, so the start fails before handing out a handle.
TEST_F(Fdphys, DriveErrorsOfAFormatMapToStatuses) {
    // No disk: the start fails and hands out nothing.
    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    EXPECT_EQ(start_fdphys_standardformat('A', FDPHYS_MEDIA_144M, &hfmt, &count),
              FDPHYS_RC_NOT_READY);
    EXPECT_EQ(hfmt, nullptr);

    // Write-protected disk: the tracks cannot be formatted.
    fakes::write_file(image, 0, 0);
    // A read-only image still lets the start succeed. Track 0 and the end write then fail, leaving
    // the file at 0 bytes.
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read);
    ASSERT_EQ(start_fdphys_standardformat('A', FDPHYS_MEDIA_144M, &hfmt, &count), FDPHYS_RC_OK);
    EXPECT_EQ(format_fdphys_track(hfmt, 0), FDPHYS_RC_ERROR);
    EXPECT_EQ(end_fdphys_format(hfmt, FDPHYS_END_WRITE), FDPHYS_RC_ERROR);
    EXPECT_EQ(fs::file_size(image), 0u);

    // A format the drive cannot take (1.44 MB in a 720 KB drive) fails on its first track.
    fs::permissions(image, fs::perms::owner_all);
    bind('A', image.string(), FloppyDriveType::k720K);
    // The helper returns the first track's error, so the failed end status is not seen here.
    EXPECT_EQ(format('A', FDPHYS_MEDIA_144M), FDPHYS_RC_ERROR);

    // Writing the file system on a disk whose tracks were never formatted.
    bind('A', image.string(), FloppyDriveType::k1_44M);
    fakes::write_file(image, 0, 0);
    ASSERT_EQ(start_fdphys_standardformat('A', FDPHYS_MEDIA_144M, &hfmt, &count), FDPHYS_RC_OK);
    EXPECT_EQ(end_fdphys_format(hfmt, FDPHYS_END_WRITE), FDPHYS_RC_SECTOR_NOT_FOUND);
}

// The set folder is bound to B:, and the format lands on DISK002.IMG, sizing it to 737280 = 1440 *
// 512 bytes while DISK001.IMG stays empty.
TEST_F(Fdphys, ImageSetFormatsTheDiskItHolds) {
    const fs::path folder = dir / "set";
    fs::create_directories(folder);
    fakes::write_file(folder / "DISK001.IMG", 0, 0);
    fakes::write_file(folder / "DISK002.IMG", 0, 0);
    bind('B', folder.string(), FloppyDriveType::k1_44M);
    ASSERT_EQ(format('B', FDPHYS_MEDIA_720K), FDPHYS_RC_OK);
    EXPECT_EQ(fs::file_size(folder / "DISK002.IMG"), 737280u);
    EXPECT_EQ(fs::file_size(folder / "DISK001.IMG"), 0u);
    std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive('B');
    // The disk chosen through this separately opened drive is the one the later query and format
    // act on. The query neither finds nor creates DISK003.IMG; only the format does.
    drive->select_disk(3);
    USHORT id = 0;
    EXPECT_EQ(query_fdphys_media('B', &id), FDPHYS_RC_NOT_READY) << "disk 3 is not there";
    EXPECT_FALSE(fs::exists(folder / "DISK003.IMG")) << "a query made a disk";
    // A format makes the disk it formats.
    ASSERT_EQ(format('B', FDPHYS_MEDIA_720K), FDPHYS_RC_OK);
    EXPECT_EQ(fs::file_size(folder / "DISK003.IMG"), 737280u);
}

TEST_F(Fdphys, FormatsA360KDiskInA12MDeviceCylinderByCylinder) {
    fakes::FakeFloppyController fake;
    fake.drive_name = "h1200";
    // The controller reports its own drive type, so the device query answers 1.2 MB although B: is
    // bound as a 1.44 MB drive.
    fake.params = {2400, 15, 2, 80, 0, 0x1B, 0x00, 0xDF, 0x54, nullptr};
    fake.insert_disk(720, false);
    platform::set_floppy_device_system(&fake);
    bind('B', fakes::FakeFloppyController::kPath, FloppyDriveType::k1_44M);

    USHORT device = 0;
    ASSERT_EQ(query_fdphys_device('B', &device), FDPHYS_RC_OK);
    EXPECT_EQ(device, FDPHYS_MEDIA_12M) << "the driver's drive type wins over the binding's";
    ASSERT_EQ(format('B', FDPHYS_MEDIA_360K), FDPHYS_RC_OK);

    // Expected order: set the 40x2x9 parameters, begin, one FDFMTTRK per cylinder and head (80 in
    // all), end, clear the parameters, flush; afterwards no descriptor may stay open.
    std::vector<std::string> expected = {"FDSETPRM 40x2x9 stretch 1", "FDFMTBEG"};
    for (int c = 0; c < 40; ++c) {
        for (int h = 0; h < 2; ++h) {
            expected.push_back("FDFMTTRK " + std::to_string(c) + "/" + std::to_string(h));
        }
    }
    for (const char* step : {"FDFMTEND", "FDCLRPRM", "FDFLUSH"}) expected.push_back(step);
    EXPECT_EQ(fake.log, expected);
    EXPECT_TRUE(std::equal(boot360.begin(), boot360.end(), fake.disk().begin()));
    EXPECT_EQ(fake.open_descriptors(), 0);
    USHORT media = 0;
    EXPECT_EQ(query_fdphys_media('B', &media), FDPHYS_RC_OK);
    EXPECT_EQ(media, FDPHYS_MEDIA_360K);
}

// The begin call is issued with the first track, not at start. One injected failure is retried
// once on head 0, then head 1 follows. Two failures exhaust head 0, so head 1 of track 1 is never
// tried and the track returns FDPHYS_RC_ERROR. The cancel closes every descriptor.
TEST_F(Fdphys, EachHeadIsTriedTwiceAndHeadOneNeverAfterHeadZeroFailed) {
    fakes::FakeFloppyController fake;
    fake.insert_disk(2880, false);
    platform::set_floppy_device_system(&fake);
    bind('B', fakes::FakeFloppyController::kPath, FloppyDriveType::k1_44M);

    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    ASSERT_EQ(start_fdphys_standardformat('B', FDPHYS_MEDIA_144M, &hfmt, &count), FDPHYS_RC_OK);
    fake.fail_format_calls = 1;
    EXPECT_EQ(format_fdphys_track(hfmt, 0), FDPHYS_RC_OK);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"FDFMTBEG", "FDFMTTRK failed", "FDFMTTRK 0/0",
                                                  "FDFMTTRK 0/1"}));
    fake.log.clear();
    fake.fail_format_calls = 2;
    EXPECT_EQ(format_fdphys_track(hfmt, 1), FDPHYS_RC_ERROR);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"FDFMTTRK failed", "FDFMTTRK failed"}));
    EXPECT_EQ(end_fdphys_format(hfmt, FDPHYS_END_CANCEL), FDPHYS_RC_OK);
    EXPECT_EQ(fake.open_descriptors(), 0);
}

}  // namespace
