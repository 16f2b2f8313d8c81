// The reading data path: read handles on entries and EA values, the block loader that checks,
// corrects and decompresses one block into the media buffer, and the reads that copy from it.
#include <algorithm>
#include <array>
#include <cstring>

#include "media/cvcompr.h"
#include "media/fdlogic.h"
#include "media/fdlogic_private.h"
#include "media/reed.h"
#include "platform/dosfile.h"

using namespace fdlogic_detail;

namespace {

FDLOGIC_READCHECK readcheck;

// The outcome of a load of block `blockid`, kept for the condition report; returns `status`.
ULONG note_load(ULONG blockid, ULONG status, ULONG rows) {
    readcheck.blocks[blockid] = {status, rows};
    if (status != FDLOGIC_RC_OK && status != FDLOGIC_RC_CORRECTED) {
        ++readcheck.failures;
        readcheck.lastfailed = blockid;
    }
    return status;
}

// The block files of disk `disk` (slots first..last), listed once from the disk in the drive
// when it holds any of them.
void list_disk(char drive, ULONG disk, ULONG maxblockid) {
    if (readcheck.diskfiles.contains(disk)) return;
    std::vector<ULONG> ids;
    if (!list_block_files(drive, ids)) return;
    const ULONG first = (disk - 1) * maxblockid + 1, last = disk * maxblockid;
    std::erase_if(ids, [&](ULONG id) { return id < first || id > last; });
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());
    readcheck.diskfiles[disk] = std::move(ids);
}

// Rows of the block that differ from `before`.
ULONG rows_changed(const BYTE* before, const BYTE* after) {
    ULONG rows = 0;
    for (ULONG r = 0; r < FDLOGIC_BLOCK_ROWS; ++r) {
        const ULONG at = r * FDLOGIC_ROW_SIZE;
        if (std::memcmp(before + at, after + at, FDLOGIC_ROW_SIZE) != 0) ++rows;
    }
    return rows;
}

}  // namespace

namespace fdlogic_detail {

DecodedBlock decode_block(std::array<BYTE, FDLOGIC_BLOCK_SIZE>& block, const LostRows& lost,
                          ULONG comprid, PBYTE out, ULONG outsize, PVOID work) {
    DecodedBlock d;
    init_cvcompr(comprid, work);
    if (lost.count != 0 || rds_ReadCheck(block.data(), FDLOGIC_BLOCK_ROWS) != 0) {
        alignas(64) const std::array<BYTE, FDLOGIC_BLOCK_SIZE> before = block;
        if (rds_Correct(block.data(), FDLOGIC_BLOCK_ROWS, lost.count, lost.rows[0], lost.rows[1],
                        lost.rows[2]) != 0) {
            d.rc = FDLOGIC_RC_UNCORRECTABLE;
            return d;
        }
        d.rc = FDLOGIC_RC_CORRECTED;
        d.rows = rows_changed(before.data(), block.data());
    }
    const BYTE* src = block.data();
    ULONG srccount = FDLOGIC_DATA_AREA;
    PBYTE dst = out;
    ULONG dstcount = outsize;
    ULONG bits = decompress_cvcompr(comprid, &src, &dst, &srccount, &dstcount, work);
    // Every unit ends with its end marker inside the data area; one that does not, or holds a
    // code no encoder writes, is damage that the check rows did not see. A unit that fills the
    // media buffer exactly stops before its marker is read: the marker must come next, with not
    // one more byte before it. A unit that decodes to more than the buffer holds (no writer of a
    // set makes one) would lose its tail and hand the next block's bytes to the entry in it.
    if (comprid == FDLOGIC_COMPR_LZS && (bits & CVCOMPR_SOURCE_DONE) == 0 && dstcount == 0 &&
        (bits & CVCOMPR_DAMAGED) == 0) {
        BYTE beyond = 0;
        PBYTE probe = &beyond;
        ULONG room = 1;
        const ULONG rest = decompress_cvcompr(comprid, &src, &probe, &srccount, &room, work);
        if ((rest & CVCOMPR_SOURCE_DONE) == 0 || room == 0) bits |= CVCOMPR_DAMAGED;
    }
    if (comprid == FDLOGIC_COMPR_LZS &&
        ((bits & CVCOMPR_DAMAGED) != 0 || ((bits & CVCOMPR_SOURCE_DONE) == 0 && dstcount != 0))) {
        d.rc = FDLOGIC_RC_UNCORRECTABLE;
        return d;
    }
    d.count = outsize - dstcount;
    return d;
}

}  // namespace fdlogic_detail

