#include "platform/floppydrive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/doserror.h"
#include "platform/hostfs.h"
#include "platform/floppy_device.h"
#include "platform/floppy_discovery.h"
#include "platform/floppy_format.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"

namespace platform {

FloppyGeometry floppy_drive_geometry(FloppyDriveType type) {
    // The one drive whose own format is none of the standard four.
    if (type == FloppyDriveType::k2_88M) return {80, 2, 36};
    const FloppyFormat* format = find_floppy_format(floppy_drive_mediaid(type));
    return format != nullptr ? format->geometry : FloppyGeometry{};
}

bool floppy_track_request_valid(FloppyDriveType type, const FloppyGeometry& geo, USHORT cylinder,
                                USHORT head, std::span<const FloppySectorId> layout) {
    const FloppyGeometry most = floppy_drive_geometry(type);
    if (geo.heads == 0 || geo.heads > most.heads || geo.sectors == 0 ||
        geo.sectors > most.sectors || geo.cylinders == 0 || geo.cylinders > most.cylinders ||
        cylinder >= geo.cylinders || head >= geo.heads || layout.size() != geo.sectors) {
        return false;
    }
    std::uint64_t seen = 0;  // bit k: sector k+1 is in the layout (at most 36 sectors)
    for (const FloppySectorId& id : layout) {
        if (id.cylinder != cylinder || id.head != head || id.size_code != 2 || id.sector == 0 ||
            id.sector > geo.sectors || (seen >> (id.sector - 1) & 1U) != 0) {
            return false;
        }
        seen |= std::uint64_t{1} << (id.sector - 1);
    }
    return true;
}

namespace {

std::mutex failure_mutex;
std::optional<FloppyFailure> last_failure;

// Whether the errno left by a failing call is what made it answer `rc`: the backends turn errno
// into their answer through one table, and a missing image is an empty drive.
bool errno_explains(int error, APIRET rc) {
    if (error == 0) return false;
    return dos_error_from_errno(error) == rc ||
           (rc == ERROR_NOT_READY && (error == ENOENT || error == ENOTDIR));
}

// What a drive found when no system call failed.
std::string reason_without_errno(APIRET rc, FloppyKind kind) {
    switch (rc) {
        case ERROR_WRITE_PROTECT:
            return kind == FloppyKind::Device ? "write protected (the device takes no writes)"
                                              : "write protected (no write permission on the image)";
        case ERROR_NOT_READY: return "no disk in the drive (the image is missing or not a regular file)";
        case ERROR_SECTOR_NOT_FOUND: return "sector not found (the disk is not formatted there)";
        case ERROR_SHARING_VIOLATION: return "another user holds the disk locked";
        default: return "system error " + std::to_string(rc);
    }
}

// Forwards every call to the drive behind a binding and notes why a call failed, with the path
// of the disk it concerned.
class NotingDrive final : public FloppyDrive {
public:
    NotingDrive(std::unique_ptr<FloppyDrive> inner, FloppyBinding binding)
        : inner_(std::move(inner)), binding_(std::move(binding)) {}

