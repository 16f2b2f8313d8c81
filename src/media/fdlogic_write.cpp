// The writing data path: entries and EAs opened on the stream, the block writer that compresses
// into the blocks of the media buffer, and the disk writer.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "core/abort.h"
#include "media/cvcompr.h"
#include "media/fdlogic.h"
#include "media/fdlogic_pipe.h"
#include "media/fdlogic_private.h"
#include "media/reed.h"
#include "platform/doserror.h"
#include "platform/dosfile.h"
#include "platform/floppydrive.h"

using namespace fdlogic_detail;

namespace {

// File data of the stream that lies in blocks of the media buffer, not yet on their disk: per
// slot of the disk being filled (block id - the disk's first block id), and in all. Written by
// the operation thread only; the total is read by a progress display on any thread.
std::array<ULONG, 256> slot_pending{};
std::atomic<std::uint64_t> pending_total{0};

void note_pending(ULONG slot, ULONG bytes) {
    if (slot >= slot_pending.size() || bytes == 0) return;
    slot_pending[slot] += bytes;
    pending_total.fetch_add(bytes);
}

// The block in `slot` is on its disk: its data no longer wait. A disk written again after a
// failure finds its slots already settled, so nothing is counted twice.
void settle_pending(ULONG slot) {
    if (slot >= slot_pending.size()) return;
    pending_total.fetch_sub(std::min<std::uint64_t>(slot_pending[slot], pending_total.load()));
    slot_pending[slot] = 0;
}

// Where a position stands when the last slot of its disk is complete but the disk has not
// been written yet (the write failed): past the disk's M blocks, with no room.
template <class H>
PBYTE past_last_slot(const H* h) {
    return h->mediabuffer + std::size_t(h->maxblockid) * FDLOGIC_BLOCK_SIZE;
}

template <class H>
bool disk_pending(const H* h) {
    return h->blockstart == past_last_slot(h);
}

// The stream position an entry or EA opened now starts at. A pending disk is written before
// any further byte, so the start is then the first block of the next disk.
struct StartPosition {
    ULONG blockid, blockoffset, uncompressedblockoffset, diskseqid;
};

template <class H>
StartPosition start_of(const H* h, ULONG blockid, ULONG blockoffset, ULONG diskseqid) {
    if (disk_pending(h)) return {blockid + 1, 0, 0, diskseqid + 1};
    return {blockid, blockoffset, h->uncompressedblockoffset, diskseqid};
}

// Writes the disk whose blocks lie in the media buffer (startblockid to curblockid) and, on
// success, starts the next disk at the front of the buffer.
template <class H>
ULONG finish_disk(H* h, bool clear) {
    const ULONG rc = write_fdlogic_mediabuf(h->drive, h->mediabuffer, h->startblockid,
                                            h->curblockid, h->mediaid);
    if (rc != FDLOGIC_RC_OK) return rc;
    h->blockstart = h->mediabuffer;
    h->blockpos = h->mediabuffer;
    h->blockend = h->mediabuffer + FDLOGIC_DATA_AREA;
    h->curblockid += 1;
    h->startblockid = h->curblockid;
    h->endblockid += h->maxblockid;
    h->curdiskseqid += 1;
    if (clear) std::memset(h->mediabuffer, 0, h->mediabuffsize);
    return FDLOGIC_RC_OK;
}

// The current block's data area is complete: adds its check rows and moves on to the next block,
// writing the disk when this was its last slot (3 on success).
template <class H>
ULONG close_block(H* h, bool clear) {
    rds_MakeCRC(h->blockstart, FDLOGIC_BLOCK_ROWS);
    h->curblockoffset = 0;
    h->uncompressedblockoffset = 0;
    if (h->curblockid >= h->endblockid) {
        h->blockstart = past_last_slot(h);
        h->blockpos = h->blockstart;
        h->blockend = h->blockstart;
        const ULONG rc = finish_disk(h, clear);
        return rc == FDLOGIC_RC_OK ? FDLOGIC_RC_DISK_FULL : rc;
    }
    h->blockstart += FDLOGIC_BLOCK_SIZE;
    h->blockpos = h->blockstart;
    h->blockend = h->blockstart + FDLOGIC_DATA_AREA;
    h->curblockid += 1;
    return FDLOGIC_RC_OK;
}

// Ends the compressed unit of the current block in the room left; returns the bytes written.
ULONG end_unit(ULONG comprid, PBYTE pos, PBYTE end, PVOID work) {
    const BYTE* src = reinterpret_cast<const BYTE*>(kEndText.data());
    ULONG srccount = comprid == FDLOGIC_COMPR_NONE ? ULONG(kEndText.size()) : 0;
    PBYTE dst = pos;
    ULONG dstcount = static_cast<ULONG>(end - pos);
    flush_cvcompr(comprid, &src, &dst, &srccount, &dstcount, work);
    return static_cast<ULONG>(dst - pos);
}

// The block writer shared by files and EAs.
template <class H>
ULONG write_stream(H* h, const BYTE* buf, ULONG buflen, PULONG disknum, PULONG writecount,
                   bool is_ea) {
    ULONG taken = 0;
    ULONG rc = FDLOGIC_RC_OK;
    if (pipe_active()) {
        rc = pipe_write(buf, buflen, disknum, &taken);
        h->bytecount += taken;
        if (writecount) *writecount = taken;
        return rc;
    }
    if (buflen != 0 && disk_pending(h)) {
        // A disk whose write failed is written before anything else lands behind it.
        rc = finish_disk(h, is_ea);
        if (rc == FDLOGIC_RC_OK) rc = FDLOGIC_RC_DISK_FULL;
        buflen = 0;
    }
    while (taken < buflen) {
        const BYTE* src = buf + taken;
        // No block takes in more than the media buffer holds, so that every block decodes
        // into the reader's buffer whole. The encoder ends its unit at that bound itself; the
        // cap and the check below keep it so for any method.
        ULONG srccount = std::min(buflen - taken, h->mediabuffsize - h->uncompressedblockoffset);
        PBYTE dst = h->blockpos;
        ULONG dstcount = static_cast<ULONG>(h->blockend - h->blockpos);
        const ULONG bits =
            compress_cvcompr(h->comprid, &src, &dst, &srccount, &dstcount, h->comprhistory);
        const ULONG used = static_cast<ULONG>(src - (buf + taken));
        const ULONG produced = static_cast<ULONG>(dst - h->blockpos);
        taken += used;
        if (!is_ea) note_pending(h->curblockid - h->startblockid, used);
        h->uncompressedblockoffset += used;
        h->comprcount += produced;
        h->curblockoffset += produced;
        h->blockpos = dst;
        bool full = (bits & CVCOMPR_DEST_FULL) != 0;
        if (!full &&
            (h->uncompressedblockoffset >= h->mediabuffsize || (used == 0 && produced == 0))) {
            const ULONG tail = end_unit(h->comprid, h->blockpos, h->blockend, h->comprhistory);
            h->comprcount += tail;
            h->curblockoffset += tail;
            h->blockpos += tail;
            full = true;
        }
        if (full) {
            rc = close_block(h, is_ea);
            if (rc != FDLOGIC_RC_OK) break;
        }
    }
    h->bytecount += taken;
    if (writecount) *writecount = taken;
    if (disknum) *disknum = h->curdiskseqid;
    return rc;
}

// A new handle takes over its owner's position and context: the block being filled, the disk's
// slots, the media buffer and the compression work area.
template <class H, class Owner>
void take_position(H* h, const Owner& o, ULONG curblockid, ULONG curblockoffset, ULONG curdiskseqid,
                   const StartPosition& start) {
    h->blockid = start.blockid;
    h->blockoffset = start.blockoffset;
    h->diskseqid = start.diskseqid;
    h->curblockid = curblockid;
    h->curblockoffset = curblockoffset;
    h->curdiskseqid = curdiskseqid;
    h->uncompressedblockoffset = o.uncompressedblockoffset;
    h->startblockid = o.startblockid;
    h->endblockid = o.endblockid;
    h->maxblockid = o.maxblockid;
    h->drive = o.drive;
    h->mediaid = o.mediaid;
    h->comprid = o.comprid;
    h->mediabuffer = o.mediabuffer;
    h->mediabuffsize = o.mediabuffsize;
    h->mediabuffuncompressedcount = o.mediabuffuncompressedcount;
    h->blockstart = o.blockstart;
    h->blockend = o.blockend;
    h->blockpos = o.blockpos;
    h->comprhistory = o.comprhistory;
}

// A new record with its name and the handle on it, all or nothing: a failure leaves no trace,
// so the call can be repeated.
template <class Record, class H>
bool allocate_opening(Record*& record, H*& handle, const char* name, ULONG namesize) {
    record = memmgr_new<Record>(&moduleheap);
    PSZ copy = memmgr_copy_name(name, namesize, &moduleheap);
    handle = memmgr_new<H>(&moduleheap);
    if (record == nullptr || copy == nullptr || handle == nullptr) {
        memmgr_delete(record, &moduleheap);
        memmgr_free_name(copy, namesize, &moduleheap);
        memmgr_delete(handle, &moduleheap);
        return false;
    }
    record->name = copy;
    record->namesize = namesize;
    return true;
}

// Closing completes the entry (or EA) record: what was written and where the data began and
// ended.
template <class Record, class H>
void complete_record(Record* r, const H& h) {
    r->bytecount = h.bytecount;
    r->comprcount = h.comprcount;
    r->startblockid = h.startblockid;
    r->endblockid = h.endblockid;
    r->blockid = h.blockid;
    r->blockoffset = h.blockoffset;
    r->diskseqid = h.diskseqid;
}

template <class H>
ULONG rewrite_stream(H* h, PULONG disknum) {
    if (pipe_active()) return pipe_rewrite(disknum);
    // Only a disk left unwritten is written again: a repeated rewrite must not skip a disk.
    const ULONG rc = disk_pending(h) ? finish_disk(h, false) : FDLOGIC_RC_OK;
    if (disknum) *disknum = h->curdiskseqid;
    return rc;
}

}  // namespace

