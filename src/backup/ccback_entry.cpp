// The per-entry steps: open, transfer, close and skip, and the source reads and media writes
// they are made of.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "backup/ccback_private.h"
#include "core/abort.h"
#include "platform/doscurdir.h"
#include "platform/doserror.h"
#include "platform/dosinfo.h"

using namespace ccback_detail;

namespace {

CCBACK_SOURCE_READER source_reader = nullptr;

APIRET read_source(HFILE hf, PVOID buf, ULONG len, PULONG got) {
    return source_reader != nullptr ? source_reader(hf, buf, len, got) : DosRead(hf, buf, len, got);
}

// The path of the entry's parent ("C:\" for an entry of the root).
bool parent_path(CCBACK_HBACK h, PSZ out) {
    CCFILSET_HANDLE parent = h->CurrentFile->Parent;
    return node_path(h->Srcdrive, parent != nullptr ? parent : h->CurrentFile, out);
}

// A read failure of the source is retried and then skipped like a failed open, never a stop of
// the whole backup; access and sharing errors keep their own results.
RSLTMGR_HRESULT read_error(CCBACK_HBACK h, APIRET rc) {
    if (rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION) return ccback_dos_error(h, rc);
    return ccback_dos_error(h, ERROR_OPEN_FAILED);
}

// The index cannot take the current entry: the walk ends before it, and it and every entry after
// it are left out (IndexRefused tells the operation thread that the backup did not finish).
RSLTMGR_HRESULT refuse_entry(CCBACK_HBACK h) {
    h->IndexRefused = TRUE;
    char path[CCMAXPATH];
    if (!node_path(h->Srcdrive, h->CurrentFile, path)) path[0] = 0;
    log_line("The index of the backup would outgrow one floppy disk with " + std::string(path) +
             ": the backup ends before it; the entries written so far keep their index.");
    note(CCBACK_NOTE::kLeftOut,
         std::string(path) + ": the index is full, this entry and all after it are left out");
    return ccback_result(CCBACK_RC_NO_MORE_FILES);
}

// Records a placeholder for the current entry: its name and flags, no times, no data, state 2.
// It keeps the 0x40 that ends the entry's listing.
RSLTMGR_HRESULT record_placeholder(CCBACK_HBACK h) {
    CCFILSET_HANDLE node = h->CurrentFile;
    const ULONG bytes = entry_index_bytes(node->Name);
    if (add_saturating(h->IndexSize, bytes) > h->IndexCapacity) return refuse_entry(h);
    const UCHAR flags = entry_flags(node->Attrib, h->IsDir, node);
    const ULONG st =
        openwrite_fdlogic_file(h->Volhandle, &h->Fhandle, node->Name,
                               ULONG(std::strlen(node->Name)), flags, node->Attrib, 0, 0, 0, 0);
    if (st != FDLOGIC_RC_OK) return ccback_floppy_error(h, st);
    h->IndexSize += bytes;
    h->IsOpenTape = TRUE;
    h->EntryRecorded = TRUE;
    ccback_meta_placeholder(h);
    return close_entry(h, CCBACK_STATE_SKIPPED);
}

// Records the current entry, a symbolic link, FIFO or device node at `path`: an index entry
// without data in state 2 (a reader that knows only the index passes over it, as over a
// placeholder), whose target or kind, owner and times go to the extension records. Without the
// extension it is left out as before.
RSLTMGR_HRESULT record_special(CCBACK_HBACK h, PCSZ path) {
    if (h->EntryRecorded) return ccback_result(CCBACK_RC_OK);
    CCFILSET_HANDLE node = h->CurrentFile;
    if (!ccback_meta_active(h)) {
        log_line(std::string(path) + (node->IsLink ? ": symbolic link, left out"
                                                   : ": FIFO, socket or device, left out"));
        return record_placeholder(h);
    }
    std::string target;
    platform::HostNode special;
    platform::HostMeta facts;
    if (APIRET rc = node->IsLink ? platform::query_link(path, target, facts)
                                 : platform::query_node(path, special, facts)) {
        return ccback_dos_error(h, rc);
    }
    const ULONG bytes = entry_index_bytes(node->Name);
    if (add_saturating(h->IndexSize, bytes) > h->IndexCapacity) return refuse_entry(h);
    h->Flags = entry_flags(node->Attrib, FALSE, node);
    const ULONG st = openwrite_fdlogic_file(h->Volhandle, &h->Fhandle, node->Name,
                                            ULONG(std::strlen(node->Name)), h->Flags, node->Attrib,
                                            node->TimeCr, node->TimeRead, node->TimeWrite, 0);
    if (st != FDLOGIC_RC_OK) return ccback_floppy_error(h, st);
    h->IndexSize += bytes;
    h->IsOpenTape = TRUE;
    h->EntryRecorded = TRUE;
    ccback_meta_special(h, facts, target, special);
    add_saturating(CcbackNumItemsWritten, 1);
    return close_entry(h, CCBACK_STATE_SKIPPED);
}

// Reads again of a file that changed while it was read, and the pause before each.
constexpr ULONG kRereads = 3;
constexpr std::chrono::milliseconds kRereadPause{100};

// The file is as it was opened (or last read again) in the facts its data depends on: its size,
// which must also be the size recorded, and its last-write time.
bool unchanged(CCBACK_HBACK h, const platform::FileChangeStamp& now) {
    return now.size == h->FileDataSize && now.size == h->OpenStamp.size &&
           now.mtime_ns == h->OpenStamp.mtime_ns;
}

// The entry's data is all written: its EAs follow (a repeated transfer goes on with them).
RSLTMGR_HRESULT data_done(CCBACK_HBACK h) {
    h->DataDone = TRUE;
    h->OnEas = TRUE;
    return ccback_backup_eas(h);
}

}  // namespace

