// Opening and closing a volume, the entry and EA lists, the module heap and disk selection.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <span>

#include "media/cvcompr.h"
#include "media/fdlogic.h"
#include "media/fdlogic_pipe.h"
#include "media/fdlogic_private.h"
#include "media/reed.h"
#include "platform/floppy_format.h"
#include "platform/floppy_imageset.h"
#include "platform/floppydrive.h"

namespace fdlogic_detail {

MEMMGR_HEAP moduleheap;

void copy_name(PSZ dest, ULONG size, const char* name) {
    if (dest == nullptr || size == 0) return;
    std::size_t n = 0;
    if (name != nullptr) {
        while (n + 1 < size && name[n] != '\0') ++n;
        std::memcpy(dest, name, n);
    }
    dest[n] = '\0';
}

std::string block_write_name(char drive, ULONG blockid) {
    char name[32];
    std::snprintf(name, sizeof name, "%c:\\BLK%05lu.CVB", drive,
                  static_cast<unsigned long>(blockid));
    return name;
}

std::string block_read_name(char drive, ULONG blockid) {
    char name[32];
    std::snprintf(name, sizeof name, "%c:BLK%05lu.CVB", drive, static_cast<unsigned long>(blockid));
    return name;
}

std::string index_name(char drive) { return std::string{drive, ':'} + FDLOGIC_INDEX_NAME; }

std::string index_copy_name(char drive) {
    return std::string{drive, ':'} + FDLOGIC_INDEX_COPY_NAME;
}

}  // namespace fdlogic_detail

using namespace fdlogic_detail;

namespace {

// Per floppy format: the media buffer holds the raw disk, and a disk holds as many block files
// as its data area has room for.
const std::array<FDLOGIC_MEDIATYPE, platform::FLOPPY_FORMATS.size()>& media_types() {
    static const auto types = [] {
        std::array<FDLOGIC_MEDIATYPE, platform::FLOPPY_FORMATS.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) {
            const platform::FloppyFormat& format = platform::FLOPPY_FORMATS[i];
            out[i] = {format.mediaid, format.geometry.bytes(),
                      platform::floppy_format_layout(format).data_bytes() / FDLOGIC_BLOCK_SIZE};
        }
        return out;
    }();
    return types;
}

// The largest index file read: every FAT12 floppy holds less, so a larger file is not an index
// this layer wrote and counts as damaged.
constexpr std::size_t kIndexReadLimit = 4u * 1024 * 1024;

// Block ids have five decimal digits in the block files' names.
constexpr ULONG kLastBlockId = 99999;

// The most disks a set of `maxblockid` blocks per disk can have (0: of any media type): the disk
// of its last possible block and one more, which may hold the index alone.
ULONG max_disks(ULONG maxblockid) {
    if (maxblockid == 0) {
        for (const FDLOGIC_MEDIATYPE& type : media_types()) {
            if (maxblockid == 0 || type.maxblockid < maxblockid) maxblockid = type.maxblockid;
        }
    }
    return disk_of_block(kLastBlockId, maxblockid) + 1;
}

// Checks the disk count of the index just taken into `vol`: the disk that holds the index is
// the set's last, so its number is the count; an image-set folder tells which disk that is.
// A count no set can have marks the index damaged, and the count the entries need takes its
// place (on an image-set folder at least the disk the index came from).
void check_disk_count(FDLOGIC_VOLUME& vol, FDLOGIC_INDEXFILE& file) {
    vol.headerdisks = vol.diskseqid;
    vol.diskcountdamaged = FALSE;
    ULONG loaded = 0;
    if (std::unique_ptr<platform::FloppyImageSet> set = platform::open_floppy_imageset(vol.drive)) {
        loaded = set->current_disk();
    }
    const ULONG most = max_disks(vol.maxblockid);
    if (vol.diskseqid >= 1 && vol.diskseqid <= most && (loaded == 0 || vol.diskseqid == loaded)) {
        return;
    }
    vol.diskcountdamaged = TRUE;
    file.damaged = TRUE;
    const ULONG perdisk = vol.maxblockid != 0 ? vol.maxblockid : 1;
    ULONG disks = std::max<ULONG>(1, std::min(loaded, most));
    const auto need = [&](ULONG blockid, ULONG bytes) {
        if (bytes != 0 && blockid <= kLastBlockId) {
            disks = std::max(disks, disk_of_block(blockid, perdisk));
        }
    };
    for (FDLOGIC_HVOLENTRY e = vol.first_entry; e != nullptr; e = e->next) {
        need(e->blockid, e->bytecount);
        for (FDLOGIC_HEAENTRY ea = e->ealist; ea != nullptr; ea = ea->next) {
            need(ea->blockid, ea->bytecount);
        }
    }
    vol.diskseqid = std::min(disks, most);
}