namespace fdlogic_detail {

ULONG complete_block(FDLOGIC_FILE& h) { return close_block(&h, false); }
ULONG complete_pending_disk(FDLOGIC_FILE& h) { return finish_disk(&h, false); }
bool pending_disk(const FDLOGIC_FILE& h) { return disk_pending(&h); }
void note_stream_pending(ULONG slot, ULONG bytes) { note_pending(slot, bytes); }

ULONG last_block_written(const FDLOGIC_VOLUME& v) {
    const ULONG blockid = static_cast<ULONG>(v.blockid);
    // A completed disk still waiting to be written holds data up to its last slot.
    if (disk_pending(&v)) return blockid;
    return v.blockpos != v.blockstart ? blockid : blockid - 1;
}

}  // namespace fdlogic_detail

ULONG openwrite_fdlogic_file(FDLOGIC_HVOLUME volhandle, FDLOGIC_HFILE* fhandle, PCSZ name,
                             ULONG namesize, UCHAR flags, ULONG osflags,
                             CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                             CVTIME_TIMESTAMP write_time, ULONG filelen) {
    FDLOGIC_HVOLENTRY e = nullptr;
    FDLOGIC_HFILE h = nullptr;
    if (!allocate_opening(e, h, name, namesize)) return FDLOGIC_RC_NO_MEMORY;
    FDLOGIC_VOLUME& v = *volhandle;
    const StartPosition start =
        start_of(&v, static_cast<ULONG>(v.blockid), static_cast<ULONG>(v.blockoffset), v.diskseqid);
    e->flags = flags;
    e->osflags = osflags;
    e->create_time = create_time;
    e->read_time = read_time;
    e->write_time = write_time;
    e->filedatalen = filelen;
    e->blockid = start.blockid;
    e->blockoffset = start.blockoffset;
    e->uncompressedblockoffset = start.uncompressedblockoffset;
    e->diskseqid = start.diskseqid;
    (v.current_entry != nullptr ? v.current_entry->next : v.first_entry) = e;
    v.current_entry = e;
    if (pipe_active()) pipe_mark_start(e);

    take_position(h, v, static_cast<ULONG>(v.blockid), static_cast<ULONG>(v.blockoffset),
                  v.diskseqid, start);
    h->cmd = v.cmd;
    *fhandle = h;
    return FDLOGIC_RC_OK;
}