namespace ccback_detail {

BOOL ccback_check_name(PCSZ name) {
    return ccfilset_compare_names("*.EXE", name) || ccfilset_compare_names("*.DLL", name) ||
                   ccfilset_compare_names("*.INI", name)
               ? TRUE
               : FALSE;
}

APIRET ccback_open_backup_dir(CCBACK_HBACK h, PCSZ path) {
    if (h->IsOpenDisk) return NO_ERROR;
    h->CurrentParent = nullptr;
    return DosSetCurrentDir(path);
}

APIRET ccback_open_backup_file(CCBACK_HBACK h, PCSZ path) {
    if (h->IsOpenDisk) return NO_ERROR;
    ULONG action = 0;
    const ULONG mode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_ACCESS_READONLY;
    APIRET rc = DosOpen(path, &h->FileHandle, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                        mode | OPEN_SHARE_DENYWRITE, nullptr);
    // Programs, libraries and profiles that others hold open are read without the lock.
    if ((rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION) &&
        ccback_check_name(h->CurrentFile->Name)) {
        rc = DosOpen(path, &h->FileHandle, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                     mode | OPEN_SHARE_DENYNONE, nullptr);
    }
    return rc;
}

APIRET ccback_update_info(CCBACK_HBACK h, PCSZ path) {
    FILESTATUS4 info{};
    if (!h->IsDir) {
        if (APIRET rc = platform::query_change_stamp(h->FileHandle, h->OpenStamp)) return rc;
    }
    const APIRET rc = h->IsDir
                          ? DosQueryPathInfo(path, FIL_QUERYEASIZE, &info, sizeof info)
                          : DosQueryFileInfo(h->FileHandle, FIL_QUERYEASIZE, &info, sizeof info);
    if (rc != NO_ERROR) return rc;
    CCFILSET_HANDLE node = h->CurrentFile;
    update_ccfilset_node_info(node, info.attrFile,
                              cvtime_from_fdatetime(info.fdateCreation, info.ftimeCreation),
                              cvtime_from_fdatetime(info.fdateLastAccess, info.ftimeLastAccess),
                              cvtime_from_fdatetime(info.fdateLastWrite, info.ftimeLastWrite),
                              info.cbFile, info.cbFileAlloc, info.cbList);
    h->FileDataSize = h->IsDir ? 0 : info.cbFile;
    h->Flags = entry_flags(info.attrFile, h->IsDir, node);
    return NO_ERROR;
}

APIRET ccback_logical_read_from_disk(CCBACK_HBACK h) {
    if (h->BufferState == CCBACK_BUFFER_FULL) return NO_ERROR;
    h->StartOfBuffer = h->CurrentBuffer;
    h->BufferLength = 0;
    // Never more than the size found at the open: a file that grows is not read past it.
    const ULONG want = std::min(CCBACK_BUFFER_SIZE, h->FileDataSize - h->FileDataRead);
    const bool whole = h->FileDataRead == 0 && want == h->FileDataSize;
    ULONG got = 0;
    APIRET rc = want == 0 ? NO_ERROR : read_source(h->FileHandle, h->CurrentBuffer, want, &got);
    got = std::min(got, want);
    // A file that fits the buffer is read again while it changes, before any of it is written:
    // a log being appended to or a mailbox being saved is usually quiet again a moment later.
    for (ULONG tries = 0; whole && want > 0 && rc == NO_ERROR && tries < kRereads; ++tries) {
        platform::FileChangeStamp now;
        if (platform::query_change_stamp(h->FileHandle, now) != NO_ERROR) break;
        if (got == want && unchanged(h, now)) break;
        h->OpenStamp = now;  // the read again is compared with the file as it is now
        wait_abort_status(kRereadPause);
        ULONG pos = 0;
        if (DosSetFilePtr(h->FileHandle, 0, FILE_BEGIN, &pos) != NO_ERROR) break;
        got = 0;
        rc = read_source(h->FileHandle, h->CurrentBuffer, want, &got);
        got = std::min(got, want);
    }
    h->FileDataRead += got;
    ccback_meta_data(h, h->CurrentBuffer, got);
    if (got > 0) {
        h->BufferLength = got;
        h->BufferState = CCBACK_BUFFER_FULL;
    } else if (rc != NO_ERROR) {
        h->BufferState = CCBACK_BUFFER_RETRY;
    } else {
        h->BufferState = CCBACK_BUFFER_EMPTY;
        h->EndOfFile = TRUE;
        // The file as it is now against the file as it was opened (or last read again): another
        // size or last-write time, or fewer bytes than it had, and the copy may mix old and new
        // bytes. A changed inode time alone (a chmod, an EA an indexer wrote) is no change.
        platform::FileChangeStamp now;
        if (h->FileDataRead != h->FileDataSize ||
            platform::query_change_stamp(h->FileHandle, now) != NO_ERROR || !unchanged(h, now)) {
            h->SourceChanged = TRUE;
        }
    }
    return rc;
}

ULONG ccback_logical_write_to_floppy(CCBACK_HBACK h) {
    if (const ULONG st =
            rewrite_failed_disk(h, h->FileWriteError, h->Fhandle, rewrite_fdlogic_file)) {
        return st;
    }
    if (h->BufferState != CCBACK_BUFFER_FULL) return FDLOGIC_RC_OK;
    ULONG written = 0;
    const ULONG st =
        write_fdlogic_file(h->Fhandle, h->StartOfBuffer, h->BufferLength, &h->Disknum, &written);
    written = std::min(written, h->BufferLength);
    h->StartOfBuffer += written;
    h->BufferLength -= written;
    h->BytesWrittenOk = add_saturating(h->BytesWrittenOk, written);
    add_saturating(CcbackNumBytesWritten, written);
    if (st == FDLOGIC_RC_OK) {
        h->BufferState = CCBACK_BUFFER_EMPTY;
    } else if (st != FDLOGIC_RC_DISK_FULL && st != FDLOGIC_RC_NOT_FOUND) {
        h->FileWriteError = TRUE;
    }
    return st;
}

RSLTMGR_HRESULT close_entry(CCBACK_HBACK h, ULONG state) {
    const bool source_was_open = h->IsOpenDisk;
    if (h->IsOpenDisk) {
        // The handle is released even when the close reports an error; it is never closed twice.
        if (!h->IsDir) DosClose(h->FileHandle);
        h->IsOpenDisk = FALSE;
    }
    if (h->IsOpenTape) {
        EA_DATA_HANDLE ea = h->CurrentEaHandle;
        // An EA left open holds the stream position: the file is closed only after it, or the
        // file would hand an outdated position back to the volume.
        if (ea != nullptr && ea->EaOpen) {
            close_fdlogic_ea(h->Fhandle, ea->hea, CCBACK_EASTATE_INCOMPLETE);
            ea->EaOpen = FALSE;
        }
        CCFILSET_HANDLE node = h->CurrentFile;
        ULONG recorded = state;
        std::string reason;
        if (recorded == CCBACK_STATE_COMPLETE && !(h->DataDone && h->EasDone)) {
            recorded = CCBACK_STATE_INCOMPLETE;
            reason = "it was left before its end";
        }
        // Stored as it was read: every byte is there, but the file changed meanwhile. The
        // restore brings it back (with a warning); the backup names it in its summary.
        const bool changed = recorded == CCBACK_STATE_COMPLETE && h->SourceChanged;
        if (changed) recorded = CCBACK_STATE_CHANGED;
        if (source_was_open && h->IsDir && node->DirInfo->Files == nullptr) {
            recorded = CCBACK_STATE_EMPTY_DIR;
        }
        close_fdlogic_file(h->Volhandle, h->Fhandle, recorded);
        ccback_meta_closed(h, recorded);
        h->Fhandle = nullptr;
        h->IsOpenTape = FALSE;
        h->RecordedState = recorded;
        char path[CCMAXPATH];
        if ((!reason.empty() || changed) && node_path(h->Srcdrive, node, path)) {
            if (changed) {
                log_line(std::string(path) +
                         ": it kept changing while it was read; backed up as it was read.");
                note(CCBACK_NOTE::kChanged, path);
            } else {
                log_line(std::string(path) + ": backed up incomplete, " + reason + ".");
            }
        }
        if (source_was_open) add_saturating(CcbackNumItemsWritten, 1);
    }
    const char* failure = nullptr;
    if (h->CurrentBuffer != nullptr) {
        if (memmgr_free_bytes(h->CurrentBuffer, CCBACK_BUFFER_SIZE, &CCBACK_HEAP) != MEMMGR_OK) {
            failure = source_was_open ? "1001000F" : "10010011";
        }
        h->CurrentBuffer = nullptr;
        h->StartOfBuffer = nullptr;
    }
    if (h->CurrentEaHandle != nullptr && ccback_destroy_ea_handle(h) != MEMMGR_OK && !failure) {
        failure = source_was_open ? "1001000E" : "10010010";
    }
    h->OnEas = FALSE;
    return failure != nullptr ? ccback_internal(failure) : ccback_result(CCBACK_RC_OK);
}

}  // namespace ccback_detail

