/*
 * Exercises FloppyDevice against FakeFloppyController, which plays the floppy driver. Each test
 * sets the fake's disk, drive name, parameters or failures, then calls the device. It compares the
 * returned system error codes with fake.log, the ordered list of driver requests the device made.
 * Most tests end by expecting open_descriptors() to be zero, so each operation must close what it
 * opened, even on failure. The last test uses the real host FloppyDeviceSystem on paths in a
 * scratch directory to show that its open() refuses anything but a device.
 */
#include "platform/floppy_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "fakes/fifo_watchdog.h"
#include "fakes/files.h"
#include "fakes/floppy_fake_device.h"
#include "fakes/floppy_support.h"
#include "fakes/scratch_dir.h"
#include "platform/doserror.h"

using fakes::FakeFloppyController;
using platform::FloppyDevice;
using platform::FloppyDriveType;
using platform::FloppyGeometry;
using platform::FloppySectorId;

using fakes::plain_layout;
using fakes::write_file;

namespace {

// Geometries are cylinders, heads, sectors per track: k360 has 40 × 2 × 9 = 720 sectors and k144
// has 80 × 2 × 18 = 2880.
constexpr FloppyGeometry k360{40, 2, 9};
constexpr FloppyGeometry k144{80, 2, 18};

// The name the driver reports decides the type regardless of letter case ("d360", "D720"). A name
// that matches nothing, such as "(null)", or a path with no device behind it, falls back to the
// type the device was bound with.
TEST(FloppyDevice, DriveTypeComesFromTheDriverElseFromTheBinding) {
    struct Case {
        const char* driver_name;
        const char* path;
        FloppyDriveType expected;
    } cases[] = {
        {"d360", FakeFloppyController::kPath, FloppyDriveType::k360K},
        {"h1200", FakeFloppyController::kPath, FloppyDriveType::k1_2M},
        {"D720", FakeFloppyController::kPath, FloppyDriveType::k720K},
        {"H1440", FakeFloppyController::kPath, FloppyDriveType::k1_44M},
        {"E2880", FakeFloppyController::kPath, FloppyDriveType::k2_88M},
        {"(null)", FakeFloppyController::kPath, FloppyDriveType::k720K},
        {"H1440", "/dev/fd7", FloppyDriveType::k720K},  // no such device
    };
    for (const Case& c : cases) {
        FakeFloppyController fake;
        fake.drive_name = c.driver_name;
        // Every case binds k720K, so an expected k720K means the fallback was taken.
        FloppyDevice drive(c.path, FloppyDriveType::k720K, fake);
        EXPECT_EQ(drive.drive_type(), c.expected) << c.driver_name << " " << c.path;
        EXPECT_EQ(fake.open_descriptors(), 0);
    }
}

TEST(FloppyDevice, DiskStatesMapToSystemErrors) {
    FakeFloppyController fake;
    FloppyDevice drive(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);
    std::vector<BYTE> sector(512);

    EXPECT_EQ(drive.check_ready(), ERROR_NOT_READY);
    EXPECT_EQ(drive.read_sectors(k144, 0, sector), ERROR_NOT_READY);

    // An inserted but unformatted disk is ready, yet none of its sectors can be found.
    fake.insert_disk(k144.total_sectors(), false);
    EXPECT_EQ(drive.check_ready(), NO_ERROR);
    EXPECT_EQ(drive.read_sectors(k144, 0, sector), ERROR_SECTOR_NOT_FOUND) << "never formatted";

    // The third argument fills every sector, here with 0x11. 2879 is the last of the 2880 sectors
    // and 2880 is one past the end.
    fake.insert_disk(k144.total_sectors(), true, 0x11);
    ASSERT_EQ(drive.read_sectors(k144, 2879, sector), NO_ERROR);
    EXPECT_EQ(sector[0], 0x11);
    EXPECT_EQ(drive.read_sectors(k144, 2880, sector), ERROR_SECTOR_NOT_FOUND);
    sector.assign(512, 0x22);
    ASSERT_EQ(drive.write_sectors(k144, 7, sector), NO_ERROR);
    // Sector 7 starts at byte 7 × 512 = 3584 of the fake's disk.
    EXPECT_EQ(fake.disk()[7 * 512], 0x22);

    fake.write_protected = true;
    EXPECT_EQ(drive.write_sectors(k144, 7, sector), ERROR_WRITE_PROTECT);

    // A USB drive without a medium answers ENOMEDIUM: no disk, as an empty floppy drive.
    fake.open_error = ENOMEDIUM;
    EXPECT_EQ(drive.check_ready(), ERROR_NOT_READY);
    EXPECT_EQ(drive.read_sectors(k144, 0, sector), ERROR_NOT_READY);
    EXPECT_EQ(fake.open_descriptors(), 0);
}

// The driver starts out set for a 2400-sector medium that does not fit the 720-sector k360, so the
// device must install its own parameters. The drive name h1200 makes it a 1.2 MB drive although it
// was bound as 1.44 MB.
TEST(FloppyDevice, FormatsA360KDiskInA1200KDriveWithDoubleSteps) {
    FakeFloppyController fake;
    fake.drive_name = "h1200";
    fake.params = {2400, 15, 2, 80, 0, 0x1B, 0x00, 0xDF, 0x54, nullptr};
    fake.insert_disk(2400, false);
    FloppyDevice drive(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);

    ASSERT_EQ(drive.lock(), NO_ERROR);
    // These are Linux floppy driver requests: the parameters are set once and FDFMTBEG comes once,
    // before the first track, not once per track.
    std::vector<std::string> expected = {"FDSETPRM 40x2x9 stretch 1", "FDFMTBEG"};
    // 40 cylinders × 2 heads give 80 FDFMTTRK entries, head by head within each cylinder.
    for (USHORT c = 0; c < 40; ++c) {
        for (USHORT h = 0; h < 2; ++h) {
            ASSERT_EQ(drive.format_track(k360, c, h, plain_layout(c, h, 9)), NO_ERROR);
            expected.push_back("FDFMTTRK " + std::to_string(c) + "/" + std::to_string(h));
        }
    }
    EXPECT_EQ(fake.params.rate, 0x01) << "double-density data rate in a high-density drive";
    std::vector<BYTE> boot(512, 0xEB);
    ASSERT_EQ(drive.write_sectors(k360, 0, boot), NO_ERROR);
    ASSERT_EQ(drive.redetermine_media(), NO_ERROR);
    ASSERT_EQ(drive.unlock(), NO_ERROR);
    // The log is compared only at the end, so this fixes the order of these three requests after
    // the tracks, but not whether redetermine_media or unlock issues each one.
    for (const char* step : {"FDFMTEND", "FDCLRPRM", "FDFLUSH"}) expected.push_back(step);

    EXPECT_EQ(fake.log, expected);
    EXPECT_EQ(fake.disk()[0], 0xEB);
    // Only sector 0 was written, so byte 512, the start of sector 1, still holds what the format
    // left there.
    EXPECT_EQ(fake.disk()[512], 0xF6);
    EXPECT_EQ(fake.open_descriptors(), 0);
}

// The driver's own parameters already match k144, so the log has neither FDSETPRM nor FDCLRPRM.
// format_track runs here without a prior lock().
TEST(FloppyDevice, KeepsTheDriverGeometryWhenItAlreadyFits) {
    FakeFloppyController fake;
    fake.insert_disk(2880, false);
    FloppyDevice drive(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);
    ASSERT_EQ(drive.format_track(k144, 0, 0, plain_layout(0, 0, 18)), NO_ERROR);
    ASSERT_EQ(drive.redetermine_media(), NO_ERROR);
    drive.unlock();
    EXPECT_EQ(fake.log, (std::vector<std::string>{"FDFMTBEG", "FDFMTTRK 0/0", "FDFMTEND", "FDFLUSH"}));
}

// A size code 3 entry and a 36-sector track on a 1.44 MB drive are both refused. The empty log
// shows that both checks run before any driver request.
TEST(FloppyDevice, RefusedLayoutsNeverReachTheController) {
    FakeFloppyController fake;
    fake.insert_disk(2880, false);
    FloppyDevice drive(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);
    auto layout = plain_layout(0, 0, 18);
    layout[0].size_code = 3;
    EXPECT_EQ(drive.format_track(k144, 0, 0, layout), ERROR_GEN_FAILURE);
    EXPECT_EQ(drive.format_track({80, 2, 36}, 0, 0, plain_layout(0, 0, 36)), ERROR_GEN_FAILURE)
        << "a 1.44 MB drive cannot format 36 sectors per track";
    EXPECT_TRUE(fake.log.empty());
    EXPECT_EQ(fake.open_descriptors(), 0);
}

// Both objects use one path on one fake, so holder's lock shuts out other even for check_ready.
// holder keeps reading, and after unlock other reads again.
TEST(FloppyDevice, LockedDriveShutsOutOtherUsers) {
    FakeFloppyController fake;
    fake.insert_disk(2880, true);
    FloppyDevice holder(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);
    FloppyDevice other(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);
    std::vector<BYTE> sector(512);
    ASSERT_EQ(holder.lock(), NO_ERROR);
    EXPECT_EQ(other.check_ready(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(other.read_sectors(k144, 0, sector), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(holder.read_sectors(k144, 0, sector), NO_ERROR);
    holder.unlock();
    EXPECT_EQ(other.read_sectors(k144, 0, sector), NO_ERROR);
}

TEST(FloppyDevice, FailedFormatCallIsAGeneralFailureAndWriteProtectionIsReported) {
    FakeFloppyController fake;
    fake.insert_disk(2880, false);
    // Only the first format request fails: the device reports ERROR_GEN_FAILURE, and the retry on
    // the same track succeeds.
    fake.fail_format_calls = 1;
    FloppyDevice drive(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);
    EXPECT_EQ(drive.format_track(k144, 0, 0, plain_layout(0, 0, 18)), ERROR_GEN_FAILURE);
    EXPECT_EQ(drive.format_track(k144, 0, 0, plain_layout(0, 0, 18)), NO_ERROR);
    drive.unlock();

    fake.write_protected = true;
    FloppyDevice protected_drive(FakeFloppyController::kPath, FloppyDriveType::k1_44M, fake);
    // On a write-protected disk, lock() itself reports ERROR_WRITE_PROTECT, before any format is
    // tried.
    EXPECT_EQ(protected_drive.lock(), ERROR_WRITE_PROTECT);
}

// A disk of 1.44 MB whose boot sector names it by `serial` and `label` (11 characters).
std::vector<unsigned char> named_disk(ULONG serial, const char* label) {
    // The bytes follow the FAT extended boot record. Offset 38 holds 0x29, and offsets 39 to 42
    // hold the serial, least significant byte first (0x1234 becomes 34 12 00 00). Offsets 43 to 53
    // hold the label, so the label must have 11 characters.
    std::vector<unsigned char> disk(k144.bytes(), 0);
    disk[38] = 0x29;
    for (int i = 0; i < 4; ++i) disk[39 + i] = BYTE(serial >> (8 * i));
    std::memcpy(&disk[43], label, 11);
    return disk;
}

ULONG serial_of(const std::vector<unsigned char>& disk) {
    return ULONG(disk[39]) | ULONG(disk[40]) << 8 | ULONG(disk[41]) << 16 | ULONG(disk[42]) << 24;
}

// A block device (a USB floppy drive) may not tell the system that its disk changed: the
// backend notices it by the boot sector's serial number and label, and drops what the system
// kept of the old disk. A format gives the disk a fresh serial; a plain write keeps the one
// written (an image written back onto a disk stays what it was).
TEST(FloppyDevice, ABlockDeviceNoticesADiskChangeByItsSerialAndLabel) {
    FakeFloppyController fake;
    // block_bytes makes the fake a 1.44 MB block device, and the type then follows from that size,
    // overriding the k720K binding.
    fake.block_bytes = k144.bytes();
    fake.load_disk(named_disk(0x1234, "FIRST      "));
    FloppyDevice drive(FakeFloppyController::kPath, FloppyDriveType::k720K, fake);
    EXPECT_EQ(drive.drive_type(), FloppyDriveType::k1_44M) << "the kind follows from the size";
    const struct {
        ULONG serial;
        const char* label;
        unsigned changes;
    } steps[] = {
        {0x1234, "FIRST      ", 0},
        {0x1234, "FIRST      ", 0},  // the same disk again
        {0x5678, "FIRST      ", 1},  // another serial
        {0x5678, "SECOND     ", 2},  // another label
    };
    // Each load swaps the disk with no change signal. A change counts only when serial or label
    // differ from the last seen, so the same disk twice counts nothing and the total reaches 2.
    for (const auto& step : steps) {
        fake.load_disk(named_disk(step.serial, step.label));
        EXPECT_EQ(drive.check_ready(), NO_ERROR);
        EXPECT_EQ(drive.disk_changes(), step.changes) << step.label;
    }
    // One BLKFLSBUF, the Linux request that drops a block device's buffers, for each counted
    // change. The first sighting of a disk is not a change.
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "BLKFLSBUF"), 2);

    const std::vector<unsigned char> named = named_disk(0xABCD, "NO NAME    ");
    const std::vector<BYTE> boot(named.begin(), named.begin() + 512);
    ASSERT_EQ(drive.write_sectors(k144, 0, boot), NO_ERROR);
    EXPECT_EQ(serial_of(fake.disk()), 0xABCDu) << "a plain write keeps the serial";
    std::vector<ULONG> formatted;
    // Each round formats track 0/0, rewrites the 0xABCD boot sector and unlocks. The serial read
    // afterwards must differ from 0xABCD and from the previous round's.
    for (int format = 0; format < 2; ++format) {
        ASSERT_EQ(drive.format_track(k144, 0, 0, plain_layout(0, 0, 18)), NO_ERROR);
        ASSERT_EQ(drive.write_sectors(k144, 0, boot), NO_ERROR);
        drive.unlock();
        formatted.push_back(serial_of(fake.disk()));
        EXPECT_NE(formatted.back(), 0xABCDu);
    }
    EXPECT_NE(formatted[0], formatted[1]);
    EXPECT_EQ(fake.open_descriptors(), 0);
}

}  // namespace

namespace {

// The host's open() reaches devices only: a FIFO found at a device binding's path (made there
// after the binding) would hold the blocking open that checks for a disk.
TEST(FloppyDeviceHost, OpensDevicesOnlyAndNeverWaitsOnAFifo) {
    // fd0 is a FIFO, fd1 a 512-byte regular file, and "none" does not exist. without_waiting_on
    // returns an empty optional if the call blocked.
    const std::filesystem::path dir = fakes::scratch_dir();
    const std::filesystem::path fifo = dir / "fd0";
    ASSERT_TRUE(fakes::make_fifo(fifo));
    write_file(dir / "fd1", 512, 0);
    platform::FloppyDeviceSystem& host = platform::host_floppy_device_system();

    const std::optional<int> opened =
        fakes::without_waiting_on(fifo, [&] { return host.open(fifo.c_str(), O_RDONLY); });
    ASSERT_TRUE(opened.has_value()) << "waited on the FIFO";
    // host.open returns a negated errno: -ENODEV for a FIFO or regular file, -ENOENT for a missing
    // path, and a descriptor for a character device such as /dev/null.
    EXPECT_EQ(*opened, -ENODEV);
    EXPECT_EQ(host.open((dir / "fd1").c_str(), O_RDONLY), -ENODEV);
    EXPECT_EQ(host.open((dir / "none").c_str(), O_RDONLY), -ENOENT);
    const int fd = host.open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0) << "a character device opens";
    if (fd >= 0) host.close(fd);

    const std::optional<APIRET> ready = fakes::without_waiting_on(fifo, [&] {
        FloppyDevice drive(fifo.string(), FloppyDriveType::k1_44M, host);
        return drive.check_ready();
    });
    ASSERT_TRUE(ready.has_value()) << "waited on the FIFO";
    // A FloppyDevice bound to the FIFO through the host reports an empty drive instead of
    // blocking.
    EXPECT_EQ(*ready, ERROR_NOT_READY);
}

}  // namespace
