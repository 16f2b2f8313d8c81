#include "platform/floppy_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "platform/doserror.h"
#include "platform/floppylock.h"

namespace platform {

namespace {

APIRET last_error() { return dos_error_from_errno(errno); }

// A missing image is an empty drive, whatever step notices it.
APIRET open_error(int error) {
    if (error == ENOENT || error == ENOTDIR) return ERROR_NOT_READY;
    return dos_error_from_errno(error);
}

bool full_pwrite(int fd, const BYTE* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

FloppyImage::FloppyImage(std::string path, FloppyDriveType type)
    : path_(std::move(path)), type_(type) {}

FloppyImage::~FloppyImage() { close_image(); }

void FloppyImage::close_image() {
    if (fd_ >= 0) ::close(fd_);  // the lock, if any, goes with the descriptor
    fd_ = -1;
    locked_ = false;
}

APIRET FloppyImage::open_image() {
    if (fd_ >= 0) return NO_ERROR;
    // Opened without waiting and looked at before anything else: a FIFO or device put where
    // the image should be would hold a plain open (or a read) for good.
    constexpr int kProbe = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path_.c_str(), O_RDWR | kProbe);
    bool writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd = ::open(path_.c_str(), O_RDONLY | kProbe);
    }
    if (fd < 0) return errno == EISDIR ? ERROR_NOT_READY : open_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_NOT_READY;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The owner's write bit is the disk's write-protect tab; it holds for root as well, who
    // could open the file for writing anyway.
    write_protected_ = !writable || (st.st_mode & S_IWUSR) == 0;
    fd_ = fd;
    load_bad_sectors();
    return NO_ERROR;
}

std::string floppy_bad_sector_list(const std::string& image) { return image + ".bad"; }

void FloppyImage::load_bad_sectors() {
    bad_sectors_.clear();
    std::ifstream list(floppy_bad_sector_list(path_));
    std::string line;
    // No floppy has more sectors than this; a longer list is not one of ours and is cut there.
    constexpr std::size_t kMostSectors = 80 * 2 * 36;
    while (bad_sectors_.size() < kMostSectors && std::getline(list, line)) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        const std::size_t digits = line.find_first_of("0123456789");
        if (digits == std::string::npos) continue;
        ULONG sector = 0;
        std::size_t i = digits;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && sector < kMostSectors; ++i) {
            sector = sector * 10 + ULONG(line[i] - '0');
        }
        if (sector < kMostSectors) bad_sectors_.push_back(sector);
    }
    std::sort(bad_sectors_.begin(), bad_sectors_.end());
}

APIRET FloppyImage::check_not_locked_elsewhere() const {
    if (locked_) return NO_ERROR;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // The disk's bytes only: a run lock lies beyond them (platform/floppylock.h).
    probe.l_len = FLOPPY_RUN_LOCK_BASE;
    if (::fcntl(fd_, F_OFD_GETLK, &probe) != 0) return NO_ERROR;  // cannot tell: do not block
    return probe.l_type == F_UNLCK ? NO_ERROR : ERROR_SHARING_VIOLATION;
}

APIRET FloppyImage::check_range(const FloppyGeometry& geo, ULONG first,
                                std::size_t bytes) const {
    if (bytes % FLOPPY_SECTOR_SIZE != 0) return ERROR_INVALID_PARAMETER;
    const std::uint64_t count = bytes / FLOPPY_SECTOR_SIZE;
    if (std::uint64_t(first) + count > geo.total_sectors()) return ERROR_SECTOR_NOT_FOUND;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    const std::uint64_t end = (std::uint64_t(first) + count) * FLOPPY_SECTOR_SIZE;
    return end <= static_cast<std::uint64_t>(st.st_size) ? NO_ERROR : ERROR_SECTOR_NOT_FOUND;
}

APIRET FloppyImage::check_ready() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return open_error(errno);
    return S_ISREG(st.st_mode) ? NO_ERROR : ERROR_NOT_READY;
}

APIRET FloppyImage::read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) {
    if (APIRET rc = open_image()) return rc;
    if (APIRET rc = check_not_locked_elsewhere()) return rc;
    if (APIRET rc = check_range(geo, first, out.size())) return rc;
    const auto bad = std::lower_bound(bad_sectors_.begin(), bad_sectors_.end(), first);
    if (bad != bad_sectors_.end() && *bad < first + out.size() / FLOPPY_SECTOR_SIZE) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                  off_t(first) * FLOPPY_SECTOR_SIZE + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return ERROR_SECTOR_NOT_FOUND;  // cut short behind our back
        done += static_cast<std::size_t>(n);
    }
    return NO_ERROR;
}

APIRET FloppyImage::write_sectors(const FloppyGeometry& geo, ULONG first,
                                  std::span<const BYTE> data) {
    if (APIRET rc = open_image()) return rc;
    if (write_protected_) return ERROR_WRITE_PROTECT;
    if (APIRET rc = check_not_locked_elsewhere()) return rc;
    if (APIRET rc = check_range(geo, first, data.size())) return rc;
    if (!full_pwrite(fd_, data.data(), data.size(), off_t(first) * FLOPPY_SECTOR_SIZE)) {
        return last_error();
    }
    return NO_ERROR;
}

APIRET FloppyImage::lock() {
    if (APIRET rc = open_image()) return rc;
    if (locked_) return NO_ERROR;
    struct flock lk {};
    // A read-only descriptor cannot carry a write lock; a write-protected disk is only read.
    lk.l_type = write_protected_ ? F_RDLCK : F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_len = FLOPPY_RUN_LOCK_BASE;
    if (::fcntl(fd_, F_OFD_SETLK, &lk) != 0) {
        return (errno == EAGAIN || errno == EACCES) ? ERROR_SHARING_VIOLATION : last_error();
    }
    locked_ = true;
    return NO_ERROR;
}

APIRET FloppyImage::unlock() {
    // Closing drops the lock and lets the next access see the file as it is then (a new image
    // put in its place, changed permissions).
    close_image();
    return NO_ERROR;
}

APIRET FloppyImage::format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                                 std::span<const FloppySectorId> layout) {
    if (APIRET rc = open_image()) return rc;
    if (write_protected_) return ERROR_WRITE_PROTECT;
    if (APIRET rc = check_not_locked_elsewhere()) return rc;

    // The image stores 512-byte sectors in order; an interleave does not change where a
    // sector lies, so any order of the sector numbers is accepted.
    if (!floppy_track_request_valid(type_, geo, cylinder, head, layout)) return ERROR_GEN_FAILURE;

    if (cylinder == 0 && head == 0) {
        if (::ftruncate(fd_, 0) != 0) return last_error();
        ::unlink(floppy_bad_sector_list(path_).c_str());
        bad_sectors_.clear();
    }
    const std::vector<BYTE> track(std::size_t(geo.sectors) * FLOPPY_SECTOR_SIZE,
                                  FLOPPY_FORMAT_FILLER);
    const off_t offset = (off_t(cylinder) * geo.heads + head) * off_t(track.size());
    if (!full_pwrite(fd_, track.data(), track.size(), offset)) return last_error();
    return NO_ERROR;
}

APIRET FloppyImage::redetermine_media() {
    if (fd_ >= 0 && ::fdatasync(fd_) != 0) return last_error();
    return NO_ERROR;
}

}  // namespace platform
