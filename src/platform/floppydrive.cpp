#include "platform/floppydrive.h"

#include "platform/floppy_device.h"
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

std::unique_ptr<FloppyDrive> open_floppy_drive(char letter) {
    const std::optional<FloppyBinding> binding = DriveTable::instance().floppy(letter);
    if (!binding) return nullptr;
    switch (binding->kind) {
        case FloppyKind::ImageFile:
            return std::make_unique<FloppyImage>(binding->path, binding->type);
        case FloppyKind::ImageSet:
            return std::make_unique<FloppyImageSet>(binding->path, binding->type);
        case FloppyKind::Device:
            return std::make_unique<FloppyDevice>(binding->path, binding->type,
                                                  floppy_device_system());
    }
    return nullptr;
}

}  // namespace platform
