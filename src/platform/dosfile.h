// The drive-letter file calls of the original platform's control program, as the engines call
// them: DosOpen, DosRead, DosWrite, DosSetFilePtr, DosClose, DosForceDelete, DosQueryFSInfo, with
// the published values of their constants. The drive letter decides where a call goes:
// - A: and B: reach the files in the root directory of the FAT12 floppy in that drive (the drive
//   as bound in the drive table; a handle keeps the disk mounted until it is closed, and a disk
//   is read afresh by the first open after all handles on it are closed);
// - C: to Z: reach host files under the drive's folder (drive table). "Deny write" sharing is an
//   open-file-description read lock and "deny read" or "deny read-write" a write lock, taken
//   without waiting: a conflicting lock is a sharing violation (32). No call follows a symbolic
//   link at the end of a path; replacing a file that is a link replaces the link itself.
// Errors are the system error numbers of platform/doserror.h.
//
// dos_fopen() offers the same files as a buffered C stream, for the modules that read and write
// with the C library's streams.
//
// Threads: any thread. One handle is used by one thread at a time; the calls on floppy drives
// are serialised.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "platform/basetypes.h"
#include "platform/doserror.h"
#include "platform/floppydrive.h"

using HFILE = ULONG;
using PHFILE = HFILE*;

// DosOpen, fsOpenFlags: what happens when the file exists (low nibble) or not (high nibble).
inline constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
inline constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
inline constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
inline constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
inline constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// DosOpen, fsOpenMode.
inline constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
inline constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
inline constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
inline constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
inline constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
inline constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
inline constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
inline constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x0080;
inline constexpr ULONG OPEN_FLAGS_NO_LOCALITY = 0x0000;
inline constexpr ULONG OPEN_FLAGS_SEQUENTIAL = 0x0100;
inline constexpr ULONG OPEN_FLAGS_RANDOM = 0x0200;
inline constexpr ULONG OPEN_FLAGS_RANDOMSEQUENTIAL = 0x0300;
inline constexpr ULONG OPEN_FLAGS_NO_CACHE = 0x1000;
inline constexpr ULONG OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;
inline constexpr ULONG OPEN_FLAGS_WRITE_THROUGH = 0x4000;
inline constexpr ULONG OPEN_FLAGS_DASD = 0x8000;
inline constexpr ULONG OPEN_FLAGS_NONSPOOLED = 0x00040000;
inline constexpr ULONG OPEN_FLAGS_PROTECTED_HANDLE = 0x40000000;

// DosOpen, *pulAction.
inline constexpr ULONG FILE_EXISTED = 1;
inline constexpr ULONG FILE_CREATED = 2;
inline constexpr ULONG FILE_TRUNCATED = 3;

// File attributes.
inline constexpr ULONG FILE_NORMAL = 0x0000;
inline constexpr ULONG FILE_READONLY = 0x0001;
inline constexpr ULONG FILE_HIDDEN = 0x0002;
inline constexpr ULONG FILE_SYSTEM = 0x0004;
inline constexpr ULONG FILE_DIRECTORY = 0x0010;
inline constexpr ULONG FILE_ARCHIVED = 0x0020;
// Beyond the attribute bits: a file created on a hard drive that only its owner may open (mode
// 0600), for a file that receives data before its final mode is known.
inline constexpr ULONG FILE_OWNER_ONLY = 0x00010000;
// A file created on a hard drive whose writes leave blocks of zeros (blocks of the file system)
// as holes: seeked over, never written, the size kept as if they were. For a file written from
// its start to its end.
inline constexpr ULONG FILE_SPARSE = 0x00020000;

// DosSetFilePtr methods.
inline constexpr ULONG FILE_BEGIN = 0;
inline constexpr ULONG FILE_CURRENT = 1;
inline constexpr ULONG FILE_END = 2;

// DosQueryFSInfo levels.
inline constexpr ULONG FSIL_ALLOC = 1;

// Allocation information of a drive (level FSIL_ALLOC).
struct FSALLOCATE {
    ULONG idFileSystem;  // 0
    ULONG cSectorUnit;   // sectors per allocation unit
    ULONG cUnit;         // allocation units of the drive (at most 0xFFFFFFFF)
    ULONG cUnitAvail;    // free allocation units (at most 0xFFFFFFFF)
    USHORT cbSector;     // bytes per sector
};

struct EAOP2;  // extended attributes are not set through DosOpen here: pass null
using PEAOP2 = EAOP2*;

