// The restore session's walk of the selection, the four steps of one item, the statistics, the
// target paths and the translation of system and floppy-layer failures into results.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/doscurdir.h"
#include "restore/ccrest.h"
#include "restore/ccrest_private.h"

namespace ccrest_detail {

MEMMGR_HEAP CCREST_HEAP;
std::atomic<BOOL> CcrestInitCalled{FALSE};
std::atomic<ULONG> CcrestNumItemsWritten{0};
std::atomic<ULONG> CcrestNumBytesWritten{0};

namespace {

// The name and the cached selection totals are read by the user-interface thread while the
// operation thread changes them.
std::mutex stats_mutex;
char CcrestCurrentName[CCREST_PATHSIZE];
bool CcrestRecalcStats = true;
ULONG total_files_local = 0;
ULONG total_dirs_full_local = 0;
ULONG total_dirs_part_local = 0;
ULONG total_bytes_local = 0;

}  // namespace

void set_current_name(const char* name) {
    std::lock_guard lock(stats_mutex);
    std::snprintf(CcrestCurrentName, sizeof CcrestCurrentName, "%s", name);
}

RSLTMGR_HRESULT make_result(ULONG code) { return create_rsltmgr_result(code, 0, nullptr); }

RSLTMGR_HRESULT internal_error(const char* location) {
    return create_rsltmgr_result(CCREST_RC_INTERNAL, ULONG(std::strlen(location) + 1), location);
}

RSLTMGR_HRESULT path_result(CCREST_HREST handle, ULONG code, bool with_zero) {
    const char* path = handle != nullptr ? handle->TargetName : "";
    const ULONG size = ULONG(std::strlen(path)) + (with_zero ? 1 : 0);
    return create_rsltmgr_result(code, size, path);
}

ULONG take_code(RSLTMGR_HRESULT result) {
    const ULONG code = get_rsltmgr_code(result);
    destroy_rsltmgr_result(result);
    return code;
}

bool free_transfer_buffers(CCREST_HREST h) {
    const bool ok =
        memmgr_free_bytes(h->SpareBuffer, CCREST_BUFFER_SIZE, &CCREST_HEAP) == MEMMGR_OK &&
        memmgr_free_bytes(h->CurrentBuffer, CCREST_BUFFER_SIZE, &CCREST_HEAP) == MEMMGR_OK;
    h->SpareBuffer = nullptr;
    h->CurrentBuffer = nullptr;
    h->StartOfBuffer = nullptr;
    return ok;
}

void reset_item(CCREST_HREST h) {
    h->DirAlreadyExists = FALSE;
    h->DirDecided = FALSE;
    h->DataComplete = FALSE;
    h->TimesSet = FALSE;
    h->AttribSet = FALSE;
    h->EaFailed = FALSE;
    h->OnEas = FALSE;
    h->BufferState = 0;
    h->BufferLength = 0;
    h->StartOfBuffer = h->CurrentBuffer;
    h->PendingLength = 0;
    h->BytesWrittenOk = 0;
    h->BytesToGo = 0;
    h->EndOfFile = FALSE;
    h->TargetName[0] = '\0';
    h->TempName[0] = '\0';
    h->Replacing = FALSE;
}

void count_restored(const std::string& path, ULONG state) {
    ++CcrestNumItemsWritten;
    // The data the backup had of it is all here, but that may not be the whole file (state 3),
    // or not one moment of it (state 5): the user is told which.
    if (state == CCREST_STATE_INCOMPLETE || state == CCREST_STATE_CHANGED) {
        note_restored(
            state == CCREST_STATE_CHANGED ? CCREST_NOTE::kChanged : CCREST_NOTE::kIncomplete, path);
    }
}

}  // namespace ccrest_detail

using namespace ccrest_detail;

