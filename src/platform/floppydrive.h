// A floppy drive as the device layer and the FAT12 volume see it, whatever stands behind the
// drive letter: an image file, an image-set folder (an autoloader holding DISKnnn.IMG files)
// or a Linux floppy device.
//
// Errors are the system error numbers of the drive-letter file API: 21 not ready (no disk),
// 19 write protected, 27 sector not found (also: a sector of an unformatted track or beyond
// the disk), 31 general failure, 5 access denied, 32 sharing violation (another user holds the
// drive locked for a format).
//
// Threads: one drive object is used by one thread at a time (the operation or format thread).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/basetypes.h"
#include "platform/drives.h"

namespace platform {

inline constexpr ULONG FLOPPY_SECTOR_SIZE = 512;

struct FloppyGeometry {
    USHORT cylinders = 0;
    USHORT heads = 0;
    USHORT sectors = 0;  // sectors per track
    constexpr ULONG total_sectors() const { return ULONG(cylinders) * heads * sectors; }
    constexpr ULONG bytes() const { return total_sectors() * FLOPPY_SECTOR_SIZE; }
};

// The largest geometry a drive type takes: that of its own standard format (floppy_format.h),
// and 80x2x36 for a 2.88 MB drive.
FloppyGeometry floppy_drive_geometry(FloppyDriveType type);

// One sector of a track layout handed to format_track: cylinder, head, sector number and size
// code (2 = 512 bytes), as a controller's format command takes them.
struct FloppySectorId {
    UCHAR cylinder;
    UCHAR head;
    UCHAR sector;
    UCHAR size_code;
};

// Which disk a drive should hold next: a disk number from 1, or the last disk of the set.
inline constexpr ULONG FLOPPY_LAST_DISK = 0;

class FloppyDrive {
public:
    virtual ~FloppyDrive() = default;

    virtual FloppyDriveType drive_type() const = 0;

    // Tells the drive which disk the caller needs (FLOPPY_LAST_DISK = the highest-numbered disk
    // present). An image-set folder loads that disk, creating it blank and unformatted if it does
    // not exist; image files and devices ignore the call.
    virtual void select_disk(ULONG disknum) = 0;
    // Number of the disk currently loaded (image sets), 0 where the drive cannot tell.
    virtual ULONG current_disk() const = 0;

    // Whether a disk is in the drive (0) or not (21).
    virtual APIRET check_ready() = 0;

    // Reads or writes whole sectors, addressed linearly (cylinder, head, sector order) with the
    // geometry `geo` of the disk in the drive.
    virtual APIRET read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) = 0;
    virtual APIRET write_sectors(const FloppyGeometry& geo, ULONG first,
                                 std::span<const BYTE> data) = 0;

    // Exclusive use around a format; unlock always succeeds after a lock.
    virtual APIRET lock() = 0;
    virtual APIRET unlock() = 0;

    // Formats one track of a disk of geometry `geo` with the given sector layout (filler bytes
    // in every sector). Formatting track 0 of an image starts a new image of the geometry's size:
    // the image holds the tracks formatted so far and reaches that size with the last track.
    virtual APIRET format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                                std::span<const FloppySectorId> layout) = 0;

    // Makes the system forget what it knew of the disk (after a format, after a disk change).
    virtual APIRET redetermine_media() = 0;
};

// Whether a drive of type `type` can format track (cylinder, head) of a disk of geometry `geo`
// with `layout`: the geometry within the drive's largest, every sector 1 to geo.sectors once, of
// 512 bytes (size code 2), on that cylinder and head. The backends refuse other requests (31).
bool floppy_track_request_valid(FloppyDriveType type, const FloppyGeometry& geo, USHORT cylinder,
                                USHORT head, std::span<const FloppySectorId> layout);

// Opens the drive bound to A: or B: in the process-wide drive table; null when the letter is
// not a bound floppy drive. The drive notes its failures for take_floppy_failure.
std::unique_ptr<FloppyDrive> open_floppy_drive(char letter);

// The host path of what drive A: or B: holds now: the image file, the image of the disk an
// image set has loaded, or the device; empty when the letter is not a bound floppy drive.
std::string floppy_disk_path(char letter);

// Writes the disk drive `letter` holds now through to where it is kept: the image file (and for
// an image-set folder the folder's entry of it) or the device. 0 also for an unbound letter and
// for a disk whose file is not there (nothing of it waits to be written); else the system's
// error.
APIRET flush_floppy_disk(char letter);

// The last failure of a drive opened by open_floppy_drive, for a front end that adds the cause
// to a message whose text only names the drive: the host path the failure concerned and the
// system's reason ("No space left on device", or what the drive found when no system call
// failed, such as an image without write permission).
struct FloppyFailure {
    std::string path;
    std::string reason;
};

// Hands out the last failure noted in this process and forgets it; nullopt when none was noted
// since the last call. Any thread.
std::optional<FloppyFailure> take_floppy_failure();

}  // namespace platform
