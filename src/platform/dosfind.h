// The directory search of hard drives (C: to Z:): DosFindFirst, DosFindNext, DosFindClose.
//
// A search lists the entries of one folder whose names match a pattern (the last component of
// the file spec; "*" any run of bytes, "?" any one byte, a trailing ".*" also matches names
// without an extension, so "*.*" matches every name), in bytewise sorted order of the names
// (host folders list in hash order; sets and tests must come out the same every time). Names
// are compared exactly, case included. "." and ".." are not listed.
//
// Each entry reports what platform/dosinfo.h describes (attribute bits, the three times, sizes,
// at the EA-size level the length of its complete EA list). Entries that do not belong to the
// drive's own files are left out and can be asked for with find_left_out(): symbolic links,
// mount points of other file systems, FIFOs, sockets and devices, files of 4 GiB or more (their
// size does not fit 32 bits), names that cannot be written in a drive-letter path (a backslash
// in them), and entries whose facts cannot be read. An entry that disappears after the listing
// is passed over.
//
// Attribute mask (flAttribute): normal files and read-only or archived entries always match;
// hidden (0x02), system (0x04) and folder (0x10) entries only when their bit is in the mask
// ("may have"); bits shifted left by 8 are "must have" (MUST_HAVE_DIRECTORY lists folders only).
//
// The folder is opened once, at DosFindFirst, from the drive's root without links or mounts on
// the way (hostfs.h); the entries are looked at in it as they are handed out, so a folder
// swapped for a link after a search or a scan is never followed.
//
// Handles: HDIR_CREATE gives a new handle; HDIR_SYSTEM (1) is the one system handle, each
// DosFindFirst on it ending the search before. A search that ends without an entry (18) keeps
// no handle, except one that left entries out (so that find_left_out can report them); closing
// HDIR_SYSTEM always succeeds.
//
// Threads: any thread; one handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basetypes.h"
#include "platform/dosinfo.h"

using HDIR = ULONG;
using PHDIR = HDIR*;

inline constexpr HDIR HDIR_SYSTEM = 1;
inline constexpr HDIR HDIR_CREATE = 0xFFFFFFFF;

// "Must have" attribute bits of DosFindFirst.
inline constexpr ULONG MUST_HAVE_READONLY = FILE_READONLY << 8;
inline constexpr ULONG MUST_HAVE_HIDDEN = FILE_HIDDEN << 8;
inline constexpr ULONG MUST_HAVE_SYSTEM = FILE_SYSTEM << 8;
inline constexpr ULONG MUST_HAVE_DIRECTORY = FILE_DIRECTORY << 8;
inline constexpr ULONG MUST_HAVE_ARCHIVED = FILE_ARCHIVED << 8;

inline constexpr ULONG CCHMAXPATHCOMP = 256;

// One entry of a search. Several entries follow one another in a buffer: each takes its fixed
// part, cchName name bytes and a zero byte, the next starting on a 4-byte boundary;
// oNextEntryOffset is 0 in the last.
#pragma pack(push, 2)
struct FILEFINDBUF3 {  // level FIL_STANDARD
    ULONG oNextEntryOffset;
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    UCHAR cchName;
    char achName[CCHMAXPATHCOMP];
};
struct FILEFINDBUF4 {  // level FIL_QUERYEASIZE
    ULONG oNextEntryOffset;
    FDATE fdateCreation;
    FTIME ftimeCreation;
    FDATE fdateLastAccess;
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite;
    FTIME ftimeLastWrite;
    ULONG cbFile;
    ULONG cbFileAlloc;
    ULONG attrFile;
    ULONG cbList;  // length of the entry's complete EA list (FEA2LIST form), 4 for none
    UCHAR cchName;
    char achName[CCHMAXPATHCOMP];
};
#pragma pack(pop)
using PFILEFINDBUF3 = FILEFINDBUF3*;
using PFILEFINDBUF4 = FILEFINDBUF4*;
static_assert(offsetof(FILEFINDBUF3, achName) == 29 && sizeof(FILEFINDBUF3) == 286);
static_assert(offsetof(FILEFINDBUF4, achName) == 33 && sizeof(FILEFINDBUF4) == 290);

// Starts a search for `pszFileSpec` (a drive-letter path whose last component is the pattern;
// relative paths start at the drive's current directory) and fills pfindbuf (cbBuf bytes) with
// up to *pcFileNames entries (at least 1 wanted) at `ulInfoLevel` (FIL_STANDARD or
// FIL_QUERYEASIZE). *phdir: HDIR_CREATE, HDIR_SYSTEM or a handle of an earlier search to reuse;
// receives the search's handle. *pcFileNames receives the number of entries written.
// Errors: 18 no entry matches, 111 not even one entry fits cbBuf, 87 null pointers or a count
// of 0, 124 another level, 6 an unknown handle in *phdir, 113 too many searches open, the
// folder's errors (3 missing, 5 no permission or a link on the way, 17 another file system on
// the way, 15, 123, 206), 50 a floppy drive.
APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf, ULONG cbBuf,
                    PULONG pcFileNames, ULONG ulInfoLevel);

// The next entries of a search, as DosFindFirst. 18 after the last (with *pcFileNames 0), 6 for
// an unknown handle. An entry that does not fit cbBuf stays next.
APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames);

// Ends a search. 6 for an unknown handle (HDIR_SYSTEM is always known).
APIRET DosFindClose(HDIR hDir);

namespace platform {

enum class LeftOutReason {
    SymbolicLink,
    OtherFileSystem,       // a mount point
    SpecialFile,           // FIFO, socket, device
    TooLarge,              // 4 GiB or more
    NameNotRepresentable,  // a backslash in the name
    Unreadable,            // its facts could not be read
};

struct LeftOutEntry {
    std::string name;  // the name in the searched folder
    LeftOutReason reason;
};

// Hands out (moves into `out`, replacing its content) the entries the search `hdir` has left
// out since the last call. 6 for an unknown handle.
APIRET find_left_out(HDIR hdir, std::vector<LeftOutEntry>& out);

// A short reason for the message log: "symbolic link", "mount point of another file system",
// "FIFO, socket or device", "4 GiB or larger", "backslash in the name", "cannot be read".
std::string_view left_out_reason_text(LeftOutReason reason);

}  // namespace platform
