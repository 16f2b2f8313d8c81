/*
 * Serves a disk image held in memory as a drive. Reads copy whole sectors out of the image the
 * object holds, and writes copy into its own vector only. The geometry argument is ignored: sector
 * `first` starts at byte first × 512.
 */
#include "platform/floppy_memory.h"

#include <cstring>

#include "platform/doserror.h"

namespace platform {

FloppyMemory::FloppyMemory(FloppyDriveType type, std::size_t bytes, BYTE filler)
    : type_(type), own_(std::make_unique<std::vector<BYTE>>(bytes, filler)) {}

FloppyMemory::FloppyMemory(FloppyDriveType type, std::shared_ptr<const std::vector<BYTE>> image)
    : type_(type), shared_(std::move(image)) {}

APIRET FloppyMemory::read_sectors(const FloppyGeometry&, ULONG first, std::span<BYTE> out) {
    const std::vector<BYTE>& image = bytes();
    const std::size_t at = std::size_t(first) * FLOPPY_SECTOR_SIZE;
    if (out.size() % FLOPPY_SECTOR_SIZE != 0) return ERROR_INVALID_PARAMETER;
    // Checking at > size first keeps size − at from wrapping. Example: a 737280-byte image with
    // first = 1440 gives at = 737280, so one 512-byte sector fails as 27.
    if (at > image.size() || image.size() - at < out.size()) return ERROR_SECTOR_NOT_FOUND;
    std::memcpy(out.data(), image.data() + at, out.size());
    return NO_ERROR;
}

APIRET FloppyMemory::write_sectors(const FloppyGeometry&, ULONG first,
                                   std::span<const BYTE> data) {
    // A disk built on a shared image has no vector of its own, so it takes no writes.
    if (!own_) return ERROR_WRITE_PROTECT;
    const std::size_t at = std::size_t(first) * FLOPPY_SECTOR_SIZE;
    if (data.size() % FLOPPY_SECTOR_SIZE != 0) return ERROR_INVALID_PARAMETER;
    if (at > own_->size() || own_->size() - at < data.size()) return ERROR_SECTOR_NOT_FOUND;
    std::memcpy(own_->data() + at, data.data(), data.size());
    return NO_ERROR;
}

}  // namespace platform