    FloppyDriveType drive_type() const override { return inner_->drive_type(); }
    void select_disk(ULONG disknum) override { inner_->select_disk(disknum); }
    ULONG current_disk() const override { return inner_->current_disk(); }
    APIRET check_ready() override {
        errno = 0;
        return noted(inner_->check_ready());
    }
    APIRET read_sectors(const FloppyGeometry& geo, ULONG first, std::span<BYTE> out) override {
        errno = 0;
        return noted(inner_->read_sectors(geo, first, out));
    }
    APIRET write_sectors(const FloppyGeometry& geo, ULONG first,
                         std::span<const BYTE> data) override {
        errno = 0;
        return noted(inner_->write_sectors(geo, first, data));
    }
    APIRET lock() override {
        errno = 0;
        return noted(inner_->lock());
    }
    APIRET unlock() override { return inner_->unlock(); }
    APIRET format_track(const FloppyGeometry& geo, USHORT cylinder, USHORT head,
                        std::span<const FloppySectorId> layout) override {
        errno = 0;
        return noted(inner_->format_track(geo, cylinder, head, layout));
    }
    APIRET redetermine_media() override {
        errno = 0;
        return noted(inner_->redetermine_media());
    }

private:
    APIRET noted(APIRET rc) const {
        if (rc == NO_ERROR) return rc;
        const int error = errno;
        FloppyFailure failure;
        failure.path = binding_.kind == FloppyKind::ImageSet
                           ? binding_.path + "/" + floppy_imageset_name(inner_->current_disk())
                           : binding_.path;
        failure.reason = errno_explains(error, rc) ? std::strerror(error)
                                                  : reason_without_errno(rc, binding_.kind);
        // A device the user may not open: the group that may is what the user needs to know.
        if (binding_.kind == FloppyKind::Device && (error == EACCES || error == EPERM)) {
            failure.reason += floppy_device_access_hint(binding_.path);
        }
        std::lock_guard guard(failure_mutex);
        last_failure = std::move(failure);
        return rc;
    }

    std::unique_ptr<FloppyDrive> inner_;
    FloppyBinding binding_;
};

std::unique_ptr<FloppyDrive> open_bound_drive(const FloppyBinding& binding) {
    switch (binding.kind) {
        case FloppyKind::ImageFile:
            return std::make_unique<FloppyImage>(binding.path, binding.type);
        case FloppyKind::ImageSet:
            return std::make_unique<FloppyImageSet>(binding.path, binding.type);
        case FloppyKind::Device:
            return std::make_unique<FloppyDevice>(binding.path, binding.type,
                                                  floppy_device_system());
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<FloppyDrive> open_floppy_drive(char letter) {
    std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    if (!binding) return nullptr;
    std::unique_ptr<FloppyDrive> drive = open_bound_drive(*binding);
    if (!drive) return nullptr;
    return std::make_unique<NotingDrive>(std::move(drive), std::move(*binding));
}

std::string floppy_disk_path(char letter) {
    const std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    if (!binding) return {};
    if (binding->kind != FloppyKind::ImageSet) return binding->path;
    const FloppyImageSet set(binding->path, binding->type);
    return set.disk_path(set.current_disk());
}

APIRET flush_floppy_disk(char letter) {
    const std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    if (!binding) return NO_ERROR;
    std::string path = binding->path;
    bool new_set = false;
    if (binding->kind == FloppyKind::ImageSet) {
        const FloppyImageSet set(binding->path, binding->type);
        path = set.disk_path(set.current_disk());
        new_set = set.writing_new_set();
    }
    UniqueFd disk(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!disk.valid()) return errno == ENOENT ? NO_ERROR : dos_error_from_errno(errno);
    // The disks of a new set in an image-set folder are flushed together when the set is
    // committed (FloppyImageSet::commit_new_set): until then the folder's old set is the one a
    // crash leaves. Here the disk's way to the disk only begins, and the backup goes on.
    if (new_set) {
        ::sync_file_range(disk.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        return NO_ERROR;
    }
    const int synced = binding->kind == FloppyKind::Device ? ::fsync(disk.get())
                                                           : ::fdatasync(disk.get());
    if (synced != 0) return dos_error_from_errno(errno);
    // A disk an image-set folder made for the set is a new entry of the folder.
    if (binding->kind == FloppyKind::ImageSet) {
        UniqueFd folder(::open(binding->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid() || ::fsync(folder.get()) != 0) return dos_error_from_errno(errno);
    }
    return NO_ERROR;
}

std::optional<FloppyFailure> take_floppy_failure() {
    std::lock_guard guard(failure_mutex);
    return std::exchange(last_failure, std::nullopt);
}

}  // namespace platform
