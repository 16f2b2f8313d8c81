// The four standard floppy formats, in one table keyed by media id: geometry, the parameter
// block a format writes, the drive that takes each kind, and the configuration's code for a
// backup device of the kind. Everything else that depends on the kind of floppy is derived from
// this table: the sizes of a disk and of its data area (through the same boot-sector parser the
// FAT12 volume mounts with), the placement of the FATs and the root directory, the blocks per
// disk of a backup set, which drives a format dialog choice fits.
//
// Media ids: 1 = 360 KB, 2 = 720 KB, 3 = 1.44 MB, 4 = 1.2 MB; 7 = a disk of none of these kinds,
// or unformatted. The table lists the formats in the order a format dialog offers them (by
// capacity: 360 KB, 720 KB, 1.2 MB, 1.44 MB), which is not media id order.
//
// Threads: constant data and pure functions; any thread.
#pragma once

#include <array>

#include "platform/basetypes.h"
#include "platform/fat12volume.h"
#include "platform/floppydrive.h"

namespace platform {

inline constexpr USHORT FLOPPY_MEDIA_360K = 1;
inline constexpr USHORT FLOPPY_MEDIA_720K = 2;
inline constexpr USHORT FLOPPY_MEDIA_144M = 3;
inline constexpr USHORT FLOPPY_MEDIA_12M = 4;
inline constexpr USHORT FLOPPY_MEDIA_UNKNOWN = 7;  // none of these, or unformatted

// Fixed in every standard format: the boot sector alone is reserved, and the FAT has two copies.
inline constexpr USHORT FLOPPY_RESERVED_SECTORS = 1;
inline constexpr BYTE FLOPPY_FAT_COUNT = 2;

struct FloppyFormat {
    USHORT mediaid;
    FloppyDriveType drive;    // the drive type whose own (largest) format this is
    USHORT also_in;           // media id of the larger drive that formats this kind too
                              // (a 1.2 MB drive takes 360 KB disks, a 1.44 MB drive 720 KB ones);
                              // 0 for none
    FloppyGeometry geometry;  // sectors of FLOPPY_SECTOR_SIZE bytes
    BYTE media_descriptor;
    BYTE sectors_per_cluster;
    USHORT root_entries;
    USHORT sectors_per_fat;
    ULONG serial;             // volume serial number of the boot sector a format writes
    USHORT physical_device;   // the configuration's physical backup device code of this kind
};

inline constexpr std::array<FloppyFormat, 4> FLOPPY_FORMATS = {{
    {FLOPPY_MEDIA_360K, FloppyDriveType::k360K, FLOPPY_MEDIA_12M, {40, 2, 9}, 0xFD, 2, 112, 2,
     0xE23ECC15, 3},
    {FLOPPY_MEDIA_720K, FloppyDriveType::k720K, FLOPPY_MEDIA_144M, {80, 2, 9}, 0xF9, 2, 112, 3,
     0xA23E1C14, 5},
    {FLOPPY_MEDIA_12M, FloppyDriveType::k1_2M, 0, {80, 2, 15}, 0xF9, 1, 224, 7, 0xE2035C15, 4},
    {FLOPPY_MEDIA_144M, FloppyDriveType::k1_44M, 0, {80, 2, 18}, 0xF0, 1, 224, 9, 0x220FE014, 6},
}};

// The format of media id `mediaid`; null for an id other than 1 to 4.
constexpr const FloppyFormat* find_floppy_format(ULONG mediaid) {
    for (const FloppyFormat& f : FLOPPY_FORMATS) {
        if (f.mediaid == mediaid) return &f;
    }
    return nullptr;
}

// The media id of a disk whose parameter block carries this media descriptor and sectors per
// track; FLOPPY_MEDIA_UNKNOWN for a pair of no standard format.
USHORT classify_floppy_media(BYTE media_descriptor, ULONG sectors_per_track);

// The largest standard format a drive of type `type` takes: its own, and for a 2.88 MB drive
// (whose own format is none of the four) 1.44 MB.
USHORT floppy_drive_mediaid(FloppyDriveType type);

// Writes the parameter block of `format` into bytes 11 to 61 of a boot sector: sizes and counts,
// geometry, no hidden sectors, drive number 0, the extended boot signature 0x29 with the serial
// number, the label "NO NAME" and the file-system type "FAT". The jump, the OEM name, the boot
// code and the closing signature are the formatter's.
constexpr void put_floppy_parameter_block(const FloppyFormat& format,
                                          std::array<BYTE, FLOPPY_SECTOR_SIZE>& sector) {
    auto put16 = [&](std::size_t at, ULONG value) {
        sector[at] = BYTE(value & 0xFF);
        sector[at + 1] = BYTE(value >> 8 & 0xFF);
    };
    auto put32 = [&](std::size_t at, ULONG value) {
        put16(at, value & 0xFFFF);
        put16(at + 2, value >> 16);
    };
    auto put_text = [&](std::size_t at, const char* text) {
        for (std::size_t i = 0; text[i] != '\0'; ++i) sector[at + i] = BYTE(text[i]);
    };
    put16(11, FLOPPY_SECTOR_SIZE);
    sector[13] = format.sectors_per_cluster;
    put16(14, FLOPPY_RESERVED_SECTORS);
    sector[16] = FLOPPY_FAT_COUNT;
    put16(17, format.root_entries);
    put16(19, format.geometry.total_sectors());
    sector[21] = format.media_descriptor;
    put16(22, format.sectors_per_fat);
    put16(24, format.geometry.sectors);
    put16(26, format.geometry.heads);
    put32(28, 0);  // hidden sectors
    put32(32, 0);  // large total sectors: the count fits the 16-bit field
    sector[36] = 0;  // drive number
    sector[37] = 0;
    sector[38] = 0x29;  // extended boot signature: serial, label and type follow
    put32(39, format.serial);
    put_text(43, "NO NAME    ");
    put_text(54, "FAT     ");
}

// The file-system layout of `format` as a volume derives it from the format's boot sector.
Fat12Layout floppy_format_layout(const FloppyFormat& format);

}  // namespace platform
