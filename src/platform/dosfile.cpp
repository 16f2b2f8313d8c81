#include "platform/dosfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/hostfs.h"

namespace platform {
namespace {

constexpr ULONG kAccessMask = 0x0007;
constexpr ULONG kShareMask = 0x0070;
constexpr ULONG kExistsMask = 0x000F;
constexpr ULONG kNewMask = 0x00F0;
// Mode bits that change nothing here (inheritance, caching hints, spooling) are accepted.
constexpr ULONG kKnownModeBits = kAccessMask | kShareMask | OPEN_FLAGS_NOINHERIT |
                                 OPEN_FLAGS_RANDOMSEQUENTIAL | OPEN_FLAGS_NO_CACHE |
                                 OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_WRITE_THROUGH |
                                 OPEN_FLAGS_NONSPOOLED | OPEN_FLAGS_PROTECTED_HANDLE;

bool can_read(ULONG access) { return access != OPEN_ACCESS_WRITEONLY; }
bool can_write(ULONG access) { return access != OPEN_ACCESS_READONLY; }
bool denies_read(ULONG share) { return share == OPEN_SHARE_DENYREAD || share == OPEN_SHARE_DENYREADWRITE; }
bool denies_write(ULONG share) { return share == OPEN_SHARE_DENYWRITE || share == OPEN_SHARE_DENYREADWRITE; }

// One open handle. Floppy and host files answer the same calls.
class OpenFile {
public:
    OpenFile(ULONG access, ULONG share) : access_(access), share_(share) {}
    virtual ~OpenFile() = default;
    virtual APIRET read(BYTE* buf, ULONG len, ULONG& got) = 0;
    virtual APIRET write(const BYTE* buf, ULONG len, ULONG& put) = 0;
    virtual APIRET seek(LONG ib, ULONG method, ULONG& pos) = 0;
    virtual APIRET close() = 0;
    ULONG access() const { return access_; }
    ULONG share() const { return share_; }

protected:
    ULONG access_;
    ULONG share_;
};

// Where a seek lands: 0 with `target`, or 131 before the start, 87 past what a ULONG holds.
APIRET seek_target(std::int64_t base, LONG ib, std::int64_t& target) {
    target = base + ib;
    if (target < 0) return ERROR_NEGATIVE_SEEK;
    if (target > std::int64_t(std::numeric_limits<ULONG>::max())) return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

// ---- Floppy files ------------------------------------------------------------------------------

class FloppyFile;

void floppy_release(char letter);

// A disk mounted for the handles open on it.
struct FloppyMount {
    std::unique_ptr<FloppyDrive> drive;
    std::unique_ptr<Fat12Volume> volume;
    std::vector<FloppyFile*> files;
};

std::mutex floppy_mutex;  // guards everything below and every floppy handle's work
std::array<std::unique_ptr<FloppyMount>, 2> mounts;  // A:, B: while handles are open or held
std::array<int, 2> mount_holds{};                    // FloppyMountHold objects of A:, B:
std::function<std::unique_ptr<FloppyDrive>(char)> floppy_opener;

class FloppyFile : public OpenFile {
public:
    FloppyFile(ULONG access, ULONG share, char letter, Fat12Volume::Slot slot)
        : OpenFile(access, share), letter_(letter), slot_(slot) {}

    Fat12Volume::Slot slot() const { return slot_; }

    APIRET read(BYTE* buf, ULONG len, ULONG& got) override {
        std::lock_guard lock(floppy_mutex);
        if (!can_read(access_)) return ERROR_ACCESS_DENIED;
        APIRET rc = volume().read(slot_, pos_, std::span(buf, len), got);
        pos_ += got;
        return got > 0 ? NO_ERROR : rc;  // the bytes before a broken chain come first
    }
    APIRET write(const BYTE* buf, ULONG len, ULONG& put) override {
        std::lock_guard lock(floppy_mutex);
        if (!can_write(access_)) return ERROR_ACCESS_DENIED;
        APIRET rc = volume().write(slot_, pos_, std::span(buf, len), put);
        pos_ += put;
        written_ = written_ || put > 0;
        return rc;
    }
    APIRET seek(LONG ib, ULONG method, ULONG& pos) override {
        std::lock_guard lock(floppy_mutex);
        std::int64_t base = method == FILE_BEGIN ? 0 : method == FILE_CURRENT ? pos_ : volume().entry(slot_).size;
        std::int64_t target = 0;
        if (APIRET rc = seek_target(base, ib, target)) return rc;
        pos = pos_ = ULONG(target);
        return NO_ERROR;
    }
    APIRET close() override;

private:
    Fat12Volume& volume() const { return *mounts[letter_ - 'A']->volume; }

    char letter_;
    Fat12Volume::Slot slot_;
    ULONG pos_ = 0;
    bool written_ = false;
};

APIRET FloppyFile::close() {
    std::lock_guard lock(floppy_mutex);
    auto& mount = mounts[letter_ - 'A'];
    APIRET rc = written_ ? mount->volume->touch(slot_) : NO_ERROR;
    std::erase(mount->files, this);
    floppy_release(letter_);
    return rc;
}

// The mounted disk of A: or B: (called with floppy_mutex held): the one the open handles use,
// else the disk in the drive, read afresh.
APIRET floppy_mount(char letter, FloppyMount*& out) {
    auto& slot = mounts[letter - 'A'];
    if (!slot) {
        auto m = std::make_unique<FloppyMount>();
        m->drive = floppy_opener ? floppy_opener(letter) : open_floppy_drive(letter);
        if (!m->drive) return ERROR_INVALID_DRIVE;
        m->volume = std::make_unique<Fat12Volume>(*m->drive);
        if (APIRET rc = m->volume->mount()) return rc;
        slot = std::move(m);
    }
    out = slot.get();
    return NO_ERROR;
}

// Drops a mount that no handle uses (after a call that opened none).
void floppy_release(char letter) {
    auto& slot = mounts[letter - 'A'];
    if (slot && slot->files.empty() && mount_holds[letter - 'A'] == 0) slot.reset();
}

// The file name of a floppy path: files live in the root directory only.
APIRET floppy_name(const std::string& drivepath, std::string& name) {
    name = drivepath.substr(1);
    if (name.empty()) return ERROR_ACCESS_DENIED;  // the root directory itself
    if (name.find('\\') != std::string::npos) return ERROR_PATH_NOT_FOUND;
    return NO_ERROR;
}

// The sharing rules between the handles of one file: a new open is refused when it wants what an
// open handle denies, or denies what an open handle does.
APIRET floppy_sharing(const FloppyMount& m, Fat12Volume::Slot slot, ULONG access, ULONG share) {
    for (const FloppyFile* f : m.files) {
        if (f->slot() != slot) continue;
        if ((can_write(access) && denies_write(f->share())) || (can_read(access) && denies_read(f->share())) ||
            (can_write(f->access()) && denies_write(share)) || (can_read(f->access()) && denies_read(share)))
            return ERROR_SHARING_VIOLATION;
    }
    return NO_ERROR;
}

APIRET floppy_open(char letter, const std::string& drivepath, std::unique_ptr<OpenFile>& out,
                   ULONG& action, ULONG size, ULONG attr, ULONG flags, ULONG access, ULONG share) {
    std::string name;
    if (APIRET rc = floppy_name(drivepath, name)) return rc;
    std::lock_guard lock(floppy_mutex);
    FloppyMount* m = nullptr;
    if (APIRET rc = floppy_mount(letter, m)) return rc;
    Fat12Volume::Slot slot = 0;
    APIRET rc = m->volume->lookup(name, slot);
    const UCHAR fat_attr = UCHAR((attr & (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM)) | FAT_ATTR_ARCHIVE);
    if (rc == NO_ERROR) {
        const UCHAR existing = m->volume->entry(slot).attr;
        const ULONG exists = flags & kExistsMask;
        if (existing & FAT_ATTR_DIRECTORY) {
            rc = ERROR_ACCESS_DENIED;
        } else if (exists == OPEN_ACTION_FAIL_IF_EXISTS) {
            rc = ERROR_OPEN_FAILED;
        } else if ((existing & FAT_ATTR_READONLY) &&
                   (can_write(access) || exists == OPEN_ACTION_REPLACE_IF_EXISTS)) {
            rc = ERROR_ACCESS_DENIED;
        } else {
            rc = floppy_sharing(*m, slot, exists == OPEN_ACTION_REPLACE_IF_EXISTS ? OPEN_ACCESS_READWRITE : access, share);
        }
        if (rc == NO_ERROR && exists == OPEN_ACTION_REPLACE_IF_EXISTS) {
            rc = m->volume->replace(slot, fat_attr, size);
            action = FILE_TRUNCATED;
        } else {
            action = FILE_EXISTED;
        }
    } else if (rc == ERROR_FILE_NOT_FOUND && (flags & kNewMask) == OPEN_ACTION_CREATE_IF_NEW) {
        rc = m->volume->create(name, fat_attr, size, slot);
        action = FILE_CREATED;
    }
    if (rc != NO_ERROR) {
        floppy_release(letter);
        return rc;
    }
    auto file = std::make_unique<FloppyFile>(access, share, letter, slot);
    m->files.push_back(file.get());
    out = std::move(file);
    return NO_ERROR;
}

APIRET floppy_delete(char letter, const std::string& drivepath) {
    std::string name;
    if (APIRET rc = floppy_name(drivepath, name)) return rc;
    std::lock_guard lock(floppy_mutex);
    FloppyMount* m = nullptr;
    APIRET rc = floppy_mount(letter, m);
    Fat12Volume::Slot slot = 0;
    if (rc == NO_ERROR) rc = m->volume->lookup(name, slot);
    if (rc == NO_ERROR && (m->volume->entry(slot).attr & (FAT_ATTR_DIRECTORY | FAT_ATTR_READONLY)))
        rc = ERROR_ACCESS_DENIED;
    if (rc == NO_ERROR && std::any_of(m->files.begin(), m->files.end(),
                                      [&](const FloppyFile* f) { return f->slot() == slot; }))
        rc = ERROR_SHARING_VIOLATION;
    if (rc == NO_ERROR) rc = m->volume->remove(slot);
    floppy_release(letter);
    return rc;
}

APIRET floppy_fsinfo(char letter, FSALLOCATE& info) {
    std::lock_guard lock(floppy_mutex);
    FloppyMount* m = nullptr;
    APIRET rc = floppy_mount(letter, m);
    if (rc == NO_ERROR) {
        const Fat12Layout& l = m->volume->layout();
        info = {0, l.sectors_per_cluster, l.cluster_count, m->volume->free_clusters(),
                USHORT(FLOPPY_SECTOR_SIZE)};
    }
    floppy_release(letter);
    return rc;
}

// ---- Host files --------------------------------------------------------------------------------

APIRET last_error() { return dos_error_from_errno(errno); }

class HostFile : public OpenFile {
public:
    HostFile(ULONG access, ULONG share, int fd, std::string name)
        : OpenFile(access, share), fd_(fd), name_(std::move(name)) {}
    ~HostFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

    APIRET read(BYTE* buf, ULONG len, ULONG& got) override {
        if (!can_read(access_)) return ERROR_ACCESS_DENIED;
        while (got < len) {
            ssize_t n = ::read(fd_, buf + got, len - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return got > 0 ? NO_ERROR : last_error();
            if (n == 0) break;
            got += ULONG(n);
        }
        return NO_ERROR;
    }
    APIRET write(const BYTE* buf, ULONG len, ULONG& put) override {
        if (!can_write(access_)) return ERROR_ACCESS_DENIED;
        if (hole_block_ > 0) return write_sparse(buf, len, put);
        return write_all(buf, len, put);
    }
    APIRET write_all(const BYTE* buf, ULONG len, ULONG& put) {
        while (put < len) {
            ssize_t n = ::write(fd_, buf + put, len - put);
            if (n < 0 && errno == EINTR) continue;
            // A full disk after some bytes: those count, as on a floppy.
            if (n < 0) return put > 0 ? NO_ERROR : last_error();
            put += ULONG(n);
        }
        // A large write starts its way to the disk at once (without waiting for it): a restore
        // flushes its target before it says it is done, and the disk then writes while the
        // next pieces are being expanded instead of after the last.
        if (len >= kWritebackFrom) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        return NO_ERROR;
    }
    static constexpr ULONG kWritebackFrom = 64 * 1024;
    APIRET seek(LONG ib, ULONG method, ULONG& pos) override {
        std::int64_t base = 0;
        if (method == FILE_CURRENT) {
            base = ::lseek(fd_, 0, SEEK_CUR);
        } else if (method == FILE_END) {
            struct stat st {};
            base = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
        }
        if (base < 0) return last_error();
        std::int64_t target = 0;
        if (APIRET rc = seek_target(base, ib, target)) return rc;
        if (::lseek(fd_, target, SEEK_SET) < 0) return last_error();
        pos = ULONG(target);
        return NO_ERROR;
    }
    APIRET close() override {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? NO_ERROR : last_error();
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Blocks of zeros are left as holes from now on (FILE_SPARSE): the file system's block size.
    void leave_holes() {
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_blksize >= 512 && st.st_blksize <= (1 << 20))
            hole_block_ = ULONG(st.st_blksize);
    }

private:
    static bool all_zero(const BYTE* p, ULONG n) {
        return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
    }
    // Writes `len` bytes at the file offset, seeking over the zeros of every part of a block
    // that is zeros only: a block whose bytes are all seeked over, in this write or the ones
    // before and after it, stays a hole, and what was seeked over reads as zeros in any case.
    // A hole at the end grows the file to its size.
    APIRET write_sparse(const BYTE* buf, ULONG len, ULONG& put) {
        off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0) return write_all(buf, len, put);
        const ULONG block = hole_block_;
        bool ended_in_hole = false;
        while (put < len) {
            const ULONG into = ULONG(std::uint64_t(at) % block);
            ULONG piece = std::min(len - put, block - into);
            if (all_zero(buf + put, piece)) {
                if (::lseek(fd_, off_t(piece), SEEK_CUR) < 0) return put > 0 ? NO_ERROR : last_error();
                ended_in_hole = true;
            } else {
                // Data up to the next block of zeros in one write.
                ULONG run = piece;
                while (put + run < len) {
                    const ULONG next = std::min(len - put - run, block);
                    if (all_zero(buf + put + run, next)) break;
                    run += next;
                }
                ULONG wrote = 0;
                const APIRET rc = write_all(buf + put, run, wrote);
                put += wrote;
                at += off_t(wrote);
                if (rc != NO_ERROR || wrote < run) return put > 0 ? NO_ERROR : rc;
                ended_in_hole = false;
                continue;
            }
            put += piece;
            at += off_t(piece);
        }
        // Seeking alone does not grow a file: its end is set where the data would have ended.
        if (ended_in_hole) {
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && st.st_size < at && ::ftruncate(fd_, at) != 0) {
                return last_error();
            }
        }
        return NO_ERROR;
    }

    int fd_;
    ULONG hole_block_ = 0;  // blocks of zeros of this size are left as holes; 0 never
    std::string name_;  // the name the file was opened by, for its attribute bits
};

// The sharing lock of a host file: "deny write" a read lock, denying reads a write lock, on an
// open file description so that every open of the file, in this process or another, meets it.
// A descriptor that cannot hold the lock its mode asks for (a read lock on a write-only file)
// takes the one it can hold. File systems without such locks get none.
APIRET host_share_lock(int fd, ULONG access, ULONG share) {
    if (share == OPEN_SHARE_DENYNONE) return NO_ERROR;
    short type = denies_read(share) ? F_WRLCK : F_RDLCK;
    if (type == F_RDLCK && !can_read(access)) type = F_WRLCK;
    if (type == F_WRLCK && !can_write(access)) type = F_RDLCK;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return NO_ERROR;
    if (errno == EAGAIN || errno == EACCES) return ERROR_SHARING_VIOLATION;
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return NO_ERROR;
    return last_error();
}

// Gives a created or replaced file its size at once, reserving the blocks where the file
// system can, and its read-only attribute.
APIRET host_prepare(int fd, ULONG size, ULONG attr) {
    if (size > 0 && ::fallocate(fd, 0, 0, off_t(size)) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS) return last_error();
        if (::ftruncate(fd, off_t(size)) != 0) return last_error();
    }
    if (attr & FILE_READONLY) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) ::fchmod(fd, st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777);
    }
    return NO_ERROR;
}