// Opens, creates or replaces a file. `cbFile` is the size of a created or replaced file (its
// clusters or blocks are reserved at once: too little room gives 112 and no file), `ulAttribute`
// its attribute (FILE_READONLY becomes a file without write permission on a hard drive).
// *pulAction receives FILE_EXISTED, FILE_CREATED or FILE_TRUNCATED.
// Errors: 2 the file is absent and not to be created, 3 its folder is absent, 5 a directory, a
// special file, a symbolic link, or writing asked of a read-only file, 15 an unbound drive,
// 19 write protected, 21 no disk, 26 an unformatted or foreign disk, 32 sharing violation,
// 87 unknown action flags, DASD opens or a non-null peaop2, 12 an unknown access or sharing
// mode, 110 the file exists with OPEN_ACTION_FAIL_IF_EXISTS, 112 disk full, 123/206 a name the
// drive cannot hold.
APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2);

// Reads up to cbRead bytes at the file pointer; *pcbActual is 0 at the end of the file.
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);

// Writes cbWrite bytes at the file pointer, growing the file as needed. When the disk fills up,
// the bytes that fit are written and counted in *pcbActual with success; 112 when none fit.
APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual);

// Moves the file pointer: ib bytes from the start, the current position or the end. 131 when the
// result would lie before the start of the file.
APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual);

// Writes what was written through the handle to the disk (data and size of a hard drive's
// file: fdatasync) before it returns. 6 an unknown handle; the system's error when the disk
// could not take it.
APIRET DosResetBuffer(HFILE hFile);

// Closes the handle; a file written through it gets the time of now as its last-write time.
// The handle is released even when the call reports an error.
APIRET DosClose(HFILE hFile);

// Deletes a file at once (nothing is kept for recovery). 5 for a directory or a read-only file
// on a floppy, 32 when the file is open on the floppy.
APIRET DosForceDelete(PCSZ pszFile);

// Creates the folder `pszDirName` on a hard drive, beneath its drive's root without a link on
// the way. `peaop2` must be null (EAs are set afterwards through DosSetPathInfo).
// Errors: 5 something of that name exists already (a folder, a file or a link) or no permission,
// 3 the folder that is to hold it is missing, 17 another file system on the way, 15, 123, 206,
// 112 no room, 87 a non-null peaop2, 50 a floppy drive (its files are only the set's own).
APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2);

// Allocation information of drive `disknum` (0 = the default drive, 1 = A:, 2 = B:, ...): for a
// floppy from its FAT, for a hard drive from the host file system of its folder (21 when the
// folder is missing). 124 for another level, 111 when the buffer is smaller than FSALLOCATE.
APIRET DosQueryFSInfo(ULONG disknum, ULONG infolevel, PVOID pInfo, ULONG cbInfo);

namespace platform {

// The file in `dospath` as a buffered C stream: mode "r"/"rb" opens an existing file for reading
// (deny write), "w"/"wb" creates or replaces one for writing (deny write), "r+" reads and writes.
// Null on failure with errno set and, when `error` is given, the system error number in *error.
std::FILE* dos_fopen(const char* dospath, const char* mode, APIRET* error = nullptr);

// Puts the file `from` in the place of `to`, both on the same hard drive, in one step: whatever
// stood at `to` (a file, a symbolic link) is replaced as a directory entry, never followed or
// written through, so other hard links to it keep their content. Each folder is reached from the
// drive's root without a link on the way. Errors: 2 `from` is missing, 3 a folder is missing,
// 5 `to` is a folder or no permission, 17 the two lie on different drives or file systems,
// 15, 123, 206, 50 a floppy drive. Nothing is flushed: a caller that needs the new entry on the
// disk syncs the drive (sync_drive) before and after.
APIRET replace_file(PCSZ from, PCSZ to);

// Writes everything waiting of the file system that holds hard drive `letter` to its disk
// (syncfs). Floppy drives: nothing to do. 15 an unbound drive, 21 its folder is missing.
APIRET sync_drive(char letter);

// DosCreateDir with the host mode `mode` (before the umask) for the new folder: 0700 makes one
// that only its owner can enter, until its final mode is set.
APIRET create_dir(PCSZ dirname, ULONG mode);

// Keeps the disk of floppy drive `letter` mounted while it lives: the files opened and closed
// one after another meanwhile share one reading of its boot sector, FAT and root directory.
// Only for a run of accesses during which the disk cannot change (the blocks of one disk
// written or read in a row); any other letter is left alone.
class FloppyMountHold {
public:
    explicit FloppyMountHold(char letter);
    ~FloppyMountHold();
    FloppyMountHold(const FloppyMountHold&) = delete;
    FloppyMountHold& operator=(const FloppyMountHold&) = delete;

private:
    char letter_;
};

// How A: and B: turn into floppy drives; tests put drives with injected faults here. An empty
// function restores open_floppy_drive. Only while no floppy file is open.
void set_floppy_opener(std::function<std::unique_ptr<FloppyDrive>(char letter)> opener);

}  // namespace platform
