// A floppy drive backed by an image-set folder: an autoloader whose magazine is the folder.
// Disk n of a set is the image file DISKnnn.IMG (three digits, 1 to 999) in the folder, and
// behaves as FloppyImage describes.
//
// The caller tells the drive which disk it needs (select_disk); the drive loads it, creating it
// as an empty file (a blank disk that was never formatted) when it does not exist yet, so the
// unformatted/format flow runs for it. FLOPPY_LAST_DISK loads the highest-numbered disk present
// that holds anything (a blank disk left above a set is not its last disk).
// Which disk is loaded belongs to the folder, not to one drive object: every drive object of the
// same folder in this process sees the same disk, as every program sees the one disk in a real
// drive. Until a disk is selected the drive holds the highest-numbered disk present, or disk 1
// when the folder holds none. The folder itself is created when a disk is first needed.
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

private:
    // The image of the loaded disk, created blank if it does not exist; null with `rc` set when
    // the folder or the file cannot be made (or the disk number is out of range).
    FloppyImage* disk(APIRET& rc);

    std::string folder_;  // without trailing slash
    FloppyDriveType type_;
    std::unique_ptr<FloppyImage> image_;  // image of the disk last used through this object
    ULONG image_disk_ = 0;                // its disk number
    bool locked_ = false;                 // image_ is locked for a format
};

}  // namespace platform
