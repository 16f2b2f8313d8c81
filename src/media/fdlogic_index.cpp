// The index file: record writers and readers, the whole-file writer and the space check.
#include <algorithm>
#include <cstdint>
#include <span>

#include "media/fdlogic.h"
#include "media/fdlogic_private.h"
#include "platform/doserror.h"
#include "platform/floppydrive.h"

using namespace fdlogic_detail;

namespace {

// Bytes gathered before they go to the file: one block's worth keeps the writes few and large.
constexpr std::size_t kIndexWriteChunk = FDLOGIC_BLOCK_SIZE;

// Sends what the buffer holds to the file (when one is attached). A failure sticks: every later
// record write reports it too.
ULONG drain(FDLOGIC_HINDEXFILE f) {
    if (f->failed) return FDLOGIC_RC_WRITE_ERROR;
    if (!f->attached || f->buffer.empty()) return FDLOGIC_RC_OK;
    if (write_index_bytes(f->hfile, f->buffer.data(), static_cast<ULONG>(f->buffer.size())) !=
        FDLOGIC_RC_OK) {
        f->failed = TRUE;
        return FDLOGIC_RC_WRITE_ERROR;
    }
    if (f->keep != nullptr) f->keep->insert(f->keep->end(), f->buffer.begin(), f->buffer.end());
    f->buffer.clear();
    return FDLOGIC_RC_OK;
}

ULONG after_record(FDLOGIC_HINDEXFILE f) {
    if (f->failed) return FDLOGIC_RC_WRITE_ERROR;
    return f->attached && f->buffer.size() >= kIndexWriteChunk ? drain(f) : FDLOGIC_RC_OK;
}

// Reading side: every take checks the bytes that are left; a short take marks the file damaged.
bool take(FDLOGIC_HINDEXFILE f, std::size_t n, const BYTE*& p) {
    if (f->damaged || f->buffer.size() - f->pos < n) {
        f->damaged = TRUE;
        return false;
    }
    p = f->buffer.data() + f->pos;
    f->pos += n;
    return true;
}

std::uint64_t ea_usage(FDLOGIC_HEAENTRY ea) {
    std::uint64_t total = 0;
    for (; ea != nullptr; ea = ea->next)
        total += FDLOGIC_EA_RECORD_SIZE + std::uint64_t(ea->namesize);
    return total;
}

std::uint64_t index_usage(FDLOGIC_HVOLENTRY e) {
    std::uint64_t total = FDLOGIC_INDEX_HEADER_SIZE;
    for (; e != nullptr; e = e->next) {
        total += FDLOGIC_ENTRY_RECORD_SIZE + std::uint64_t(e->namesize) + ea_usage(e->ealist);
    }
    return total;
}

// Writes the copy `copy` of the index to the file `name`; 2, or 14 with no copy left.
ULONG write_index_copy(const std::string& name, const std::vector<BYTE>& copy) {
    ULONG hfile = 0;
    if (const ULONG rc = create_index_file(name, static_cast<ULONG>(copy.size()), hfile);
        rc != FDLOGIC_RC_OK) {
        return rc;
    }
    ULONG rc = write_index_bytes(hfile, copy.data(), static_cast<ULONG>(copy.size()));
    const ULONG closed = close_index_file(hfile);
    if (rc == FDLOGIC_RC_OK) rc = closed;
    if (rc != FDLOGIC_RC_OK) delete_file(name);
    return rc;
}

ULONG saturate(std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

// Reads one EA record into a fresh record; null with `damaged` set (or `nomem`) otherwise.
FDLOGIC_HEAENTRY read_ea_record(FDLOGIC_HINDEXFILE f, bool& nomem) {
    const BYTE* p = nullptr;
    if (!take(f, FDLOGIC_EA_RECORD_SIZE, p)) return nullptr;
    if (p[0] != FDLOGIC_EA_RECORD_TYPE) {
        f->damaged = TRUE;
        return nullptr;
    }
    const ULONG namesize = get32(p + 33);
    const BYTE* name = nullptr;
    if (!take(f, namesize, name)) return nullptr;
    FDLOGIC_HEAENTRY ea = memmgr_new<FDLOGIC_EAENTRY>(&moduleheap);
    const char* text = reinterpret_cast<const char*>(name);
    PSZ copy = ea != nullptr ? memmgr_copy_name(text, namesize, &moduleheap) : nullptr;
    if (copy == nullptr) {
        memmgr_delete(ea, &moduleheap);
        nomem = true;
        return nullptr;
    }
    ea->diskseqid = get32(p + 1);
    ea->bytecount = get32(p + 5);
    ea->comprcount = get32(p + 9);
    ea->blockid = get32(p + 13);
    ea->blockoffset = get32(p + 17);
    ea->uncompressedblockoffset = get32(p + 21);
    ea->eadatalen = get32(p + 25);
    ea->eastate = get32(p + 29);
    ea->namesize = namesize;
    ea->name = copy;
    return ea;
}

// Reads one entry record with its EA records; null when it is not complete.
FDLOGIC_HVOLENTRY read_entry_record(FDLOGIC_HINDEXFILE f, bool& nomem) {
    const BYTE* p = nullptr;
    if (!take(f, FDLOGIC_ENTRY_RECORD_SIZE, p)) return nullptr;
    if (p[0] != FDLOGIC_ENTRY_RECORD_TYPE) {
        f->damaged = TRUE;
        return nullptr;
    }
    const ULONG namesize = get32(p + 48);
    const BYTE* name = nullptr;
    if (!take(f, namesize, name)) return nullptr;
    FDLOGIC_HVOLENTRY e = memmgr_new<FDLOGIC_VOLENTRY>(&moduleheap);
    const char* text = reinterpret_cast<const char*>(name);
    PSZ copy = e != nullptr ? memmgr_copy_name(text, namesize, &moduleheap) : nullptr;
    if (copy == nullptr) {
        memmgr_delete(e, &moduleheap);
        nomem = true;
        return nullptr;
    }
    e->diskseqid = get32(p + 1);
    e->flags = p[5];
    e->osflags = p[6];
    e->create_time = get32(p + 7);
    e->read_time = get32(p + 11);
    e->write_time = get32(p + 15);
    e->bytecount = get32(p + 19);
    e->comprcount = get32(p + 23);
    e->xattrcount = p[27];
    e->blockid = get32(p + 28);
    e->blockoffset = get32(p + 32);
    e->uncompressedblockoffset = get32(p + 36);
    e->filedatalen = get32(p + 40);
    e->filestate = get32(p + 44);
    e->namesize = namesize;
    e->name = copy;
    if (e->xattrcount != 0) {
        const ULONG rc = read_fdlogic_eaentry(f, &e->ealist, e->xattrcount);
        if (rc != FDLOGIC_RC_OK) nomem = true;
        if (rc != FDLOGIC_RC_OK || f->damaged) {
            delete_fdlogic_vollist(e);
            return nullptr;
        }
    }
    return e;
}

}  // namespace

ULONG write_fdlogic_indexheader(FDLOGIC_HINDEXFILE indexfile, ULONG versionid, ULONG comprid,
                                ULONG diskseqid, ULONG entrycount) {
    put32(indexfile->buffer, versionid);
    put32(indexfile->buffer, comprid);
    put32(indexfile->buffer, diskseqid);
    put32(indexfile->buffer, entrycount);
    return after_record(indexfile);
}

ULONG write_fdlogic_indexentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HVOLENTRY volentry) {
    std::vector<BYTE>& out = indexfile->buffer;
    out.push_back(FDLOGIC_ENTRY_RECORD_TYPE);
    put32(out, volentry->diskseqid);
    out.push_back(volentry->flags);
    out.push_back(static_cast<BYTE>(volentry->osflags));
    put32(out, volentry->create_time);
    put32(out, volentry->read_time);
    put32(out, volentry->write_time);
    put32(out, volentry->bytecount);
    put32(out, volentry->comprcount);
    // The count of the records that follow is the chain's length: an EA opened but never
    // closed still has its record written.
    ULONG eas = 0;
    for (FDLOGIC_HEAENTRY ea = volentry->ealist; ea != nullptr && eas < 255; ea = ea->next) ++eas;
    out.push_back(static_cast<BYTE>(eas));
    put32(out, volentry->blockid);
    put32(out, volentry->blockoffset);
    put32(out, volentry->uncompressedblockoffset);
    put32(out, volentry->filedatalen);
    put32(out, volentry->filestate);
    put32(out, volentry->namesize);
    if (volentry->namesize != 0)
        out.insert(out.end(), volentry->name, volentry->name + volentry->namesize);
    return after_record(indexfile);
}

