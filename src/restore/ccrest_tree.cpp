// Opening and ending a restore session, and the file-set tree built from the set's index.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "platform/dosfile.h"
#include "platform/drives.h"
#include "restore/ccrest.h"
#include "restore/ccrest_private.h"

using namespace ccrest_detail;

namespace {

// Tape devices among the configuration's physical backup devices.
bool is_tape_device(USHORT device) {
    return device == 1 || device == 2 || device == 8 || device == 9;
}

// Whether the listings of an index add up the way the backup writes them: the root's listing,
// then one listing per directory entered (neither skipped, state 2, nor empty, state 4), each
// ended by an entry flagged 0x40, and nothing after the last. An index that does not was cut or
// altered: the tree then holds what can be placed, and the set is reported damaged.
bool listings_add_up(FDLOGIC_HVOLUME vol) {
    if (vol->first_entry == nullptr) return true;  // a set of nothing
    unsigned long long pending = 1;
    for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) {
        if (pending == 0) return false;
        if ((e->flags & CCREST_FLAG_DIRECTORY) != 0 && e->filestate != CCREST_STATE_SKIPPED &&
            e->filestate != CCREST_STATE_EMPTY_DIR) {
            ++pending;
        }
        if ((e->flags & CCREST_FLAG_LAST_IN_DIR) != 0) --pending;
    }
    return pending == 0;
}

std::mutex log_mutex;
std::function<void(const std::string&)> log_sink;
std::function<void(CCREST_NOTE, const std::string&)> note_sink;

void log_line(const std::string& line) { ccrest_detail::ccrest_log_line(line); }

// The line that tells the run's log the set's index came from its copy.
std::string index_copy_line(const FDLOGIC_VOLUME& vol) {
    const std::string rows = std::to_string(vol.indexcopyrows) +
                             (vol.indexcopyrows == 1 ? " row corrected" : " rows corrected");
    if (vol.indexdamaged) {
        return std::string("The index ") + FDLOGIC_INDEX_NAME + " of the set and its copy " +
               FDLOGIC_INDEX_COPY_NAME + " are both damaged; the entries before the damage are " +
               "read from the copy (" + rows + ").";
    }
    return std::string("The index ") + FDLOGIC_INDEX_NAME + " of the set is damaged; it was read " +
           "from its copy " + FDLOGIC_INDEX_COPY_NAME + " (" + rows + ").";
}

RSLTMGR_HRESULT free_failed_session(CCREST_HREST h, RSLTMGR_HRESULT result) {
    if (memmgr_delete(h, &CCREST_HEAP) != MEMMGR_OK) {
        destroy_rsltmgr_result(result);
        return internal_error("10000005");
    }
    return result;
}

}  // namespace

void ccrest_build_attrib(PULONG Attrib, UCHAR flags) {
    ULONG attrib = 0;
    if ((flags & CCREST_FLAG_WRITABLE) == 0) attrib |= FILE_READONLY;
    if (flags & CCREST_FLAG_HIDDEN) attrib |= FILE_HIDDEN;
    if (flags & CCREST_FLAG_SYSTEM) attrib |= FILE_SYSTEM;
    *Attrib = attrib;
}

