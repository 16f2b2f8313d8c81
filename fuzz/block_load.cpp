// Fuzz target: any bytes as block 1 of a set, read through an entry that starts in it, from a
// hard drive and from a FAT12 image set. The first byte chooses the method (bit 0: LZS) and
// whether the rest is taken as a data area and given valid check rows (bit 1), so that the
// decoder, not only the check, sees arbitrary data; bytes 1 to 4 give the entry's offset inside
// the block. Loading must end in a status, never in a crash or a write outside the media buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_drives.h"
#include "media/fdlogic.h"
#include "media/reed.h"

namespace {

void put(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    fuzzdrives::set_up_once();
    const uint8_t mode = data[0];
    const uint32_t offset = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                            uint32_t(data[4]) << 24;
    data += 5;
    size -= 5;

    // Index: one entry of 400 000 bytes at block 1, more than one block of any set holds.
    std::vector<uint8_t> index;
    put(index, 1);
    put(index, (mode & 1) ? FDLOGIC_COMPR_LZS : FDLOGIC_COMPR_NONE);
    put(index, 1);
    put(index, 1);
    const size_t record = index.size();
    index.resize(record + 52, 0);
    index[record] = FDLOGIC_ENTRY_RECORD_TYPE;
    index[record + 5] = 0x80;
    std::vector<uint8_t> fields;
    put(fields, 400000);  // bytecount
    std::memcpy(&index[record + 19], fields.data(), 4);
    index[record + 28] = 1;  // blockid
    std::memcpy(&index[record + 36], &offset, 4);

    std::vector<uint8_t> block;
    if (mode & 2) {
        block.assign(FDLOGIC_BLOCK_SIZE, 0);
        std::memcpy(block.data(), data, size < FDLOGIC_DATA_AREA ? size : FDLOGIC_DATA_AREA);
        rds_InitReed(FDLOGIC_ROW_SIZE);
        rds_MakeCRC(block.data(), FDLOGIC_BLOCK_ROWS);
    } else {
        block.assign(data, data + size);
    }

    for (char drive : fuzzdrives::kDrives) {
        fuzzdrives::load_first_disk(drive);
        if (!fuzzdrives::put_file(drive, "BAKINDEX.CVB", index.data(), index.size()) ||
            !fuzzdrives::put_file(drive, "BLK00001.CVB", block.data(), block.size())) {
            continue;
        }
        FDLOGIC_HVOLUME vol = nullptr;
        ULONG disks = 0;
        if (init_fdlogic(drive, &vol, FDLOGIC_CMD_READ, 0, fuzzdrives::kMediaId, &disks) !=
            FDLOGIC_RC_OK) {
            if (vol != nullptr) deinit_fdlogic(vol);  // a damaged index still hands a volume out
            continue;
        }
        FDLOGIC_HFILE fh = nullptr;
        if (openread_fdlogic_file(vol, &fh, vol->first_entry) == FDLOGIC_RC_OK) {
            static std::vector<BYTE> buf(400000);
            ULONG disk = 0, got = 0;
            read_fdlogic_file(fh, buf.data(), ULONG(buf.size()), &disk, &got);
            close_fdlogic_file(vol, fh, 0);
        }
        deinit_fdlogic(vol);
    }
    return 0;
}