ULONG write_fdlogic_eaentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HEAENTRY eaentry) {
    std::vector<BYTE>& out = indexfile->buffer;
    out.push_back(FDLOGIC_EA_RECORD_TYPE);
    put32(out, eaentry->diskseqid);
    put32(out, eaentry->bytecount);
    put32(out, eaentry->comprcount);
    put32(out, eaentry->blockid);
    put32(out, eaentry->blockoffset);
    put32(out, eaentry->uncompressedblockoffset);
    put32(out, eaentry->eadatalen);
    put32(out, eaentry->eastate);
    put32(out, eaentry->namesize);
    if (eaentry->namesize != 0)
        out.insert(out.end(), eaentry->name, eaentry->name + eaentry->namesize);
    return after_record(indexfile);
}

ULONG read_fdlogic_eaentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HEAENTRY* eaentry,
                           ULONG xattrcount) {
    *eaentry = nullptr;
    FDLOGIC_HEAENTRY tail = nullptr;
    bool nomem = false;
    for (ULONG i = 0; i < xattrcount; ++i) {
        FDLOGIC_HEAENTRY ea = read_ea_record(indexfile, nomem);
        if (ea == nullptr) break;
        (tail != nullptr ? tail->next : *eaentry) = ea;
        tail = ea;
    }
    return nomem ? FDLOGIC_RC_NO_MEMORY : FDLOGIC_RC_OK;
}