namespace {

// Hands the blocks after the one just loaded to the read-ahead, as far as the entry's data
// certainly reaches on this disk (h->endblockid) and places are free. They are read here, in a
// row under one mount; one that cannot be read whole is left to the ordinary load.
template <class H>
void read_ahead_after(const H* h, ULONG disk) {
    if (h->comprid != FDLOGIC_COMPR_LZS) return;
    ULONG id = std::max(h->blockid, read_ahead_last()) + 1;
    if (id > h->endblockid || disk_of_block(id, h->maxblockid) != disk) return;
    const platform::FloppyMountHold hold(h->drive);
    for (; id <= h->endblockid && disk_of_block(id, h->maxblockid) == disk; ++id) {
        const auto read = [&](std::array<BYTE, FDLOGIC_BLOCK_SIZE>& block) {
            LostRows lost;
            return read_block_file(block_read_name(h->drive, id), block, lost) ==
                       FDLOGIC_RC_OK &&
                   lost.count == 0;
        };
        if (!read_ahead_submit(h->drive, id, h->comprid, h->mediabuffsize, read)) return;
    }
}

template <class H>
ULONG load_block_from_disk(H* h) {
    if (h->blockid == 0) return FDLOGIC_RC_READ_ERROR;
    const ULONG disk = disk_of_block(h->blockid, h->maxblockid);
    select_disk_for_reading(h->drive, disk);
    DecodedBlock d;
    if (const std::optional<DecodedBlock> ahead = read_ahead_take(
            h->drive, h->blockid, h->comprid, h->mediabuffsize, h->mediabuffer)) {
        d = *ahead;
        list_disk(h->drive, disk, h->maxblockid);
    } else {
        read_ahead_forget();
        alignas(64) std::array<BYTE, FDLOGIC_BLOCK_SIZE> block;
        LostRows lost;
        const ULONG read = read_block_file(block_read_name(h->drive, h->blockid), block, lost);
        list_disk(h->drive, disk, h->maxblockid);
        if (read != FDLOGIC_RC_OK) return note_load(h->blockid, read, 0);
        // The blocks after it are decoded on other threads while this one is decoded here.
        read_ahead_after(h, disk);
        d = decode_block(block, lost, h->comprid, h->mediabuffer, h->mediabuffsize,
                         h->comprhistory);
    }
    if (d.rc == FDLOGIC_RC_UNCORRECTABLE) return note_load(h->blockid, d.rc, d.rows);
    h->mediabuffuncompressedcount = d.count;
    h->curblockid = h->blockid;
    read_ahead_after(h, disk);
    return note_load(h->blockid, d.rc, d.rows);
}

// A block that cannot be read, or not corrected, is read once more from its disk rebuilt by the
// set's parity disks, where the set has them; the rebuilt block's outcome is the one noted.
template <class H>
ULONG load_block(H* h) {
    const ULONG failures = readcheck.failures, lastfailed = readcheck.lastfailed;
    const ULONG rc = load_block_from_disk(h);
    if (rc == FDLOGIC_RC_OK || rc == FDLOGIC_RC_CORRECTED || h->blockid == 0 ||
        !stand_in_for_disk(h->drive, disk_of_block(h->blockid, h->maxblockid), true)) {
        return rc;
    }
    // Blocks read ahead came from the disk now stood in for.
    read_ahead_forget();
    readcheck.failures = failures;
    readcheck.lastfailed = lastfailed;
    readcheck.diskfiles.erase(disk_of_block(h->blockid, h->maxblockid));
    return load_block_from_disk(h);
}

template <class H>
ULONG read_stream(H* h, PBYTE buf, ULONG buflen, PULONG disknum, PULONG readcount) {
    ULONG delivered = 0;
    ULONG rc = FDLOGIC_RC_OK;
    while (delivered < buflen) {
        // Block ids start at 1: an index that names block 0 is damaged there.
        if (h->blockid == 0) {
            rc = FDLOGIC_RC_BAD_MEDIA;
            break;
        }
        if (h->curblockid != h->blockid) {
            const ULONG loaded = load_block(h);
            if (loaded == FDLOGIC_RC_NOT_FOUND) {
                const ULONG disk = disk_of_block(h->blockid, h->maxblockid);
                if (disknum) *disknum = disk;
                // The disk in the drive is the one that should hold the block: asking for it
                // again would bring nothing. The set lacks the block (or the data run past its
                // last block): damage of what needs it.
                rc = holds_disk(h->drive, disk, h->maxblockid, h->curdiskseqid)
                         ? FDLOGIC_RC_BAD_MEDIA
                         : FDLOGIC_RC_NOT_FOUND;
                break;
            }
            if (loaded != FDLOGIC_RC_OK && loaded != FDLOGIC_RC_CORRECTED) {
                rc = FDLOGIC_RC_BAD_MEDIA;
                break;
            }
        }
        // A start that an index names beyond the block's bytes is damage, not a place to read.
        if (h->uncompressedblockoffset > h->mediabuffuncompressedcount) {
            rc = FDLOGIC_RC_BAD_MEDIA;
            break;
        }
        const ULONG n = std::min(h->mediabuffuncompressedcount - h->uncompressedblockoffset,
                                 buflen - delivered);
        if (n != 0) std::memcpy(buf + delivered, h->mediabuffer + h->uncompressedblockoffset, n);
        h->uncompressedblockoffset += n;
        h->blockoffset = n;
        delivered += n;
        if (h->uncompressedblockoffset == h->mediabuffuncompressedcount) {
            h->blockid += 1;
            h->uncompressedblockoffset = 0;
            h->blockoffset = 0;
        }
    }
    if (readcount) *readcount = delivered;
    return rc;
}

// A read handle starts where the entry's (or EA's) data begins and shares its owner's media
// buffer, with the block it holds, and work area.
template <class H, class Entry, class Owner>
void start_reading(H* h, const Entry& e, const Owner& o) {
    h->bytecount = e.bytecount;
    h->endcount = e.comprcount;
    h->blockid = e.blockid;
    // A block's unit takes at most its data area, so the data certainly reaches this block.
    h->endblockid = e.blockid + (e.blockoffset + e.comprcount) / FDLOGIC_DATA_AREA;
    h->diskseqid = e.diskseqid;
    h->blockoffset = e.blockoffset;
    h->curblockoffset = e.blockoffset;
    h->uncompressedblockoffset = e.uncompressedblockoffset;
    h->drive = o.drive;
    h->maxblockid = o.maxblockid;
    h->mediaid = o.mediaid;
    h->comprid = o.comprid;
    h->comprhistory = o.comprhistory;
    h->mediabuffer = o.mediabuffer;
    h->mediabuffsize = o.mediabuffsize;
    h->mediabuffuncompressedcount = o.mediabuffuncompressedcount;
}

}  // namespace

