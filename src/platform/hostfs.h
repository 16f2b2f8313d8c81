// What the drive-letter calls share about the files of hard drives (C: to Z:): reaching an object
// from its drive's root, the facts of an object (kind, sizes, times, mount), its attribute bits,
// and the conversion between host times and the packed FDATE/FTIME words. Private to
// src/platform; the engines use the Dos... calls.
//
// Objects are reached from the drive's root one component after the other: no component may be
// a symbolic link and none may lead onto another mounted file system, so a folder swapped for a
// link, or a mount appearing inside the drive, is never followed. The kernel's openat2 does this
// where it exists; elsewhere a walk of no-follow opens that compares the mount of every step.
//
// Threads: any thread.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/basetypes.h"
#include "platform/dosfile.h"
#include "platform/dosinfo.h"

namespace platform {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens `rel` ("DIR/SUB/NAME", empty for `base` itself) beneath the directory `base` with the
// open flags `flags` (and `mode` for O_CREAT), following no symbolic link in any component and
// staying on base's mount. Returns 0, or the errno: ELOOP for a link on the way or at the end,
// EXDEV for a mount on the way or at the end, ENOENT, ENOTDIR, EACCES, ...
int open_beneath(int base, std::string_view rel, int flags, UniqueFd& out, mode_t mode = 0);

// Whether open_beneath uses openat2 (found at the first call) or the walk. Tests switch the
// walk on to check it on a kernel that has openat2; `true` goes back to detection.
bool openat2_in_use();
void set_openat2_allowed(bool allowed);

// A drive-letter path on a hard drive: its letter and its path beneath the drive's folder,
// "DIR/SUB/NAME" (empty for the root). Errors of DriveTable::resolve; ERROR_NOT_SUPPORTED for
// A: and B:, whose files are reached through the FAT12 volume instead.
APIRET resolve_host(std::string_view dospath, char& letter, std::string& rel);

// Opens the folder of hard drive `letter` (following the links of the bound path, which the
// user chose). 15 for an unbound drive, 3 when the folder is missing.
APIRET open_drive_root(char letter, UniqueFd& root);

// Opens `rel` (as resolve_host gives it) beneath the root of hard drive `letter`, with the
// errors of open_object.
APIRET open_host(char letter, std::string_view rel, int flags, UniqueFd& out);

// Opens the object a drive-letter path names (open_beneath from the drive's root). Errors: 2 the
// object is missing, 3 a folder on the way is missing or not a folder, 5 a link on the way or at
// the end (or no permission), 17 a mount on the way or at the end, and those of resolve_host.
// `leaf` receives the last component (empty for the root).
APIRET open_object(std::string_view dospath, int flags, UniqueFd& out, std::string* leaf = nullptr);

// Opens the folder that holds the object of `dospath` (O_PATH) and gives the object's name in
// it; `leaf` is empty for the drive's root. Errors as open_object for the folder (3 when any
// folder on the way is missing).
APIRET open_parent(std::string_view dospath, UniqueFd& parent, std::string& leaf);

// The facts of one object, from statx.
struct HostStat {
    mode_t mode = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;  // 512-byte units
    std::int64_t atime = 0;    // seconds since the epoch
    std::int64_t mtime = 0;
    std::int64_t btime = 0;  // the birth time where the file system keeps one, else mtime
    std::int64_t ctime = 0;
    std::uint64_t mount = 0;  // mount id (device number on kernels without mount ids)
};

// statx of an open descriptor (also O_PATH), or of `name` in folder `dirfd` without following
// a link. Return 0 or the errno.
int stat_fd(int fd, HostStat& st);
int stat_at(int dirfd, const char* name, HostStat& st);

// The attribute bits of an object: 0x10 a directory; 0x20 (archived) every file; 0x01 read-only
// when the owner has no write permission; 0x02 hidden when the name starts with a dot.
ULONG host_attributes(const HostStat& st, std::string_view name);

// The standard record of a file or folder (dosinfo.h): times, sizes (0 for a folder), attribute
// bits. The caller has refused what is neither, and files of 4 GiB or more.
void host_file_status(const HostStat& st, std::string_view name, FILESTATUS3& info);

// Host time (seconds since the epoch) → local FDATE/FTIME, the seconds halved (rounded down).
// Times before 1980-01-01 00:00:00 become that; times after 2107-12-31 23:59:58 become that.
void fdatetime_from_host(std::int64_t seconds, FDATE& date, FTIME& time);
// Local FDATE/FTIME → host time. Fields out of range clamp into it (a day past the month's end
// runs into the next month). False for a date and time both 0: "leave this time unchanged".
bool host_time_from_fdatetime(FDATE date, FTIME time, std::int64_t& seconds);

// "/proc/self/fd/N" (with "/name" when given): a path that reaches exactly the object behind a
// descriptor, for the calls that take only paths (extended attributes, modes, times).
std::string proc_fd_path(int fd, std::string_view name = {});

// A duplicate of the host descriptor behind a handle of DosOpen on a hard drive, whether the
// handle may write, and the name it was opened by. 6 for an unknown handle, ERROR_NOT_SUPPORTED
// for a floppy file. (Defined with the handle table, dosfile.cpp.)
APIRET host_handle(HFILE handle, UniqueFd& fd, bool& writable, std::string& name);

}  // namespace platform
