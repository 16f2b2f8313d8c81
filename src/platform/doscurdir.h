// The default drive and the current directory of each drive, as the scan and the restore change
// them: DosSetDefaultDisk, DosQueryCurrentDisk, DosSetCurrentDir, DosQueryCurrentDir. The state
// is the drive table's (platform/drives.h), shared by the whole process like the system's own;
// the process's real working directory never changes. Drive numbers: 1 = A:, 2 = B:, 3 = C:, ...
//
// Threads: any thread; callers that change the state agree among themselves who may (the scan
// and the operations run one at a time).
#pragma once

#include "platform/basetypes.h"

// Makes drive `disknum` (1 = A:) the default drive. 15 for a drive that is not bound.
APIRET DosSetDefaultDisk(ULONG disknum);

// The default drive's number, and in *plogical a bit per bound drive (bit 0 = A:, bit 2 = C:).
// 87 for null pointers.
APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical);

// Makes `pszDir` the current directory of its drive (the default drive when it names none;
// relative paths start at the drive's current directory). On a hard drive the folder is reached
// from the root without a link or another file system on the way and must allow a search.
// Errors: 3 missing or not a folder, 5 a link on the way or at the end, or no search permission,
// 17 another file system, 15, 123, 206; on a floppy only the root (3 otherwise).
APIRET DosSetCurrentDir(PCSZ pszDir);

// The current directory of drive `disknum` (0 = the default drive) without drive letter and
// without the leading backslash ("DIR\SUB"; empty for the root), zero-terminated in pBuf.
// *pcbBuf is the buffer's size; when the text does not fit: 111 and *pcbBuf the size needed.
// 15 for a drive that is not bound, 87 for null pointers.
APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf);