// `dir` is the file's folder, reached from the drive's root without links (hostfs.h); `name` the
// file's name in it, empty for the root itself.
APIRET host_open(int dir, const std::string& name, std::unique_ptr<OpenFile>& out, ULONG& action,
                 ULONG size, ULONG attr, ULONG flags, ULONG access, ULONG share) {
    if (name.empty()) return ERROR_ACCESS_DENIED;
    const ULONG exists = flags & kExistsMask;
    const bool replace = exists == OPEN_ACTION_REPLACE_IF_EXISTS;
    // A replace must be able to truncate even through a read-only handle.
    const int mode = access == OPEN_ACCESS_READONLY ? (replace ? O_RDWR : O_RDONLY)
                     : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY : O_RDWR;
    // No link is followed, and a FIFO that appears in the way cannot stall the open.
    const int base = mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

    struct stat st {};
    bool create = false;
    if (exists == OPEN_ACTION_FAIL_IF_EXISTS) {
        // An exclusive create refuses whatever stands there, a link included (110).
        create = true;
        action = FILE_CREATED;
    } else if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // A symbolic link is an existing file that is replaced, never opened.
            if (!replace) return ERROR_ACCESS_DENIED;
            if (::unlinkat(dir, name.c_str(), 0) != 0) return last_error();
            create = true;
        } else if (!S_ISREG(st.st_mode)) {
            return ERROR_ACCESS_DENIED;
        }
        action = replace ? FILE_TRUNCATED : FILE_EXISTED;
    } else if (errno == ENOENT) {
        if ((flags & kNewMask) != OPEN_ACTION_CREATE_IF_NEW) return ERROR_FILE_NOT_FOUND;
        create = true;
        action = FILE_CREATED;
    } else {
        return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : last_error();
    }

    UniqueFd opened;
    const mode_t create_mode = (attr & FILE_OWNER_ONLY) != 0 ? 0600 : 0666;
    if (int e = open_beneath(dir, name, create ? base | O_CREAT | O_EXCL : base, opened,
                             create_mode)) {
        if (e == ENOENT) return create ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        return e == ENXIO ? ERROR_ACCESS_DENIED : dos_error_from_errno(e);
    }
    const int fd = opened.release();
    auto file = std::make_unique<HostFile>(access, share, fd, name);
    if ((attr & FILE_SPARSE) != 0 && create) file->leave_holes();
    APIRET rc = ::fstat(fd, &st) != 0 ? last_error() : !S_ISREG(st.st_mode) ? ERROR_ACCESS_DENIED : NO_ERROR;
    if (rc == NO_ERROR) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        rc = host_share_lock(fd, access, share);
    }
    // The lock comes before the truncation: a file that another open denies is left intact.
    if (rc == NO_ERROR && replace && !create && ::ftruncate(fd, 0) != 0) rc = last_error();
    if (rc == NO_ERROR && (create || replace)) rc = host_prepare(fd, size, attr);
    if (rc != NO_ERROR) {
        if (create) ::unlinkat(dir, name.c_str(), 0);
        return rc;
    }
    out = std::move(file);
    return NO_ERROR;
}

