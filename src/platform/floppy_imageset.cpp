#include "platform/floppy_imageset.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/doserror.h"

namespace platform {

namespace {

// Which disk each folder's autoloader holds, shared by every drive object of the process.
std::mutex loaded_mutex;
std::map<std::string, ULONG>& loaded_disks() {
    static std::map<std::string, ULONG> disks;
    return disks;
}

// Disk number of an image-set file name, 0 when the name is not DISKnnn.IMG. Only the exact
// spelling counts: it is the name the drive opens for that disk.
ULONG disk_number_of(const char* name) {
    const std::string n(name);
    if (n.size() != 11) return 0;
    if (n.compare(0, 4, "DISK") != 0 || n.compare(7, 4, ".IMG") != 0) return 0;
    ULONG number = 0;
    for (int i = 4; i < 7; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(n[i]))) return 0;
        number = number * 10 + ULONG(n[i] - '0');
    }
    return number;
}

// Calls `visit(number, path)` for every DISKnnn.IMG file of the folder.
template <class Visit>
void for_each_disk(const std::string& folder, Visit visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const ULONG number = disk_number_of(entry->d_name);
        if (number != 0) visit(number, folder + "/" + entry->d_name);
    }
    ::closedir(dir);
}

// The highest-numbered disk present, and the highest one that holds anything. A blank disk (an
// empty image, made for a set or a format that never got to it) holds no set.
struct DisksPresent {
    ULONG highest = 0;
    ULONG highest_with_content = 0;
};

DisksPresent disks_present(const std::string& folder) {
    DisksPresent found;
    for_each_disk(folder, [&](ULONG number, const std::string& path) {
        found.highest = std::max(found.highest, number);
        struct stat st {};
        if (number > found.highest_with_content && ::stat(path.c_str(), &st) == 0 &&
            st.st_size > 0) {
            found.highest_with_content = number;
        }
    });
    return found;
}

// The disk the autoloader hands out as the last one: the highest holding anything, else the
// highest present, else disk 1.
ULONG last_disk_or_first(const std::string& folder) {
    const DisksPresent found = disks_present(folder);
    if (found.highest_with_content != 0) return found.highest_with_content;
    return found.highest != 0 ? found.highest : 1;
}

std::string strip_slashes(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

std::unique_ptr<FloppyImageSet> open_floppy_imageset(char letter) {
    const std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    if (!binding || binding->kind != FloppyKind::ImageSet) return nullptr;
    return std::make_unique<FloppyImageSet>(binding->path, binding->type);
}

std::string floppy_imageset_name(ULONG disknum) {
    char name[16];
    std::snprintf(name, sizeof name, "DISK%03u.IMG", static_cast<unsigned>(disknum % 1000));
    return name;
}

FloppyImageSet::FloppyImageSet(std::string folder, FloppyDriveType type)
    : folder_(strip_slashes(std::move(folder))), type_(type) {}

std::string FloppyImageSet::disk_path(ULONG disknum) const {
    return folder_ + "/" + floppy_imageset_name(disknum);
}

void FloppyImageSet::select_disk(ULONG disknum) {
    const ULONG number = disknum == FLOPPY_LAST_DISK ? last_disk_or_first(folder_) : disknum;
    std::lock_guard guard(loaded_mutex);
    loaded_disks()[folder_] = number;
}

ULONG FloppyImageSet::current_disk() const {
    std::lock_guard guard(loaded_mutex);
    auto& disks = loaded_disks();
    auto it = disks.find(folder_);
    if (it == disks.end()) it = disks.emplace(folder_, last_disk_or_first(folder_)).first;
    return it->second;
}

FloppyImage* FloppyImageSet::disk(APIRET& rc, bool create) {
    rc = NO_ERROR;
    // During a format the drive keeps the disk it locked, whatever anyone selects meanwhile.
    if (image_ && locked_) return image_.get();
    const ULONG number = current_disk();
    if (number == 0 || number > FLOPPY_IMAGESET_MAX_DISK) {
        rc = ERROR_NOT_READY;
        return nullptr;
    }
    if (create && (rc = provide_disk()) != NO_ERROR) return nullptr;
    if (!image_ || image_disk_ != number) {
        image_ = std::make_unique<FloppyImage>(disk_path(number), type_);
        image_disk_ = number;
    }
    return image_.get();
}

APIRET FloppyImageSet::provide_disk() {
    const ULONG number = current_disk();
    if (number == 0 || number > FLOPPY_IMAGESET_MAX_DISK) return ERROR_NOT_READY;
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // O_EXCL never opens what is there already, so a FIFO named like a disk is not waited on.
    const std::string path = disk_path(number);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return NO_ERROR;
    }
    const int error = errno;
    // A disk that exists (a write-protected one, on a read-only folder, included) is used as it
    // is.
    struct stat st {};
    if (error == EEXIST || ::lstat(path.c_str(), &st) == 0) return NO_ERROR;
    return error == ENOENT || error == ENOTDIR ? ERROR_NOT_READY : dos_error_from_errno(error);
}

ULONG FloppyImageSet::last_disk() const { return disks_present(folder_).highest_with_content; }

APIRET FloppyImageSet::remove_disks_above(ULONG disknum) {
    APIRET first_error = NO_ERROR;
    for_each_disk(folder_, [&](ULONG number, const std::string& path) {
        if (number <= disknum) return;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && first_error == NO_ERROR) {
            first_error = dos_error_from_errno(errno);
        }
    });
    if (image_disk_ > disknum && !locked_) image_.reset();
    return first_error;
}

APIRET FloppyImageSet::check_ready() {
    APIRET rc;
    FloppyImage* image = disk(rc, false);
    return image ? image->check_ready() : rc;
}

APIRET FloppyImageSet::read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) {
    APIRET rc;
    FloppyImage* image = disk(rc, false);
    return image ? image->read_sectors(geo, first, out) : rc;
}

APIRET FloppyImageSet::write_sectors(const FloppyGeometry& geo, ULONG first,
                                     std::span<const BYTE> data) {
    APIRET rc;
    FloppyImage* image = disk(rc, false);
    return image ? image->write_sectors(geo, first, data) : rc;
}

APIRET FloppyImageSet::lock() {
    APIRET rc;
    FloppyImage* image = disk(rc, true);
    if (image == nullptr) return rc;
    rc = image->lock();
    locked_ = rc == NO_ERROR;
    return rc;
}

APIRET FloppyImageSet::unlock() {
    locked_ = false;
    return image_ ? image_->unlock() : NO_ERROR;
}

APIRET FloppyImageSet::format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                                    std::span<const FloppySectorId> layout) {
    APIRET rc;
    FloppyImage* image = disk(rc, true);
    return image ? image->format_track(geo, cylinder, head, layout) : rc;
}

APIRET FloppyImageSet::redetermine_media() {
    return image_ ? image_->redetermine_media() : NO_ERROR;
}

}  // namespace platform
