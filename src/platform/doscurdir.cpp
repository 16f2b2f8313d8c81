/*
 * Implements the four drive calls on top of the process-wide drive table, which holds the default
 * drive and each drive's current directory. The two query calls only read the table, and setting
 * the default drive is left to it entirely. DosSetCurrentDir first checks a hard-drive folder on
 * the host (it must exist and allow a search). It then lets the table record the new directory.
 */
#include "platform/doscurdir.h"

#include <cstring>
#include <string>

#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/hostfs.h"

using platform::DriveTable;

namespace {

// A floppy letter counts as bound when the table holds a floppy for it; any other letter counts as
// bound when it is mapped to a host folder.
bool bound(char letter) {
    const DriveTable& t = DriveTable::instance();
    return t.is_floppy(letter) ? t.floppy(letter).has_value() : t.host_dir(letter).has_value();
}

}  // namespace

APIRET DosSetDefaultDisk(ULONG disknum) {
    return DriveTable::instance().set_default_drive(disknum);
}

APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
    if (pdisknum == nullptr || plogical == nullptr) return ERROR_INVALID_PARAMETER;
    ULONG map = 0;
    // Drive n sets bit n - 1, so with A: and C: bound the map is binary 101, which is 5.
    for (ULONG n = 1; n <= 26; ++n) {
        if (bound(platform::drive_letter(n))) map |= 1u << (n - 1);
    }
    *pdisknum = DriveTable::instance().default_drive();
    *plogical = map;
    return NO_ERROR;
}

APIRET DosSetCurrentDir(PCSZ pszDir) {
    if (pszDir == nullptr) return ERROR_INVALID_PARAMETER;
    platform::UniqueFd dir;
    APIRET rc = platform::open_object(pszDir, O_PATH | O_DIRECTORY, dir);
    // A folder that cannot be found is reported as path not found (3) rather than file not found
    // (2).
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
    if (rc == NO_ERROR) {
        // Looking up "." asks for the search permission that entering the folder means.
        platform::HostStat st;
        if (int e = platform::stat_at(dir.get(), ".", st)) return dos_error_from_errno(e);
    } else if (rc != ERROR_NOT_SUPPORTED) {
        return rc;  // a floppy drive's folders are the drive table's to check
    }
    return DriveTable::instance().set_current_dir(pszDir);
}

APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) {
    if (pBuf == nullptr || pcbBuf == nullptr) return ERROR_INVALID_PARAMETER;
    if (disknum == 0) disknum = DriveTable::instance().default_drive();
    if (disknum < 1 || disknum > 26 || !bound(platform::drive_letter(disknum)))
        return ERROR_INVALID_DRIVE;
    const std::string cur = DriveTable::instance().current_dir(platform::drive_letter(disknum));
    // The table's text is taken to start with a backslash, which is dropped: "\DIR\SUB" gives
    // "DIR\SUB", and "\" (or anything of one character or less) gives the empty string.
    const std::string text = cur.size() > 1 ? cur.substr(1) : std::string();
    // The size needed counts the terminating zero, so "DIR" needs 4 bytes and a buffer of 3 gets
    // 111 with *pcbBuf set to 4.
    if (*pcbBuf < text.size() + 1) {
        *pcbBuf = ULONG(text.size() + 1);
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memcpy(pBuf, text.c_str(), text.size() + 1);
    return NO_ERROR;
}