// ---- Handle table ------------------------------------------------------------------------------

std::mutex table_mutex;
std::map<HFILE, std::shared_ptr<OpenFile>> handles;
HFILE next_handle = 1;

std::shared_ptr<OpenFile> find_handle(HFILE h) {
    std::lock_guard lock(table_mutex);
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : it->second;
}

bool is_floppy(char letter) { return letter == 'A' || letter == 'B'; }

}  // namespace

APIRET host_handle(HFILE handle, UniqueFd& fd, bool& writable, std::string& name) {
    auto file = find_handle(handle);
    if (!file) return ERROR_INVALID_HANDLE;
    auto* host = dynamic_cast<HostFile*>(file.get());
    if (host == nullptr) return ERROR_NOT_SUPPORTED;
    UniqueFd copy(::fcntl(host->fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return last_error();
    fd = std::move(copy);
    writable = can_write(host->access());
    name = host->name();
    return NO_ERROR;
}

APIRET replace_file(PCSZ from, PCSZ to) {
    if (from == nullptr || to == nullptr) return ERROR_INVALID_PARAMETER;
    char from_letter = 0, to_letter = 0;
    std::string from_path, to_path;
    if (APIRET rc = DriveTable::instance().resolve(from, from_letter, from_path)) return rc;
    if (APIRET rc = DriveTable::instance().resolve(to, to_letter, to_path)) return rc;
    if (is_floppy(from_letter) || is_floppy(to_letter)) return ERROR_NOT_SUPPORTED;
    if (from_letter != to_letter) return ERROR_NOT_SAME_DEVICE;
    UniqueFd from_dir, other_dir;
    std::string from_name, to_name;
    if (APIRET rc = open_parent(from, from_dir, from_name)) return rc;
    // A file put in place beside its temporary file (the usual case) needs its folder once.
    const bool same_folder =
        from_path.substr(0, from_path.rfind('\\')) == to_path.substr(0, to_path.rfind('\\'));
    if (same_folder) {
        to_name = to_path.substr(to_path.rfind('\\') + 1);
    } else if (APIRET rc = open_parent(to, other_dir, to_name)) {
        return rc;
    }
    const int to_dir = same_folder ? from_dir.get() : other_dir.get();
    if (from_name.empty() || to_name.empty()) return ERROR_ACCESS_DENIED;
    struct stat st {};
    if (::fstatat(from_dir.get(), from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return last_error();
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return ERROR_ACCESS_DENIED;
    if (::renameat(from_dir.get(), from_name.c_str(), to_dir, to_name.c_str()) != 0)
        return errno == EISDIR || errno == ENOTEMPTY ? ERROR_ACCESS_DENIED : last_error();
    return NO_ERROR;
}

APIRET sync_drive(char letter) {
    if (is_floppy(letter)) return NO_ERROR;
    UniqueFd root;
    if (APIRET rc = open_drive_root(letter, root)) return rc;
    // syncfs needs a descriptor that is open for real, which the root's (O_PATH) is not.
    const UniqueFd opened(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid() || ::syncfs(opened.get()) != 0) return last_error();
    return NO_ERROR;
}

}  // namespace platform

using namespace platform;

APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile, ULONG ulAttribute,
               ULONG fsOpenFlags, ULONG fsOpenMode, PEAOP2 peaop2) {
    if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr || peaop2 != nullptr)
        return ERROR_INVALID_PARAMETER;
    const ULONG exists = fsOpenFlags & kExistsMask;
    const ULONG create = fsOpenFlags & kNewMask;
    if ((fsOpenFlags & ~(kExistsMask | kNewMask)) != 0 || exists > OPEN_ACTION_REPLACE_IF_EXISTS ||
        (create != OPEN_ACTION_FAIL_IF_NEW && create != OPEN_ACTION_CREATE_IF_NEW) ||
        (exists == OPEN_ACTION_FAIL_IF_EXISTS && create == OPEN_ACTION_FAIL_IF_NEW))
        return ERROR_INVALID_PARAMETER;
    if ((fsOpenMode & OPEN_FLAGS_DASD) != 0 || (fsOpenMode & ~kKnownModeBits) != 0)
        return ERROR_INVALID_PARAMETER;
    const ULONG access = fsOpenMode & kAccessMask;
    const ULONG share = fsOpenMode & kShareMask;
    if (access > OPEN_ACCESS_READWRITE || share < OPEN_SHARE_DENYREADWRITE) return ERROR_INVALID_ACCESS;

    char letter = 0;
    std::string drivepath;
    if (APIRET rc = DriveTable::instance().resolve(pszFileName, letter, drivepath)) return rc;
    std::unique_ptr<OpenFile> file;
    ULONG action = 0;
    APIRET rc = NO_ERROR;
    if (is_floppy(letter)) {
        rc = floppy_open(letter, drivepath, file, action, cbFile, ulAttribute, fsOpenFlags, access, share);
    } else {
        UniqueFd dir;
        std::string name;
        rc = open_parent(pszFileName, dir, name);
        if (rc == NO_ERROR)
            rc = host_open(dir.get(), name, file, action, cbFile, ulAttribute, fsOpenFlags, access, share);
    }
    if (rc != NO_ERROR) return rc;
    std::lock_guard lock(table_mutex);
    while (next_handle == 0 || handles.count(next_handle)) ++next_handle;
    *phf = next_handle++;
    handles[*phf] = std::move(file);
    *pulAction = action;
    return NO_ERROR;
}

APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
    auto file = find_handle(hFile);
    if (!file) return ERROR_INVALID_HANDLE;
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead > 0)) return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    if (cbRead == 0) return NO_ERROR;
    return file->read(static_cast<BYTE*>(pBuffer), cbRead, *pcbActual);
}

APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual) {
    auto file = find_handle(hFile);
    if (!file) return ERROR_INVALID_HANDLE;
    if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite > 0)) return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    if (cbWrite == 0) return NO_ERROR;
    return file->write(static_cast<const BYTE*>(pBuffer), cbWrite, *pcbActual);
}

APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual) {
    auto file = find_handle(hFile);
    if (!file) return ERROR_INVALID_HANDLE;
    if (ibActual == nullptr || method > FILE_END) return ERROR_INVALID_PARAMETER;
    return file->seek(ib, method, *ibActual);
}

APIRET DosResetBuffer(HFILE hFile) {
    auto file = find_handle(hFile);
    if (!file) return ERROR_INVALID_HANDLE;
    // A floppy file's writes reach its disk as they are made.
    auto* host = dynamic_cast<HostFile*>(file.get());
    if (host != nullptr && ::fdatasync(host->fd()) != 0) return last_error();
    return NO_ERROR;
}

APIRET DosClose(HFILE hFile) {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard lock(table_mutex);
        auto it = handles.find(hFile);
        if (it == handles.end()) return ERROR_INVALID_HANDLE;
        file = std::move(it->second);
        handles.erase(it);
    }
    return file->close();
}

APIRET DosForceDelete(PCSZ pszFile) {
    if (pszFile == nullptr) return ERROR_INVALID_PARAMETER;
    char letter = 0;
    std::string drivepath;
    if (APIRET rc = DriveTable::instance().resolve(pszFile, letter, drivepath)) return rc;
    if (is_floppy(letter)) return floppy_delete(letter, drivepath);
    UniqueFd dir;
    std::string name;
    if (APIRET rc = open_parent(pszFile, dir, name)) return rc;
    struct stat st {};
    if (name.empty()) return ERROR_ACCESS_DENIED;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? NO_ERROR : last_error();
}

APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2) {
    if (peaop2 != nullptr) return ERROR_INVALID_PARAMETER;
    return platform::create_dir(pszDirName, 0777);
}

APIRET platform::create_dir(PCSZ pszDirName, ULONG mode) {
    if (pszDirName == nullptr) return ERROR_INVALID_PARAMETER;
    char letter = 0;
    std::string drivepath;
    if (APIRET rc = DriveTable::instance().resolve(pszDirName, letter, drivepath)) return rc;
    if (is_floppy(letter)) return ERROR_NOT_SUPPORTED;
    UniqueFd dir;
    std::string name;
    if (APIRET rc = open_parent(pszDirName, dir, name)) return rc;
    if (name.empty()) return ERROR_ACCESS_DENIED;  // the drive's root exists
    if (::mkdirat(dir.get(), name.c_str(), mode_t(mode & 07777)) == 0) return NO_ERROR;
    // Something that is not a folder holds the name: it cannot be made a folder.
    if (errno == EEXIST) {
        last_error();
        return ERROR_ACCESS_DENIED;
    }
    return last_error();
}

APIRET DosQueryFSInfo(ULONG disknum, ULONG infolevel, PVOID pInfo, ULONG cbInfo) {
    if (infolevel != FSIL_ALLOC) return ERROR_INVALID_LEVEL;
    if (pInfo == nullptr || cbInfo < sizeof(FSALLOCATE)) return ERROR_BUFFER_OVERFLOW;
    if (disknum == 0) disknum = DriveTable::instance().default_drive();
    if (disknum < 1 || disknum > 26) return ERROR_INVALID_DRIVE;
    const char letter = drive_letter(disknum);
    FSALLOCATE info{};
    if (is_floppy(letter)) {
        if (APIRET rc = floppy_fsinfo(letter, info)) return rc;
    } else {
        auto dir = DriveTable::instance().host_dir(letter);
        if (!dir) return ERROR_INVALID_DRIVE;
        struct statvfs vfs {};
        if (::statvfs(dir->c_str(), &vfs) != 0)
            return errno == ENOENT || errno == ENOTDIR ? ERROR_NOT_READY : last_error();
        // Sectors of 512 bytes, units of the file system's fragment size; counts beyond 32 bits
        // are reported as the largest that fits.
        const std::uint64_t unit = std::max<std::uint64_t>(vfs.f_frsize, FLOPPY_SECTOR_SIZE);
        auto clamp = [](std::uint64_t v) { return ULONG(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
        info = {0, ULONG(unit / FLOPPY_SECTOR_SIZE), clamp(vfs.f_blocks), clamp(vfs.f_bavail),
                USHORT(FLOPPY_SECTOR_SIZE)};
    }
    std::memcpy(pInfo, &info, sizeof info);
    return NO_ERROR;
}

// ---- Streams -----------------------------------------------------------------------------------

namespace platform {
namespace {

int errno_from_error(APIRET rc) {
    switch (rc) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_INVALID_DRIVE:
        case ERROR_NOT_READY: return ENODEV;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_SHARING_VIOLATION: return EBUSY;
        case ERROR_OPEN_FAILED: return EEXIST;
        case ERROR_DISK_FULL: return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        default: return EIO;
    }
}

HFILE handle_of(void* cookie) { return HFILE(reinterpret_cast<std::uintptr_t>(cookie)); }

// A stream callback's answer: the count, or -1 with errno for an error.
ssize_t stream_result(APIRET rc, ULONG count) {
    if (rc == NO_ERROR) return ssize_t(count);
    errno = errno_from_error(rc);
    return -1;
}

ssize_t stream_read(void* cookie, char* buf, size_t size) {
    ULONG got = 0;
    APIRET rc = DosRead(handle_of(cookie), buf, ULONG(std::min<size_t>(size, 1u << 30)), &got);
    return stream_result(rc, got);
}

ssize_t stream_write(void* cookie, const char* buf, size_t size) {
    ULONG put = 0;
    APIRET rc = DosWrite(handle_of(cookie), buf, ULONG(std::min<size_t>(size, 1u << 30)), &put);
    return stream_result(rc, put);
}

int stream_seek(void* cookie, off64_t* pos, int whence) {
    if (*pos < std::numeric_limits<LONG>::min() || *pos > std::numeric_limits<LONG>::max()) {
        errno = EOVERFLOW;
        return -1;
    }
    const ULONG method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    ULONG now = 0;
    APIRET rc = DosSetFilePtr(handle_of(cookie), LONG(*pos), method, &now);
    if (rc != NO_ERROR) {
        errno = rc == ERROR_NEGATIVE_SEEK ? EINVAL : errno_from_error(rc);
        return -1;
    }
    *pos = now;
    return 0;
}

int stream_close(void* cookie) {
    APIRET rc = DosClose(handle_of(cookie));
    if (rc != NO_ERROR) {
        errno = errno_from_error(rc);
        return -1;
    }
    return 0;
}

}  // namespace

std::FILE* dos_fopen(const char* dospath, const char* mode, APIRET* error) {
    const std::string m = mode ? mode : "";
    const bool plus = m.find('+') != std::string::npos;
    ULONG flags = 0, open_mode = OPEN_SHARE_DENYWRITE;
    if (!m.empty() && m[0] == 'r') {
        flags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
        open_mode |= plus ? OPEN_ACCESS_READWRITE : OPEN_ACCESS_READONLY;
    } else if (!m.empty() && m[0] == 'w') {
        flags = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
        open_mode |= plus ? OPEN_ACCESS_READWRITE : OPEN_ACCESS_WRITEONLY;
    }
    APIRET rc = flags == 0 ? ERROR_INVALID_PARAMETER : NO_ERROR;
    HFILE h = 0;
    ULONG action = 0;
    if (rc == NO_ERROR) rc = DosOpen(dospath, &h, &action, 0, FILE_NORMAL, flags, open_mode, nullptr);
    std::FILE* stream = nullptr;
    if (rc == NO_ERROR) {
        cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
        stream = ::fopencookie(reinterpret_cast<void*>(std::uintptr_t(h)), plus ? "r+" : m[0] == 'r' ? "r" : "w", io);
        if (stream == nullptr) {
            DosClose(h);
            rc = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (error != nullptr) *error = rc;
    if (rc != NO_ERROR) errno = errno_from_error(rc);
    return stream;
}

FloppyMountHold::FloppyMountHold(char letter) : letter_(is_floppy(letter) ? letter : 0) {
    if (letter_ == 0) return;
    std::lock_guard lock(floppy_mutex);
    ++mount_holds[letter_ - 'A'];
}

FloppyMountHold::~FloppyMountHold() {
    if (letter_ == 0) return;
    std::lock_guard lock(floppy_mutex);
    if (--mount_holds[letter_ - 'A'] == 0) floppy_release(letter_);
}

void set_floppy_opener(std::function<std::unique_ptr<FloppyDrive>(char letter)> opener) {
    std::lock_guard lock(floppy_mutex);
    floppy_opener = std::move(opener);
}

}  // namespace platform