ULONG read_fdlogic_indexentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HVOLENTRY* volentry,
                              ULONG count) {
    *volentry = nullptr;
    FDLOGIC_HVOLENTRY tail = nullptr;
    bool nomem = false;
    // The count is only believed as far as records are there: nothing is sized from it.
    for (ULONG i = 0; i < count; ++i) {
        FDLOGIC_HVOLENTRY e = read_entry_record(indexfile, nomem);
        if (e == nullptr) break;
        (tail != nullptr ? tail->next : *volentry) = e;
        tail = e;
    }
    return nomem ? FDLOGIC_RC_NO_MEMORY : FDLOGIC_RC_OK;
}

ULONG calculate_fdlogic_eausage(FDLOGIC_HEAENTRY eaentry) { return saturate(ea_usage(eaentry)); }

ULONG calculate_fdlogic_indexusage(FDLOGIC_HVOLUME, FDLOGIC_HVOLENTRY volentry) {
    return saturate(index_usage(volentry));
}

ULONG querry_fdlogic_indexusage(FDLOGIC_HVOLUME volhandle) {
    // The index and its copy go together; only an index too large to have its copy beside it on
    // any disk goes alone.
    const std::uint64_t required =
        index_files_size(index_usage(volhandle->first_entry), volhandle->maxblockid);
    const std::uint64_t whole_disk = std::uint64_t(volhandle->maxblockid) * FDLOGIC_BLOCK_SIZE;
    if (volhandle->indexdisk) {
        return required <= whole_disk ? FDLOGIC_RC_OK : FDLOGIC_RC_WRITE_ERROR;
    }
    const std::uint64_t blockid = static_cast<ULONG>(volhandle->blockid);
    const std::uint64_t free_slots =
        volhandle->endblockid > blockid ? volhandle->endblockid - blockid : 0;
    if (required <= free_slots * FDLOGIC_BLOCK_SIZE) return FDLOGIC_RC_OK;
    // One index file on one disk is the format: an index larger than a whole disk has nowhere
    // to go, and asking for disk after disk would never end.
    if (required > whole_disk) return FDLOGIC_RC_WRITE_ERROR;
    // The index (with its copy) goes to the next disk, alone; blocks are found by their ids, so
    // readers need nothing but the header's disk count, which names this disk.
    volhandle->indexdisk = TRUE;
    volhandle->diskseqid += 1;
    return FDLOGIC_RC_DISK_FULL;
}

