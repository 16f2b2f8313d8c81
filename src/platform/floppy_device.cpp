#include "platform/floppy_device.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "platform/doserror.h"
#include "platform/floppy_discovery.h"
#include "platform/floppy_image.h"

namespace platform {

namespace {

class HostSystem final : public FloppyDeviceSystem {
public:
    int open(const char* path, int flags) override {
        // Only a device is opened: a FIFO or other file found at the path (put there after it
        // was bound) would hold a blocking open for good.
        struct stat st {};
        if (::stat(path, &st) != 0) return -errno;
        if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return -ENODEV;
        const int fd = ::open(path, flags | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int rc;
        do {
            rc = ::ioctl(fd, request, arg);
        } while (rc < 0 && errno == EINTR);
        return rc < 0 ? -errno : rc;
    }
    ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) override {
        ssize_t n;
        do {
            n = ::pread(fd, buf, size, offset);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -errno : n;
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) override {
        ssize_t n;
        do {
            n = ::pwrite(fd, buf, size, offset);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -errno : n;
    }
    int fsync(int fd) override { return ::fsync(fd) < 0 ? -errno : 0; }
};

std::atomic<FloppyDeviceSystem*> substituted{nullptr};

// Direct transfers use buffers and sizes aligned to this (a page: every block size there is).
constexpr std::size_t kDirectAlign = 4096;
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Where a boot sector names its disk: the volume serial number and the label after it.
constexpr std::size_t kSerialAt = 39;
constexpr std::size_t kLabelEnd = 54;

enum class Step { Transfer, Format, Control };

// -errno of a device call → system error number.
APIRET device_error(int negerrno, Step step) {
    switch (-negerrno) {
        case ENXIO:
        case ENODEV:
        case ENOENT:
        case ENOMEDIUM: return ERROR_NOT_READY;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case EIO: return step == Step::Transfer ? ERROR_SECTOR_NOT_FOUND : ERROR_GEN_FAILURE;
        default: return dos_error_from_errno(-negerrno);
    }
}

// The driver's name of a drive's native format ("H1440", "d360", ...) → drive type.
std::optional<FloppyDriveType> type_from_driver_name(const char* name) {
    unsigned kilobytes = 0;
    bool digits = false;
    for (const char* p = name; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            kilobytes = kilobytes * 10 + unsigned(*p - '0');
            digits = true;
        } else if (digits) {
            break;
        }
    }
    switch (kilobytes) {
        case 360: return FloppyDriveType::k360K;
        case 720: return FloppyDriveType::k720K;
        case 1200: return FloppyDriveType::k1_2M;
        case 1440: return FloppyDriveType::k1_44M;
        case 2880: return FloppyDriveType::k2_88M;
        default: return std::nullopt;
    }
}

bool is_5_25_inch(FloppyDriveType type) {
    return type == FloppyDriveType::k360K || type == FloppyDriveType::k1_2M;
}

// The driver's parameters for a disk format in a drive of type `drive` (gap, data rate, step
// rate and format gap as the Linux driver's own table gives them for these formats).
bool driver_parameters(const FloppyGeometry& geo, FloppyDriveType drive, floppy_struct& p) {
    std::memset(&p, 0, sizeof p);
    p.size = geo.total_sectors();
    p.sect = geo.sectors;
    p.head = geo.heads;
    p.track = geo.cylinders;
    const FloppyGeometry most = floppy_drive_geometry(drive);
    // A 40-cylinder disk in an 80-cylinder drive is written on every second cylinder.
    p.stretch = (geo.cylinders == 40 && most.cylinders == 80) ? FD_STRETCH : 0;
    const bool high_density_drive = drive != FloppyDriveType::k360K &&
                                    drive != FloppyDriveType::k720K;
    switch (geo.sectors) {
        case 9:
            if (high_density_drive && is_5_25_inch(drive)) {
                p.gap = 0x23, p.rate = 0x01, p.spec1 = 0xDF, p.fmt_gap = 0x50;
            } else {
                p.gap = 0x2A, p.rate = 0x02, p.spec1 = 0xDF, p.fmt_gap = 0x50;
            }
            return true;
        case 15: p.gap = 0x1B, p.rate = 0x00, p.spec1 = 0xDF, p.fmt_gap = 0x54; return true;
        case 18: p.gap = 0x1B, p.rate = 0x00, p.spec1 = 0xCF, p.fmt_gap = 0x6C; return true;
        case 36: p.gap = 0x1B, p.rate = 0x43, p.spec1 = 0xAF, p.fmt_gap = 0x54; return true;
        default: return false;
    }
}

}  // namespace

FloppyDeviceSystem& host_floppy_device_system() {
    static HostSystem host;
    return host;
}

void set_floppy_device_system(FloppyDeviceSystem* system) { substituted.store(system); }

FloppyDeviceSystem& floppy_device_system() {
    FloppyDeviceSystem* sys = substituted.load();
    return sys != nullptr ? *sys : host_floppy_device_system();
}

FloppyDevice::FloppyDevice(std::string path, FloppyDriveType configured,
                           FloppyDeviceSystem& system)
    : path_(std::move(path)), sys_(system), type_(configured) {
    // The drive type is a property of the drive, readable without a disk in it.
    const int fd = sys_.open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    probe(fd);
    sys_.close(fd);
}

void FloppyDevice::probe(int fd) {
    if (probed_) return;
    floppy_drive_name name{};
    if (sys_.ioctl(fd, FDGETDRVTYP, name) >= 0) {
        name[sizeof name - 1] = '\0';
        if (auto type = type_from_driver_name(name)) type_ = *type;
        probed_ = true;
        return;
    }
    // No floppy controller behind it: a block device of floppy size (a USB floppy drive, a
    // loop device) holds one disk, and its size says which kind. Without a medium its size is
    // not known yet: asked again at the next open.
    std::uint64_t bytes = 0;
    if (sys_.ioctl(fd, BLKGETSIZE64, &bytes) < 0 || bytes == 0) return;
    block_ = true;
    probed_ = true;
    if (auto type = floppy_type_of_size(bytes)) type_ = *type;
    block_bytes_ = bytes;
    // A device attached read-only (or a drive whose medium says so) is a write-protected disk;
    // the system refuses a writing open of it with EPERM or EROFS, which say nothing of a disk.
    int read_only = 0;
    read_only_ = sys_.ioctl(fd, BLKROGET, &read_only) >= 0 && read_only != 0;
}

FloppyDevice::~FloppyDevice() {
    if (formatting_ || geometry_set_) redetermine_media();
    unlock();
}

int FloppyDevice::acquire(int flags) {
    if (locked_fd_ >= 0) return locked_fd_;
    const int fd = sys_.open(path_.c_str(), flags);
    if (fd >= 0) probe(fd);
    return fd;
}

void FloppyDevice::release(int fd) {
    if (fd >= 0 && fd != locked_fd_) sys_.close(fd);
}

APIRET FloppyDevice::check_ready() {
    if (locked_fd_ >= 0) return NO_ERROR;
    // A blocking open checks for a disk; without one the driver answers ENXIO (a USB drive
    // ENOMEDIUM): the drive is not ready, a disk must be put in.
    const int fd = sys_.open(path_.c_str(), O_RDONLY);
    if (fd < 0) return device_error(fd, Step::Control);
    if (block_) probed_ = false;  // a disk of another size may have come
    probe(fd);
    sys_.close(fd);
    if (block_) notice_disk_change();
    return NO_ERROR;
}

void FloppyDevice::notice_disk_change() {
    // Not every drive tells the system that its disk changed (many USB drives do not): the boot
    // sector's serial number and label say it, and whatever the system kept of the disk before
    // goes, so that no reader is answered from it.
    std::array<BYTE, FLOPPY_SECTOR_SIZE> boot{};
    const FloppyGeometry one{1, 1, 1};
    if (read_sectors(one, 0, boot) != NO_ERROR) return;
    std::array<BYTE, kLabelEnd - kSerialAt> name{};
    std::copy(boot.begin() + kSerialAt, boot.begin() + kLabelEnd, name.begin());
    if (seen_name_ && *seen_name_ == name) return;
    if (seen_name_) {
        const int fd = sys_.open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
            sys_.ioctl(fd, BLKFLSBUF, nullptr);
            sys_.close(fd);
        }
        ++disk_changes_;
    }
    seen_name_ = name;
}

template <typename Byte, typename Call>
APIRET FloppyDevice::transfer(const FloppyGeometry& geo, ULONG first, std::span<Byte> bytes,
                              int flags, Call call) {
    if (bytes.size() % FLOPPY_SECTOR_SIZE != 0) return ERROR_INVALID_PARAMETER;
    if (std::uint64_t(first) + bytes.size() / FLOPPY_SECTOR_SIZE > geo.total_sectors()) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (writing && block_ && read_only_) return ERROR_WRITE_PROTECT;
    // A block device is read and written past the system's cache where it takes that: a disk
    // changed behind it (a USB drive that does not tell) is then read as it is, never as the
    // cache remembers the one before.
    const bool direct = block_ && direct_ && locked_fd_ < 0;
    int fd = acquire(direct ? flags | O_DIRECT : flags);
    if (direct && fd == -EINVAL) {
        direct_ = false;
        fd = acquire(flags);
    }
    if (fd < 0) return device_error(fd, Step::Control);
    // Direct transfers need a buffer aligned to the device's blocks.
    std::unique_ptr<BYTE, decltype(&std::free)> bounce(nullptr, &std::free);
    BYTE* base = nullptr;
    if (direct && direct_) {
        bounce.reset(static_cast<BYTE*>(std::aligned_alloc(kDirectAlign,
                                                           round_up(bytes.size(), kDirectAlign))));
        if (!bounce) {
            release(fd);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        base = bounce.get();
        if constexpr (std::is_const_v<Byte>) std::memcpy(base, bytes.data(), bytes.size());
    }
    APIRET rc = NO_ERROR;
    std::size_t done = 0;
    while (done < bytes.size()) {
        Byte* at = base != nullptr ? base + done : bytes.data() + done;
        const ssize_t n = call(fd, at, bytes.size() - done,
                               off_t(first) * FLOPPY_SECTOR_SIZE + off_t(done));
        if (n <= 0) {
            rc = n < 0 ? device_error(int(n), Step::Transfer) : ERROR_SECTOR_NOT_FOUND;
            break;
        }
        done += std::size_t(n);
    }
    if constexpr (!std::is_const_v<Byte>) {
        if (base != nullptr) std::memcpy(bytes.data(), base, done);
    }
    // Writes reach the disk through the block cache; only the flush tells whether they landed.
    if (rc == NO_ERROR && writing) {
        if (const int sync = sys_.fsync(fd); sync < 0) rc = device_error(sync, Step::Transfer);
    }
    release(fd);
    return rc;
}

APIRET FloppyDevice::read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) {
    return transfer(geo, first, out, O_RDONLY, [this](int fd, BYTE* p, std::size_t n, off_t at) {
        return sys_.pread(fd, p, n, at);
    });
}

APIRET FloppyDevice::write_sectors(const FloppyGeometry& geo, ULONG first,
                                   std::span<const BYTE> data) {
    // The boot sector a format of a block device writes gets a serial number of its own, so
    // that each disk formatted here is told from the others when disks are changed.
    if (filled_ && first == 0 && data.size() >= FLOPPY_SECTOR_SIZE && data[kSerialAt - 1] == 0x29) {
        std::vector<BYTE> fresh(data.begin(), data.end());
        ULONG serial = 0;
        while (serial == 0) serial = std::random_device{}();
        for (std::size_t i = 0; i < 4; ++i) fresh[kSerialAt + i] = BYTE(serial >> (8 * i));
        filled_ = false;
        return write_sectors(geo, first, fresh);
    }
    return transfer(geo, first, data, O_RDWR,
                    [this](int fd, const BYTE* p, std::size_t n, off_t at) {
                        return sys_.pwrite(fd, p, n, at);
                    });
}

APIRET FloppyDevice::lock() {
    if (locked_fd_ >= 0) return NO_ERROR;
    if (block_ && read_only_) return ERROR_WRITE_PROTECT;
    const int fd = sys_.open(path_.c_str(), O_RDWR | O_EXCL);
    if (fd < 0) return device_error(fd, Step::Control);
    locked_fd_ = fd;
    return NO_ERROR;
}

APIRET FloppyDevice::unlock() {
    filled_ = false;
    if (locked_fd_ >= 0) sys_.close(locked_fd_);
    locked_fd_ = -1;
    return NO_ERROR;
}

APIRET FloppyDevice::use_geometry(const FloppyGeometry& geo) {
    floppy_struct current{};
    if (sys_.ioctl(locked_fd_, FDGETPRM, &current) >= 0 && current.sect == geo.sectors &&
        current.head == geo.heads && current.track == geo.cylinders) {
        return NO_ERROR;
    }
    floppy_struct wanted{};
    if (!driver_parameters(geo, type_, wanted)) return ERROR_GEN_FAILURE;
    if (const int rc = sys_.ioctl(locked_fd_, FDSETPRM, &wanted); rc < 0) {
        return device_error(rc, Step::Format);
    }
    geometry_set_ = true;
    return NO_ERROR;
}

APIRET FloppyDevice::format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                                  std::span<const FloppySectorId> layout) {
    // The driver lays out the track itself; it must be the layout asked for.
    if (!floppy_track_request_valid(type_, geo, cylinder, head, layout)) return ERROR_GEN_FAILURE;
    if (APIRET rc = lock()) return rc;
    if (block_) return fill_track(geo, cylinder, head);
    if (APIRET rc = use_geometry(geo)) return rc;
    if (!formatting_) {
        if (const int rc = sys_.ioctl(locked_fd_, FDFMTBEG, nullptr); rc < 0) {
            return device_error(rc, Step::Format);
        }
        formatting_ = true;
    }
    format_descr track{};
    track.device = 0;
    track.head = head;
    track.track = cylinder;
    if (const int rc = sys_.ioctl(locked_fd_, FDFMTTRK, &track); rc < 0) {
        return device_error(rc, Step::Format);
    }
    return NO_ERROR;
}