ULONG write_fdlogic_file(FDLOGIC_HFILE fhandle, const BYTE* buf, ULONG buflen, PULONG disknum,
                         PULONG writecount) {
    return write_stream(fhandle, buf, buflen, disknum, writecount, false);
}

ULONG rewrite_fdlogic_file(FDLOGIC_HFILE fhandle, PULONG disknum) {
    return rewrite_stream(fhandle, disknum);
}

ULONG close_fdlogic_file(FDLOGIC_HVOLUME volhandle, FDLOGIC_HFILE fhandle, ULONG filestate) {
    FDLOGIC_VOLUME& v = *volhandle;
    const FDLOGIC_FILE& h = *fhandle;
    v.filecount = static_cast<LONG>(static_cast<ULONG>(v.filecount) + 1);
    v.bytecount = static_cast<LONG>(static_cast<ULONG>(v.bytecount) + h.bytecount);
    if (h.cmd == FDLOGIC_CMD_WRITE && pipe_active()) {
        // Where the data began and ended is filled in when the layout reaches it.
        if (FDLOGIC_HVOLENTRY e = v.current_entry) {
            e->bytecount = h.bytecount;
            e->xattrcount = h.xattrcount;
            e->ealist = h.ealist;
            e->filestate = filestate;
            pipe_mark_end(e);
        }
        // A cancelled backup asks where the stream stands (what the disk in the drive can still
        // take): everything handed in is laid out first. A disk that fails on the way stays
        // pending for the flush.
        if (get_abort_status()) pipe_drain();
        pipe_position(v);
        memmgr_delete(fhandle, &moduleheap);
        return FDLOGIC_RC_OK;
    }
    if (h.cmd == FDLOGIC_CMD_WRITE) {
        if (FDLOGIC_HVOLENTRY e = v.current_entry) {
            complete_record(e, h);
            e->xattrcount = h.xattrcount;
            e->ealist = h.ealist;
            e->filestate = filestate;
        }
        v.blockstart = h.blockstart;
        v.blockend = h.blockend;
        v.blockpos = h.blockpos;
        v.diskseqid = h.curdiskseqid;
        v.startblockid = h.startblockid;
        v.endblockid = h.endblockid;
        v.maxblockid = h.maxblockid;
        v.blockoffset = static_cast<LONG>(h.curblockoffset);
        v.uncompressedblockoffset = h.uncompressedblockoffset;
    }
    // Reading hands back only which block the media buffer holds.
    v.blockid = static_cast<LONG>(h.curblockid);
    v.mediabuffuncompressedcount = h.mediabuffuncompressedcount;
    memmgr_delete(fhandle, &moduleheap);
    return FDLOGIC_RC_OK;
}