RSLTMGR_HRESULT init_ccrest(UCHAR srcdrive, PCSZ /*destlabel*/, CCREST_HREST* handle,
                            CCFILSET_HANDLE tree) {
    ccrest_get_stats(tree, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, TRUE);
    // A failed opening leaves the heap; each attempt starts with a new one.
    if (CCREST_HEAP.InitCalled == TRUE && !CcrestInitCalled) deinit_memmgr(&CCREST_HEAP);
    if (init_memmgr(CCREST_HEAP_SIZE, &CCREST_HEAP) != MEMMGR_OK) return internal_error("10000007");
    CCREST_HREST h = memmgr_new<CCREST_HANDLE_TYPE>(&CCREST_HEAP);
    if (h == nullptr) return internal_error("10000006");

    USHORT physical = 0;
    UCHAR device = 0;
    get_physical_backup_device(&physical);
    get_logical_backup_device(&device);
    if (is_tape_device(physical)) return free_failed_session(h, make_result(CCREST_RC_NO_MEDIA));
    // A floppy of no known kind gives no media id, which the floppy layer refuses.
    const ULONG mediaid = map_ccconfg_device_to_mediaid(physical);

    // A disk rebuilt from the set's parity disks is named in the log.
    set_fdlogic_log(ccrest_detail::ccrest_log_line);
    h->Tree = tree;
    h->CurrentDir = tree;
    h->Srcdrive = srcdrive;
    h->TopOfDir = TRUE;

    const ULONG status =
        init_fdlogic(char(device), &h->Volhandle, FDLOGIC_CMD_READ, 0, mediaid, &h->Diskseqid);
    if (status == FDLOGIC_RC_OK || status == FDLOGIC_RC_INDEX_DAMAGED) {
        if (init_ccea(CCEA_HEAP_SIZE) != 0) {
            deinit_fdlogic(h->Volhandle);
            memmgr_delete(h, &CCREST_HEAP);
            return internal_error("10000004");
        }
        h->SetDamaged =
            status == FDLOGIC_RC_INDEX_DAMAGED || !listings_add_up(h->Volhandle) ? TRUE : FALSE;
        if (h->Volhandle->indexcopy) log_line(index_copy_line(*h->Volhandle));
        if (h->Volhandle->diskcountdamaged) {
            log_line("The index of the set gives its number of disks as " +
                     std::to_string(h->Volhandle->headerdisks) +
                     ", which no set of this kind has: the index is damaged.");
        }
        h->FloppyPlaces = platform::DriveTable::instance().floppy_places_on(char(srcdrive));
        if (!meta_open(h)) {
            deinit_ccea();
            deinit_fdlogic(h->Volhandle);
            memmgr_delete(h, &CCREST_HEAP);
            return internal_error("10000004");
        }
        CcrestInitCalled = TRUE;
        *handle = h;
        return make_result(h->SetDamaged ? CCREST_RC_SET_DAMAGED : CCREST_RC_OK);
    }
    // No index on the disk in the drive asks for disk "0": the last disk of the set.
    return free_failed_session(h, ccrest_floppy_error(h, status));
}

namespace {

// "\DIR\NAME" for the entry `name` of the directory `dir`.
std::string path_in(CCFILSET_HANDLE dir, std::string_view name) {
    char path[CCREST_PATHSIZE] = {};
    if (ccfilset_build_complete_path(dir, path, sizeof path, 1) != CCFILSET_RC_OK) path[0] = '\0';
    return std::string(path) + std::string(name);
}

}  // namespace

CCREST_RET ccrest_build(CCFILSET_HANDLE dir_node, CCREST_HREST handle, BOOL called,
                        FDLOGIC_HVOLENTRY* PCurrentEntry) {
    if (dir_node == nullptr || handle == nullptr || PCurrentEntry == nullptr)
        return CCREST_BUILD_FAILED;
    // The directories whose listings are still to come, the next one on top: a directory's
    // subdirectories go on top of the stack in reverse, so that the first is built, with all
    // below it, before the second, as the listings follow one another in the index. A null
    // directory stands for the listing of a directory left out (a name listed twice): it is read
    // past, and so are the listings below it.
    std::vector<CCFILSET_HANDLE> pending{dir_node};
    std::vector<CCFILSET_HANDLE> subdirs;
    std::unordered_set<std::string_view> names;  // of the listing being read
    bool first = called == FALSE;
    char name[CCREST_NAMESIZE];
    while (!pending.empty()) {
        CCFILSET_HANDLE dir = pending.back();
        pending.pop_back();
        subdirs.clear();
        names.clear();

        FDLOGIC_HVOLENTRY e = nullptr;
        UCHAR flags = 0;
        ULONG osflags = 0, size = 0, compr = 0, eas = 0, disk = 0, state = 0;
        CVTIME_TIMESTAMP created = 0, accessed = 0, written = 0;
        ULONG status = first ? get_fdlogic_first(handle->Volhandle, &e, name, sizeof name, &flags,
                                                 &osflags, &created, &accessed, &written, &size,
                                                 &compr, &eas, &disk, &state)
                             : get_fdlogic_next(*PCurrentEntry, &e, name, sizeof name, &flags,
                                                &osflags, &created, &accessed, &written, &size,
                                                &compr, &eas, &disk, &state);
        first = false;
        while (status == FDLOGIC_RC_OK) {
            if (get_abort_status()) return CCREST_BUILD_OK;
            *PCurrentEntry = e;
            const bool is_dir = (flags & CCREST_FLAG_DIRECTORY) != 0;
            const bool has_listing = is_dir && state != CCREST_STATE_EMPTY_DIR;
            // A symbolic link, FIFO or device node is an entry without data whose target or kind
            // the extension records hold (a link's target wins over a kind).
            const CVEXT_META* special = state == CCREST_STATE_SKIPPED && !is_dir
                                            ? meta_entry_special(handle, e)
                                            : nullptr;
            if (state == CCREST_STATE_SKIPPED && special == nullptr) {
                // Holds nothing; its 0x40 still ends the listing.
            } else if (dir == nullptr) {
                if (has_listing) subdirs.push_back(nullptr);
            } else if (!names.insert(std::string_view(e->name, e->namesize)).second) {
                // A directory holds a name once: the index is damaged here. The first entry of
                // the name stays; this one, and a listing of its own, are left out and named.
                handle->Duplicates.push_back(path_in(dir, std::string_view(e->name, e->namesize)));
                if (has_listing) subdirs.push_back(nullptr);
            } else {
                ULONG attrib = 0;
                ccrest_build_attrib(&attrib, flags);
                CCFILSET_HANDLE node = nullptr;
                const CCFILSET_RET rc =
                    is_dir ? insert_ccfilset_dir(dir, name, attrib, created, accessed, written,
                                                 size, size, attrib, e, state, &node)
                           : insert_ccfilset_file(dir, name, attrib, created, accessed, written,
                                                  size, size, attrib, e, state, &node);
                if (rc != CCFILSET_RC_OK) return CCREST_BUILD_FAILED;
                if (special != nullptr) {
                    const bool link = (special->present & CVEXT_HAS_LINK) != 0;
                    node->IsLink = link ? TRUE : FALSE;
                    node->IsNode = link ? FALSE : TRUE;
                }
                if (has_listing) subdirs.push_back(node);
            }
            if (flags & CCREST_FLAG_LAST_IN_DIR) break;
            status = get_fdlogic_next(e, &e, name, sizeof name, &flags, &osflags, &created,
                                      &accessed, &written, &size, &compr, &eas, &disk, &state);
        }
        pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
    }
    return CCREST_BUILD_OK;
}