ULONG write_fdlogic_indexfile(FDLOGIC_HVOLUME volhandle) {
    const char drive = volhandle->drive;
    const ULONG disk = volhandle->diskseqid;
    // The index is written; only the new set's disks are still to take the old set's place.
    if (new_set_complete(drive)) return commit_new_set(drive);
    load_disk_for_writing(drive, disk);
    if (const ULONG rc = check_disk_media(drive, volhandle->mediaid); rc != FDLOGIC_RC_OK) {
        return rc;
    }
    if (earlier_disk_in_drive(drive, disk) != 0) return FDLOGIC_RC_EARLIER_DISK;
    // The index disk may hold none of this set's blocks (the index alone on a further disk):
    // then every block file there belongs to an older set. The disks above it are an older
    // set's tail, whose last disk would otherwise be taken for this set's.
    const ULONG M = volhandle->maxblockid;
    const ULONG first = (disk - 1) * M + 1;
    const ULONG last = std::min(disk * M, last_block_written(*volhandle));
    if (const ULONG rc = claim_disk(drive, first, last); rc != FDLOGIC_RC_OK) return rc;
    if (const ULONG rc = remove_disks_after(drive, disk); rc != FDLOGIC_RC_OK) return rc;

    ULONG entrycount = 0;
    for (FDLOGIC_HVOLENTRY e = volhandle->first_entry; e != nullptr; e = e->next) ++entrycount;

    const std::string name = index_name(drive);
    const ULONG size = calculate_fdlogic_indexusage(volhandle, volhandle->first_entry);
    const bool with_copy = index_copy_fits(size, M);
    FDLOGIC_INDEXFILE file;
    if (const ULONG rc = create_index_file(name, size, file.hfile); rc != FDLOGIC_RC_OK) return rc;
    file.attached = TRUE;
    file.buffer.reserve(2 * kIndexWriteChunk);
    // The bytes written are kept for the copy, which is made once the index is complete.
    // They go into the parity disks too.
    std::vector<BYTE> written;
    written.reserve(size);
    file.keep = &written;

    volhandle->versionid = FDLOGIC_INDEX_VERSION;
    // The header counts the records that follow, so that a reader takes them all.
    ULONG rc = write_fdlogic_indexheader(&file, volhandle->versionid, volhandle->comprid,
                                         volhandle->diskseqid, entrycount);
    for (FDLOGIC_HVOLENTRY e = volhandle->first_entry; e != nullptr && rc == FDLOGIC_RC_OK;
         e = e->next) {
        if (e->next == nullptr) e->flags |= FDLOGIC_LAST_ENTRY_FLAG;
        rc = write_fdlogic_indexentry(&file, e);
        ULONG eas = 0;
        for (FDLOGIC_HEAENTRY ea = e->ealist; ea != nullptr && rc == FDLOGIC_RC_OK && eas < 255;
             ea = ea->next, ++eas) {
            rc = write_fdlogic_eaentry(&file, ea);
        }
    }
    // The last bytes and the close are examined too: an index cut short must not pass as
    // written.
    if (rc == FDLOGIC_RC_OK) rc = drain(&file);
    const ULONG closed = close_index_file(file.hfile);
    if (rc == FDLOGIC_RC_OK) rc = closed;
    // The copy follows the index, so that a disk never holds a copy without its index; one that
    // cannot be written takes the index with it, and the step is repeated whole.
    std::vector<BYTE> copy;
    if (rc == FDLOGIC_RC_OK && with_copy) {
        copy = make_index_copy(written);
        rc = write_index_copy(index_copy_name(drive), copy);
    }
    if (rc != FDLOGIC_RC_OK) {
        delete_file(name);
        return FDLOGIC_RC_WRITE_ERROR;
    }
    // The set is complete only once its index is on the disk, not in the system's cache.
    if (platform::flush_floppy_disk(drive) != NO_ERROR) return FDLOGIC_RC_WRITE_ERROR;
    // The parity disks follow the last disk, before the set takes the old one's place.
    if (const ULONG prc = write_parity_disks(drive, disk, last, written, copy);
        prc != FDLOGIC_RC_OK) {
        return prc;
    }
    // What a stopped backup wrote is kept only where it does not take the place of a whole set.
    if (volhandle->stopped && older_set_kept(drive)) return FDLOGIC_RC_OK;
    return commit_new_set(drive);
}
