/*
 * Checks and aligns the backup media, and handles image-set floppy bindings. set_pmformat_media
 * reads the configured physical backup device and, for a floppy drive, queries the disk in the
 * logical backup drive, then stores the device code that matches its media id back into the
 * configuration. The image-set helpers act only when the drive table binds the letter to an image
 * set. PmformatSetFolder rebinds a floppy letter to a per-drive subfolder for its lifetime and
 * puts the earlier binding back when it is destroyed.
 */
#include "opctl/pmformat.h"

#include <memory>

#include "core/ccconfg.h"
#include "device/fdphys.h"
#include "platform/drives.h"
#include "platform/floppy_imageset.h"
#include "platform/floppydrive.h"

namespace opctl {

ULONG set_pmformat_media() {
    USHORT physical = 0;
    if (get_physical_backup_device(&physical) != 0) return PMFORMAT_MEDIA_ERROR;
    // A device that is not a floppy needs no disk check, so the configuration stays unchanged.
    if (!is_ccconfg_floppy_device(physical)) return PMFORMAT_MEDIA_USABLE;
    UCHAR letter = 0;
    if (get_logical_backup_device(&letter) != 0) return PMFORMAT_MEDIA_ERROR;
    // The status is not looked at: the media id alone tells what is in the drive.
    USHORT mediaid = 0;
    query_fdphys_media(static_cast<char>(letter), &mediaid);
    if (mediaid == FDPHYS_MEDIA_UNKNOWN) return PMFORMAT_MEDIA_UNFORMATTED;
    const USHORT device = map_ccconfg_mediaid_to_device(mediaid);
    // A recognised media id with no device code counts as an error, not as unformatted.
    if (device == 0) return PMFORMAT_MEDIA_ERROR;
    return set_physical_backup_device(device) == 0 ? PMFORMAT_MEDIA_USABLE : PMFORMAT_MEDIA_ERROR;
}

bool is_pmformat_autoloader(char letter) {
    const auto binding = platform::DriveTable::instance().floppy(letter);
    return binding && binding->kind == platform::FloppyKind::ImageSet;
}

void load_pmformat_first_disk(char letter) {
    if (std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(letter)) {
        set->select_disk(1);
        set->provide_disk();
    }
}

void load_pmformat_last_disk(char letter) {
    if (std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(letter)) {
        set->select_disk(platform::FLOPPY_LAST_DISK);
    }
}

PmformatSetFolder::PmformatSetFolder(char letter, char drive) : letter_(letter) {
    platform::DriveTable& table = platform::DriveTable::instance();
    binding_ = table.floppy(letter)->path;
    std::string folder = binding_;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    path_ = folder + "/" + drive;
    // A path that does not exist yet and ends in "/" is bound as an image-set folder.
    table.bind_floppy(letter, path_ + "/");
}

PmformatSetFolder::~PmformatSetFolder() {
    // Restores the binding saved at construction, whether or not a disk was ever written to the
    // subfolder.
    platform::DriveTable::instance().bind_floppy(letter_, binding_);
}

}  // namespace opctl
