// A floppy drive backed by one disk image file: the file holds the disk's sectors in linear
// order (cylinder, head, sector), 512 bytes each.
//
// The drive's state follows the file: no file = no disk in the drive (21 not ready), and so is
// anything but a regular file at the path (a folder, a FIFO, a device), which is never waited
// on or read; a file without write permission for its owner, or one that cannot be opened for
// writing = a write-protected disk (19). An empty file is a blank disk that was never formatted; every
// sector at or beyond the end of the file was never formatted and answers 27 (sector not
// found). Formatting cylinder 0, head 0 starts a new image: the file is cut to that track, and
// it grows with each track formatted, reaching cylinders x heads x sectors x 512 bytes once the
// whole disk is formatted. Tracks are filled with FLOPPY_FORMAT_FILLER, so an image whose format
// stopped half-way shows no file system.
//
// A disk copied from a real floppy may have sectors that could not be read. Their numbers
// (linear, from 0) are kept beside the image in a text file named after it with ".bad" added
// (DISK001.IMG.bad), one a line, "#" starting a comment; reading such a sector answers 27, as the
// floppy did, so that a reader knows which rows of a block are lost instead of taking the filler
// bytes for data. Formatting the image anew removes the list.
//
// lock() takes an open-file-description write lock on the image, so a format excludes every
// other user of the image, in this process or another: while it is held, reads, writes and
// formats through any other drive object answer 32 (sharing violation).
//
// Threads: one object per thread; objects on the same file may live on different threads.
#pragma once

#include <string>
#include <vector>

#include "platform/floppydrive.h"

namespace platform {

// The byte a freshly formatted sector holds.
inline constexpr BYTE FLOPPY_FORMAT_FILLER = 0xF6;

// The path of the list of unreadable sectors kept beside the image at `image`.
std::string floppy_bad_sector_list(const std::string& image);

class FloppyImage final : public FloppyDrive {
public:
    FloppyImage(std::string path, FloppyDriveType type);
    ~FloppyImage() override;
    FloppyImage(const FloppyImage&) = delete;
    FloppyImage& operator=(const FloppyImage&) = delete;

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

    const std::string& path() const { return path_; }

private:
    // Opens the image once (for writing when the disk is not write-protected); 0 or the error.
    APIRET open_image();
    void close_image();
    // 32 when another drive object holds the image locked, else 0.
    APIRET check_not_locked_elsewhere() const;
    // 0 when `count` sectors from `first` lie on the disk of geometry `geo` and on its formatted
    // part (inside the file), else 27; 87 for a byte count that is not whole sectors.
    APIRET check_range(const FloppyGeometry& geo, ULONG first, std::size_t bytes) const;

    // Reads the list of unreadable sectors beside the image, if there is one.
    void load_bad_sectors();

    std::string path_;
    FloppyDriveType type_;
    std::vector<ULONG> bad_sectors_;  // sorted
    int fd_ = -1;
    bool write_protected_ = false;
    bool locked_ = false;
};

}  // namespace platform
