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
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device/fdphys.h"
#include "media/fdlogic.h"
#include "platform/drives.h"
#include "platform/fat12volume.h"
#include "platform/floppy_imageset.h"
#include "platform/floppydrive.h"

namespace benchdisks {

inline constexpr ULONG kMedia144 = 3;

// An empty folder `name` in $TMPDIR (else /tmp) for one benchmark's disks.
inline std::filesystem::path bench_folder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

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

// The size of the file `name` in the root of the disk image `image` (0 when it is absent), read
// through drive B:, which is unbound again.
inline ULONG file_size_on_image(const std::filesystem::path& image, const char* name) {
    auto& table = platform::DriveTable::instance();
    table.bind_floppy('B', image.string());
    table.set_drive_type('B', platform::FloppyDriveType::k1_44M);
    ULONG size = 0;
    {
        std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive('B');
        platform::Fat12Volume volume(*drive);
        if (volume.mount() == 0) {
            for (const platform::Fat12Entry& e : volume.list()) {
                if (e.name == name) size = e.size;
            }
        }
    }
    table.unbind('B');
    return size;
}

// Gives the disk loaded in the image set bound to A: the formatted image: where a new set is
// written beside the folder's own, that disk lies in the set's working folder.
inline void format_loaded_disk(const std::filesystem::path& formatted) {
    const auto set = platform::open_floppy_imageset('A');
    std::filesystem::copy_file(formatted, set->disk_path(set->current_disk()),
                               std::filesystem::copy_options::overwrite_existing);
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

// One entry of a set in index order.
struct SetEntry {
    std::string name;
    UCHAR flags;
    const std::vector<BYTE>* data;  // null for a directory
};

// Writes `entries` with LZS as a set of 1.44 MB disks in the image-set folder `set` (A: is
// bound to it), through the layer's write calls in pieces of the backup engine's transfer
// buffer; a disk that arrives blank becomes a copy of the formatted image `formatted`.
inline void write_set(const std::filesystem::path& set, const std::filesystem::path& formatted,
                      const std::vector<SetEntry>& entries) {
    constexpr ULONG kPiece = 524288;
    std::filesystem::create_directories(set);
    bind_image_set(set);
    // Repeats a step after giving a disk that arrived blank its format.
    const auto until_written = [&](auto step) {
        ULONG rc;
        while ((rc = step()) == FDLOGIC_RC_UNFORMATTED || rc == FDLOGIC_RC_DISK_FULL) {
            if (rc == FDLOGIC_RC_DISK_FULL) continue;
            format_loaded_disk(formatted);
        }
        return rc == FDLOGIC_RC_OK;
    };
    FDLOGIC_HVOLUME vol = nullptr;
    ULONG disks = 0;
    init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, FDLOGIC_COMPR_LZS, kMedia144, &disks);
    for (const SetEntry& e : entries) {
        FDLOGIC_HFILE fh = nullptr;
        const ULONG size = e.data != nullptr ? ULONG(e.data->size()) : 0;
        openwrite_fdlogic_file(vol, &fh, e.name.c_str(), ULONG(e.name.size()), e.flags,
                               e.data != nullptr ? 0x20 : 0x10, 0x4A2C8E14, 0x4A2C8E14, 0x4A2C8E14,
                               size);
        const BYTE* p = e.data != nullptr ? e.data->data() : nullptr;
        ULONG left = size;
        while (left != 0) {
            ULONG disk = 0, taken = 0;
            const ULONG rc = write_fdlogic_file(fh, p, std::min(left, kPiece), &disk, &taken);
            p += taken;
            left -= taken;
            if (rc != FDLOGIC_RC_OK && rc != FDLOGIC_RC_DISK_FULL) {
                until_written([&] { return rewrite_fdlogic_file(fh, &disk); });
            }
        }
        close_fdlogic_file(vol, fh, 0);
    }
    until_written([&] { return flush_fdlogic_mediabuffer(vol); });
    while (querry_fdlogic_indexusage(vol) == FDLOGIC_RC_DISK_FULL) {
    }
    until_written([&] { return write_fdlogic_indexfile(vol); });
    deinit_fdlogic(vol);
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

// The files of the compression corpus in `folder`, in the order their set lists them.
inline constexpr const char* kCorpusNames[] = {"text.txt", "source.txt", "elf.bin",
                                               "doc.tar",  "zeros.bin",  "random.bin"};
inline std::vector<std::vector<BYTE>> load_corpus(const std::filesystem::path& folder) {
    std::vector<std::vector<BYTE>> out;
    for (const char* name : kCorpusNames) {
        std::ifstream in(folder / name, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// The corpus as the root listing of a set.
inline std::vector<SetEntry> corpus_entries(const std::vector<std::vector<BYTE>>& corpus) {
    std::vector<SetEntry> out;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        out.push_back({kCorpusNames[i], UCHAR(i + 1 == corpus.size() ? 0x47 : 0x07), &corpus[i]});
    }
    return out;
}

}  // namespace benchdisks