ULONG openwrite_fdlogic_ea(FDLOGIC_HFILE fhandle, PCSZ name, ULONG namesize, ULONG ealen,
                           FDLOGIC_HEA* hea) {
    ULONG count = 0;
    FDLOGIC_HEAENTRY tail = nullptr;
    for (FDLOGIC_HEAENTRY ea = fhandle->ealist; ea != nullptr; ea = ea->next) {
        ++count;
        tail = ea;
    }
    // The index counts an entry's EAs in one byte.
    if (count >= 255) return FDLOGIC_RC_NO_MEMORY;
    FDLOGIC_HEAENTRY entry = nullptr;
    FDLOGIC_HEA h = nullptr;
    if (!allocate_opening(entry, h, name, namesize)) return FDLOGIC_RC_NO_MEMORY;
    const FDLOGIC_FILE& f = *fhandle;
    const StartPosition start = start_of(&f, f.curblockid, f.curblockoffset, f.curdiskseqid);
    entry->eadatalen = ealen;
    entry->blockid = start.blockid;
    entry->blockoffset = start.blockoffset;
    entry->uncompressedblockoffset = start.uncompressedblockoffset;
    entry->diskseqid = start.diskseqid;
    (tail != nullptr ? tail->next : fhandle->ealist) = entry;
    fhandle->curea = entry;
    if (pipe_active()) pipe_mark_start(entry);

    take_position(h, f, f.curblockid, f.curblockoffset, f.curdiskseqid, start);
    *hea = h;
    return FDLOGIC_RC_OK;
}