void release_heap() {
    if (moduleheap.InitCalled == TRUE) deinit_memmgr(&moduleheap);
}

void fill_entry_outputs(FDLOGIC_HVOLENTRY e, PSZ name, ULONG namesize, PUCHAR flags, PULONG osflags,
                        CVTIME_PTIMESTAMP create_time, CVTIME_PTIMESTAMP read_time,
                        CVTIME_PTIMESTAMP write_time, PULONG origsize, PULONG comprcount,
                        PULONG xattrcount, PULONG diskseqid, PULONG filestate) {
    copy_name(name, namesize, e->name);
    if (flags) *flags = e->flags;
    if (osflags) *osflags = e->osflags;
    if (create_time) *create_time = e->create_time;
    if (read_time) *read_time = e->read_time;
    if (write_time) *write_time = e->write_time;
    if (origsize) *origsize = e->bytecount;
    if (comprcount) *comprcount = e->comprcount;
    if (xattrcount) *xattrcount = e->xattrcount;
    if (diskseqid) *diskseqid = e->diskseqid;
    if (filestate) *filestate = e->filestate;
}

void fill_ea_outputs(FDLOGIC_HEAENTRY ea, PSZ name, ULONG namesize, PULONG ealen, PULONG eastate) {
    copy_name(name, namesize, ea->name);
    if (ealen) *ealen = ea->eadatalen;
    if (eastate) *eastate = ea->eastate;
}

ULONG count_entries(FDLOGIC_HVOLENTRY e) {
    ULONG n = 0;
    for (; e != nullptr; e = e->next) ++n;
    return n;
}

// Takes the index bytes `file` holds into the volume, in place of any entries read before.
// `cut`: the bytes end before the file did (a read error, a piece beyond correction). `copy`:
// they are the copy's data, where the writer's tail follows the records instead of the end of
// the file.
ULONG take_index(FDLOGIC_HVOLUME vol, FDLOGIC_INDEXFILE& file, bool cut, bool copy) {
    delete_fdlogic_vollist(vol->first_entry);
    vol->first_entry = nullptr;
    vol->current_entry = nullptr;
    vol->indexdamaged = FALSE;
    file.pos = 0;
    file.damaged = FALSE;
    const std::vector<BYTE>& bytes = file.buffer;
    // A file too short for its version word holds no version 1 index either.
    vol->versionid = bytes.size() >= 4 ? get32(bytes.data()) : 0;
    if (vol->versionid != FDLOGIC_INDEX_VERSION) return FDLOGIC_RC_BAD_VERSION;
    std::array<BYTE, FDLOGIC_INDEX_HEADER_SIZE> header{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), header.size()), header.begin());
    file.pos = std::min<std::size_t>(bytes.size(), header.size());
    if (bytes.size() < header.size()) file.damaged = TRUE;
    vol->comprid = get32(&header[4]);
    vol->diskseqid = get32(&header[8]);
    vol->filecount = static_cast<LONG>(get32(&header[12]));
    if (vol->comprid != FDLOGIC_COMPR_NONE && vol->comprid != FDLOGIC_COMPR_LZS) {
        // No block of this set can be decoded: report the set unreadable before any data is.
        return FDLOGIC_RC_BAD_MEDIA;
    }
    vol->indexfile = &file;
    const ULONG rc =
        read_fdlogic_indexentry(&file, &vol->first_entry, static_cast<ULONG>(vol->filecount));
    vol->indexfile = nullptr;
    if (rc != FDLOGIC_RC_OK) return rc;
    for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) {
        vol->current_entry = e;
    }
    check_disk_count(*vol, file);
    // A cut-short or damaged index (a short record, a wrong record type, an entry count that does
    // not match the records) must not pass for the whole set: the complete entries before the
    // damage are offered under a status of their own, and an index without one is unreadable.
    const std::span<const BYTE> rest(bytes.data() + file.pos, bytes.size() - file.pos);
    if (cut || file.damaged || !(copy ? index_copy_tail_valid(rest) : rest.empty())) {
        if (vol->first_entry == nullptr) return FDLOGIC_RC_BAD_MEDIA;
        vol->indexdamaged = TRUE;
        return FDLOGIC_RC_INDEX_DAMAGED;
    }
    return FDLOGIC_RC_OK;
}