RSLTMGR_HRESULT ccback_open_backup(CCBACK_HBACK ccback_handle) {
    CCBACK_HBACK h = ccback_handle;
    if (h == nullptr || h->CurrentFile == nullptr) return ccback_internal("1001000D");
    // Opened already (the step is repeated): no second index entry.
    if (h->IsOpenTape) return ccback_result(h->EaLoadCode);
    CCFILSET_HANDLE node = h->CurrentFile;
    char path[CCMAXPATH];
    // The parent becomes the current directory; entries of one listing share it.
    if (h->CurrentParent != node->Parent || node->Parent == nullptr) {
        h->CurrentParent = nullptr;
        if (!parent_path(h, path)) return ccback_dos_error(h, ERROR_FILENAME_EXCED_RANGE);
        if (APIRET rc = DosSetCurrentDir(path)) return ccback_dos_error(h, rc);
        h->CurrentParent = node->Parent;
    }
    if (!node_path(h->Srcdrive, node, path)) return ccback_dos_error(h, ERROR_FILENAME_EXCED_RANGE);
    if (node->IsLink || node->IsNode) return record_special(h, path);

    if (APIRET rc = h->IsDir ? ccback_open_backup_dir(h, path) : ccback_open_backup_file(h, path)) {
        return ccback_dos_error(h, rc);
    }
    h->IsOpenDisk = TRUE;
    if (APIRET rc = ccback_update_info(h, path)) {
        if (rc == ERROR_FILE_TOO_LARGE) log_line(std::string(path) + ": 4 GiB or larger, skipped.");
        return ccback_dos_error(h, rc);
    }
    if (!h->EasLoaded) {
        RSLTMGR_HRESULT r = ccback_load_eas(h, path);
        const ULONG code = get_rsltmgr_code(r);
        if (code == CCBACK_RC_INTERNAL || code == 0) return r;
        destroy_rsltmgr_result(r);
        h->EaLoadCode = code;
        h->EasLoaded = TRUE;
    }

    // The entry and its EA records must fit the index, which has one disk at most.
    const ULONG ea_bytes = h->CurrentEaHandle != nullptr ? h->CurrentEaHandle->IndexBytes : 0;
    const ULONG bytes = add_saturating(entry_index_bytes(node->Name), ea_bytes);
    if (add_saturating(h->IndexSize, bytes) > h->IndexCapacity) return refuse_entry(h);
    const ULONG st = openwrite_fdlogic_file(
        h->Volhandle, &h->Fhandle, node->Name, ULONG(std::strlen(node->Name)), h->Flags,
        node->Attrib, node->TimeCr, node->TimeRead, node->TimeWrite, h->FileDataSize);
    if (st != FDLOGIC_RC_OK) return ccback_floppy_error(h, st);
    h->IndexSize += bytes;
    h->IsOpenTape = TRUE;
    h->EntryRecorded = TRUE;
    ccback_meta_recorded(h, path);
    if (!h->IsDir) {
        h->CurrentBuffer = memmgr_bytes(CCBACK_BUFFER_SIZE, &CCBACK_HEAP);
        if (h->CurrentBuffer == nullptr) return ccback_internal("10010009");
        h->StartOfBuffer = h->CurrentBuffer;
    }
    if (h->EaLoadCode == CCBACK_RC_EA_FAILED) return ea_failed_result(h);
    return ccback_result(CCBACK_RC_OK);
}

