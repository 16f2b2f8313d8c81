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
//
// A new set is written beside the one the folder holds (begin_new_set): its disks go to the
// working folder ".corvane-new" inside it, and take the place of the old set's disks only when
// the new set is complete (commit_new_set); until then the old set stays readable, and a new set
// that never completes is removed (discard_new_set), or at the next begin_new_set when its run
// was killed. Like the loaded disk, whether a new set is being written belongs to the folder:
// every drive object of the folder in this process addresses the new set's disks meanwhile.
//
// Threads: one object per thread; the loaded-disk record shared between objects is guarded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/floppy_image.h"

namespace platform {

inline constexpr ULONG FLOPPY_IMAGESET_MAX_DISK = 999;

// The parity disks of a set (media/cvparity.h) are numbered from FLOPPY_IMAGESET_PARITY + 1:
// parity disk p is the file PARITYp.IMG, named so that it sorts after the data disks and is
// never taken for one of them (last_disk and the set's moves count DISKnnn.IMG files only).
inline constexpr ULONG FLOPPY_IMAGESET_PARITY = 1000;
inline constexpr ULONG FLOPPY_IMAGESET_MAX_PARITY = 9;

// "DISK007.IMG" for disk 7, "PARITY1.IMG" for disk FLOPPY_IMAGESET_PARITY + 1.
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

    // From now on the disks of this folder are those of a new set, written beside the folder's
    // set. What an earlier run left unfinished goes first: a new set that was complete takes its
    // place (its commit was cut short), any other is removed. 0, or the error that kept the
    // working folder from being made (the disks then stay the folder's own, as before).
    APIRET begin_new_set();
    // The new set is complete (its index written): its disks replace those of the folder's old set
    // (every old disk goes, the old set's tail too), and the folder's disks are its own again.
    // 0, or the error of a disk that could not be moved (a repeated call, or the next
    // begin_new_set, finishes the move).
    APIRET commit_new_set();
    // The new set will not be completed: its disks are removed and the old set stays as it was.
    void discard_new_set();
    // Whether a new set was complete but its disks have not all moved yet (commit_new_set
    // finishes that).
    bool new_set_complete() const;
    // The path of the folder's own last disk (not a new set's) that holds anything, empty when
    // there is none.
    std::string folder_last_disk() const;
    // Whether the disks of this folder are those of a new set being written.
    bool writing_new_set() const;

    // The parity disks present (their numbers p, 1 to FLOPPY_IMAGESET_MAX_PARITY), ascending.
    std::vector<ULONG> parity_disks() const;
    // Removes the parity disks (PARITYn.IMG) where the disks are now. 0 or the first error.
    APIRET remove_parity_disks();

    // Reading: disk `disknum` of the folder is served from `image` (a whole disk image in
    // memory, write-protected) in place of its file, present or not, by every drive object of
    // the folder, until the stand-ins are cleared (a new set begins, or clear_standins). Null
    // clears the disk's stand-in.
    void set_standin(ULONG disknum, std::shared_ptr<const std::vector<BYTE>> image);
    bool has_standin(ULONG disknum) const;
    void clear_standins();

    // Removes the disks numbered above `disknum` (the DISKnnn.IMG files; nothing else in the
    // folder is touched). 0, or the error of the first disk that could not be removed (the
    // others are removed all the same).
    APIRET remove_disks_above(ULONG disknum);

private:
    // The image of the loaded disk, created blank first when `create` is set and it does not
    // exist; null with `rc` set when the disk number is out of range or the disk cannot be made.
    FloppyDrive* disk(APIRET& rc, bool create);

    // Where the disks are now: the folder, or its working folder while a new set is written.
    std::string disks_folder() const;

    std::string folder_;  // without trailing slash
    FloppyDriveType type_;
    std::unique_ptr<FloppyImage> image_;  // image of the disk last used through this object
    std::string image_path_;              // its path
    bool locked_ = false;                 // image_ is locked for a format
    std::unique_ptr<FloppyDrive> standin_;  // the stand-in served last, and its disk
    std::shared_ptr<const std::vector<BYTE>> standin_image_;
};

}  // namespace platform
