// The backup session: start and end, the walk over the selection, the statistics and the
// mapping of system errors and media statuses to results.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "backup/ccback_private.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "platform/doscurdir.h"
#include "platform/doserror.h"
#include "platform/dosea.h"

namespace ccback_detail {

MEMMGR_HEAP CCBACK_HEAP;
CCBACK_HBACK CcbackSession = nullptr;
std::atomic<BOOL> CcbackRecalcStats{TRUE};
std::atomic<ULONG> CcbackNumBytesWritten{0};
std::atomic<ULONG> CcbackNumItemsWritten{0};

namespace {

BOOL CcbackInitCalled = FALSE;

// The cached selection totals.
std::atomic<ULONG> total_files_local{0};
std::atomic<ULONG> total_dirs_full_local{0};
std::atomic<ULONG> total_dirs_part_local{0};
std::atomic<ULONG> total_bytes_local{0};

// The current entry's path: written by the operation thread, read by the progress dialog.
std::mutex name_mutex;
char CcbackCurrentName[CCMAXPATH];

std::mutex log_mutex;
std::function<void(const std::string&)> log_sink;
CCBACK_NOTE_SINK note_sink;

// Media ids of the set by the configuration's physical backup device: 3 360 KB, 4 1.2 MB,
// 5 720 KB, 6 1.44 MB; 7 (a floppy of no kind) gives an id the media layer refuses.
constexpr struct {
    USHORT device;
    ULONG mediaid;
} kMediaOfDevice[] = {{3, 1}, {4, 4}, {5, 2}, {6, 3}, {7, 5}};
constexpr USHORT kTapeDevices[] = {1, 2, 8, 9};

ULONG media_of_device(USHORT device) {
    for (const auto& m : kMediaOfDevice) {
        if (m.device == device) return m.mediaid;
    }
    return 0;
}

bool is_tape(USHORT device) {
    return std::find(std::begin(kTapeDevices), std::end(kTapeDevices), device) !=
           std::end(kTapeDevices);
}

// What the index of a selection takes: its bytes (header, entry records and the EA records of
// the EAs the entries have now), its entries, and how many of them fit `capacity` in walk order.
struct IndexNeed {
    std::uint64_t bytes = FDLOGIC_INDEX_HEADER_SIZE + ccback_meta_index_bytes();
    ULONG entries = 0;
    ULONG fit = 0;
};

// The index bytes of the EA records of the object at `path`: one record per EA with its name.
// An object whose EAs cannot be listed records none.
ULONG ea_index_bytes(PCSZ path, std::vector<BYTE>& buffer) {
    ULONG count = ENUMEA_COUNT_ALL;
    if (DosEnumAttribute(ENUMEA_REFTYPE_PATH, path, 1, buffer.data(), ULONG(buffer.size()), &count,
                         ENUMEA_LEVEL_NO_VALUE) != NO_ERROR) {
        return 0;
    }
    ULONG bytes = 0;
    const BYTE* at = buffer.data();
    for (ULONG i = 0; i < count; ++i) {
        const auto* dena = reinterpret_cast<const DENA2*>(at);
        bytes += FDLOGIC_EA_RECORD_SIZE + dena->cbName;
        if (dena->oNextEntryOffset == 0) break;
        at += dena->oNextEntryOffset;
    }
    return bytes;
}

// Calls `visit` for every selected or partly selected entry below `tree`: a folder's entries
// in their order, its subfolders' after them. Iterative: the depth of a tree costs no stack.
template <class Visit>
void for_each_selected(CCFILSET_HANDLE tree, Visit visit) {
    std::vector<CCFILSET_HANDLE> pending{tree};
    while (!pending.empty()) {
        CCFILSET_HANDLE dir = pending.back();
        pending.pop_back();
        for (CCFILSET_HANDLE n = dir->DirInfo->Files; n != nullptr; n = n->Next) {
            if (n->Selected == CCFILSET_NOT_SELECTED) continue;
            visit(n);
            if (n->DirInfo != nullptr) pending.push_back(n);
        }
    }
}

// The index need of the selection of `tree` on drive `drive`. The EA names are read from the
// drive for the entries whose EA list is not empty (a list of 4 bytes holds no EA).
IndexNeed selection_index_need(char drive, CCFILSET_HANDLE tree, ULONG capacity) {
    IndexNeed need;
    std::vector<BYTE> buffer(EA_MAX_COUNT * (sizeof(DENA2) + EA_MAX_NAME + 4));
    char path[CCMAXPATH];
    for_each_selected(tree, [&](CCFILSET_HANDLE n) {
        std::uint64_t bytes = entry_index_bytes(n->Name);
        if (n->Xattrib > 4 && node_path(drive, n, path)) bytes += ea_index_bytes(path, buffer);
        need.bytes += bytes;
        ++need.entries;
        if (need.bytes <= capacity) ++need.fit;
    });
    return need;
}

// One disk's index room for a set of the configuration's kind; 0 when it names no floppy kind.
ULONG index_capacity() {
    USHORT physical = 0;
    get_physical_backup_device(&physical);
    const FDLOGIC_MEDIATYPE* type = find_fdlogic_mediatype(media_of_device(physical));
    return type != nullptr ? type->maxblockid * FDLOGIC_BLOCK_SIZE : 0;
}

// Everything a session holds: the volume, the transfer buffer, the EA record, the handle, the
// EA module and the engine heap. A release that fails is reported by its location text.
const char* release_session(CCBACK_HBACK h) {
    const char* failure = nullptr;
    bool released_buffer = false;
    if (h->Volhandle != nullptr) {
        deinit_fdlogic(h->Volhandle);
        h->Volhandle = nullptr;
        h->Fhandle = nullptr;
    }
    if (h->IsOpenDisk && !h->IsDir) DosClose(h->FileHandle);
    h->IsOpenDisk = FALSE;
    if (h->CurrentBuffer != nullptr) {
        if (memmgr_free_bytes(h->CurrentBuffer, CCBACK_BUFFER_SIZE, &CCBACK_HEAP) != MEMMGR_OK) {
            failure = "10010006";
        }
        h->CurrentBuffer = nullptr;
        released_buffer = true;
    }
    const bool ea_ok = h->CurrentEaHandle == nullptr || ccback_destroy_ea_handle(h) == MEMMGR_OK;
    ccback_meta_end(h);
    const bool handle_ok = memmgr_delete(h, &CCBACK_HEAP) == MEMMGR_OK;
    const bool ea_module_ok = deinit_ccea() == 0;
    const bool heap_ok = deinit_memmgr(&CCBACK_HEAP) == MEMMGR_OK;
    if (failure == nullptr && !(ea_ok && handle_ok && ea_module_ok && heap_ok)) {
        failure = released_buffer ? "10010005" : "10010007";
    }
    if (released_buffer) CcbackNumBytesWritten = 0;
    CcbackSession = nullptr;
    CcbackInitCalled = FALSE;
    return failure;
}

// The current entry and everything about it start afresh.
void make_current(CCBACK_HBACK h, CCFILSET_HANDLE node) {
    h->CurrentFile = node;
    h->IsDir = node->DirInfo != nullptr ? TRUE : FALSE;
    h->Flags = 0;
    h->FileDataSize = 0;
    h->FileDataRead = 0;
    h->StartOfBuffer = h->CurrentBuffer;
    h->BufferLength = 0;
    h->BufferState = CCBACK_BUFFER_EMPTY;
    h->EndOfFile = FALSE;
    h->FileWriteError = FALSE;
    h->OnEas = FALSE;
    h->OpenStamp = {};
    h->SourceChanged = FALSE;
    h->EasLoaded = FALSE;
    h->EaLoadCode = CCBACK_RC_OK;
    h->DataDone = FALSE;
    h->EasDone = FALSE;
    h->EntryRecorded = FALSE;
    h->RecordedState = 0;
    char path[CCMAXPATH];
    if (ccfilset_build_complete_path(node, path, sizeof path, 0) != CCFILSET_RC_OK) path[0] = 0;
    set_current_name(path);
}

// Hands out the next entry of the walk that is not below a directory passed over. A directory
// handed out before its own listing is passed over with its parent, so the parent alone tells.
CCFILSET_RET next_entry(CCBACK_HBACK h, bool first, CCFILSET_HANDLE& node) {
    CCFILSET_RET rc = first ? find_ccfilset_first_selected_preorder(h->Tree, &node)
                            : find_ccfilset_next_selected_preorder(h->Tree, &node);
    while (rc == CCFILSET_RC_OK && node != nullptr && h->NotEntered.count(node->Parent) != 0) {
        if (node->DirInfo != nullptr) h->NotEntered.insert(node);
        rc = find_ccfilset_next_selected_preorder(h->Tree, &node);
    }
    return rc;
}

RSLTMGR_HRESULT find_entry(CCBACK_HBACK h, bool first) {
    if (h == nullptr) return ccback_internal(first ? "10010013" : "10010014");
    // An entry the thread left open is not lost: it is recorded as incomplete.
    if (h->IsOpenDisk || h->IsOpenTape) {
        RSLTMGR_HRESULT r = close_entry(h, CCBACK_STATE_INCOMPLETE);
        if (get_rsltmgr_code(r) != CCBACK_RC_OK) return r;
        destroy_rsltmgr_result(r);
    }
    if (first) {
        h->NotEntered.clear();
        h->CurrentParent = nullptr;
    }
    CCFILSET_HANDLE node = nullptr;
    if (next_entry(h, first, node) != CCFILSET_RC_OK) {
        return ccback_internal(first ? "10010013" : "10010014");
    }
    if (node == nullptr) {
        return ccback_result(first ? CCBACK_RC_NOTHING_SELECTED : CCBACK_RC_NO_MORE_FILES);
    }
    make_current(h, node);
    return ccback_result(CCBACK_RC_OK);
}

}  // namespace

void add_saturating(std::atomic<ULONG>& sum, ULONG amount) {
    ULONG old = sum.load();
    while (!sum.compare_exchange_weak(old, add_saturating(old, amount))) {
    }
}

ULONG add_saturating(ULONG sum, ULONG amount) {
    return amount > 0xFFFFFFFFu - sum ? 0xFFFFFFFFu : sum + amount;
}

void set_current_name(PCSZ path) {
    std::lock_guard lock(name_mutex);
    std::snprintf(CcbackCurrentName, sizeof CcbackCurrentName, "%s", path);
}

void log_line(const std::string& line) {
    std::lock_guard lock(log_mutex);
    if (log_sink) log_sink(line);
}

void note(CCBACK_NOTE kind, const std::string& entry) {
    std::lock_guard lock(log_mutex);
    if (note_sink) note_sink(kind, entry);
}

void left_out(const std::string& path, const std::string& reason) {
    log_line(path + ": " + reason + ", left out");
    note(CCBACK_NOTE::kLeftOut, path + ": " + reason);
}

RSLTMGR_HRESULT ccback_result(ULONG code) { return create_rsltmgr_result(code, 0, nullptr); }

RSLTMGR_HRESULT ccback_internal(const char* location) {
    return create_rsltmgr_result(CCBACK_RC_INTERNAL, ULONG(std::strlen(location) + 1), location);
}

bool node_path(char drive, CCFILSET_HANDLE node, PSZ out) {
    out[0] = drive;
    out[1] = ':';
    if (ccfilset_build_complete_path(node, out + 2, CCMAXPATH - 2, 0) != CCFILSET_RC_OK) {
        out[0] = 0;
        return false;
    }
    return true;
}

UCHAR entry_flags(ULONG attrib, BOOL isdir, CCFILSET_HANDLE node) {
    UCHAR flags = 0x01 | 0x04;
    if ((attrib & FILE_READONLY) == 0) flags |= 0x02;
    if (attrib & FILE_HIDDEN) flags |= 0x08;
    if (attrib & FILE_SYSTEM) flags |= 0x10;
    if (isdir) flags |= 0x20;
    if (node->LastNodeFlag) flags |= 0x40;
    if (node->LastEntryFlag) flags |= 0x80;
    return flags;
}

ULONG entry_index_bytes(PCSZ name) {
    return FDLOGIC_ENTRY_RECORD_SIZE + static_cast<ULONG>(std::strlen(name));
}

}  // namespace ccback_detail

