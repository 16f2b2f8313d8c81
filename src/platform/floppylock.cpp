#include "platform/floppylock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "platform/drives.h"

namespace platform {

namespace {

constexpr char kLockName[] = ".corvane-lock";
// Process ids stay below this (the kernel's PID_MAX_LIMIT).
constexpr std::int64_t kPidLimit = std::int64_t{1} << 22;

std::string strip_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Opens what the lock of `binding` lies on: for writing where that is allowed (a write lock needs
// it), else for reading; -1 when there is nothing to lock.
int open_lock_file(const FloppyBinding& binding, FloppyLockKind kind) {
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (binding.kind == FloppyKind::ImageSet) {
        const std::string folder = strip_slashes(binding.path);
        // A run that writes makes the folder, as its first disk would; reading never makes it.
        if (kind == FloppyLockKind::kExclusive) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
        }
        const std::string path = folder + "/" + kLockName;
        // Reading writes nothing, the lock file included: a set some writer left has it.
        const int create = kind == FloppyLockKind::kExclusive ? O_CREAT : 0;
        const int fd = ::open(path.c_str(), O_RDWR | create | kFlags, 0666);
        if (fd >= 0) {
            // Every user who may write the folder may take the lock after this one.
            ::fchmod(fd, 0666);
            return fd;
        }
        return ::open(path.c_str(), O_RDONLY | kFlags);
    }
    int fd = ::open(binding.path.c_str(), O_RDWR | kFlags);
    if (fd < 0) fd = ::open(binding.path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) return -1;
    // Only what can be locked without waiting on it: an image file or a device node.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool set_lock(int fd, short type, std::int64_t start, std::int64_t length) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = start;
    lk.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

// The process id marked by one of the runs that hold the lock, -1 when none is marked (yet).
long holder_of(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = FLOPPY_RUN_LOCK_BASE + 1;
    probe.l_len = kPidLimit;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return -1;
    return static_cast<long>(probe.l_start - (FLOPPY_RUN_LOCK_BASE + 1));
}

bool opened_for_writing(int fd) {
    const int mode = ::fcntl(fd, F_GETFL);
    return mode >= 0 && (mode & O_ACCMODE) != O_RDONLY;
}

}  // namespace

FloppyRunLock::FloppyRunLock(FloppyRunLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FloppyRunLock& FloppyRunLock::operator=(FloppyRunLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FloppyRunLock::release() {
    // The locks go with the descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string floppy_lock_place(char letter) {
    const std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    return binding ? strip_slashes(binding->path) : std::string();
}

std::string describe_floppy_lock_holder(char letter, long holder) {
    return std::string(1, letter) + ": (" + floppy_lock_place(letter) +
           ") is in use by another run of Corvane (" +
           (holder > 0 ? "process " + std::to_string(holder) : std::string("process unknown")) +
           ")";
}

long take_floppy_run_lock(char letter, FloppyLockKind kind, FloppyRunLock& lock) {
    lock.release();
    const std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    if (!binding) return 0;
    const int fd = open_lock_file(*binding, kind);
    if (fd < 0) return 0;
    const short type =
        kind == FloppyLockKind::kExclusive && opened_for_writing(fd) ? F_WRLCK : F_RDLCK;
    if (!set_lock(fd, type, FLOPPY_RUN_LOCK_BASE, 1)) {
        const int error = errno;
        long holder = -1;
        if (error == EAGAIN || error == EACCES) {
            // The holder marks itself just after it took the lock: give it a moment.
            for (int tries = 0; tries < 20 && (holder = holder_of(fd)) < 0; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ::close(fd);
        // A file system without locks: nothing keeps the runs apart, nothing is held.
        if (error != EAGAIN && error != EACCES) return 0;
        return holder;
    }
    set_lock(fd, F_RDLCK, FLOPPY_RUN_LOCK_BASE + 1 + ::getpid(), 1);
    lock.fd_ = fd;
    return 0;
}

bool wait_floppy_run_lock(char letter, FloppyLockKind kind, FloppyRunLock& lock,
                          const std::function<void(long holder)>& on_wait,
                          const std::function<bool()>& give_up) {
    long holder = take_floppy_run_lock(letter, kind, lock);
    if (holder == 0) return true;
    if (on_wait) on_wait(holder);
    for (;;) {
        if (give_up && give_up()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (take_floppy_run_lock(letter, kind, lock) == 0) return true;
    }
}

}  // namespace platform
