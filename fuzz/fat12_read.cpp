// Fuzz target: any bytes as a floppy image. The FAT12 volume mounts it (or refuses it), lists the
// root directory and reads every file to its end, then creates, writes, reads back and deletes a
// file of its own; what it wrote must read back unchanged. Nothing may crash, hang or reach
// outside the image, however the boot sector, FAT or directory are damaged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/fake_floppy.h"
#include "platform/fat12volume.h"

namespace {
// Bounds the work of one input: damaged directories can make many files share the same clusters.
constexpr std::size_t kMaxFiles = 64;
constexpr ULONG kMaxBytesPerFile = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<BYTE> image(data, data + size);
    image.resize((size + platform::FLOPPY_SECTOR_SIZE - 1) / platform::FLOPPY_SECTOR_SIZE *
                 platform::FLOPPY_SECTOR_SIZE);
    fake::MemoryFloppy drive(std::move(image));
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

    platform::Fat12Volume::Slot slot = 0;
    if (vol.create("FUZZ.DAT", 0, 3000, slot) != 0) return 0;
    std::vector<BYTE> mine(5000);
    for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = BYTE(i * 7 + 1);
    ULONG written = 0;
    if (vol.write(slot, 100, mine, written) == 0 && written == mine.size()) {
        std::vector<BYTE> back(mine.size());
        ULONG got = 0;
        if (vol.read(slot, 100, back, got) == 0 && (got != back.size() || back != mine)) std::abort();
    }
    vol.remove(slot);
    return 0;
}