ULONG write_fdlogic_ea(FDLOGIC_HEA hea, const BYTE* buf, ULONG buflen, PULONG disknum,
                       PULONG writecount) {
    return write_stream(hea, buf, buflen, disknum, writecount, true);
}

ULONG rewrite_fdlogic_ea(FDLOGIC_HEA hea, PULONG disknum) { return rewrite_stream(hea, disknum); }

ULONG close_fdlogic_ea(FDLOGIC_HFILE fhandle, FDLOGIC_HEA hea, ULONG eastate) {
    FDLOGIC_FILE& f = *fhandle;
    const FDLOGIC_EA& h = *hea;
    if (f.cmd == FDLOGIC_CMD_WRITE && pipe_active()) {
        if (FDLOGIC_HEAENTRY ea = f.curea) {
            ea->bytecount = h.bytecount;
            ea->eastate = eastate;
            pipe_mark_end(ea);
        }
        f.xattrcount = static_cast<UCHAR>(f.xattrcount + 1);
        memmgr_delete(hea, &moduleheap);
        return FDLOGIC_RC_OK;
    }
    if (f.cmd == FDLOGIC_CMD_WRITE) {
        if (FDLOGIC_HEAENTRY ea = f.curea) {
            complete_record(ea, h);
            ea->eastate = eastate;
        }
        f.xattrcount = static_cast<UCHAR>(f.xattrcount + 1);
        f.blockstart = h.blockstart;
        f.blockend = h.blockend;
        f.blockpos = h.blockpos;
        f.curblockoffset = h.curblockoffset;
        f.uncompressedblockoffset = h.uncompressedblockoffset;
        f.startblockid = h.startblockid;
        f.endblockid = h.endblockid;
        f.curdiskseqid = h.curdiskseqid;
    }
    // Reading hands back only which block the media buffer holds, so the file handle's own
    // position stays valid.
    f.curblockid = h.curblockid;
    f.mediabuffuncompressedcount = h.mediabuffuncompressedcount;
    memmgr_delete(hea, &moduleheap);
    return FDLOGIC_RC_OK;
}

