// Image sets for the benchmarks: a 1.44 MB disk image formatted once with the floppy device
// layer, and an image-set folder on A: whose disks are copies of it, as a user's formatted
// floppies would be.
#pragma once

#include <filesystem>
#include <fstream>

#include "device/fdphys.h"
#include "platform/drives.h"
#include "platform/floppy_imageset.h"

namespace benchdisks {

inline constexpr ULONG kMedia144 = 3;

// Formats `image` (created empty) as a 1.44 MB disk through drive B:, which is unbound again.
inline void format_image(const std::filesystem::path& image) {
    std::ofstream(image, std::ios::binary).flush();
    auto& table = platform::DriveTable::instance();
    table.bind_floppy('B', image.string());
    table.set_drive_type('B', platform::FloppyDriveType::k1_44M);
    FDPHYS_HFMT hfmt = nullptr;
    ULONG tracks = 0;
    start_fdphys_standardformat('B', USHORT(kMedia144), &hfmt, &tracks);
    for (ULONG t = 0; t < tracks; ++t) format_fdphys_track(hfmt, t);
    end_fdphys_format(hfmt, FDPHYS_END_WRITE);
    table.unbind('B');
}

// Binds A: (1.44 MB) to the image-set folder `set`.
inline void bind_image_set(const std::filesystem::path& set) {
    std::filesystem::create_directories(set);  // a folder binds as an image set
    auto& table = platform::DriveTable::instance();
    table.bind_floppy('A', set.string());
    table.set_drive_type('A', platform::FloppyDriveType::k1_44M);
}

// Empties `set` and fills it with `disks` copies of the formatted image.
inline void fill_image_set(const std::filesystem::path& set, const std::filesystem::path& formatted,
                           ULONG disks) {
    std::filesystem::remove_all(set);
    std::filesystem::create_directories(set);
    for (ULONG n = 1; n <= disks; ++n) {
        std::filesystem::copy_file(formatted, set / platform::floppy_imageset_name(n));
    }
}

}  // namespace benchdisks
