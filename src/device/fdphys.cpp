#include "device/fdphys.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/doserror.h"
#include "platform/fat12volume.h"

namespace {

using platform::FloppyFormat;
using platform::FloppyGeometry;
using platform::FloppySectorId;

// System error → status. Error 26 is a status of its own in the queries only.
APIRET status_of(APIRET error, bool query = false) {
    switch (error) {
        case NO_ERROR: return FDPHYS_RC_OK;
        case ERROR_NOT_READY: return FDPHYS_RC_NOT_READY;
        case ERROR_NOT_DOS_DISK: return query ? FDPHYS_RC_NOT_DOS_DISK : FDPHYS_RC_ERROR;
        case ERROR_SECTOR_NOT_FOUND: return FDPHYS_RC_SECTOR_NOT_FOUND;
        default: return FDPHYS_RC_ERROR;
    }
}

ULONG size_code(ULONG bytes) {
    switch (bytes) {
        case 128: return 0;
        case 256: return 1;
        case 1024: return 3;
        default: return 2;
    }
}

FloppyGeometry record_geometry(const FDPHYS_FMT& fmt) {
    return {USHORT(fmt.tracks), USHORT(fmt.heads), USHORT(fmt.sectors)};
}

// Writes one sector, addressed linearly: on cylinder 0, head h sector n (from 1) is sector
// h × sectors per track + n − 1.
APIRET write_sector(FDPHYS_FMT& fmt, ULONG linear, const BYTE* data) {
    return fmt.devhandle->write_sectors(record_geometry(fmt), linear,
                                        {data, platform::FLOPPY_SECTOR_SIZE});
}

}  // namespace

APIRET query_fdphys_media(char driveid, USHORT* mediaid) {
    std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive(driveid);
    if (!drive) return FDPHYS_RC_ERROR;
    // A disk is recognised by mounting it as the FAT12 volume does, with the same checks of the
    // boot sector, FATs and root directory: a disk that the files could not be written on is
    // never reported as a good one.
    platform::Fat12Volume volume(*drive);
    APIRET rc = volume.mount();
    // A system area that cannot be read is a disk never formatted, or formatted half-way.
    if (rc == ERROR_SECTOR_NOT_FOUND) rc = ERROR_NOT_DOS_DISK;
    if (rc == ERROR_NOT_DOS_DISK) {
        *mediaid = FDPHYS_MEDIA_UNKNOWN;
        return FDPHYS_RC_NOT_DOS_DISK;
    }
    if (rc != NO_ERROR) return status_of(rc, true);
    *mediaid = platform::classify_floppy_media(volume.layout().media,
                                               volume.layout().geometry.sectors);
    return FDPHYS_RC_OK;
}

APIRET query_fdphys_device(char driveid, USHORT* deviceid) {
    std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive(driveid);
    if (!drive) return FDPHYS_RC_ERROR;
    *deviceid = platform::floppy_drive_mediaid(drive->drive_type());
    return FDPHYS_RC_OK;
}

APIRET start_fdphys_standardformat(char driveid, USHORT mediaid, FDPHYS_HFMT* hfmt,
                                   ULONG* trackcount) {
    const FloppyFormat* format = platform::find_floppy_format(mediaid);
    if (format == nullptr) return FDPHYS_RC_BAD_MEDIA;
    *trackcount = format->geometry.cylinders;
    return start_fdphys_format(driveid, mediaid, format->geometry.cylinders,
                               format->geometry.sectors, platform::FLOPPY_SECTOR_SIZE, hfmt);
}

APIRET start_fdphys_format(char driveid, USHORT mediaid, ULONG tracks, ULONG sectors,
                           ULONG bytes, FDPHYS_HFMT* hfmt) {
    std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive(driveid);
    if (!drive) return FDPHYS_RC_ERROR;
    // Locking announces the format as well: the backends begin it with the first track.
    if (APIRET rc = drive->lock()) return status_of(rc);

    FDPHYS_HFMT fmt = new (std::nothrow) FDPHYS_FMT{};
    if (fmt == nullptr) {
        drive->unlock();
        return FDPHYS_RC_ERROR;
    }
    fmt->mediaid = mediaid;
    fmt->curtrack = 0;
    fmt->devhandle = std::move(drive);
    fmt->tracks = tracks;
    fmt->bpsid = size_code(bytes);
    fmt->bytes = bytes;
    fmt->heads = 2;
    fmt->sectors = sectors;
    *hfmt = fmt;
    return FDPHYS_RC_OK;
}

