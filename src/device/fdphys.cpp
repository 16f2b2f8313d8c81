#include "device/fdphys.h"

#include <new>
#include <vector>

#include "platform/doserror.h"

namespace {

using platform::FloppyGeometry;
using platform::FloppySectorId;

// Geometry and file-system placement of each standard format. Sector numbers count from 1
// within a track.
struct StandardFormat {
    USHORT mediaid;
    BYTE media_descriptor;
    USHORT cylinders;
    USHORT sectors;        // per track
    USHORT fat2_first;     // first sector of FAT 2 on cylinder 0, head 0
    USHORT head1_cleared;  // sectors of head 1 on cylinder 0 holding FAT 2 or root directory
    const std::array<BYTE, 512>* boot;
};

constexpr USHORT kFat1First = 2;

const StandardFormat kFormats[] = {
    {FDPHYS_MEDIA_360K, 0xFD, 40, 9, 4, 3, &boot360},
    {FDPHYS_MEDIA_720K, 0xF9, 80, 9, 5, 5, &boot720},
    {FDPHYS_MEDIA_144M, 0xF0, 80, 18, 11, 15, &boot144},
    {FDPHYS_MEDIA_12M, 0xF9, 80, 15, 9, 14, &boot12},
};

const StandardFormat* standard_format(USHORT mediaid) {
    for (const StandardFormat& f : kFormats) {
        if (f.mediaid == mediaid) return &f;
    }
    return nullptr;
}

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

// Media id from a parameter block's media descriptor and sectors per track. The drive's own
// parameters of a 2.88 MB drive (0xF0, 36) count as 1.44 MB for the device query.
USHORT classify(BYTE media_descriptor, USHORT sectors_per_track, bool device) {
    if (media_descriptor == 0xF0 && sectors_per_track == 18) return FDPHYS_MEDIA_144M;
    if (media_descriptor == 0xF9 && sectors_per_track == 9) return FDPHYS_MEDIA_720K;
    if (media_descriptor == 0xFD && sectors_per_track == 9) return FDPHYS_MEDIA_360K;
    if (media_descriptor == 0xF9 && sectors_per_track == 15) return FDPHYS_MEDIA_12M;
    if (device && media_descriptor == 0xF0 && sectors_per_track == 36) return FDPHYS_MEDIA_144M;
    return FDPHYS_MEDIA_UNKNOWN;
}

USHORT get16(const BYTE* p) { return USHORT(p[0] | p[1] << 8); }

// Whether a boot sector carries a parameter block the system could mount; a sector of filler
// bytes or of another kind of data does not.
bool readable_parameter_block(const std::array<BYTE, 512>& s) {
    const USHORT bps = get16(&s[11]);
    const BYTE spc = s[13];
    const BYTE media = s[21];
    const bool power_of_two = spc != 0 && (spc & (spc - 1)) == 0;
    return bps == 512 && power_of_two && get16(&s[14]) >= 1 && s[16] >= 1 &&
           get16(&s[17]) != 0 && get16(&s[24]) != 0 && get16(&s[26]) != 0 &&
           (media == 0xF0 || media >= 0xF8);
}

// The recommended parameters of a drive of each type: media descriptor and sectors per track
// of its largest format.
void drive_parameters(platform::FloppyDriveType type, BYTE& media, USHORT& sectors) {
    using platform::FloppyDriveType;
    switch (type) {
        case FloppyDriveType::k360K: media = 0xFD, sectors = 9; return;
        case FloppyDriveType::k720K: media = 0xF9, sectors = 9; return;
        case FloppyDriveType::k1_2M: media = 0xF9, sectors = 15; return;
        case FloppyDriveType::k1_44M: media = 0xF0, sectors = 18; return;
        case FloppyDriveType::k2_88M: media = 0xF0, sectors = 36; return;
    }
    media = 0, sectors = 0;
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

// Writes one sector of cylinder 0 addressed by head and sector number.
APIRET write_sector(FDPHYS_FMT& fmt, USHORT head, USHORT sector, const BYTE* data) {
    const FloppyGeometry geo = record_geometry(fmt);
    const ULONG linear = ULONG(head) * geo.sectors + (sector - 1U);
    return fmt.devhandle->write_sectors(geo, linear, {data, platform::FLOPPY_SECTOR_SIZE});
}

}  // namespace

APIRET query_fdphys_media(char driveid, USHORT* mediaid) {
    std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive(driveid);
    if (!drive) return FDPHYS_RC_ERROR;
    if (APIRET rc = drive->check_ready()) return status_of(rc, true);

    std::array<BYTE, 512> boot{};
    const FloppyGeometry geo = platform::floppy_drive_geometry(drive->drive_type());
    APIRET rc = drive->read_sectors(geo, 0, boot);
    // A boot sector that cannot be read, or holds no parameter block, is a disk the system
    // cannot recognise: never formatted, or formatted half-way.
    if (rc == ERROR_SECTOR_NOT_FOUND || (rc == NO_ERROR && !readable_parameter_block(boot))) {
        rc = ERROR_NOT_DOS_DISK;
    }
    if (rc == ERROR_NOT_DOS_DISK) {
        *mediaid = FDPHYS_MEDIA_UNKNOWN;
        return FDPHYS_RC_NOT_DOS_DISK;
    }
    if (rc != NO_ERROR) return status_of(rc, true);
    *mediaid = classify(boot[21], get16(&boot[24]), false);
    return FDPHYS_RC_OK;
}

APIRET query_fdphys_device(char driveid, USHORT* deviceid) {
    std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive(driveid);
    if (!drive) return FDPHYS_RC_ERROR;
    BYTE media;
    USHORT sectors;
    drive_parameters(drive->drive_type(), media, sectors);
    *deviceid = classify(media, sectors, true);
    return FDPHYS_RC_OK;
}

APIRET start_fdphys_standardformat(char driveid, USHORT mediaid, FDPHYS_HFMT* hfmt,
                                   ULONG* trackcount) {
    const StandardFormat* format = standard_format(mediaid);
    if (format == nullptr) return FDPHYS_RC_BAD_MEDIA;
    *trackcount = format->cylinders;
    return start_fdphys_format(driveid, mediaid, format->cylinders, format->sectors,
                               platform::FLOPPY_SECTOR_SIZE, hfmt);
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
    const StandardFormat* format = standard_format(hfmt->mediaid);
    if (format == nullptr) return FDPHYS_RC_ERROR;

    std::array<BYTE, 512> zero{};
    std::array<BYTE, 512> fat_start{};
    fat_start[0] = format->media_descriptor;
    fat_start[1] = 0xFF;
    fat_start[2] = 0xFF;

    APIRET rc = write_sector(*hfmt, 0, 1, format->boot->data());
    for (USHORT sector = 2; rc == NO_ERROR && sector <= hfmt->sectors; ++sector) {
        rc = write_sector(*hfmt, 0, sector, zero.data());
    }
    for (USHORT sector = 1; rc == NO_ERROR && sector <= format->head1_cleared; ++sector) {
        rc = write_sector(*hfmt, 1, sector, zero.data());
    }
    if (rc == NO_ERROR) rc = write_sector(*hfmt, 0, kFat1First, fat_start.data());
    if (rc == NO_ERROR) rc = write_sector(*hfmt, 0, format->fat2_first, fat_start.data());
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
