#include "platform/hostmeta.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "platform/doserror.h"
#include "platform/hostfs.h"

namespace platform {
namespace {

void meta_of_stat(const struct stat& st, HostMeta& out) {
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.mtime = st.st_mtim.tv_sec;
    out.mtime_ns = ULONG(st.st_mtim.tv_nsec);
    out.atime = st.st_atim.tv_sec;
    out.atime_ns = ULONG(st.st_atim.tv_nsec);
    out.dev = std::uint64_t(st.st_dev);
    out.ino = std::uint64_t(st.st_ino);
    out.nlink = std::uint64_t(st.st_nlink);
    out.holes = false;
}

// Whether the plain file open in `fd` has a hole: only one with fewer blocks than its size can
// have one, and the first hole then lies before its end. The offset, which a handle's duplicate
// shares, is put back.
bool has_holes(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size == 0 ||
        std::uint64_t(st.st_blocks) * 512 >= std::uint64_t(st.st_size))
        return false;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return false;  // an O_PATH descriptor
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    ::lseek(fd, at, SEEK_SET);
    return hole >= 0 && hole < st.st_size;
}

APIRET meta_of_fd(int fd, HostMeta& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return dos_error_from_errno(errno);
    meta_of_stat(st, out);
    out.holes = has_holes(fd, st);
    return NO_ERROR;
}

// `open` is true for a descriptor of the open file itself, false for an O_PATH descriptor,
// which takes modes and times only through its /proc name.
APIRET apply_fd(int fd, bool open, const HostMetaChange& c) {
    if (c.set_owner) {
        const int rc = open ? ::fchown(fd, c.uid, c.gid)
                            : ::fchownat(fd, "", c.uid, c.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
        if (rc != 0) return dos_error_from_errno(errno);
    }
    const std::string path = open ? std::string() : proc_fd_path(fd);
    if (c.set_mode) {
        const int rc = open ? ::fchmod(fd, c.mode & 07777) : ::chmod(path.c_str(), c.mode & 07777);
        if (rc != 0) return dos_error_from_errno(errno);
    }
    if (c.set_times) {
        const struct timespec t[2] = {{time_t(c.atime), long(c.atime_ns)},
                                      {time_t(c.mtime), long(c.mtime_ns)}};
        const int rc = open ? ::futimens(fd, t) : ::utimensat(AT_FDCWD, path.c_str(), t, 0);
        if (rc != 0) return dos_error_from_errno(errno);
    }
    return NO_ERROR;
}

APIRET open_path(PCSZ dospath, UniqueFd& fd) {
    if (dospath == nullptr) return ERROR_INVALID_PARAMETER;
    return open_object(dospath, O_PATH | O_CLOEXEC, fd);
}

std::mutex names_mutex;
std::map<ULONG, std::string> user_names, group_names;
std::map<std::string, ULONG> user_numbers, group_numbers;

}  // namespace

APIRET query_handle_meta(HFILE handle, HostMeta& out) {
    UniqueFd fd;
    bool writable = false;
    std::string name;
    if (APIRET rc = host_handle(handle, fd, writable, name)) return rc;
    return meta_of_fd(fd.get(), out);
}

APIRET query_path_meta(PCSZ dospath, HostMeta& out) {
    UniqueFd fd;
    if (APIRET rc = open_path(dospath, fd)) return rc;
    return meta_of_fd(fd.get(), out);
}

APIRET apply_handle_meta(HFILE handle, const HostMetaChange& change) {
    UniqueFd fd;
    bool writable = false;
    std::string name;
    if (APIRET rc = host_handle(handle, fd, writable, name)) return rc;
    return apply_fd(fd.get(), true, change);
}

APIRET apply_path_meta(PCSZ dospath, const HostMetaChange& change) {
    UniqueFd fd;
    if (APIRET rc = open_path(dospath, fd)) return rc;
    return apply_fd(fd.get(), false, change);
}

namespace {

// The object `dospath` names, not followed: its folder, its name and its facts.
APIRET stat_leaf(PCSZ dospath, UniqueFd& dir, std::string& leaf, struct stat& st) {
    if (dospath == nullptr) return ERROR_INVALID_PARAMETER;
    if (APIRET rc = open_parent(dospath, dir, leaf)) return rc;
    if (leaf.empty()) return ERROR_ACCESS_DENIED;
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return dos_error_from_errno(errno);
    return NO_ERROR;
}

// Makes a new object at `dospath` through `make(folder, name)` (which must create a new name or
// fail, never follow one) under a name of its own beside it, gives it `change` (the mode with
// `with_mode`) and renames it onto its name: see create_link.
template <class Make>
APIRET place_new(PCSZ dospath, const HostMetaChange& change, bool with_mode, bool replace,
                 Make make) {
    UniqueFd dir;
    std::string leaf;
    struct stat st {};
    const APIRET found = stat_leaf(dospath, dir, leaf, st);
    if (found != NO_ERROR && found != ERROR_FILE_NOT_FOUND) return found;
    if (!dir.valid() || leaf.empty()) return ERROR_ACCESS_DENIED;
    const bool taken = found == NO_ERROR;
    if (taken && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (taken && !replace) return ERROR_OPEN_FAILED;
    static std::mt19937 random{std::random_device{}()};
    static std::mutex random_mutex;
    char temp[64];
    int made = -1;
    for (int attempt = 0; attempt < 16 && made != 0; ++attempt) {
        {
            std::lock_guard lock(random_mutex);
            std::snprintf(temp, sizeof temp, ".corvane-restore-%08x.new", unsigned(random()));
        }
        made = make(dir.get(), temp);
        if (made != 0 && errno != EEXIST) return dos_error_from_errno(errno);
    }
    if (made != 0) return ERROR_OPEN_FAILED;
    auto fail = [&](int error) {
        ::unlinkat(dir.get(), temp, 0);
        return dos_error_from_errno(error);
    };
    if (change.set_owner &&
        ::fchownat(dir.get(), temp, change.uid, change.gid, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno);
    // After the owner: a change of owner clears the set-id bits.
    if (with_mode && change.set_mode && ::fchmodat(dir.get(), temp, change.mode & 07777, 0) != 0)
        return fail(errno);
    if (change.set_times) {
        const struct timespec t[2] = {{time_t(change.atime), long(change.atime_ns)},
                                      {time_t(change.mtime), long(change.mtime_ns)}};
        if (::utimensat(dir.get(), temp, t, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    }
    // The name's entry itself is replaced (a link there is not followed); a folder that came
    // meanwhile is not.
    const int rc =
        replace ? ::renameat(dir.get(), temp, dir.get(), leaf.c_str())
                : ::renameat2(dir.get(), temp, dir.get(), leaf.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), temp, 0);
        if (error == EEXIST) return ERROR_OPEN_FAILED;
        return error == EISDIR || error == ENOTEMPTY ? ERROR_ACCESS_DENIED
                                                     : dos_error_from_errno(error);
    }
    return NO_ERROR;
}

}  // namespace

APIRET query_link(PCSZ dospath, std::string& target, HostMeta& out) {
    UniqueFd dir;
    std::string leaf;
    struct stat st {};
    if (APIRET rc = stat_leaf(dospath, dir, leaf, st)) return rc;
    if (!S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    std::vector<char> buf(std::size_t(PATH_MAX) + 1);
    const ssize_t n = ::readlinkat(dir.get(), leaf.c_str(), buf.data(), buf.size());
    if (n < 0) return dos_error_from_errno(errno);
    if (n == 0 || std::size_t(n) >= buf.size()) return ERROR_ACCESS_DENIED;
    target.assign(buf.data(), std::size_t(n));
    meta_of_stat(st, out);
    return NO_ERROR;
}

APIRET query_node(PCSZ dospath, HostNode& node, HostMeta& out) {
    UniqueFd dir;
    std::string leaf;
    struct stat st {};
    if (APIRET rc = stat_leaf(dospath, dir, leaf, st)) return rc;
    if (S_ISFIFO(st.st_mode)) {
        node = {HostNode::kFifo, 0, 0};
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        node = {S_ISCHR(st.st_mode) ? HostNode::kCharDevice : HostNode::kBlockDevice,
                ULONG(major(st.st_rdev)), ULONG(minor(st.st_rdev))};
    } else {
        return ERROR_ACCESS_DENIED;  // a socket, or no longer a special file
    }
    meta_of_stat(st, out);
    return NO_ERROR;
}

APIRET create_link(PCSZ dospath, const std::string& target, const HostMetaChange& change,
                   bool replace) {
    if (target.empty() || target.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
    // symlinkat makes a new name or fails: it never follows what stands at the name.
    return place_new(dospath, change, false, replace, [&](int dir, const char* name) {
        return ::symlinkat(target.c_str(), dir, name);
    });
}

APIRET create_node(PCSZ dospath, const HostNode& node, const HostMetaChange& change,
                   bool replace) {
    mode_t type = 0;
    switch (node.type) {
        case HostNode::kFifo:
            type = S_IFIFO;
            break;
        case HostNode::kCharDevice:
            type = S_IFCHR;
            break;
        case HostNode::kBlockDevice:
            type = S_IFBLK;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    // Made for its owner alone; its recorded mode comes before it takes its name.
    const dev_t dev = type == S_IFIFO ? 0 : makedev(node.major, node.minor);
    return place_new(dospath, change, true, replace, [&](int dir, const char* name) {
        return ::mknodat(dir, name, type | 0600, dev);
    });
}

APIRET create_hardlink(PCSZ dospath, PCSZ first, std::uint64_t dev, std::uint64_t ino) {
    UniqueFd first_dir;
    std::string first_leaf;
    struct stat st {};
    if (APIRET rc = stat_leaf(first, first_dir, first_leaf, st)) return rc;
    // The file this restore wrote, still there: not a link, a folder or another file put there
    // meanwhile.
    if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_dev) != dev || std::uint64_t(st.st_ino) != ino)
        return ERROR_ACCESS_DENIED;
    UniqueFd dir;
    std::string leaf;
    if (APIRET rc = open_parent(dospath, dir, leaf)) return rc;
    if (leaf.empty()) return ERROR_ACCESS_DENIED;
    // linkat without AT_SYMLINK_FOLLOW names the object at the name itself, never a link's
    // target, and makes a new name or fails.
    if (::linkat(first_dir.get(), first_leaf.c_str(), dir.get(), leaf.c_str(), 0) != 0)
        return errno == EEXIST ? ERROR_OPEN_FAILED : dos_error_from_errno(errno);
    return NO_ERROR;
}

std::string user_name(ULONG uid) {
    std::lock_guard lock(names_mutex);
    auto it = user_names.find(uid);
    if (it != user_names.end()) return it->second;
    struct passwd pw {}, *found = nullptr;
    char buf[4096];
    std::string name;
    if (::getpwuid_r(uid_t(uid), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        name = found->pw_name;
    return user_names.emplace(uid, name).first->second;
}

std::string group_name(ULONG gid) {
    std::lock_guard lock(names_mutex);
    auto it = group_names.find(gid);
    if (it != group_names.end()) return it->second;
    struct group gr {}, *found = nullptr;
    char buf[8192];
    std::string name;
    if (::getgrgid_r(gid_t(gid), &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
        name = found->gr_name;
    return group_names.emplace(gid, name).first->second;
}

bool user_number(const std::string& name, ULONG& uid) {
    if (name.empty()) return false;
    std::lock_guard lock(names_mutex);
    auto it = user_numbers.find(name);
    if (it == user_numbers.end()) {
        struct passwd pw {}, *found = nullptr;
        char buf[4096];
        const bool ok =
            ::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr;
        it = user_numbers.emplace(name, ok ? ULONG(found->pw_uid) : ULONG(-1)).first;
    }
    if (it->second == ULONG(-1)) return false;
    uid = it->second;
    return true;
}

bool group_number(const std::string& name, ULONG& gid) {
    if (name.empty()) return false;
    std::lock_guard lock(names_mutex);
    auto it = group_numbers.find(name);
    if (it == group_numbers.end()) {
        struct group gr {}, *found = nullptr;
        char buf[8192];
        const bool ok =
            ::getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &found) == 0 && found != nullptr;
        it = group_numbers.emplace(name, ok ? ULONG(found->gr_gid) : ULONG(-1)).first;
    }
    if (it->second == ULONG(-1)) return false;
    gid = it->second;
    return true;
}

ULONG process_umask() {
    // The kernel tells the mask without changing it; umask() itself would change it for a
    // moment under every other thread.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return ULONG(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t old = ::umask(022);
    ::umask(old);
    return ULONG(old);
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace platform
