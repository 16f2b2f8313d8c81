// A floppy drive backed by an image-set folder: an autoloader whose magazine is the folder.
// Disk n of a set is the image file DISKnnn.IMG (three digits, 1 to 999) in the folder, and
// behaves as FloppyImage describes.
//
// The caller tells the drive which disk it needs (select_disk); the drive loads it. Reading never
// creates a disk: a disk that does not exist is an empty drive (21 not ready), the request to
// insert it. A disk is created, as an empty file (a blank disk that was never formatted, so the
// unformatted/format flow runs for it), only by provide_disk() before a set is written on it and
// by a format (lock, format_track); the folder is created with its first disk. FLOPPY_LAST_DISK
// loads the highest-numbered disk present that holds anything (a blank disk left above a set is
// not its last disk).
// Which disk is loaded belongs to the folder, not to one drive object: every drive object of the
// same folder in this process sees the same disk, as every program sees the one disk in a real
// drive. Until a disk is selected the drive holds the highest-numbered disk present, or disk 1
// when the folder holds none.
//
// Threads: one object per thread; the loaded-disk record shared between objects is guarded.
#pragma once

#include <memory>
#include <string>

#include "platform/floppy_image.h"

namespace platform {

inline constexpr ULONG FLOPPY_IMAGESET_MAX_DISK = 999;

// "DISK007.IMG" for disk 7.
std::string floppy_imageset_name(ULONG disknum);

class FloppyImageSet;
// The image-set folder bound to floppy drive `letter` in the process-wide drive table; null when
// the letter is not bound to an image set.
std::unique_ptr<FloppyImageSet> open_floppy_imageset(char letter);

class FloppyImageSet final : public FloppyDrive {
public:
    FloppyImageSet(std::string folder, FloppyDriveType type);

    FloppyDriveType drive_type() const override { return type_; }
    // Disk numbers above 999 leave the drive empty (21 not ready).
    void select_disk(ULONG disknum) override;
    ULONG current_disk() const override;
    APIRET check_ready() override;
    APIRET read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) override;
    APIRET write_sectors(const FloppyGeometry& geo, ULONG first,
                         std::span<const BYTE> data) override;
    APIRET lock() override;
    APIRET unlock() override;
    APIRET format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                        std::span<const FloppySectorId> layout) override;
    APIRET redetermine_media() override;

    // Host path of the image of disk `disknum` in this set.
    std::string disk_path(ULONG disknum) const;

    // Before a set is written on the loaded disk: creates it blank (with the folder) when it does
    // not exist yet; an existing file is left as it is, whatever it is. 0, 21 for a disk number
    // out of range, or the error that kept the file from being made.
    APIRET provide_disk();

    // The highest-numbered disk present that holds anything, 0 when there is none.
    ULONG last_disk() const;

    // Removes the disks numbered above `disknum` (the DISKnnn.IMG files; nothing else in the
    // folder is touched). 0, or the error of the first disk that could not be removed (the
    // others are removed all the same).
    APIRET remove_disks_above(ULONG disknum);

private:
    // The image of the loaded disk, created blank first when `create` is set and it does not
    // exist; null with `rc` set when the disk number is out of range or the disk cannot be made.
    FloppyImage* disk(APIRET& rc, bool create);

    std::string folder_;  // without trailing slash
    FloppyDriveType type_;
    std::unique_ptr<FloppyImage> image_;  // image of the disk last used through this object
    ULONG image_disk_ = 0;                // its disk number
    bool locked_ = false;                 // image_ is locked for a format
};

}  // namespace platform
