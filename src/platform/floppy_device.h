// A floppy drive backed by a Linux floppy device (/dev/fdN), through the ioctls of linux/fd.h:
// FDGETDRVTYP answers the drive type, FDGETPRM/FDSETPRM read and set the geometry the driver
// uses, FDFMTBEG/FDFMTTRK/FDFMTEND format, FDCLRPRM and FDFLUSH make the driver detect the
// disk afresh; sectors are read and written at their linear offset.
//
// Every system call goes through FloppyDeviceSystem, so tests substitute a fake controller
// (this build is not run against real hardware in CI).
//
// lock() opens the device exclusively (O_EXCL) and keeps it open until unlock(); the driver
// refuses to format through a descriptor that is not the only one. The driver formats a track
// with its own layout (sectors 1 to n, size code of the geometry), so format_track accepts the
// plain layout of 512-byte sectors only. After a format, redetermine_media() ends the format and
// returns the driver to detecting the geometry by itself.
//
// A block device that the floppy driver does not serve (a USB floppy drive, which Linux shows as
// a SCSI disk /dev/sdX, or a loop device) is a drive too when its size is a floppy's: its kind
// follows from the size, sectors are read and written the same way, a format writes every
// sector of each track with filler bytes (then the file system is written as on any disk); a
// low-level format of such a drive is left to the system's tools. Its sectors are read and
// written past the system's cache (O_DIRECT, where the device takes it), and check_ready notices
// a disk change by the boot sector's serial number and label, since many such drives never tell
// the system that their disk changed. A format gives such a disk a fresh serial number.
//
// Error mapping: no disk / no device = 21, write-protected disk = 19, a read or write I/O error
// = 27 (the driver cannot tell a missing sector from a damaged one), a refused format = 31,
// device in use elsewhere = 32.
//
// Threads: one object per thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

#include "platform/floppydrive.h"

namespace platform {

// The system calls the device backend makes. Each returns what the system call returns, except
// that a failure gives -errno instead of -1 (so a fake never touches errno).
class FloppyDeviceSystem {
public:
    virtual ~FloppyDeviceSystem() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) = 0;
    virtual int fsync(int fd) = 0;
};

// The real system calls. Its open() opens character and block devices only: anything else at the
// path (a FIFO, a regular file) answers -ENODEV (21 not ready) without being opened.
FloppyDeviceSystem& host_floppy_device_system();

// The system that open_floppy_drive() hands to device bindings: the host's unless a test has
// put a fake in its place (null restores the host's). Set it before drives are opened.
void set_floppy_device_system(FloppyDeviceSystem* system);
FloppyDeviceSystem& floppy_device_system();

class FloppyDevice final : public FloppyDrive {
public:
    // `configured` is the drive type of the binding, used when the driver does not name one.
    FloppyDevice(std::string path, FloppyDriveType configured, FloppyDeviceSystem& system);
    ~FloppyDevice() override;
    FloppyDevice(const FloppyDevice&) = delete;
    FloppyDevice& operator=(const FloppyDevice&) = delete;

    FloppyDriveType drive_type() const override { return type_; }
    void select_disk(ULONG) override {}
    ULONG current_disk() const override { return 0; }
    APIRET check_ready() override;
    APIRET read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) override;
    APIRET write_sectors(const FloppyGeometry& geo, ULONG first,
                         std::span<const BYTE> data) override;
    APIRET lock() override;
    APIRET unlock() override;
    APIRET format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                        std::span<const FloppySectorId> layout) override;
    APIRET redetermine_media() override;

    // How often check_ready found another disk in a block device than at its last call, by the
    // boot sector's serial number and label (the system's cache of the old one is then dropped).
    unsigned disk_changes() const { return disk_changes_; }

private:
    // Compares the boot sector's serial number and label with those seen last.
    void notice_disk_change();
    // The exclusive descriptor while locked, else a fresh one with `flags` (closed by the
    // caller through release()); -errno on failure.
    int acquire(int flags);
    void release(int fd);
    // Reads or writes whole sectors through `call` (pread or pwrite), flushing after a write.
    template <typename Byte, typename Call>
    APIRET transfer(const FloppyGeometry& geo, ULONG first, std::span<Byte> bytes, int flags,
                    Call call);
    // Sets the driver's geometry to the format `geo` unless it already uses it.
    APIRET use_geometry(const FloppyGeometry& geo);
    // Learns from an open descriptor what stands behind the path: the floppy driver (its drive
    // type) or a plain block device (its size); once known, not asked again until a disk change.
    void probe(int fd);
    // Formats a track of a plain block device: every sector of it filled.
    APIRET fill_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head);

    std::string path_;
    FloppyDeviceSystem& sys_;
    FloppyDriveType type_;
    int locked_fd_ = -1;
    bool geometry_set_ = false;  // FDSETPRM given: clear it again when done
    bool formatting_ = false;    // FDFMTBEG given, FDFMTEND pending
    bool probed_ = false;        // probe() found what the device is
    bool block_ = false;         // a block device without the floppy driver (USB drive, loop)
    std::uint64_t block_bytes_ = 0;  // its size: the disk's
    bool read_only_ = false;         // the block device takes no writes: write protected
    bool filled_ = false;            // a format filled tracks: its boot sector gets a fresh serial
    bool direct_ = true;             // it takes transfers past the cache (O_DIRECT)
    std::optional<std::array<BYTE, 15>> seen_name_;  // serial and label of the disk seen last
    unsigned disk_changes_ = 0;
};

}  // namespace platform