using namespace ccback_detail;

RSLTMGR_HRESULT init_ccback(char srcdrive, PCSZ, CCBACK_PHBACK handle, CCFILSET_HANDLE tree) {
    ccback_get_stats(tree, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    // A session whose end was never reached (its last call asked for something nobody gave):
    // released now, so that this one can start.
    if (CcbackSession != nullptr) release_session(CcbackSession);
    if (handle == nullptr || tree == nullptr || tree->DirInfo == nullptr) {
        return ccback_internal("10010003");
    }
    if (DosSetDefaultDisk(ULONG(static_cast<unsigned char>(srcdrive)) - 'A' + 1) != NO_ERROR) {
        return ccback_internal("10010000");
    }
    if (init_memmgr(CCBACK_HEAP_SIZE, &CCBACK_HEAP) != MEMMGR_OK)
        return ccback_internal("10010004");
    CCBACK_HBACK h = memmgr_new<CCBACK_HANDLE_TYPE>(&CCBACK_HEAP);
    if (h == nullptr) {
        deinit_memmgr(&CCBACK_HEAP);
        return ccback_internal("10010003");
    }
    auto fail = [&](RSLTMGR_HRESULT r) {
        memmgr_delete(h, &CCBACK_HEAP);
        deinit_memmgr(&CCBACK_HEAP);
        return r;
    };

    USHORT physical = 0;
    UCHAR logical = 0, compression = 0;
    get_physical_backup_device(&physical);
    get_logical_backup_device(&logical);
    get_ccconfg_compression(&compression);
    if (is_tape(physical)) return fail(ccback_result(CCBACK_RC_NO_MEDIA));
    const ULONG mediaid = media_of_device(physical);

    h->Tree = tree;
    h->CurrentDir = tree;
    h->Srcdrive = srcdrive;
    h->TopOfDir = TRUE;
    h->Diskseqid = 1;
    h->Disknum = 1;
    // The extension entry (the facts the index has no field for) takes one record.
    h->IndexSize = FDLOGIC_INDEX_HEADER_SIZE + ccback_meta_index_bytes();

    // The index goes on one disk, at worst on a disk of its own.
    h->IndexCapacity = index_capacity();
    if (std::string message; !ccback_index_fits(srcdrive, tree, message)) {
        log_line(message);
        return fail(ccback_result(CCBACK_RC_MEDIA_FULL));
    }

    const ULONG comprid = compression == 0 ? FDLOGIC_COMPR_NONE : FDLOGIC_COMPR_LZS;
    UCHAR parity = 0;
    get_ccconfg_parity(&parity);
    set_fdlogic_parity(parity);
    set_fdlogic_log(log_line);
    ULONG diskseqid = 0;
    const ULONG st = init_fdlogic(static_cast<char>(logical), &h->Volhandle, FDLOGIC_CMD_WRITE,
                                  comprid, mediaid, &diskseqid);
    if (st != FDLOGIC_RC_OK) {
        h->Volhandle = nullptr;
        return fail(ccback_floppy_error(h, st));
    }
    CcbackNumBytesWritten = 0;
    if (init_ccea(CCEA_HEAP_SIZE) != 0) {
        deinit_fdlogic(h->Volhandle);
        return fail(ccback_internal("10010001"));
    }
    if (RSLTMGR_HRESULT r = ccback_meta_start(h)) {
        deinit_ccea();
        deinit_fdlogic(h->Volhandle);
        return fail(r);
    }
    CcbackInitCalled = TRUE;
    CcbackSession = h;
    *handle = h;
    return ccback_result(CCBACK_RC_OK);
}

namespace {

// Once the index is written to a floppy device: the set's parity disks, each asked for as
// "parity disk P of N" and written to the disk put in (a blank one is formatted first, as a
// data disk is). Null when they are all written.
RSLTMGR_HRESULT write_parity_disks(CCBACK_HBACK h) {
    const ULONG count = query_fdlogic_parity_pending();
    while (h->ParityDone < count) {
        const ULONG p = h->ParityDone + 1;
        const std::string which =
            "parity disk " + std::to_string(p) + " of " + std::to_string(count);
        if (h->ParityAsked < p) {
            h->ParityAsked = p;
            h->DiskRequested = TRUE;
            return create_rsltmgr_result(CCBACK_RC_INSERT_DISK, ULONG(which.size()), which.data());
        }
        h->DiskRequested = FALSE;
        const ULONG st = write_fdlogic_parity_disk(h->Volhandle->drive, p);
        if (st == FDLOGIC_RC_EARLIER_DISK) {
            h->DiskRequested = TRUE;
            return create_rsltmgr_result(CCBACK_RC_EARLIER_DISK, ULONG(which.size()), which.data());
        }
        if (st != FDLOGIC_RC_OK) return ccback_floppy_error(h, st);
        log_line("Parity disk " + std::to_string(p) + " of " + std::to_string(count) +
                 " is written.");
        ++h->ParityDone;
    }
    return nullptr;
}

}  // namespace

RSLTMGR_HRESULT deinit_ccback(CCBACK_HBACK ccback_handle) {
    CCBACK_HBACK h = ccback_handle;
    if (h == nullptr || !CcbackInitCalled || h != CcbackSession) return ccback_internal("10010008");
    h->kludge = TRUE;
    const BOOL aborted = get_abort_status();
    RSLTMGR_HRESULT result = nullptr;
    if (h->IsOpenDisk || h->IsOpenTape) {
        result = close_entry(h, CCBACK_STATE_INCOMPLETE);
        if (get_rsltmgr_code(result) == CCBACK_RC_OK) {
            destroy_rsltmgr_result(result);
            result = nullptr;
        }
    }
    // After a cancel only the disk in the drive may be written: an unanswered request for
    // another disk means the one in the drive is not the one the set needs next.
    const bool may_write = !aborted || !h->DiskRequested;
    h->DiskRequested = FALSE;
    // Once the abort flag is up nothing is repeated: the flag is held down for the writes that
    // this last call makes, so that the layer does not stop after the first block file.
    if (aborted && may_write) set_abort_status(FALSE);
    if (aborted && h->Volhandle != nullptr) h->Volhandle->stopped = TRUE;
    if (result == nullptr && may_write && !h->MediaBufferBeenFlushed) {
        result = ccback_write_extension(h, aborted);
    }
    if (result == nullptr && may_write && !h->MediaBufferBeenFlushed) {
        const ULONG st = flush_fdlogic_mediabuffer(h->Volhandle);
        if (st == FDLOGIC_RC_OK) {
            h->MediaBufferBeenFlushed = TRUE;
        } else {
            // 3: a completed disk left unwritten by a failure has now been written.
            h->Disknum = h->Volhandle->diskseqid;
            result = ccback_floppy_error(h, st);
        }
    }
    if (result == nullptr && may_write && !h->IndexBeenFlushed) {
        if (!h->IndexChecked) {
            const ULONG st = querry_fdlogic_indexusage(h->Volhandle);
            if (st == FDLOGIC_RC_OK) {
                h->IndexChecked = TRUE;
            } else if (st == FDLOGIC_RC_DISK_FULL) {
                // The index moved to a disk of its own: the layer's disk number names it.
                h->IndexChecked = TRUE;
                h->Disknum = h->Volhandle->diskseqid;
                result = ccback_floppy_error(h, st);
            } else {
                log_line("The index does not fit one floppy disk; the set has no index.");
                result = ccback_result(CCBACK_RC_MEDIA_FULL);
            }
        }
        if (result == nullptr && h->IndexChecked) {
            const ULONG st = write_fdlogic_indexfile(h->Volhandle);
            if (st == FDLOGIC_RC_OK) {
                h->IndexBeenFlushed = TRUE;
            } else {
                h->Disknum = h->Volhandle->diskseqid;
                result = ccback_floppy_error(h, st);
            }
        }
    }
    if (result == nullptr && !aborted && h->IndexBeenFlushed) result = write_parity_disks(h);
    if (aborted) set_abort_status(TRUE);
    const bool finished = h->MediaBufferBeenFlushed && h->IndexBeenFlushed;
    if (result != nullptr && !aborted && get_rsltmgr_code(result) != CCBACK_RC_MEDIA_FULL) {
        return result;  // the user is asked; the repeated call goes on from here
    }
    if (!finished)
        log_line("The backup ended before its index was written: the set cannot be read.");
    if (const char* failure = release_session(h)) {
        destroy_rsltmgr_result(result);
        return ccback_internal(failure);
    }
    return result != nullptr ? result : ccback_result(CCBACK_RC_OK);
}

bool ccback_index_fits(char srcdrive, CCFILSET_HANDLE tree, std::string& message) {
    const ULONG capacity = index_capacity();
    if (capacity == 0 || tree == nullptr || tree->DirInfo == nullptr) return true;
    const IndexNeed need = selection_index_need(srcdrive, tree, capacity);
    if (need.bytes <= capacity) return true;
    message = "The index of the selection does not fit one floppy disk: its " +
              std::to_string(need.entries) + " entries and their extended attributes need " +
              std::to_string(need.bytes) + " bytes, and one disk's index holds " +
              std::to_string(capacity) + " bytes, the first " + std::to_string(need.fit) +
              " of them.  Back up fewer folders per set (several backups, each of a part).";
    return false;
}

CCBACK_ESTIMATE ccback_estimate_set(char srcdrive, CCFILSET_HANDLE tree) {
    CCBACK_ESTIMATE estimate;
    if (tree == nullptr || tree->DirInfo == nullptr) return estimate;
    for_each_selected(tree, [&](CCFILSET_HANDLE n) {
        if (n->DirInfo != nullptr) {
            ++estimate.folders;
        } else {
            ++estimate.files;
            estimate.data_bytes += n->FileSize;
        }
    });
    const ULONG capacity = index_capacity();
    estimate.index_bytes = selection_index_need(srcdrive, tree, capacity).bytes;
    if (capacity == 0) return estimate;
    // The stream fills the data rows of whole block files; the index and its protected copy (a
    // block file's worth per data area of it) follow on the last disk, or on a disk of their own.
    const std::uint64_t blocks = (estimate.data_bytes + FDLOGIC_DATA_AREA - 1) / FDLOGIC_DATA_AREA;
    const std::uint64_t copy =
        (estimate.index_bytes + FDLOGIC_DATA_AREA - 1) / FDLOGIC_DATA_AREA * FDLOGIC_BLOCK_SIZE;
    const std::uint64_t bytes = blocks * FDLOGIC_BLOCK_SIZE + estimate.index_bytes + copy;
    estimate.disks = ULONG(std::max<std::uint64_t>(1, (bytes + capacity - 1) / capacity));
    return estimate;
}

BOOL ccback_session_active() { return CcbackSession != nullptr ? TRUE : FALSE; }

RSLTMGR_HRESULT ccback_find_first_selected(CCBACK_HBACK ccback_handle) {
    return find_entry(ccback_handle, true);
}

RSLTMGR_HRESULT ccback_find_next_selected(CCBACK_HBACK ccback_handle) {
    return find_entry(ccback_handle, false);
}

void ccback_get_stats(CCFILSET_HANDLE Tree, PULONG total_num_files, PULONG num_dirs_full,
                      PULONG num_dirs_part, PULONG total_bytes_selected, PULONG total_bytes_written,
                      PULONG total_items_written, PSZ current_name, ULONG init_flag) {
    if (init_flag == 1) {
        total_files_local = 0;
        total_dirs_full_local = 0;
        total_dirs_part_local = 0;
        total_bytes_local = 0;
        CcbackNumBytesWritten = 0;
        CcbackNumItemsWritten = 0;
        set_current_name("");
        CcbackRecalcStats = TRUE;
    }
    if (CcbackRecalcStats.exchange(FALSE) && Tree != nullptr) {
        ULONG files = 0, full = 0, part = 0, bytes = 0;
        ccfilset_get_select_stats(Tree, &files, &full, &part, &bytes);
        total_files_local = files;
        total_dirs_full_local = full;
        total_dirs_part_local = part;
        total_bytes_local = bytes;
    }
    if (total_num_files) *total_num_files = total_files_local;
    if (num_dirs_full) *num_dirs_full = total_dirs_full_local;
    if (num_dirs_part) *num_dirs_part = total_dirs_part_local;
    if (total_bytes_selected) *total_bytes_selected = total_bytes_local;
    // Bytes count once their block is on its disk: the figure moves block by block as a disk
    // is written, not all at once when it is complete.
    if (total_bytes_written) {
        const ULONG handed = CcbackNumBytesWritten;
        *total_bytes_written = ULONG(handed - std::min<std::uint64_t>(handed, query_fdlogic_pending_bytes()));
    }
    if (total_items_written) *total_items_written = CcbackNumItemsWritten;
    if (current_name != nullptr) {
        std::lock_guard lock(name_mutex);
        std::memcpy(current_name, CcbackCurrentName, CCMAXPATH);
    }
}

RSLTMGR_HRESULT ccback_dos_error(CCBACK_HBACK ccback_handle, APIRET error) {
    ULONG code = CCBACK_RC_SYSTEM_ERROR;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            code = CCBACK_RC_FILE_NOT_FOUND;
            break;
        case ERROR_ACCESS_DENIED:
            code = CCBACK_RC_ACCESS_DENIED;
            break;
        case ERROR_SHARING_VIOLATION:
            code = CCBACK_RC_SHARING;
            break;
        case ERROR_OPEN_FAILED:
        // A file grown to 4 GiB since the scan cannot be written with its size: it is skipped.
        case ERROR_FILE_TOO_LARGE:
            code = CCBACK_RC_OPEN_FAILED;
            break;
        case ERROR_DISK_FULL:
            return ccback_result(CCBACK_RC_MEDIA_FULL);
        default:
            break;
    }
    char path[CCMAXPATH];
    if (ccback_handle == nullptr || ccback_handle->CurrentFile == nullptr ||
        !node_path(ccback_handle->Srcdrive, ccback_handle->CurrentFile, path)) {
        path[0] = 0;
    }
    return create_rsltmgr_result(code, ULONG(std::strlen(path) + 1), path);
}