APIRET format_fdphys_track(FDPHYS_HFMT hfmt, ULONG track) {
    if (hfmt == nullptr || !hfmt->devhandle) return FDPHYS_RC_ERROR;
    if (track > 0xFF || hfmt->tracks > 0xFFFF || hfmt->sectors > 0xFF) return FDPHYS_RC_ERROR;
    const FloppyGeometry geo = record_geometry(*hfmt);
    std::vector<FloppySectorId> layout(hfmt->sectors);
    APIRET rc = NO_ERROR;
    for (USHORT head = 0; head < 2; ++head) {
        for (ULONG k = 0; k < hfmt->sectors; ++k) {
            layout[k] = {UCHAR(track), UCHAR(head), UCHAR(k + 1), UCHAR(hfmt->bpsid)};
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            rc = hfmt->devhandle->format_track(geo, USHORT(track), head, layout);
            if (rc == NO_ERROR) break;
        }
        if (rc != NO_ERROR) break;
    }
    hfmt->curtrack = track;
    return status_of(rc);
}

APIRET write_fdphys_bootfat(FDPHYS_HFMT hfmt) {
    if (hfmt == nullptr || !hfmt->devhandle) return FDPHYS_RC_ERROR;
    const FloppyFormat* format = platform::find_floppy_format(hfmt->mediaid);
    if (format == nullptr) return FDPHYS_RC_ERROR;
    const platform::Fat12Layout layout = platform::floppy_format_layout(*format);
    const FloppyGeometry geo = record_geometry(*hfmt);
    // Everything written lies on cylinder 0, which the format record's tracks reach.
    if (layout.data_first_sector > ULONG(geo.heads) * geo.sectors) return FDPHYS_RC_ERROR;

    const std::array<BYTE, 512> boot = fdphys_boot_sector(*format);
    std::array<BYTE, 512> zero{};
    std::array<BYTE, 512> fat_start{};
    fat_start[0] = format->media_descriptor;
    fat_start[1] = 0xFF;
    fat_start[2] = 0xFF;

    // The boot sector, then zeros over the FATs and the root directory (head 0 to the end of its
    // track, head 1 as far as the root directory reaches), then the first sector of each FAT.
    APIRET rc = write_sector(*hfmt, 0, boot.data());
    const ULONG cleared = std::max(layout.data_first_sector, ULONG(geo.sectors));
    for (ULONG s = 1; rc == NO_ERROR && s < cleared; ++s) {
        rc = write_sector(*hfmt, s, zero.data());
    }
    for (ULONG copy = 0; rc == NO_ERROR && copy < layout.fat_count; ++copy) {
        rc = write_sector(*hfmt, layout.reserved_sectors + copy * layout.sectors_per_fat,
                          fat_start.data());
    }
    return status_of(rc);
}

APIRET end_fdphys_format(FDPHYS_HFMT hfmt, ULONG cmd) {
    if (hfmt == nullptr) return FDPHYS_RC_ERROR;
    std::unique_ptr<FDPHYS_FMT> fmt(hfmt);
    if (!fmt->devhandle) return FDPHYS_RC_ERROR;

    APIRET status = FDPHYS_RC_OK;
    if (cmd == FDPHYS_END_WRITE) status = write_fdphys_bootfat(fmt.get());
    // The drive is released even when writing the file system failed.
    const APIRET redetermined = status_of(fmt->devhandle->redetermine_media());
    const APIRET unlocked = status_of(fmt->devhandle->unlock());
    fmt->devhandle.reset();
    if (status == FDPHYS_RC_OK) status = redetermined;
    if (status == FDPHYS_RC_OK) status = unlocked;
    return status;
}