// Reading: takes the index of the disk in the drive into the volume, through its copy when the
// index itself does not read cleanly and the copy does better.
ULONG open_for_reading(FDLOGIC_HVOLUME vol, PULONG diskseqid) {
    select_disk_for_reading(vol->drive, platform::FLOPPY_LAST_DISK);
    FDLOGIC_INDEXFILE index;
    bool truncated = false;
    if (read_whole_file(index_name(vol->drive), kIndexReadLimit, index.buffer, truncated) !=
        FDLOGIC_RC_OK) {
        return FDLOGIC_RC_NOT_FOUND;
    }
    vol->blockid = 0;
    vol->blockoffset = 0;
    vol->uncompressedblockoffset = 0;
    vol->mediabuffuncompressedcount = 0;
    ULONG rc = take_index(vol, index, truncated, false);
    IndexCopy copy;
    if (rc != FDLOGIC_RC_OK && rc != FDLOGIC_RC_NO_MEMORY &&
        read_index_copy(index_copy_name(vol->drive), kIndexReadLimit, copy) == FDLOGIC_RC_OK) {
        const ULONG from_index = count_entries(vol->first_entry);
        FDLOGIC_INDEXFILE copyfile;
        copyfile.buffer = std::move(copy.data);
        const ULONG copyrc = take_index(vol, copyfile, copy.cut, true);
        if (copyrc == FDLOGIC_RC_OK ||
            (copyrc != FDLOGIC_RC_NO_MEMORY && count_entries(vol->first_entry) > from_index)) {
            vol->indexcopy = TRUE;
            vol->indexcopyrows = copy.rows;
            rc = copyrc;
        } else {
            // The copy yields no more than the index: the index's reading stands.
            rc = take_index(vol, index, truncated, false);
        }
    }
    if (diskseqid && vol->versionid == FDLOGIC_INDEX_VERSION) *diskseqid = vol->diskseqid;
    return rc;
}

// One index file judged for query_fdlogic_indexstate; 2 or 7.
ULONG judge_index(FDLOGIC_VOLUME& probe, FDLOGIC_INDEXFILE& file, bool cut, bool copy, ULONG rows,
                  FDLOGIC_INDEXFILESTATE& out) {
    const ULONG rc = take_index(&probe, file, cut, copy);
    if (rc == FDLOGIC_RC_NO_MEMORY) return rc;
    out.rows = rows;
    out.entries = count_entries(probe.first_entry);
    out.state = rc != FDLOGIC_RC_OK ? FDLOGIC_INDEX_UNREADABLE
                : rows != 0         ? FDLOGIC_INDEX_CORRECTED
                                    : FDLOGIC_INDEX_CLEAN;
    return FDLOGIC_RC_OK;
}

}  // namespace

const FDLOGIC_MEDIATYPE* find_fdlogic_mediatype(ULONG mediaid) {
    for (const FDLOGIC_MEDIATYPE& type : media_types()) {
        if (type.mediaid == mediaid) return &type;
    }
    return nullptr;
}

namespace {
std::atomic<ULONG> selected_disk{0};  // the disk by number the layer needed last
}  // namespace

ULONG query_fdlogic_selected_disk() { return selected_disk.load(); }

void select_fdlogic_disk(char drive, ULONG disknum) {
    if (disknum != platform::FLOPPY_LAST_DISK) selected_disk.store(disknum);
    if (std::unique_ptr<platform::FloppyDrive> floppy = platform::open_floppy_drive(drive)) {
        floppy->select_disk(disknum);
    }
}

