// Fuzz target: any bytes as the start of a floppy image; the rest of the disk, as far as its
// boot sector says it reaches, reads as zeros, so a seed of a few sectors (boot sector, FATs,
// root directory and the first clusters) stands for a whole disk. The FAT12 volume mounts it (or
// refuses it), lists the root directory and reads every file to its end; it creates and writes
// a file of its own, writes into the first files found (inside them and past their end),
// shrinks them, deletes one, and deletes its own. What a write reports as written must read
// back unchanged, and a write refused for a damaged chain writes nothing. Nothing may crash,
// hang or reach outside the image, however the boot sector, FAT or directory are damaged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fakes/memory_floppy.h"
#include "fakes/patterns.h"
#include "platform/fat12volume.h"

namespace {

// Bounds the work of one input: damaged directories can make many files share the same clusters.
constexpr std::size_t kMaxFiles = 64;
constexpr std::size_t kMaxWrittenFiles = 4;
constexpr ULONG kMaxBytesPerFile = 256 * 1024;
// The largest floppy (2.88 MB): a boot sector claiming more is left at the input's size.
constexpr ULONG kMaxSectors = 5760;

// Sectors the boot sector says the disk has (the 16-bit count, else the 32-bit one).
ULONG claimed_sectors(const std::vector<BYTE>& image) {
    if (image.size() < platform::FLOPPY_SECTOR_SIZE) return 0;
    const ULONG small = ULONG(image[19]) | ULONG(image[20]) << 8;
    if (small != 0) return small;
    return ULONG(image[32]) | ULONG(image[33]) << 8 | ULONG(image[34]) << 16 |
           ULONG(image[35]) << 24;
}

// Writes `data` at `offset` and checks what the volume reports: the bytes it counts as written
// read back unchanged; a refusal (27, a damaged chain) or a full disk with nothing written
// changes nothing that can be read back.
void write_and_check(platform::Fat12Volume& vol, platform::Fat12Volume::Slot slot, ULONG offset,
                     const std::vector<BYTE>& data) {
    ULONG written = 0;
    const APIRET rc = vol.write(slot, offset, data, written);
    if (rc == 27 && written != 0) std::abort();
    if (rc != 0 || written == 0) return;
    std::vector<BYTE> back(written);
    ULONG got = 0;
    if (vol.read(slot, offset, back, got) != 0) return;  // a failing drive, not a wrong result
    if (got != written || !std::equal(back.begin(), back.end(), data.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<BYTE> image(data, data + size);
    const ULONG sectors = claimed_sectors(image);
    std::size_t bytes = (size + platform::FLOPPY_SECTOR_SIZE - 1) / platform::FLOPPY_SECTOR_SIZE *
                        platform::FLOPPY_SECTOR_SIZE;
    if (sectors <= kMaxSectors) {
        bytes = std::max<std::size_t>(bytes, std::size_t(sectors) * platform::FLOPPY_SECTOR_SIZE);
    }
    image.resize(bytes);
    fakes::MemoryFloppy drive(std::move(image));
    platform::Fat12Volume vol(drive);
    if (vol.mount() != 0) return 0;

    std::vector<BYTE> buf(4096);
    const auto files = vol.list();
    for (std::size_t i = 0; i < files.size() && i < kMaxFiles; ++i) {
        platform::Fat12Volume::Slot slot = 0;
        if (vol.lookup(files[i].name, slot) != 0) continue;
        ULONG offset = 0, got = 0;
        while (offset < kMaxBytesPerFile && vol.read(slot, offset, buf, got) == 0 && got > 0)
            offset += got;
    }
    (void)vol.free_clusters();

    // A file of its own first (on a full disk it gets no room), then the files found:
    // overwritten inside, grown past their end, shrunk, the first deleted.
    platform::Fat12Volume::Slot own = 0;
    const bool created = vol.create("FUZZ.DAT", 0, 3000, own) == 0;
    if (created) write_and_check(vol, own, 100, fakes::pattern(5000, 1));
    for (std::size_t i = 0; i < files.size() && i < kMaxWrittenFiles; ++i) {
        platform::Fat12Volume::Slot slot = 0;
        if (vol.lookup(files[i].name, slot) != 0) continue;
        const ULONG length = std::min<ULONG>(vol.entry(slot).size, 0xFFFF0000u);
        write_and_check(vol, slot, length / 2, fakes::pattern(300, unsigned(i)));
        write_and_check(vol, slot, length + 700, fakes::pattern(1500, unsigned(i + 50)));
        vol.replace(slot, 0, vol.entry(slot).size / 3);
        vol.touch(slot);
        if (i == 0) vol.remove(slot);
    }
    if (created && vol.lookup("FUZZ.DAT", own) == 0) vol.remove(own);
    return 0;
}
