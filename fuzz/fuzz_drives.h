// The drives the floppy logical layer's fuzz targets read sets from, set up once per process in
// a temporary folder that goes when the process ends: D: a hard drive (a host folder), and A: a
// 360 KB FAT12 image set whose disk 1 is formatted, so the same input also runs through the
// FAT12 volume and the image-set autoloader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "device/fdphys.h"
#include "fakes/temp_folder.h"
#include "media/fdlogic.h"
#include "platform/dosfile.h"
#include "platform/drives.h"
#include "platform/floppydrive.h"

namespace fuzzdrives {

// The media id of the sets: 360 KB, so that a set of a few blocks already spans disks.
inline constexpr ULONG kMediaId = FDPHYS_MEDIA_360K;
inline constexpr char kDrives[] = {'D', 'A'};

inline void set_up_once() {
    static const fakes::TempFolder folder("corvane_fuzz_");
    static const bool ready = [] {
        platform::DriveTable& table = platform::DriveTable::instance();
        const std::filesystem::path host = folder.path() / "D";
        const std::filesystem::path set = folder.path() / "A";
        std::filesystem::create_directories(host);
        std::filesystem::create_directories(set);
        bool ok = table.bind_drive('D', host.string()) && table.bind_floppy('A', set.string()) &&
                  table.set_drive_type('A', platform::FloppyDriveType::k360K);
        FDPHYS_HFMT hfmt = nullptr;
        ULONG tracks = 0;
        ok = ok && start_fdphys_standardformat('A', USHORT(kMediaId), &hfmt, &tracks) == 0;
        for (ULONG t = 0; ok && t < tracks; ++t) ok = format_fdphys_track(hfmt, t) == 0;
        if (hfmt != nullptr) ok = end_fdphys_format(hfmt, FDPHYS_END_WRITE) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "fuzz: the drives in %s could not be set up\n",
                         folder.string().c_str());
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

// Loads disk 1 into `drive` (reading may have moved an image set on to another disk).
inline void load_first_disk(char drive) {
    if (std::unique_ptr<platform::FloppyDrive> floppy = platform::open_floppy_drive(drive)) {
        floppy->select_disk(1);
    }
}

// Creates or replaces file `name` in the root of `drive` with `size` bytes of `data` (on an image
// set: of the disk loaded). False when it cannot be written whole (a full disk takes what fits).
inline bool put_file(char drive, const char* name, const uint8_t* data, size_t size) {
    const std::string path = std::string(1, drive) + ":\\" + name;
    std::FILE* f = platform::dos_fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool whole = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && whole;
}

}  // namespace fuzzdrives