namespace {

// What the previous item left open when the walk moves on without its close step (a stop, a
// close that failed): its temporary file goes, its media side is closed.
void abandon_item(CCREST_HREST h) {
    release_ea_record(h);
    if (h->IsOpenDisk || h->FileHandle != 0 || h->TempName[0] != '\0' || h->TargetLock != 0) {
        discard_file(h);
        h->IsOpenDisk = FALSE;
    }
    if (h->IsOpenTape) {
        close_fdlogic_file(h->Volhandle, h->Fhandle, 0);
        h->Fhandle = nullptr;
        free_transfer_buffers(h);
        h->IsOpenTape = FALSE;
    }
}

void make_current(CCREST_HREST h, CCFILSET_HANDLE node) {
    h->CurrentFile = node;
    h->CurrentEntry = node->CurrentEntry;
    h->FileDataSize = node->FileSize;
    h->IsDir = node->DirInfo != nullptr ? TRUE : FALSE;
    reset_item(h);
    meta_item(h);
    char path[CCREST_PATHSIZE];
    if (ccfilset_build_complete_path(node, path, sizeof path, 0) != CCFILSET_RC_OK) path[0] = '\0';
    set_current_name(path);
}

}  // namespace

// ---- Statistics -------------------------------------------------------------------------------

void ccrest_get_stats(CCFILSET_HANDLE Tree, PULONG total_num_files, PULONG num_dirs_full,
                      PULONG num_dirs_part, PULONG total_bytes_selected, PULONG total_bytes_written,
                      PULONG total_items_written, PSZ current_name, BOOL init_flag) {
    std::lock_guard lock(stats_mutex);
    if (init_flag) {
        CcrestNumItemsWritten = 0;
        CcrestNumBytesWritten = 0;
        CcrestCurrentName[0] = '\0';
        CcrestRecalcStats = true;
    }
    if (CcrestRecalcStats && Tree != nullptr) {
        ccfilset_get_select_stats(Tree, &total_files_local, &total_dirs_full_local,
                                  &total_dirs_part_local, &total_bytes_local);
        CcrestRecalcStats = false;
    }
    if (total_num_files) *total_num_files = total_files_local;
    if (num_dirs_full) *num_dirs_full = total_dirs_full_local;
    if (num_dirs_part) *num_dirs_part = total_dirs_part_local;
    if (total_bytes_selected) *total_bytes_selected = total_bytes_local;
    if (total_bytes_written) *total_bytes_written = CcrestNumBytesWritten;
    if (total_items_written) *total_items_written = CcrestNumItemsWritten;
    if (current_name) std::memcpy(current_name, CcrestCurrentName, sizeof CcrestCurrentName);
}

// ---- Paths ------------------------------------------------------------------------------------