RSLTMGR_HRESULT ccback_backup_file(CCBACK_HBACK ccback_handle) {
    CCBACK_HBACK h = ccback_handle;
    if (h == nullptr) return ccback_internal("1001000D");
    h->DiskRequested = FALSE;
    if (!h->IsOpenTape) return ccback_result(CCBACK_RC_OK);
    // A directory has no data: its EAs are all there is to write.
    if (h->OnEas || h->IsDir) return data_done(h);
    ULONG media = FDLOGIC_RC_OK;
    APIRET read = NO_ERROR;
    if (h->BufferState != CCBACK_BUFFER_FULL && !h->EndOfFile)
        read = ccback_logical_read_from_disk(h);
    while (read == NO_ERROR && media == FDLOGIC_RC_OK &&
           (h->BufferState == CCBACK_BUFFER_FULL || h->FileWriteError)) {
        media = ccback_logical_write_to_floppy(h);
        if (media == FDLOGIC_RC_OK && !h->EndOfFile) read = ccback_logical_read_from_disk(h);
    }
    if (media != FDLOGIC_RC_OK) return ccback_floppy_error(h, media);
    if (read != NO_ERROR) return read_error(h, read);
    return data_done(h);
}

RSLTMGR_HRESULT ccback_close_backup(CCBACK_HBACK ccback_handle, ULONG state) {
    if (ccback_handle == nullptr) return ccback_internal("1001000D");
    return close_entry(ccback_handle, state);
}

