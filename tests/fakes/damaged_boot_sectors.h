// Boot sectors of a 1.44 MB disk with one field out of range for a FAT12 floppy: the cases that
// every judge of a disk (the FAT12 volume, the media query, the writing of a set) must refuse
// alike. Each is a patch of bytes at an offset of the boot sector.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/basetypes.h"

namespace fakes {

struct BootDamage {
    const char* what;
    std::size_t offset;
    std::vector<BYTE> bytes;
};

inline const std::vector<BootDamage>& damaged_boot_sectors() {
    static const std::vector<BootDamage> all = {
        {"sector size 256", 11, {0x00, 0x01}},
        {"sector size 1024", 11, {0x00, 0x04}},
        {"no sectors per cluster", 13, {0}},
        {"3 sectors per cluster", 13, {3}},
        {"no reserved sector", 14, {0, 0}},
        {"no FAT", 16, {0}},
        {"three FATs", 16, {3}},
        {"no root entries", 17, {0, 0}},
        {"root entries 32767", 17, {0xFF, 0x7F}},
        {"total sectors 0 with no large count", 19, {0, 0}},
        {"areas past the end", 19, {20, 0}},
        {"FAT too small for the clusters", 22, {1, 0}},
        {"media byte 0x12", 21, {0x12}},
        {"no sectors per track", 24, {0, 0}},
        {"no heads", 26, {0, 0}},
        {"too many clusters", 19, {0xFF, 0xFF}},
        {"filler bytes of an unformatted track", 0, std::vector<BYTE>(512, 0xF6)},
    };
    return all;
}

}  // namespace fakes