APIRET FloppyDevice::fill_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head) {
    // A drive of this kind formats at its factory: what a format can do is write every sector,
    // so the disk's old contents are gone, and then the file system. The medium must be of the
    // size the format asks for.
    if (std::uint64_t(geo.bytes()) != block_bytes_) return ERROR_GEN_FAILURE;
    const std::vector<BYTE> track(std::size_t(geo.sectors) * FLOPPY_SECTOR_SIZE,
                                  FLOPPY_FORMAT_FILLER);
    const ULONG first = (ULONG(cylinder) * geo.heads + head) * geo.sectors;
    filled_ = false;  // the filler is no boot sector
    const APIRET rc = write_sectors(geo, first, track);
    filled_ = true;
    return rc;
}

APIRET FloppyDevice::redetermine_media() {
    const int fd = acquire(O_RDONLY | O_NONBLOCK);
    if (fd < 0) return device_error(fd, Step::Control);
    APIRET first_error = NO_ERROR;
    auto step = [&](int rc, Step kind) {
        if (rc < 0 && first_error == NO_ERROR) first_error = device_error(rc, kind);
    };
    if (fd == locked_fd_) step(sys_.fsync(fd), Step::Transfer);
    if (block_) {
        // The next disk is found by reading it: the cache must not answer for the old one (a
        // user without the right to drop it reads through a fresh open all the same).
        sys_.ioctl(fd, BLKFLSBUF, nullptr);
        probed_ = false;
        release(fd);
        return first_error;
    }
    if (formatting_) step(sys_.ioctl(fd, FDFMTEND, nullptr), Step::Format);
    formatting_ = false;
    // Geometry forced for the format would stop the driver from detecting the next disk.
    if (geometry_set_) step(sys_.ioctl(fd, FDCLRPRM, nullptr), Step::Control);
    geometry_set_ = false;
    step(sys_.ioctl(fd, FDFLUSH, nullptr), Step::Control);
    release(fd);
    return first_error;
}

}  // namespace platform