RSLTMGR_HRESULT skip_ccback_file(CCBACK_HBACK ccback_handle) {
    CCBACK_HBACK h = ccback_handle;
    if (h == nullptr || h->CurrentFile == nullptr) return ccback_internal("1001000D");
    CcbackRecalcStats = TRUE;
    RSLTMGR_HRESULT r = nullptr;
    if (h->IsOpenDisk) {
        r = close_entry(h, CCBACK_STATE_INCOMPLETE);
    } else if (h->IsOpenTape) {
        r = close_entry(h, CCBACK_STATE_SKIPPED);
    }
    if (r != nullptr && get_rsltmgr_code(r) != CCBACK_RC_OK) return r;
    destroy_rsltmgr_result(r);
    // The end of a listing is kept even when nothing else of its last entry is.
    if (!h->EntryRecorded && h->CurrentFile->LastNodeFlag) {
        r = record_placeholder(h);
        if (get_rsltmgr_code(r) != CCBACK_RC_OK) return r;
        destroy_rsltmgr_result(r);
    }
    // A directory not recorded as entered has no listing: nothing below it is opened.
    if (h->IsDir && (!h->EntryRecorded || h->RecordedState == CCBACK_STATE_SKIPPED)) {
        h->NotEntered.insert(h->CurrentFile);
    }
    return ccback_result(CCBACK_RC_OK);
}

void set_ccback_source_reader(CCBACK_SOURCE_READER reader) { source_reader = reader; }
