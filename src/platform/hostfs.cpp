#include "platform/hostfs.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/doserror.h"
#include "platform/drives.h"

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// openat2: unknown until the first call, then present or absent. A test may forbid it.
enum : int { kUnknown, kPresent, kAbsent };
std::atomic<int> openat2_state{kUnknown};
std::atomic<bool> openat2_allowed{true};

constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;

int statx_to(int dirfd, const char* name, int flags, HostStat& st) {
    struct statx sx {};
    if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT, kStatMask, &sx) != 0) return errno;
    st.mode = sx.stx_mode;
    st.size = sx.stx_size;
    st.blocks = sx.stx_blocks;
    st.atime = sx.stx_atime.tv_sec;
    st.mtime = sx.stx_mtime.tv_sec;
    st.ctime = sx.stx_ctime.tv_sec;
    st.btime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    st.mount = (sx.stx_mask & STATX_MNT_ID)
                   ? sx.stx_mnt_id
                   : (std::uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    return 0;
}

int openat2_call(int base, const char* path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = std::uint64_t(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    // EAGAIN: a rename or mount raced the lookup; the kernel asks for another try.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
        if (fd >= 0) return int(fd);
        if (errno != EAGAIN) return -1;
    }
    return -1;
}

// The walk of no-follow opens: every folder on the way opened as O_PATH without following a
// link, and its mount compared with the mount of `base`.
int walk_beneath(int base, std::string_view rel, int flags, UniqueFd& out, mode_t mode) {
    HostStat base_st;
    if (int e = stat_fd(base, base_st)) return e;
    UniqueFd cur;
    int at = base;
    while (true) {
        const auto slash = rel.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string part(rel.substr(0, slash));
        if (part.empty() || part == "." || part == "..") return EINVAL;  // resolved paths only
        const int step_flags =
            last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(at, part.c_str(), step_flags, mode));
        if (!next.valid()) {
            // A link where a folder is wanted fails as "not a folder"; say it is a link, as
            // openat2 does.
            const int e = errno;
            struct stat lst {};
            if (e == ENOTDIR && ::fstatat(at, part.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(lst.st_mode))
                return ELOOP;
            return e;
        }
        HostStat st;
        if (int e = stat_fd(next.get(), st)) return e;
        if (S_ISLNK(st.mode)) return ELOOP;  // an O_PATH open of a link gives the link itself
        if (st.mount != base_st.mount) return EXDEV;
        if (last) {
            out = std::move(next);
            return 0;
        }
        cur = std::move(next);
        at = cur.get();
        rel.remove_prefix(slash + 1);
    }
}

}  // namespace

bool openat2_in_use() {
    if (!openat2_allowed) return false;
    if (openat2_state == kUnknown) {
        // A probe that cannot succeed: ENOSYS (or a filter's EPERM) says the call is absent.
        const int fd = openat2_call(AT_FDCWD, "", O_PATH | O_CLOEXEC, 0);
        const int e = errno;
        if (fd >= 0) ::close(fd);
        openat2_state = fd < 0 && (e == ENOSYS || e == EPERM) ? kAbsent : kPresent;
    }
    return openat2_state == kPresent;
}

void set_openat2_allowed(bool allowed) { openat2_allowed = allowed; }