namespace fdlogic_detail {

void select_disk_for_reading(char drive, ULONG disknum) {
    // A set with parity disks names its last disk there, also when that disk is lost.
    if (disknum == platform::FLOPPY_LAST_DISK) {
        if (const ULONG last = parity_last_disk(drive); last != 0) disknum = last;
    }
    if (disknum != platform::FLOPPY_LAST_DISK) stand_in_for_disk(drive, disknum, false);
    select_fdlogic_disk(drive, disknum);
}

}  // namespace fdlogic_detail

ULONG init_fdlogic(char driveid, FDLOGIC_HVOLUME* volhandle, ULONG cmd, ULONG comprid,
                   ULONG mediaid, PULONG diskseqid) {
    if (volhandle) *volhandle = nullptr;
    reset_readcheck();
    read_ahead_stop();
    selected_disk.store(0);
    reset_fdlogic_pending_bytes();
    if (init_memmgr(FDLOGIC_HEAP_SIZE, &moduleheap) != MEMMGR_OK) return FDLOGIC_RC_NO_MEMORY;
    rds_InitReed(FDLOGIC_ROW_SIZE);
    const FDLOGIC_MEDIATYPE* type = find_fdlogic_mediatype(mediaid);
    if (type == nullptr) {
        release_heap();
        return FDLOGIC_RC_BAD_MEDIA;
    }
    if (cmd != FDLOGIC_CMD_WRITE && cmd != FDLOGIC_CMD_READ) {
        release_heap();
        return FDLOGIC_RC_OK;
    }
    if (cmd == FDLOGIC_CMD_WRITE && comprid != FDLOGIC_COMPR_NONE && comprid != FDLOGIC_COMPR_LZS) {
        release_heap();
        return FDLOGIC_RC_BAD_MEDIA;
    }
    FDLOGIC_HVOLUME vol = memmgr_new<FDLOGIC_VOLUME>(&moduleheap);
    if (vol == nullptr) {
        release_heap();
        return FDLOGIC_RC_NO_MEMORY;
    }
    vol->cmd = cmd;
    vol->drive = driveid;
    vol->mediaid = mediaid;
    vol->maxblockid = type->maxblockid;
    vol->mediabuffsize = type->mediabuffsize;

    ULONG rc = FDLOGIC_RC_OK;
    if (cmd == FDLOGIC_CMD_WRITE) {
        forget_written_disks();
        begin_new_set(driveid);
        start_parity(driveid, mediaid, type->maxblockid);
        vol->comprid = comprid;
        vol->blockid = 1;
        vol->startblockid = 1;
        vol->endblockid = type->maxblockid;
        vol->diskseqid = 1;
    } else {
        rc = open_for_reading(vol, diskseqid);
    }
    const ULONG opened = rc;
    if (rc == FDLOGIC_RC_INDEX_DAMAGED) rc = FDLOGIC_RC_OK;
    if (rc == FDLOGIC_RC_OK) {
        // Not cleared: the heap is new with every volume, and its fresh pages read as zeros.
        vol->mediabuffer = memmgr_bytes(vol->mediabuffsize, &moduleheap);
        vol->comprhistory = memmgr_bytes(CVCOMPR_WORKSIZE, &moduleheap);
        if (vol->mediabuffer == nullptr || vol->comprhistory == nullptr) rc = FDLOGIC_RC_NO_MEMORY;
    }
    if (rc != FDLOGIC_RC_OK) {
        // The heap goes with the failed volume, so a later opening starts afresh.
        if (cmd == FDLOGIC_CMD_WRITE) discard_new_set(driveid);
        release_heap();
        return rc;
    }
    init_cvcompr(comprid == FDLOGIC_COMPR_LZS ? FDLOGIC_COMPR_LZS : FDLOGIC_COMPR_NONE,
                 vol->comprhistory);
    if (cmd == FDLOGIC_CMD_WRITE) {
        // No block may decode to more than a reader's media buffer holds.
        set_cvcompr_unitbound(vol->comprid, vol->mediabuffsize, vol->comprhistory);
    } else {
        init_cvcompr(vol->comprid, vol->comprhistory);
    }
    vol->blockstart = vol->mediabuffer;
    vol->blockpos = vol->mediabuffer;
    vol->blockend = vol->mediabuffer + FDLOGIC_DATA_AREA;
    if (cmd == FDLOGIC_CMD_WRITE && vol->comprid == FDLOGIC_COMPR_LZS) pipe_open(*vol);
    if (volhandle) *volhandle = vol;
    return opened;
}

