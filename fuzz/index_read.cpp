// Fuzz target: any bytes as the index file "BAKINDEX.CVB" of a set, on a hard drive and on a
// FAT12 image set, and then as the data of its copy "BAKINDEX.CVR" (pieces with valid check
// rows) beside an index cut one byte short, which sends reading to the copy. Opening and the
// state query must end in a status, and every entry and EA of the list it builds must be
// walkable, openable and readable (its data from the set's one block file, which holds stored
// bytes with valid check rows), without a crash, a huge allocation or a read outside the file
// or the media buffer.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/patterns.h"
#include "fuzz_drives.h"
#include "media/fdlogic.h"
#include "media/reed.h"
#include "platform/dosfile.h"

namespace {

// Bounds the work of one input: an index may name many entries of any size.
constexpr int kMaxEntries = 64;
constexpr ULONG kMaxBytesRead = 128 * 1024;

// Block 1 of every set: stored bytes and valid check rows.
void put_block_once(char drive) {
    static bool done[2] = {false, false};
    bool& mine = done[drive == 'A' ? 1 : 0];
    if (mine) return;
    std::vector<uint8_t> block = fakes::pattern(FDLOGIC_DATA_AREA, 1);
    block.resize(FDLOGIC_BLOCK_SIZE, 0);
    rds_InitReed(FDLOGIC_ROW_SIZE);
    rds_MakeCRC(block.data(), FDLOGIC_BLOCK_ROWS);
    mine = fuzzdrives::put_file(drive, "BLK00001.CVB", block.data(), block.size());
}

// Reads through a handle until it ends, fails or the bound is reached.
template <class H, class Read>
void read_some(H handle, Read read) {
    static std::vector<BYTE> buf(16384);
    ULONG total = 0, disk = 0, got = 0;
    while (total < kMaxBytesRead &&
           read(handle, buf.data(), ULONG(buf.size()), &disk, &got) == FDLOGIC_RC_OK && got > 0) {
        total += got;
    }
}

void walk_set(char drive) {
    FDLOGIC_HVOLUME vol = nullptr;
    ULONG disks = 0;
    const ULONG opened =
        init_fdlogic(drive, &vol, FDLOGIC_CMD_READ, 0, fuzzdrives::kMediaId, &disks);
    if (opened != FDLOGIC_RC_OK && opened != FDLOGIC_RC_INDEX_DAMAGED) return;
    char name[300];
    UCHAR flags = 0;
    ULONG osflags = 0, bytes = 0, compr = 0, eas = 0, disk = 0, state = 0;
    CVTIME_TIMESTAMP ct = 0, rt = 0, wt = 0;
    FDLOGIC_HVOLENTRY e = nullptr;
    ULONG rc = get_fdlogic_first(vol, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt,
                                 &bytes, &compr, &eas, &disk, &state);
    for (int n = 0; rc == FDLOGIC_RC_OK; ++n) {
        FDLOGIC_HFILE fh = nullptr;
        if (n < kMaxEntries && openread_fdlogic_file(vol, &fh, e) == FDLOGIC_RC_OK) {
            read_some(fh, read_fdlogic_file);
            FDLOGIC_HEAENTRY ea = nullptr;
            ULONG ealen = 0, eastate = 0;
            ULONG earc = get_fdlogic_firstea(fh, &ea, name, sizeof name, &ealen, &eastate);
            while (earc == FDLOGIC_RC_OK) {
                FDLOGIC_HEA hea = nullptr;
                if (openread_fdlogic_ea(fh, &hea, ea) == FDLOGIC_RC_OK) {
                    read_some(hea, read_fdlogic_ea);
                    close_fdlogic_ea(fh, hea, 0);
                }
                earc = get_fdlogic_nextea(ea, &ea, name, sizeof name, &ealen, &eastate);
            }
            close_fdlogic_file(vol, fh, 0);
        }
        rc = get_fdlogic_next(e, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt, &bytes,
                              &compr, &eas, &disk, &state);
    }
    calculate_fdlogic_indexusage(vol, vol->first_entry);
    deinit_fdlogic(vol);
}

// `size` bytes of `data` laid out as the index's copy: pieces of the data area, zeros after the
// bytes, check rows computed.
std::vector<uint8_t> as_copy(const uint8_t* data, size_t size) {
    const size_t pieces = std::max<size_t>(1, (size + FDLOGIC_DATA_AREA - 1) / FDLOGIC_DATA_AREA);
    std::vector<uint8_t> copy(pieces * FDLOGIC_BLOCK_SIZE, 0);
    for (size_t i = 0; i < size; ++i) {
        copy[i / FDLOGIC_DATA_AREA * FDLOGIC_BLOCK_SIZE + i % FDLOGIC_DATA_AREA] = data[i];
    }
    for (size_t p = 0; p < pieces; ++p) {
        rds_MakeCRC(copy.data() + p * FDLOGIC_BLOCK_SIZE, FDLOGIC_BLOCK_ROWS);
    }
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzdrives::set_up_once();
    for (char drive : fuzzdrives::kDrives) {
        fuzzdrives::load_first_disk(drive);
        put_block_once(drive);
        const std::string copyname = std::string(1, drive) + ":BAKINDEX.CVR";
        DosForceDelete(copyname.c_str());
        if (!fuzzdrives::put_file(drive, "BAKINDEX.CVB", data, size)) continue;
        walk_set(drive);

        const std::vector<uint8_t> copy = as_copy(data, size);
        if (!fuzzdrives::put_file(drive, "BAKINDEX.CVR", copy.data(), copy.size()) ||
            !fuzzdrives::put_file(drive, "BAKINDEX.CVB", data, size == 0 ? 0 : size - 1)) {
            continue;
        }
        FDLOGIC_INDEXSTATE state;
        query_fdlogic_indexstate(drive, &state);
        walk_set(drive);
    }
    return 0;
}
