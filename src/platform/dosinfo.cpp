/*
 * Serves the four public info calls by first turning a path or a handle into an Object (a host
 * descriptor and the name the attribute bits come from), then dispatching on the info level to
 * query_info or set_info. Queries stat the descriptor, refuse anything but regular files and
 * folders, refuse regular files whose size overflows 32 bits, and fill a FILESTATUS3, which the
 * EA-size level widens with the EA list length. Sets change the mode for the read-only bit and the
 * times through utimens calls, and write EAs with one retry that lends the owner write permission.
 * query_entry is separate: it stats the last component through its parent folder without following
 * a link there.
 */
#include "platform/dosinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dosea_private.h"
#include "platform/doserror.h"
#include "platform/hostfs.h"

namespace platform {
namespace {

// The largest value cbFile holds; only sizes above it are refused, so a file of exactly 0xFFFFFFFF
// bytes is reported and one of 0x100000000 bytes answers ERROR_FILE_TOO_LARGE.
constexpr std::uint64_t kLargestSize = 0xFFFFFFFF;

// An object whose information is read or set: a descriptor (O_PATH for a path, a duplicate for a
// handle), the name its attribute bits come from, and whether a handle may write.
struct Object {
    UniqueFd fd;
    std::string name;
    // Set only by by_handle; path objects keep false, so set_eas never lends permission to them.
    bool writable = false;
    bool handle = false;  // fd is the open file itself (not an O_PATH descriptor)
};

// obj.handle stays false, so set_standard reaches this O_PATH descriptor through its path calls.
APIRET by_path(PCSZ path, Object& obj) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    return open_object(path, O_PATH, obj.fd, &obj.name);
}

APIRET by_handle(HFILE hf, Object& obj) {
    // Marks the descriptor as the open file itself, so set_standard may use fchmod and futimens on
    // it directly.
    obj.handle = true;
    return host_handle(hf, obj.fd, obj.writable, obj.name);
}

XattrTarget target_of(const Object& obj) { return {obj.fd.get(), {}}; }

// The standard record of an object; `st` receives its facts.
APIRET standard_info(const Object& obj, FILESTATUS3& info, HostStat& st) {
    // Checked in this order: stat errors first, then the kind (a FIFO answers
    // ERROR_ACCESS_DENIED), then the size, which applies to regular files only; a folder is never
    // refused for its size.
    if (int e = stat_fd(obj.fd.get(), st)) return dos_error_from_errno(e);
    if (!S_ISREG(st.mode) && !S_ISDIR(st.mode)) return ERROR_ACCESS_DENIED;
    if (S_ISREG(st.mode) && st.size > kLargestSize) return ERROR_FILE_TOO_LARGE;
    host_file_status(st, obj.name, info);
    return NO_ERROR;
}

APIRET query_info(const Object& obj, ULONG level, PVOID buf, ULONG cb) {
    if (buf == nullptr) return ERROR_INVALID_PARAMETER;
    HostStat st;
    if (level == FIL_STANDARD) {
        // The room is checked before anything is read, so a short buffer answers
        // ERROR_BUFFER_OVERFLOW even for an object that does not exist.
        if (cb < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
        FILESTATUS3 info{};
        if (APIRET rc = standard_info(obj, info, st)) return rc;
        // Built in a local and copied, so buf is left untouched when standard_info fails.
        std::memcpy(buf, &info, sizeof info);
        return NO_ERROR;
    }
    if (level == FIL_QUERYEASIZE) {
        if (cb < sizeof(FILESTATUS4)) return ERROR_BUFFER_OVERFLOW;
        FILESTATUS3 std3{};
        if (APIRET rc = standard_info(obj, std3, st)) return rc;
        FILESTATUS4 info{};
        // FILESTATUS4 starts with the fields of FILESTATUS3 in the same order, so copying its 24
        // bytes fills everything but cbList.
        std::memcpy(&info, &std3, sizeof std3);
        info.cbList = ea_list_size(target_of(obj));
        std::memcpy(buf, &info, sizeof info);
        return NO_ERROR;
    }
    if (level == FIL_QUERYEASFROMLIST) {
        if (cb < sizeof(EAOP2)) return ERROR_BUFFER_OVERFLOW;
        auto* op = static_cast<EAOP2*>(buf);
        // The EAOP2 is used in place: ea_read_list fills the caller's FEA2 list and reports the
        // failing offset through oError.
        return ea_read_list(target_of(obj), op->fpGEA2List, op->fpFEA2List, op->oError);
    }
    return ERROR_INVALID_LEVEL;
}

// Times and the read-only bit of a FILESTATUS3.
APIRET set_standard(const Object& obj, const FILESTATUS3& info) {
    HostStat st;
    if (int e = stat_fd(obj.fd.get(), st)) return dos_error_from_errno(e);
    if (!S_ISREG(st.mode) && !S_ISDIR(st.mode)) return ERROR_ACCESS_DENIED;
    // Needed by both chmod and utimensat when the descriptor is an O_PATH one.
    const std::string path = proc_fd_path(obj.fd.get());
    if (S_ISREG(st.mode)) {
        // Only permission bits are touched, the 07777 mask keeping setuid, setgid and sticky.
        // Setting read-only clears every write bit; clearing it adds only the owner's, and only if
        // missing: 0664 with FILE_READONLY becomes 0444, 0444 without it becomes 0644.
        mode_t mode = st.mode & 07777;
        if (info.attrFile & FILE_READONLY) {
            mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
        } else if ((mode & S_IWUSR) == 0) {
            mode |= S_IWUSR;
        }
        // chmod runs only when the mode changes, so a caller whose bit already matches succeeds
        // without permission to change the mode; a failure here returns before any time is set.
        if (mode != (st.mode & 07777) &&
            (obj.handle ? ::fchmod(obj.fd.get(), mode) : ::chmod(path.c_str(), mode)) != 0) {
            return dos_error_from_errno(errno);
        }
    }
    // UTIME_OMIT leaves a time as it is; it stays when host_time_from_fdatetime declines the
    // packed date and time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    std::int64_t seconds = 0;
    if (host_time_from_fdatetime(info.fdateLastAccess, info.ftimeLastAccess, seconds))
        times[0] = {time_t(seconds), 0};
    if (host_time_from_fdatetime(info.fdateLastWrite, info.ftimeLastWrite, seconds))
        times[1] = {time_t(seconds), 0};
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return NO_ERROR;
    // An open file takes its times directly; an O_PATH descriptor only through its /proc name.
    const int rc = obj.handle ? ::futimens(obj.fd.get(), times)
                              : ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return rc == 0 ? NO_ERROR : dos_error_from_errno(errno);
}

// The EAs of an EAOP2. A file written through a handle may get EAs although it is read-only
// already (created so): the host asks write permission of the file itself for its attributes,
// so the owner's is lent for the call.
APIRET set_eas(const Object& obj, EAOP2& op) {
    if (op.fpFEA2List == nullptr) return ERROR_INVALID_PARAMETER;
    APIRET rc = ea_write_list(target_of(obj), op.fpFEA2List, op.oError);
    HostStat st;
    // The retry happens only when the first write was denied, the handle may write, the stat works
    // and the owner lacks write permission; in every other case the first result stands.
    if (rc != ERROR_ACCESS_DENIED || !obj.writable || stat_fd(obj.fd.get(), st) != 0 ||
        (st.mode & S_IWUSR))
        return rc;
    // If lending fails, the original denial is returned.
    if (::fchmod(obj.fd.get(), (st.mode & 07777) | S_IWUSR) != 0) return rc;
    rc = ea_write_list(target_of(obj), op.fpFEA2List, op.oError);
    ::fchmod(obj.fd.get(), st.mode & 07777);
    return rc;
}

// Level 2 takes an EAOP2 on set, not a FILESTATUS4; level 3 cannot be set and answers
// ERROR_INVALID_LEVEL.
APIRET set_info(const Object& obj, ULONG level, PVOID buf, ULONG cb) {
    if (buf == nullptr) return ERROR_INVALID_PARAMETER;
    if (level == FIL_STANDARD) {
        if (cb < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
        FILESTATUS3 info{};
        std::memcpy(&info, buf, sizeof info);
        return set_standard(obj, info);
    }
    if (level == FIL_QUERYEASIZE) {
        if (cb < sizeof(EAOP2)) return ERROR_BUFFER_OVERFLOW;
        return set_eas(obj, *static_cast<EAOP2*>(buf));
    }
    return ERROR_INVALID_LEVEL;
}

}  // namespace

APIRET query_entry(PCSZ pszPathName, EntryKind& kind, FILESTATUS3& info) {
    if (pszPathName == nullptr) return ERROR_INVALID_PARAMETER;
    UniqueFd dir;
    std::string name;
    if (APIRET rc = open_parent(pszPathName, dir, name)) return rc;
    HostStat st;
    // An empty name from open_parent means the path names the opened folder itself, so it is
    // statted instead of an entry in it.
    if (name.empty()) {
        if (int e = stat_fd(dir.get(), st)) return dos_error_from_errno(e);
    } else if (int e = stat_at(dir.get(), name.c_str(), st)) {
        // A missing last component answers ERROR_FILE_NOT_FOUND; every other host error goes
        // through the general mapping.
        return e == ENOENT ? ERROR_FILE_NOT_FOUND : dos_error_from_errno(e);
    }
    kind = S_ISREG(st.mode)   ? EntryKind::File
           : S_ISDIR(st.mode) ? EntryKind::Directory
           : S_ISLNK(st.mode) ? EntryKind::Link
                              : EntryKind::Other;
    info = FILESTATUS3{};
    host_file_status(st, name, info);
    // Sizes are reported only for regular files: a folder, a link or anything else shows 0 and 0.
    if (kind != EntryKind::File) info.cbFile = info.cbFileAlloc = 0;
    return NO_ERROR;
}

}  // namespace platform

using namespace platform;

APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    Object obj;
    if (APIRET rc = by_path(pszPathName, obj)) return rc;
    return query_info(obj, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    Object obj;
    if (APIRET rc = by_handle(hf, obj)) return rc;
    return query_info(obj, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf,
                      ULONG flOptions) {
    // Options are checked before the path is opened, so an unknown flag answers
    // ERROR_INVALID_PARAMETER even for a path that does not exist.
    if ((flOptions & ~DSPI_WRTTHRU) != 0) return ERROR_INVALID_PARAMETER;
    Object obj;
    if (APIRET rc = by_path(pszPathName, obj)) return rc;
    return set_info(obj, ulInfoLevel, pInfoBuf, cbInfoBuf);
}

APIRET DosSetFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
    Object obj;
    if (APIRET rc = by_handle(hf, obj)) return rc;
    return set_info(obj, ulInfoLevel, pInfoBuf, cbInfoBuf);
}