ULONG query_fdlogic_indexstate(char driveid, FDLOGIC_INDEXSTATE* state) {
    *state = FDLOGIC_INDEXSTATE{};
    // The records go to a heap of the query's own, in the module heap's place for the call: an
    // open volume's list and buffers keep all the room of theirs, and everything the query read
    // goes with its heap.
    const MEMMGR_HEAP volume_heap = moduleheap;
    moduleheap = MEMMGR_HEAP{};
    if (init_memmgr(FDLOGIC_HEAP_SIZE, &moduleheap) != MEMMGR_OK) {
        moduleheap = volume_heap;
        return FDLOGIC_RC_NO_MEMORY;
    }
    select_disk_for_reading(driveid, platform::FLOPPY_LAST_DISK);
    FDLOGIC_VOLUME probe;
    probe.drive = driveid;
    probe.cmd = FDLOGIC_CMD_READ;
    ULONG rc = FDLOGIC_RC_OK;
    FDLOGIC_INDEXFILE index;
    bool truncated = false;
    if (read_whole_file(index_name(driveid), kIndexReadLimit, index.buffer, truncated) ==
        FDLOGIC_RC_OK) {
        rc = judge_index(probe, index, truncated, false, 0, state->index);
    }
    IndexCopy copy;
    if (rc == FDLOGIC_RC_OK &&
        read_index_copy(index_copy_name(driveid), kIndexReadLimit, copy) == FDLOGIC_RC_OK) {
        FDLOGIC_INDEXFILE copyfile;
        copyfile.buffer = std::move(copy.data);
        rc = judge_index(probe, copyfile, copy.cut, true, copy.rows, state->copy);
    }
    release_heap();
    moduleheap = volume_heap;
    return rc;
}

ULONG deinit_fdlogic(FDLOGIC_HVOLUME volhandle) {
    if (volhandle != nullptr && volhandle->cmd == FDLOGIC_CMD_READ) {
        // Disks rebuilt from the parity disks serve this reading only: the folder may hold
        // other disks by the next one.
        if (std::unique_ptr<platform::FloppyImageSet> set =
                platform::open_floppy_imageset(volhandle->drive)) {
            set->clear_standins();
        }
    }
    pipe_close();
    read_ahead_stop();
    if (volhandle != nullptr && moduleheap.InitCalled == TRUE) {
        // A new set whose index was never written does not replace the old one.
        if (volhandle->cmd == FDLOGIC_CMD_WRITE) discard_new_set(volhandle->drive);
        if (volhandle->cmd == FDLOGIC_CMD_WRITE || volhandle->cmd == FDLOGIC_CMD_READ) {
            delete_fdlogic_vollist(volhandle->first_entry);
        }
        memmgr_free_bytes(volhandle->mediabuffer, volhandle->mediabuffsize, &moduleheap);
        memmgr_free_bytes(volhandle->comprhistory, CVCOMPR_WORKSIZE, &moduleheap);
        memmgr_delete(volhandle, &moduleheap);
    }
    release_heap();
    return FDLOGIC_RC_OK;
}

ULONG get_fdlogic_first(FDLOGIC_HVOLUME volhandle, FDLOGIC_HVOLENTRY* firstvolentry, PSZ name,
                        ULONG namesize, PUCHAR flags, PULONG osflags, CVTIME_PTIMESTAMP create_time,
                        CVTIME_PTIMESTAMP read_time, CVTIME_PTIMESTAMP write_time, PULONG origsize,
                        PULONG comprcount, PULONG xattrcount, PULONG diskseqid, PULONG filestate) {
    if (volhandle == nullptr || volhandle->first_entry == nullptr) return FDLOGIC_RC_END_OF_LIST;
    FDLOGIC_HVOLENTRY e = volhandle->first_entry;
    fill_entry_outputs(e, name, namesize, flags, osflags, create_time, read_time, write_time,
                       origsize, comprcount, xattrcount, diskseqid, filestate);
    if (firstvolentry) *firstvolentry = e;
    return FDLOGIC_RC_OK;
}