ULONG openread_fdlogic_file(FDLOGIC_HVOLUME volhandle, FDLOGIC_HFILE* fhandle,
                            FDLOGIC_HVOLENTRY hvolentry) {
    FDLOGIC_HFILE h = memmgr_new<FDLOGIC_FILE>(&moduleheap);
    if (h == nullptr) return FDLOGIC_RC_NO_MEMORY;
    const FDLOGIC_VOLUME& v = *volhandle;
    start_reading(h, *hvolentry, v);
    h->ealist = hvolentry->ealist;
    h->curdiskseqid = v.diskseqid;
    h->curblockid = static_cast<ULONG>(v.blockid);
    h->cmd = v.cmd;
    *fhandle = h;
    return FDLOGIC_RC_OK;
}

ULONG read_fdlogic_file(FDLOGIC_HFILE fhandle, PBYTE buf, ULONG buflen, PULONG disknum,
                        PULONG readcount) {
    return read_stream(fhandle, buf, buflen, disknum, readcount);
}

ULONG openread_fdlogic_ea(FDLOGIC_HFILE fhandle, FDLOGIC_HEA* hea, FDLOGIC_HEAENTRY heaentry) {
    FDLOGIC_HEA h = memmgr_new<FDLOGIC_EA>(&moduleheap);
    if (h == nullptr) return FDLOGIC_RC_NO_MEMORY;
    const FDLOGIC_FILE& f = *fhandle;
    start_reading(h, *heaentry, f);
    h->curdiskseqid = f.curdiskseqid;
    h->curblockid = f.curblockid == f.blockid ? f.curblockid : 0;
    *hea = h;
    return FDLOGIC_RC_OK;
}

ULONG read_fdlogic_ea(FDLOGIC_HEA hea, PBYTE buf, ULONG buflen, PULONG disknum,
                      PULONG readcount) {
    return read_stream(hea, buf, buflen, disknum, readcount);
}

ULONG read_fdlogic_mediabuffer(FDLOGIC_HFILE fhandle) { return load_block(fhandle); }

const FDLOGIC_READCHECK& query_fdlogic_readcheck() { return readcheck; }

namespace fdlogic_detail {

void reset_readcheck() { readcheck = {}; }

}  // namespace fdlogic_detail

ULONG read_fdlogic_eamediabuffer(FDLOGIC_HEA hea) { return load_block(hea); }
