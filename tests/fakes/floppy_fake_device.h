// A fake floppy controller behind FloppyDeviceSystem: one drive at /dev/fd0 that answers the
// linux/fd.h ioctls the device backend uses, holds an optional disk in memory and records the
// calls that reach it. Sectors that were never formatted fail to read with EIO, as on hardware.
#pragma once

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/floppy_device.h"

namespace fakes {

class FakeFloppyController final : public platform::FloppyDeviceSystem {
public:
    // The fake answers for a character device that every system has, so that a drive bound to
    // it is a device binding (a binding's kind is what its path is); it is never opened.
    static constexpr const char* kPath = "/dev/null";

    std::string drive_name = "H1440";  // what FDGETDRVTYP answers
    bool write_protected = false;
    int fail_format_calls = 0;  // the next N FDFMTTRK calls fail with EIO
    // Called with the cylinder before each FDFMTTRK (on the formatting thread), so that a test
    // can hold a format at a known cylinder.
    std::function<void(unsigned cylinder)> before_format_track;
    std::vector<std::string> log;  // one line per ioctl that changes state
    int open_error = 0;            // an errno every blocking open fails with (ENOMEDIUM, ...)
    // Set: the fake is a plain block device of this many bytes (a USB floppy drive) instead of
    // a drive on the floppy controller: no floppy ioctls, its size and cache flush instead.
    std::optional<std::uint64_t> block_bytes;
    floppy_struct params{2880, 18, 2, 80, 0, 0x1B, 0x00, 0xCF, 0x6C, nullptr};

    // Puts a disk of `sectors` sectors in the drive; `formatted` makes every sector readable.
    void insert_disk(unsigned sectors, bool formatted, unsigned char fill = 0) {
        disk_.assign(std::size_t(sectors) * 512, fill);
        readable_.assign(sectors, formatted);
    }
    // Puts a formatted disk holding `bytes` in the drive.
    void load_disk(const std::vector<unsigned char>& bytes) {
        disk_ = bytes;
        readable_.assign(bytes.size() / 512, true);
    }
    void eject() { disk_.clear(), readable_.clear(); }
    bool has_disk() const { return !readable_.empty(); }
    const std::vector<unsigned char>& disk() const { return disk_; }
    int open_descriptors() const { return int(open_.size()); }

    int open(const char* path, int flags) override {
        if (std::strcmp(path, kPath) != 0) return -ENOENT;
        if (exclusive_ >= 0 || ((flags & O_EXCL) != 0 && !open_.empty())) return -EBUSY;
        if ((flags & O_NONBLOCK) == 0) {
            if (open_error != 0) return -open_error;
            if (!has_disk()) return -ENXIO;
            if ((flags & O_ACCMODE) != O_RDONLY && write_protected) return -EROFS;
        }
        const int fd = next_fd_++;
        open_.insert(fd);
        if ((flags & O_EXCL) != 0) exclusive_ = fd;
        return fd;
    }
    int close(int fd) override {
        if (open_.erase(fd) == 0) return -EBADF;
        if (exclusive_ == fd) exclusive_ = -1;
        return 0;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        if (open_.count(fd) == 0) return -EBADF;
        if (block_bytes) {
            if (request == BLKGETSIZE64) {
                std::memcpy(arg, &*block_bytes, sizeof *block_bytes);
                return 0;
            }
            if (request == BLKROGET) {
                const int read_only = write_protected ? 1 : 0;
                std::memcpy(arg, &read_only, sizeof read_only);
                return 0;
            }
            if (request == BLKFLSBUF) {
                log.push_back("BLKFLSBUF");
                return 0;
            }
            return -ENOTTY;
        }
        if (request == FDGETDRVTYP) {
            std::strncpy(static_cast<char*>(arg), drive_name.c_str(), 16);
            return 0;
        }
        if (request == FDGETPRM) {
            std::memcpy(arg, &params, sizeof params);
            return 0;
        }
        if (request == FDSETPRM) {
            std::memcpy(&params, arg, sizeof params);
            log.push_back("FDSETPRM " + std::to_string(params.track) + "x" +
                          std::to_string(params.head) + "x" + std::to_string(params.sect) +
                          " stretch " + std::to_string(params.stretch));
            return 0;
        }
        if (request == FDFMTTRK) {
            const auto* d = static_cast<const format_descr*>(arg);
            if (before_format_track) before_format_track(d->track);
            if (fd != exclusive_) return -EBUSY;
            if (!has_disk()) return -ENXIO;
            if (write_protected) return -EROFS;
            if (fail_format_calls > 0) {
                --fail_format_calls;
                log.push_back("FDFMTTRK failed");
                return -EIO;
            }
            log.push_back("FDFMTTRK " + std::to_string(d->track) + "/" + std::to_string(d->head));
            const std::size_t first = (std::size_t(d->track) * params.head + d->head) * params.sect;
            for (std::size_t s = first; s < first + params.sect && s < readable_.size(); ++s) {
                readable_[s] = true;
                std::memset(&disk_[s * 512], 0xF6, 512);
            }
            return 0;
        }
        const char* name = request == FDFMTBEG   ? "FDFMTBEG"
                           : request == FDFMTEND ? "FDFMTEND"
                           : request == FDCLRPRM ? "FDCLRPRM"
                           : request == FDFLUSH  ? "FDFLUSH"
                                                 : nullptr;
        if (name == nullptr) return -ENOTTY;
        log.push_back(name);
        return 0;
    }
    ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) override {
        if (open_.count(fd) == 0) return -EBADF;
        if (!has_disk()) return -ENXIO;
        if (std::size_t(offset) >= disk_.size()) return 0;
        for (std::size_t s = offset / 512; s < (offset + size + 511) / 512 && s < readable_.size();
             ++s) {
            if (!readable_[s]) return -EIO;
        }
        const std::size_t n = std::min(size, disk_.size() - std::size_t(offset));
        std::memcpy(buf, &disk_[offset], n);
        return ssize_t(n);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) override {
        if (open_.count(fd) == 0) return -EBADF;
        if (!has_disk()) return -ENXIO;
        if (write_protected) return -EROFS;
        if (std::size_t(offset) + size > disk_.size()) return -ENOSPC;
        for (std::size_t s = offset / 512; s < (offset + size + 511) / 512; ++s) {
            if (!readable_[s]) return -EIO;
        }
        std::memcpy(&disk_[offset], buf, size);
        return ssize_t(size);
    }
    int fsync(int fd) override { return open_.count(fd) != 0 ? 0 : -EBADF; }

private:
    std::vector<unsigned char> disk_;
    std::vector<bool> readable_;
    std::set<int> open_;
    int exclusive_ = -1;
    int next_fd_ = 100;
};

}  // namespace fakes