ULONG get_fdlogic_next(FDLOGIC_HVOLENTRY hvolentry, FDLOGIC_HVOLENTRY* nextvolentry, PSZ name,
                       ULONG namesize, PUCHAR flags, PULONG osflags, CVTIME_PTIMESTAMP create_time,
                       CVTIME_PTIMESTAMP read_time, CVTIME_PTIMESTAMP write_time, PULONG origsize,
                       PULONG comprcount, PULONG xattrcount, PULONG diskseqid, PULONG filestate) {
    if (hvolentry == nullptr || hvolentry->next == nullptr) return FDLOGIC_RC_END_OF_LIST;
    FDLOGIC_HVOLENTRY e = hvolentry->next;
    fill_entry_outputs(e, name, namesize, flags, osflags, create_time, read_time, write_time,
                       origsize, comprcount, xattrcount, diskseqid, filestate);
    if (nextvolentry) *nextvolentry = e;
    return FDLOGIC_RC_OK;
}

ULONG get_fdlogic_firstea(FDLOGIC_HFILE fhandle, FDLOGIC_HEAENTRY* firsteaentry, PSZ name,
                          ULONG namesize, PULONG ealen, PULONG eastate) {
    FDLOGIC_HEAENTRY ea = fhandle != nullptr ? fhandle->ealist : nullptr;
    if (firsteaentry) *firsteaentry = ea;
    if (ea == nullptr) return FDLOGIC_RC_NO_MORE_EAS;
    fill_ea_outputs(ea, name, namesize, ealen, eastate);
    return FDLOGIC_RC_OK;
}

ULONG get_fdlogic_nextea(FDLOGIC_HEAENTRY cureaentry, FDLOGIC_HEAENTRY* nexteaentry, PSZ name,
                         ULONG namesize, PULONG ealen, PULONG eastate) {
    FDLOGIC_HEAENTRY ea = cureaentry != nullptr ? cureaentry->next : nullptr;
    if (nexteaentry) *nexteaentry = ea;
    if (ea == nullptr) return FDLOGIC_RC_NO_MORE_EAS;
    fill_ea_outputs(ea, name, namesize, ealen, eastate);
    return FDLOGIC_RC_OK;
}

namespace {

template <class Record>
ULONG append_to_chain(Record* head, Record* newentry) {
    if (head == nullptr || newentry == nullptr) return FDLOGIC_RC_OK;
    while (head->next != nullptr) head = head->next;
    head->next = newentry;
    return FDLOGIC_RC_OK;
}

}  // namespace

ULONG insert_fdlogic_volentry(FDLOGIC_HVOLENTRY head, FDLOGIC_HVOLENTRY newentry) {
    return append_to_chain(head, newentry);
}

ULONG insert_fdlogic_eaentry(FDLOGIC_HEAENTRY head, FDLOGIC_HEAENTRY newentry) {
    return append_to_chain(head, newentry);
}

// Iterative, head to tail: a long list must not cost a deep recursion, and the heap does not
// care in which order its blocks come back.
ULONG delete_fdlogic_ealist(FDLOGIC_HEAENTRY head) {
    while (head != nullptr) {
        FDLOGIC_HEAENTRY next = head->next;
        memmgr_free_name(head->name, head->namesize, &moduleheap);
        memmgr_delete(head, &moduleheap);
        head = next;
    }
    return FDLOGIC_RC_OK;
}

ULONG delete_fdlogic_vollist(FDLOGIC_HVOLENTRY head) {
    while (head != nullptr) {
        FDLOGIC_HVOLENTRY next = head->next;
        delete_fdlogic_ealist(head->ealist);
        memmgr_free_name(head->name, head->namesize, &moduleheap);
        memmgr_delete(head, &moduleheap);
        head = next;
    }
    return FDLOGIC_RC_OK;
}