const std::vector<std::string>& ccrest_duplicates(CCREST_HREST handle) {
    static const std::vector<std::string> none;
    return handle != nullptr ? handle->Duplicates : none;
}

BOOL ccrest_set_damaged(CCREST_HREST handle) {
    return handle != nullptr ? handle->SetDamaged : FALSE;
}

void ccrest_detail::note_restored(CCREST_NOTE kind, const std::string& path) {
    if (kind != CCREST_NOTE::kNotPlaced) {
        log_line(path + (kind == CCREST_NOTE::kChanged
                             ? ": restored as it was read; it kept changing while it was backed up."
                             : ": restored as far as the backup wrote it; the backup recorded it "
                               "incomplete."));
    }
    std::lock_guard lock(log_mutex);
    if (note_sink) note_sink(kind, path);
}

void set_ccrest_note(std::function<void(CCREST_NOTE kind, const std::string& path)> sink) {
    std::lock_guard lock(log_mutex);
    note_sink = std::move(sink);
}

void ccrest_detail::ccrest_log_line(const std::string& line) {
    std::lock_guard lock(log_mutex);
    if (log_sink) log_sink(line);
}

void set_ccrest_log(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(log_mutex);
    log_sink = std::move(sink);
}

RSLTMGR_HRESULT deinit_ccrest(CCREST_HREST handle) {
    if (!CcrestInitCalled || handle == nullptr) return internal_error("10000000");
    CCREST_HREST h = handle;
    // Whatever the last item left open goes: a temporary file is removed, the target stays.
    release_ea_record(h);
    if (h->IsOpenDisk || h->FileHandle != 0 || h->TempName[0] != '\0' || h->TargetLock != 0) {
        discard_file(h);
        h->IsOpenDisk = FALSE;
    }
    // Files finished before the end (a cancel too) are never lost: the batch goes in place.
    put_batch(h);
    apply_created_dir_times(h);
    // What this restore created reaches the disk before the restore reports its end.
    if (h->Wrote && !h->ReadOnly) platform::sync_drive(char(h->Srcdrive));
    deinit_fdlogic(h->Volhandle);  // every handle on the set goes with the volume
    h->Volhandle = nullptr;
    h->Fhandle = nullptr;
    h->IsOpenTape = FALSE;
    release_writer(h);
    if (!free_transfer_buffers(h)) return internal_error("10000001");
    meta_close(h);
    if (memmgr_delete(h, &CCREST_HEAP) != MEMMGR_OK) return internal_error("10000001");
    CcrestInitCalled = FALSE;
    const ULONG ea = deinit_ccea();
    if (ea != CCEA_OK && ea != CCEA_NOT_INIT) return internal_error("10000002");
    if (deinit_memmgr(&CCREST_HEAP) != MEMMGR_OK) return internal_error("10000003");
    return make_result(CCREST_RC_OK);
}
