// The floppy physical layer: talks to the floppy drive itself rather than to files on it. It
// tells which kind of floppy a drive takes (device query) and which kind is in it (media query,
// from the boot sector's parameter block), and formats a floppy completely: every track, then
// the boot sector, two empty FATs and an empty root directory.
//
// Every operation returns one of the FDPHYS_RC_ status codes (0 = success). The drive behind a
// letter is the floppy binding of the drive table (platform/floppydrive.h).
//
// Threads: the layer keeps no state of its own; each call opens the drive for its own length,
// or, for a format, from start_fdphys_format to end_fdphys_format, during which the drive is
// locked and no other user (a media query included) can reach it. A format record belongs to
// the thread that formats.
#pragma once

#include <array>
#include <memory>

#include "platform/basetypes.h"
#include "platform/floppy_format.h"
#include "platform/floppydrive.h"

// Status codes.
inline constexpr APIRET FDPHYS_RC_OK = 0;
inline constexpr APIRET FDPHYS_RC_ERROR = 1;             // any other failure
inline constexpr APIRET FDPHYS_RC_NOT_READY = 3;         // no floppy in the drive (error 21)
inline constexpr APIRET FDPHYS_RC_NOT_DOS_DISK = 4;      // no readable format (error 26; queries)
inline constexpr APIRET FDPHYS_RC_SECTOR_NOT_FOUND = 5;  // error 27
inline constexpr APIRET FDPHYS_RC_BAD_MEDIA = 6;         // media id not 1 to 4 (standard format)

// Media ids, shared with the backup set layout; the formats behind them are the table of
// platform/floppy_format.h.
inline constexpr USHORT FDPHYS_MEDIA_360K = platform::FLOPPY_MEDIA_360K;
inline constexpr USHORT FDPHYS_MEDIA_720K = platform::FLOPPY_MEDIA_720K;
inline constexpr USHORT FDPHYS_MEDIA_144M = platform::FLOPPY_MEDIA_144M;
inline constexpr USHORT FDPHYS_MEDIA_12M = platform::FLOPPY_MEDIA_12M;
inline constexpr USHORT FDPHYS_MEDIA_UNKNOWN = platform::FLOPPY_MEDIA_UNKNOWN;

// end_fdphys_format: 1 writes boot sector, FATs and root directory before releasing the drive.
inline constexpr ULONG FDPHYS_END_WRITE = 1;
inline constexpr ULONG FDPHYS_END_CANCEL = 2;

// One format in progress: created by start_fdphys_format, released by end_fdphys_format.
struct FDPHYS_FMT {
    USHORT mediaid;                                   // format being laid down
    ULONG curtrack;                                   // last cylinder formatted (0 at start)
    std::unique_ptr<platform::FloppyDrive> devhandle;  // the open, locked drive
    ULONG tracks;                                     // cylinders to format
    ULONG bpsid;  // sector size code: 0 = 128, 1 = 256, 2 = 512, 3 = 1024 bytes
    ULONG bytes;  // bytes per sector as asked for
    ULONG heads;  // always 2
    ULONG sectors;  // sectors per track
};
using FDPHYS_HFMT = FDPHYS_FMT*;

// Media id of the floppy in drive `driveid` ('A' or 'B'). 0 with the id (7 for a parameter
// block of another format); 4 with id 7 for a floppy without a readable format (one the FAT12
// volume would not mount: a boot sector it refuses, an unreadable FAT or root directory); 3 for
// an empty drive and 1 for another failure, both leaving `mediaid` unchanged.
APIRET query_fdphys_media(char driveid, USHORT* mediaid);

// Media id of the drive's own (largest) format; a 2.88 MB drive answers 3, a drive type of no
// listed format 7.
APIRET query_fdphys_device(char driveid, USHORT* deviceid);

// Starts formatting drive `driveid` with the standard geometry of `mediaid` (1 to 4) and hands
// out its cylinder count in `trackcount`. 6 for another media id, without touching the drive.
// On success `hfmt` must be passed to end_fdphys_format exactly once.
APIRET start_fdphys_standardformat(char driveid, USHORT mediaid, FDPHYS_HFMT* hfmt,
                                   ULONG* trackcount);

// Opens and locks the drive and creates the format record for `tracks` cylinders of `sectors`
// sectors of `bytes` bytes on two heads. Nothing is handed out (and the drive is released) on
// failure.
APIRET start_fdphys_format(char driveid, USHORT mediaid, ULONG tracks, ULONG sectors,
                           ULONG bytes, FDPHYS_HFMT* hfmt);

// Formats both heads of cylinder `track` (each head tried twice; head 1 is not tried after
// head 0 failed).
APIRET format_fdphys_track(FDPHYS_HFMT hfmt, ULONG track);

// With `cmd` FDPHYS_END_WRITE writes boot sector, FATs and root directory first; then always
// lets the system re-read the media, unlocks and closes the drive and releases `hfmt`. The
// status is that of the first step that failed.
APIRET end_fdphys_format(FDPHYS_HFMT hfmt, ULONG cmd);

// Writes boot sector, FATs and root directory of the record's media id on cylinder 0; stops at
// the first write that fails. 1 for a record whose media id has no standard format.
APIRET write_fdphys_bootfat(FDPHYS_HFMT hfmt);

// The boot sector a format of `format` writes as sector 1: a jump to the boot code, the OEM
// name "IBM 20.0", the format's parameter block, boot code that tells that the disk cannot
// start a system, and the signature 0x55, 0xAA.
std::array<BYTE, 512> fdphys_boot_sector(const platform::FloppyFormat& format);

// The boot sector templates of the four formats, as fdphys_boot_sector makes them.
extern const std::array<BYTE, 512> boot360;
extern const std::array<BYTE, 512> boot720;
extern const std::array<BYTE, 512> boot12;
extern const std::array<BYTE, 512> boot144;
