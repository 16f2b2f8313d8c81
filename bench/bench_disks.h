// Image sets for the benchmarks: a 1.44 MB disk image formatted once with the floppy device
// layer, and an image-set folder on A: whose disks are copies of it, as a user's formatted
// floppies would be; a whole set read through the floppy logical layer alone; the compression
// corpus.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/fdphys.h"
#include "media/fdlogic.h"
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

// Every entry of the set in `drive` read through the floppy logical layer alone, in pieces of
// `buf`'s size (the engines' transfer buffers). False when the set does not open or a read fails.
inline bool read_set(char drive, ULONG mediaid, std::vector<BYTE>& buf) {
    FDLOGIC_HVOLUME vol = nullptr;
    ULONG disks = 0;
    if (init_fdlogic(drive, &vol, FDLOGIC_CMD_READ, 0, mediaid, &disks) != FDLOGIC_RC_OK) {
        if (vol != nullptr) deinit_fdlogic(vol);
        return false;
    }
    bool ok = true;
    for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr && ok; e = e->next) {
        FDLOGIC_HFILE fh = nullptr;
        openread_fdlogic_file(vol, &fh, e);
        ULONG left = e->bytecount;
        while (left != 0 && ok) {
            ULONG disk = 0, got = 0;
            ok = read_fdlogic_file(fh, buf.data(), std::min<ULONG>(left, ULONG(buf.size())), &disk,
                                   &got) == FDLOGIC_RC_OK;
            left -= got;
        }
        benchmark::DoNotOptimize(buf.data());
        close_fdlogic_file(vol, fh, 0);
    }
    deinit_fdlogic(vol);
    return ok;
}

// The folder of the compression corpus (bench/make_corpus.sh): $CORVANE_CORPUS, else
// `default_dir`, built with `script` when it is missing there.
inline std::filesystem::path corpus_folder(const char* script, const char* default_dir) {
    std::filesystem::path corpus = default_dir;
    if (const char* env = std::getenv("CORVANE_CORPUS"); env != nullptr && *env != '\0') {
        corpus = env;
    }
    if (!std::filesystem::exists(corpus / "random.bin")) {
        const std::string cmd = std::string(script) + " '" + corpus.string() + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "corpus script failed\n");
    }
    return corpus;
}

}  // namespace benchdisks
