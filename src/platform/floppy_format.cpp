#include "platform/floppy_format.h"

namespace platform {

USHORT classify_floppy_media(BYTE media_descriptor, ULONG sectors_per_track) {
    // The descriptor alone does not tell 720 KB from 1.2 MB (both 0xF9): the track length does.
    for (const FloppyFormat& f : FLOPPY_FORMATS) {
        if (f.media_descriptor == media_descriptor && f.geometry.sectors == sectors_per_track) {
            return f.mediaid;
        }
    }
    return FLOPPY_MEDIA_UNKNOWN;
}

USHORT floppy_drive_mediaid(FloppyDriveType type) {
    if (type == FloppyDriveType::k2_88M) return FLOPPY_MEDIA_144M;
    for (const FloppyFormat& f : FLOPPY_FORMATS) {
        if (f.drive == type) return f.mediaid;
    }
    return FLOPPY_MEDIA_UNKNOWN;
}

Fat12Layout floppy_format_layout(const FloppyFormat& format) {
    std::array<BYTE, FLOPPY_SECTOR_SIZE> sector{};
    put_floppy_parameter_block(format, sector);
    Fat12Layout layout;
    // Cannot fail for the table's own formats; the format table test holds that.
    parse_fat12_boot_sector(sector, layout);
    return layout;
}

}  // namespace platform
