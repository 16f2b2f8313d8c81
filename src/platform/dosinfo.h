// The information of a file or folder on a hard drive (C: to Z:), read and set by path or by an
// open handle of DosOpen: DosQueryPathInfo, DosQueryFileInfo, DosSetPathInfo, DosSetFileInfo.
//
// What an object reports (the same as the directory search, platform/dosfind.h):
// - attribute bits: 0x10 a folder; 0x20 (archived) every file; 0x01 read-only when the owner has
//   no write permission; 0x02 hidden when the name starts with a dot; 0x04 never;
// - times in local time as FDATE/FTIME, two-second resolution: creation from the file system's
//   birth time where it keeps one, else the last write; last access; last write. Times before
//   1980 become 1980-01-01 00:00:00, times after 2107 become 2107-12-31 23:59:58;
// - cbFile the size (0 for a folder), cbFileAlloc the bytes allocated (0 for a folder); a file
//   of 4 GiB or more does not fit and the standard and EA-size levels answer 223;
// - cbList (EA-size level) the length of the object's complete EA list in FEA2LIST form, 4 when
//   it has none or they cannot be read (platform/dosea.h).
// What can be set: the last-access and last-write times (a date and time both 0 leave a time as
// it is; the creation time has no host form and is not set), the read-only bit of a file (set:
// no one may write; cleared: the owner may write again; folders keep their permissions; hidden,
// system and archived have no host form), and EAs.
//
// Objects are reached as hostfs.h says: no link is followed, no mount is entered (5 and 17).
// Floppy drives answer 50: their files are only the set's own.
//
// Threads: any thread; one handle is used by one thread at a time.
#pragma once

#include "platform/basetypes.h"
#include "platform/dosea.h"
#include "platform/dosfile.h"

// Info levels.
inline constexpr ULONG FIL_STANDARD = 1;          // FILESTATUS3
inline constexpr ULONG FIL_QUERYEASIZE = 2;       // query: FILESTATUS4; set: EAOP2 with EAs to set
inline constexpr ULONG FIL_QUERYEASFROMLIST = 3;  // query: EAOP2, the EAs named in a GEA2LIST

// DosSetPathInfo options.
inline constexpr ULONG DSPI_WRTTHRU = 0x10;  // accepted; host changes are not cached here

struct FILESTATUS3 {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
};
struct FILESTATUS4 {
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    ULONG cbList;  // length of the complete EA list (FEA2LIST form)
};
using PFILESTATUS3 = FILESTATUS3*;
using PFILESTATUS4 = FILESTATUS4*;
static_assert(sizeof(FILESTATUS3) == 24 && sizeof(FILESTATUS4) == 28);

// Reads the information of the file or folder `pszPathName` at `ulInfoLevel` into pInfoBuf:
// FIL_STANDARD a FILESTATUS3, FIL_QUERYEASIZE a FILESTATUS4, FIL_QUERYEASFROMLIST an EAOP2
// whose fpGEA2List names the EAs and whose fpFEA2List receives them (its cbList on entry the
// room; EAs as dosea.h says; a named EA that no longer exists answers 255).
// Errors: 111 cbInfoBuf smaller than the record, 124 another level, 2, 3, 5 (also a link, FIFO,
// socket or device), 15, 17, 123, 206, 223, and the EA errors of dosea.h at level 3.
APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);
// The same for a file open through DosOpen; 6 for an unknown handle.
APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);

// Sets the information of `pszPathName`: FIL_STANDARD from a FILESTATUS3 (times and the
// read-only bit; sizes are not changed), FIL_QUERYEASIZE the EAs of the EAOP2's fpFEA2List
// (dosea.h: a value of 0 bytes removes an EA; 282 on a file system without user attributes).
// `flOptions` 0 or DSPI_WRTTHRU. Errors: 87 other options or a null list, 111, 124, and those of
// DosQueryPathInfo; 5 when the caller may not change the object.
APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                      ULONG flOptions);
// The same for a file open through DosOpen. A handle open for writing may set EAs also on a
// file created read-only (the permission a host attribute needs is lent for the call).
APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);

namespace platform {

// What stands at a path itself, a symbolic link at the end not followed.
enum class EntryKind { File, Directory, Link, Other };

// The kind and the standard record (times, sizes, attribute bits) of whatever stands at
// `pszPathName` on a hard drive, without following a link at its end: a symbolic link reports
// its own times. The folders on the way are reached without links. Errors: 2 nothing stands
// there, 3 a folder on the way is missing, 5, 17, 15, 123, 206, 50 a floppy drive.
APIRET query_entry(PCSZ pszPathName, EntryKind& kind, FILESTATUS3& info);

}  // namespace platform