namespace {

BOOL drive_path(PSZ name, CCREST_HREST handle, CCFILSET_HANDLE node) {
    name[0] = '\0';
    if (handle == nullptr || node == nullptr) return FALSE;
    name[0] = char(handle->Srcdrive);
    name[1] = ':';
    if (ccfilset_build_complete_path(node, name + 2, CCREST_PATHSIZE - 2, 0) != CCFILSET_RC_OK) {
        name[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL ccrest_full_path(PSZ name, CCREST_HREST handle) {
    return drive_path(name, handle, handle != nullptr ? handle->CurrentFile : nullptr);
}

BOOL ccrest_full_path_parent(PSZ name, CCREST_HREST handle) {
    CCFILSET_HANDLE node = handle != nullptr ? handle->CurrentFile : nullptr;
    if (node != nullptr && node->Parent != nullptr) node = node->Parent;
    return drive_path(name, handle, node);
}

// ---- Result mapping ---------------------------------------------------------------------------

RSLTMGR_HRESULT ccrest_dos_error(CCREST_HREST handle, APIRET error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return path_result(handle, CCREST_RC_FILE_NOT_FOUND, true);
        case ERROR_PATH_NOT_FOUND:
            return path_result(handle, CCREST_RC_PATH_NOT_FOUND, true);
        case ERROR_ACCESS_DENIED:
            return path_result(handle, CCREST_RC_ACCESS_DENIED, true);
        case ERROR_SHARING_VIOLATION:
            return path_result(handle, CCREST_RC_SHARING, true);
        case ERROR_OPEN_FAILED:
            return path_result(handle, CCREST_RC_OPEN_FAILED, true);
        // The drive that is full is the hard drive restored to: its own result says so (the
        // result of a full floppy would name the floppy).
        case ERROR_DISK_FULL:
            return make_result(CCREST_RC_DRIVE_FULL);
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return path_result(handle, CCREST_RC_INVALID_NAME, true);
        default:
            return path_result(handle, CCREST_RC_SYSTEM_ERROR, true);
    }
}

RSLTMGR_HRESULT ccrest_floppy_error(CCREST_HREST handle, ULONG error) {
    switch (error) {
        case FDLOGIC_RC_DISK_FULL:
            return make_result(CCREST_RC_DRIVE_FULL);
        case FDLOGIC_RC_UNFORMATTED:
            return make_result(CCREST_RC_UNFORMATTED);
        case FDLOGIC_RC_NOT_READY:
            return make_result(CCREST_RC_NO_MEDIA);
        case 6:
            return make_result(CCREST_RC_DEFECTIVE);
        case FDLOGIC_RC_NOT_FOUND: {
            char disk[16];
            std::snprintf(disk, sizeof disk, "%lu",
                          static_cast<unsigned long>(handle != nullptr ? handle->Disknum : 0));
            return create_rsltmgr_result(CCREST_RC_INSERT_DISK, ULONG(std::strlen(disk) + 1), disk);
        }
        case FDLOGIC_RC_UNCORRECTABLE:
            return make_result(CCREST_RC_CORRUPTED);
        case FDLOGIC_RC_BAD_MEDIA:
            return make_result(CCREST_RC_UNREADABLE);
        // A set written in another index format cannot be read here: that is the set's
        // condition, not a fault of the program.
        case FDLOGIC_RC_BAD_VERSION:
            return make_result(CCREST_RC_UNREADABLE);
        default:
            return internal_error("10000014");
    }
}

void ccrest_set_readonly(CCREST_HREST handle, CCREST_READER* reader) {
    if (handle == nullptr) return;
    handle->ReadOnly = TRUE;
    handle->Reader = reader;
}

// ---- Walking the selection --------------------------------------------------------------------

RSLTMGR_HRESULT ccrest_find_first_selected(CCREST_HREST handle) {
    if (handle == nullptr) return internal_error("10000011");
    abandon_item(handle);
    put_batch(handle);  // of a walk left before its end, before the statistics start afresh
    ccrest_get_stats(handle->Tree, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     TRUE);
    CCFILSET_HANDLE node = nullptr;
    if (find_ccfilset_first_selected_preorder(handle->Tree, &node) != CCFILSET_RC_OK) {
        return internal_error("10000011");
    }
    if (node == nullptr) return make_result(CCREST_RC_NOTHING_SELECTED);
    make_current(handle, node);
    return make_result(CCREST_RC_OK);
}

RSLTMGR_HRESULT ccrest_find_next_selected(CCREST_HREST handle) {
    if (handle == nullptr) return internal_error("10000012");
    abandon_item(handle);
    CCFILSET_HANDLE node = nullptr;
    if (find_ccfilset_next_selected_preorder(handle->Tree, &node) != CCFILSET_RC_OK) {
        return internal_error("10000012");
    }
    if (node == nullptr) {
        handle->CurrentFile = nullptr;
        handle->CurrentEntry = nullptr;
        // Every item is done: the last files wait in the batch no longer, and the directories
        // created get their times back, which creating their contents changed.
        put_batch(handle);
        apply_created_dir_times(handle);
        return make_result(CCREST_RC_NO_MORE_FILES);
    }
    make_current(handle, node);
    return make_result(CCREST_RC_OK);
}

// ---- The steps of one item --------------------------------------------------------------------

RSLTMGR_HRESULT ccrest_open_restore(CCREST_HREST handle, ULONG overwrite_flag) {
    if (handle == nullptr || handle->CurrentFile == nullptr) return internal_error("10000013");
    CCREST_HREST h = handle;
    RSLTMGR_HRESULT kept = nullptr;  // the target side's answer when it did not open

    if (!h->IsOpenDisk) {
        RSLTMGR_HRESULT r = check_target(h);
        if (get_rsltmgr_code(r) == CCREST_RC_OK && meta_refused(h)) {
            // The set says something of this entry that this version cannot carry out.
            destroy_rsltmgr_result(r);
            ccrest_log_line(std::string(h->TargetName) +
                            ": the set records something about it that this version of Corvane "
                            "does not know; it is not restored.");
            r = make_result(CCREST_RC_CORRUPTED);
        }
        if (get_rsltmgr_code(r) == CCREST_RC_OK && !h->ReadOnly) {
            destroy_rsltmgr_result(r);
            // The folder is made current once for a run of items in it: every later call
            // reaches it from the drive's root again, without links, and fails if it went.
            char parent[CCREST_PATHSIZE];
            APIRET rc = ccrest_full_path_parent(parent, h) ? NO_ERROR : ERROR_FILENAME_EXCED_RANGE;
            if (rc == NO_ERROR && h->LastParent != parent) {
                rc = DosSetCurrentDir(parent);
                h->LastParent = rc == NO_ERROR ? parent : "";
            }
            r = rc != NO_ERROR ? ccrest_dos_error(h, rc)
                : h->IsDir     ? open_target_dir(h)
                               : ccrest_open_restore_file(h, overwrite_flag);
        }
        if (get_rsltmgr_code(r) == CCREST_RC_OK) {
            destroy_rsltmgr_result(r);
            h->IsOpenDisk = TRUE;
        } else {
            kept = r;
        }
    }

    // The media side opens whatever the target side answered, and stays open while the user
    // answers a question about the target.
    if (!h->IsOpenTape) {
        FDLOGIC_HFILE fh = nullptr;
        const ULONG status = openread_fdlogic_file(h->Volhandle, &fh, h->CurrentEntry);
        if (status != FDLOGIC_RC_OK) {
            if (kept != nullptr) return kept;
            return ccrest_floppy_error(h, status);
        }
        h->CurrentBuffer = memmgr_bytes(CCREST_BUFFER_SIZE, &CCREST_HEAP);
        if (h->CurrentBuffer == nullptr) {
            close_fdlogic_file(h->Volhandle, fh, 0);
            if (kept != nullptr) destroy_rsltmgr_result(kept);
            return internal_error("1000000A");
        }
        // A second buffer for an item of several pieces, written behind the reads; without
        // one the engine writes each piece itself.
        if (!h->ReadOnly && h->FileDataSize > CCREST_BUFFER_SIZE) {
            h->SpareBuffer = memmgr_bytes(CCREST_BUFFER_SIZE, &CCREST_HEAP);
        }
        h->Fhandle = fh;
        h->StartOfBuffer = h->CurrentBuffer;
        h->BufferState = 0;
        h->BufferLength = 0;
        h->BytesToGo = h->FileDataSize;
        h->IsOpenTape = TRUE;
    }
    if (kept != nullptr) return kept;
    return make_result(CCREST_RC_OK);
}

RSLTMGR_HRESULT ccrest_restore_file(CCREST_HREST handle) {
    if (handle == nullptr || handle->CurrentFile == nullptr || !handle->IsOpenDisk ||
        !handle->IsOpenTape) {
        return internal_error("10000013");
    }
    CCREST_HREST h = handle;
    if (h->DataComplete) return make_result(CCREST_RC_OK);
    if (!h->IsDir &&
        (meta_link(h) != nullptr || meta_node(h) != nullptr || meta_hardlink(h) != nullptr)) {
        // A link, FIFO or device has no data and no EAs: its records are all there is. A further
        // name of a file shares that file's: its own copy of the data is passed over.
        h->DataComplete = TRUE;
        return make_result(CCREST_RC_OK);
    }
    if (h->IsDir && h->DirAlreadyExists) {
        // A folder that was there keeps its own EAs and times.
        h->OnEas = FALSE;
        h->DataComplete = TRUE;
        return make_result(CCREST_RC_OK);
    }
    if (!h->IsDir && !h->OnEas) {
        RSLTMGR_HRESULT r = pump_data(h);
        if (get_rsltmgr_code(r) != CCREST_RC_OK) return r;
        destroy_rsltmgr_result(r);
        if (!meta_checksum_ok(h)) {
            // Every byte came from blocks that read cleanly, yet the file is not what was
            // backed up: it must not take the place of anything.
            ccrest_log_line(std::string(h->TargetName) +
                            ": its data does not match the checksum recorded at the backup; it "
                            "is damaged and not restored.");
            return make_result(CCREST_RC_CORRUPTED);
        }
    }
    RSLTMGR_HRESULT r = ccrest_read_eas(h);
    const ULONG code = get_rsltmgr_code(r);
    if (code == CCREST_RC_NO_EAS) {
        destroy_rsltmgr_result(r);
        h->OnEas = FALSE;
        h->DataComplete = TRUE;
        return make_result(CCREST_RC_OK);
    }
    if (code == CCREST_RC_EA_FAILED) {
        // The EAs recorded cannot be restored; the data is complete, so the item still is.
        h->EaFailed = TRUE;
        h->OnEas = FALSE;
        h->DataComplete = TRUE;
        return r;
    }
    if (code != CCREST_RC_OK) return r;
    destroy_rsltmgr_result(r);
    r = ccrest_update_eas(h);
    h->DataComplete = TRUE;
    return r;
}

RSLTMGR_HRESULT ccrest_close_restore(CCREST_HREST handle) {
    if (handle == nullptr) return internal_error("10000013");
    CCREST_HREST h = handle;
    if (h->CurrentEaHandle != nullptr && !release_ea_record(h)) return internal_error("10000008");

    if (h->IsOpenDisk) {
        if (h->ReadOnly) {
            // Nothing was opened on a drive: the item counts when it was read whole.
            if (h->IsDir || h->DataComplete) ++CcrestNumItemsWritten;
            h->IsOpenDisk = FALSE;
        } else if (h->IsDir) {
            h->IsOpenDisk = FALSE;
            ++CcrestNumItemsWritten;
        } else if (h->DataComplete) {
            RSLTMGR_HRESULT r = finish_file(h);
            if (get_rsltmgr_code(r) != CCREST_RC_OK) return r;
            destroy_rsltmgr_result(r);
            h->IsOpenDisk = FALSE;
            if (!h->Replacing) {
                count_restored(h->TargetName, h->CurrentFile->FileState);
            } else if (batch_full(h)) {
                put_batch(h);  // the file counts when it is in place
            }
        } else {
            // Skipped, or left by a failure: nothing of it may pass for a restored file.
            if (meta_keep_damaged(h)) keep_damaged_file(h);
            discard_file(h);
            h->IsOpenDisk = FALSE;
        }
    }

    if (h->IsOpenTape) {
        const ULONG status = close_fdlogic_file(h->Volhandle, h->Fhandle, 0);
        if (status != FDLOGIC_RC_OK) return ccrest_floppy_error(h, status);
        h->Fhandle = nullptr;
        h->IsOpenTape = FALSE;
        if (!free_transfer_buffers(h)) return internal_error("10000009");
    }
    return make_result(CCREST_RC_OK);
}