ULONG flush_fdlogic_mediabuffer(FDLOGIC_HVOLUME volhandle) {
    FDLOGIC_VOLUME& v = *volhandle;
    if (pipe_active() && !v.streamended) {
        if (const ULONG rc = pipe_drain(); rc != FDLOGIC_RC_OK) {
            pipe_position(v);
            return rc;
        }
        pipe_position(v);
    }
    if (disk_pending(&v)) {
        // A completed disk that was never written (its file was closed after the failure).
        const ULONG rc = write_fdlogic_mediabuf(v.drive, v.mediabuffer, v.startblockid,
                                                static_cast<ULONG>(v.blockid), v.mediaid);
        if (rc != FDLOGIC_RC_OK) return rc;
        v.blockstart = v.mediabuffer;
        v.blockpos = v.mediabuffer;
        v.blockend = v.mediabuffer + FDLOGIC_DATA_AREA;
        v.blockid += 1;
        v.startblockid = static_cast<ULONG>(v.blockid);
        v.endblockid += v.maxblockid;
        v.diskseqid += 1;
        return FDLOGIC_RC_DISK_FULL;
    }
    const bool holds_data = v.blockpos != v.blockstart;
    if (holds_data && !v.streamended) {
        // The unit is ended once; a repeated flush (after a failed disk write) only writes.
        if (pipe_active()) {
            pipe_end_unit(v);
        } else {
            end_unit(v.comprid, v.blockpos, v.blockend, v.comprhistory);
        }
        rds_MakeCRC(v.blockstart, FDLOGIC_BLOCK_ROWS);
        v.streamended = TRUE;
    }
    const ULONG last = last_block_written(v);
    if (last < v.startblockid) return FDLOGIC_RC_OK;
    return write_fdlogic_mediabuf(v.drive, v.mediabuffer, v.startblockid, last, v.mediaid);
}

ULONG write_fdlogic_mediabuf(char driveid, const BYTE* mediabuf, ULONG startblock, ULONG endblock,
                             ULONG knownmediaid) {
    const FDLOGIC_MEDIATYPE* type = find_fdlogic_mediatype(knownmediaid);
    if (type == nullptr || startblock == 0 || endblock < startblock ||
        endblock - startblock >= type->maxblockid) {
        return FDLOGIC_RC_WRITE_ERROR;
    }
    const ULONG disk = disk_of_block(startblock, type->maxblockid);
    load_disk_for_writing(driveid, disk);
    if (const ULONG rc = check_disk_media(driveid, knownmediaid); rc != FDLOGIC_RC_OK) return rc;
    // The disk that already holds an earlier disk of this set (an image file that is the only
    // disk, a floppy not changed) keeps it: writing this disk over it would lose that one.
    if (startblock == 1) {
        forget_written_disks();
    } else if (earlier_disk_in_drive(driveid, disk) != 0) {
        return FDLOGIC_RC_EARLIER_DISK;
    }
    // Nothing of another set stays readable beside this one's blocks: the first disk of a new
    // set takes every older index of an image set with it, and each disk its own index and the
    // block files that are not this disk's blocks of this set.
    if (startblock == 1) {
        if (const ULONG rc = forget_older_indexes(driveid); rc != FDLOGIC_RC_OK) return rc;
    }
    if (const ULONG rc = claim_disk(driveid, startblock, endblock); rc != FDLOGIC_RC_OK) return rc;
    const std::span<const BYTE> first{mediabuf, FDLOGIC_BLOCK_SIZE};
    // The disk's block files go to it in a row: one mount of it serves them all.
    const platform::FloppyMountHold hold(driveid);
    for (ULONG id = startblock; id <= endblock; ++id) {
        const ULONG rc =
            write_block_file(block_write_name(driveid, id), {mediabuf, FDLOGIC_BLOCK_SIZE});
        if (rc != FDLOGIC_RC_OK) return rc;
        add_parity_block(id, {mediabuf, FDLOGIC_BLOCK_SIZE});
        settle_pending(id - startblock);
        mediabuf += FDLOGIC_BLOCK_SIZE;
        if (get_abort_status()) return FDLOGIC_RC_ABORTED;
    }
    // A disk is complete only once its blocks are on it, not in the system's cache.
    if (platform::flush_floppy_disk(driveid) != NO_ERROR) return FDLOGIC_RC_WRITE_ERROR;
    note_written_disk(disk, startblock, first);
    return FDLOGIC_RC_OK;
}

std::uint64_t query_fdlogic_pending_bytes() { return pending_total.load(); }

void reset_fdlogic_pending_bytes() {
    slot_pending.fill(0);
    pending_total.store(0);
}