int open_beneath(int base, std::string_view rel, int flags, UniqueFd& out, mode_t mode) {
    flags |= O_CLOEXEC;
    if (rel.empty()) {
        UniqueFd fd(::openat(base, ".", flags & ~O_CREAT));
        if (!fd.valid()) return errno;
        out = std::move(fd);
        return 0;
    }
    if (!openat2_in_use()) return walk_beneath(base, rel, flags, out, mode);
    // Without O_NOFOLLOW a link at the end is refused like one on the way (an O_PATH open with
    // it would hand out the link itself).
    const std::string path(rel);
    const int fd = openat2_call(base, path.c_str(), flags & ~O_NOFOLLOW, mode);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

APIRET resolve_host(std::string_view dospath, char& letter, std::string& rel) {
    std::string drivepath;
    if (APIRET rc = DriveTable::instance().resolve(dospath, letter, drivepath)) return rc;
    if (DriveTable::instance().is_floppy(letter)) return ERROR_NOT_SUPPORTED;
    rel.clear();
    for (std::size_t i = 1; i < drivepath.size(); ++i)
        rel += drivepath[i] == '\\' ? '/' : drivepath[i];
    return NO_ERROR;
}

APIRET open_drive_root(char letter, UniqueFd& root) {
    const auto dir = DriveTable::instance().host_dir(letter);
    if (!dir) return ERROR_INVALID_DRIVE;
    UniqueFd fd(::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                   : dos_error_from_errno(errno);
    root = std::move(fd);
    return NO_ERROR;
}

namespace {

// The error of an object that could not be opened beneath `root`: a missing object is 2 when
// its folder is there and 3 when not; a component that is no folder is 3.
APIRET object_error(int root, std::string_view rel, int error) {
    if (error == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (error != ENOENT) return dos_error_from_errno(error);
    const auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return ERROR_FILE_NOT_FOUND;
    UniqueFd parent;
    return open_beneath(root, rel.substr(0, slash), O_PATH | O_DIRECTORY, parent) == 0
               ? ERROR_FILE_NOT_FOUND
               : ERROR_PATH_NOT_FOUND;
}

}  // namespace

APIRET open_host(char letter, std::string_view rel, int flags, UniqueFd& out) {
    UniqueFd root;
    if (APIRET rc = open_drive_root(letter, root)) return rc;
    if (int e = open_beneath(root.get(), rel, flags, out)) return object_error(root.get(), rel, e);
    return NO_ERROR;
}

APIRET open_object(std::string_view dospath, int flags, UniqueFd& out, std::string* leaf) {
    char letter = 0;
    std::string rel;
    if (APIRET rc = resolve_host(dospath, letter, rel)) return rc;
    if (APIRET rc = open_host(letter, rel, flags, out)) return rc;
    if (leaf != nullptr) *leaf = rel.substr(rel.rfind('/') + 1);
    return NO_ERROR;
}

APIRET open_parent(std::string_view dospath, UniqueFd& parent, std::string& leaf) {
    char letter = 0;
    std::string rel;
    if (APIRET rc = resolve_host(dospath, letter, rel)) return rc;
    UniqueFd root;
    if (APIRET rc = open_drive_root(letter, root)) return rc;
    const auto slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (int e = open_beneath(root.get(), folder, O_PATH | O_DIRECTORY, parent)) {
        const APIRET rc = object_error(root.get(), folder, e);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
    }
    leaf = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    return NO_ERROR;
}

int stat_fd(int fd, HostStat& st) { return statx_to(fd, "", AT_EMPTY_PATH, st); }

int stat_at(int dirfd, const char* name, HostStat& st) {
    return statx_to(dirfd, name, AT_SYMLINK_NOFOLLOW, st);
}

ULONG host_attributes(const HostStat& st, std::string_view name) {
    ULONG attr = S_ISDIR(st.mode) ? FILE_DIRECTORY : FILE_ARCHIVED;
    if ((st.mode & S_IWUSR) == 0) attr |= FILE_READONLY;
    if (!name.empty() && name[0] == '.') attr |= FILE_HIDDEN;
    return attr;
}

void host_file_status(const HostStat& st, std::string_view name, FILESTATUS3& info) {
    const bool dir = S_ISDIR(st.mode);
    fdatetime_from_host(st.btime, info.fdateCreation, info.ftimeCreation);
    fdatetime_from_host(st.atime, info.fdateLastAccess, info.ftimeLastAccess);
    fdatetime_from_host(st.mtime, info.fdateLastWrite, info.ftimeLastWrite);
    info.cbFile = dir ? 0 : ULONG(st.size);
    info.cbFileAlloc = dir ? 0 : ULONG(std::min<std::uint64_t>(st.blocks * 512, 0xFFFFFFFF));
    info.attrFile = host_attributes(st, name);
}

namespace {

FDATE pack_date(int year, int month, int day) {
    return FDATE{USHORT(((year - 1980) << 9) | (month << 5) | day)};
}
FTIME pack_time(int hour, int minute, int second) {
    return FTIME{USHORT((hour << 11) | (minute << 5) | (second / 2))};
}

}  // namespace

void fdatetime_from_host(std::int64_t seconds, FDATE& date, FTIME& time) {
    struct tm tm {};
    const time_t t = time_t(seconds);
    // A time the C library cannot break down lies far outside the range on its side of it.
    const bool known = ::localtime_r(&t, &tm) != nullptr;
    const int year = known ? tm.tm_year + 1900 : seconds < 0 ? 0 : 9999;
    if (year < 1980) {
        date = pack_date(1980, 1, 1);
        time = pack_time(0, 0, 0);
    } else if (year > 2107) {
        date = pack_date(2107, 12, 31);
        time = pack_time(23, 59, 58);
    } else {
        // A leap second (60) keeps to the last even second of its minute.
        date = pack_date(year, tm.tm_mon + 1, tm.tm_mday);
        time = pack_time(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 58 : tm.tm_sec);
    }
}

bool host_time_from_fdatetime(FDATE date, FTIME time, std::int64_t& seconds) {
    if (date.value == 0 && time.value == 0) return false;
    auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
    struct tm tm {};
    tm.tm_year = 80 + (date.value >> 9);
    tm.tm_mon = clamp((date.value >> 5) & 0x0F, 1, 12) - 1;
    tm.tm_mday = clamp(date.value & 0x1F, 1, 31);
    tm.tm_hour = clamp(time.value >> 11, 0, 23);
    tm.tm_min = clamp((time.value >> 5) & 0x3F, 0, 59);
    tm.tm_sec = clamp((time.value & 0x1F) * 2, 0, 58);
    tm.tm_isdst = -1;
    seconds = std::int64_t(::mktime(&tm));
    return true;
}

std::string proc_fd_path(int fd, std::string_view name) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (!name.empty()) {
        path += '/';
        path += name;
    }
    return path;
}

}  // namespace platform