RSLTMGR_HRESULT ccback_floppy_error(CCBACK_HBACK ccback_handle, ULONG error) {
    switch (error) {
        case FDLOGIC_RC_UNFORMATTED:
            return ccback_result(CCBACK_RC_UNFORMATTED);
        case FDLOGIC_RC_NOT_READY:
            return ccback_result(CCBACK_RC_NO_MEDIA);
        case 6:
        case FDLOGIC_RC_WRITE_ERROR:
        // A block file written short: no room on the disk (other files on it); another disk
        // helps, so it is a defective disk to the user, not an end of the program.
        case FDLOGIC_RC_SHORT_WRITE:
            return ccback_result(CCBACK_RC_DEFECTIVE);
        case FDLOGIC_RC_DISK_FULL:
        case FDLOGIC_RC_NOT_FOUND:
        // The disk in the drive is still an earlier one of the set: the wanted disk is asked for
        // again, and until it comes nothing is written to the one in the drive.
        case FDLOGIC_RC_EARLIER_DISK: {
            const ULONG disk = ccback_handle != nullptr ? ccback_handle->Disknum : 0;
            if (ccback_handle != nullptr) ccback_handle->DiskRequested = TRUE;
            const std::string text = std::to_string(disk);
            return create_rsltmgr_result(error == FDLOGIC_RC_EARLIER_DISK ? CCBACK_RC_EARLIER_DISK
                                                                          : CCBACK_RC_INSERT_DISK,
                                         ULONG(text.size()), text.data());
        }
        case FDLOGIC_RC_WRITE_PROTECTED:
            return ccback_result(CCBACK_RC_WRITE_PROTECTED);
        case FDLOGIC_RC_WRONG_MEDIA:
            return ccback_result(CCBACK_RC_WRONG_FORMAT);
        default:
            return ccback_internal("10010012");
    }
}

void set_ccback_log(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(log_mutex);
    log_sink = std::move(sink);
}

void set_ccback_note(CCBACK_NOTE_SINK sink) {
    std::lock_guard lock(log_mutex);
    note_sink = std::move(sink);
}
