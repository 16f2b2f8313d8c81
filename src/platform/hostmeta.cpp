#include "platform/hostmeta.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/doserror.h"
#include "platform/hostfs.h"

namespace platform {
namespace {

APIRET meta_of_fd(int fd, HostMeta& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return dos_error_from_errno(errno);
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.mtime = st.st_mtim.tv_sec;
    out.mtime_ns = ULONG(st.st_mtim.tv_nsec);
    out.atime = st.st_atim.tv_sec;
    out.atime_ns = ULONG(st.st_atim.tv_nsec);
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
