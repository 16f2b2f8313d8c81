// The target side of one item: the checks of its path, folders entered or created, the overwrite
// policies, the temporary file that becomes the target only when it is complete, the data pump
// from the media into it, and the times and attributes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include "device/fdphys.h"
#include "platform/doscurdir.h"
#include "platform/dosinfo.h"
#include "platform/drives.h"
#include "restore/ccrest.h"
#include "restore/ccrest_private.h"

namespace ccrest_detail {

namespace {

constexpr ULONG kOpenMode = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE |
                            OPEN_FLAGS_SEQUENTIAL | OPEN_FLAGS_FAIL_ON_ERROR;

// The index reader copies names into CCREST_NAMESIZE bytes; a name it had to cut, or one that
// holds a zero byte, is not the name that was backed up.
bool name_is_whole(CCFILSET_HANDLE node) {
    const FDLOGIC_HVOLENTRY e = node->CurrentEntry;
    return e == nullptr || e->namesize == std::strlen(node->Name);
}

// A time at the resolution of the packed date and time words (two seconds).
CVTIME_TIMESTAMP at_two_seconds(CVTIME_TIMESTAMP t) {
    FDATE date{};
    FTIME time{};
    cvtime_to_fdatetime(t, &date, &time);
    return cvtime_from_fdatetime(date, time);
}

// Whether the backup copy of `node` was written later than the file whose status is `there`;
// equal times keep the file. Both sides at the format's two-second resolution.
bool backup_is_newer(CCFILSET_HANDLE node, const FILESTATUS3& there) {
    return at_two_seconds(node->TimeWrite) >
           cvtime_from_fdatetime(there.fdateLastWrite, there.ftimeLastWrite);
}

// Closes a handle the engine holds; the handle counts as closed whatever DosClose answers.
APIRET close_handle(HFILE& hf) {
    if (hf == 0) return NO_ERROR;
    const APIRET rc = DosClose(hf);
    hf = 0;
    return rc;
}

// A new, empty file beside the target, made exclusively: never an existing file, never through
// a link. Its name starts with a dot and names this program, so that a file left by a crash is
// recognisable. With `first`, the new name is a further name of that file instead (no handle).
APIRET create_temp_file(CCREST_HREST h, const CCREST_FIRST_LINK* first = nullptr) {
    char folder[CCREST_PATHSIZE];
    if (!ccrest_full_path_parent(folder, h)) return ERROR_FILENAME_EXCED_RANGE;
    std::size_t len = std::strlen(folder);
    if (len > 0 && folder[len - 1] == '\\') folder[--len] = '\0';
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[CCREST_PATHSIZE];
        const int n = std::snprintf(name, sizeof name, "%s\\.corvane-restore-%08x.tmp", folder,
                                    unsigned(random()));
        if (n < 0 || std::size_t(n) >= sizeof name) return ERROR_FILENAME_EXCED_RANGE;
        // Room is taken as the data arrive, never reserved for the size the index gives: a
        // damaged or hostile size (4 GiB for a few bytes) would fill the target before a byte
        // of the entry was read.
        ULONG action = 0;
        // Only its owner can open it while it fills: its final mode comes when it is complete.
        const APIRET rc =
            first != nullptr
                ? platform::create_hardlink(name, first->path.c_str(), first->dev, first->ino)
                : DosOpen(name, &h->FileHandle, &action, 0,
                    FILE_OWNER_ONLY | (meta_sparse(h) ? FILE_SPARSE : 0),
                    OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, kOpenMode, nullptr);
        if (rc == ERROR_OPEN_FAILED) continue;  // the name is taken: another one
        if (rc != NO_ERROR) {
            h->FileHandle = 0;
            return rc;
        }
        std::memcpy(h->TempName, name, std::size_t(n) + 1);
        return NO_ERROR;
    }
    return ERROR_OPEN_FAILED;
}

// The target is one of the floppy drives' media on the target drive, or lies beneath one.
bool reaches_floppy_medium(CCREST_HREST h) {
    const std::string_view path(h->TargetName);
    for (const std::string& place : h->FloppyPlaces) {
        if (path.substr(0, place.size()) != place) continue;
        if (path.size() == place.size() || place.back() == '\\' || path[place.size()] == '\\')
            return true;
    }
    return false;
}

}  // namespace

RSLTMGR_HRESULT check_target(CCREST_HREST h) {
    bool valid = true;
    for (CCFILSET_HANDLE node = h->CurrentFile; node != nullptr && node->Parent != nullptr;
         node = node->Parent) {
        if (platform::check_path_component(node->Name) != NO_ERROR || !name_is_whole(node)) {
            valid = false;
        }
    }
    if (!ccrest_full_path(h->TargetName, h)) {
        // Too long for a path: the message shows the drive and the item's own name.
        std::snprintf(h->TargetName, sizeof h->TargetName, "%c:\\...\\%s", char(h->Srcdrive),
                      h->CurrentFile->Name);
        valid = false;
    }
    // The floppy drives' own media (an image-set folder inside the target drive's folder) are
    // never written by a restore: that would overwrite the set being read, or another one.
    if (valid && !h->ReadOnly && reaches_floppy_medium(h)) valid = false;
    if (!valid) return path_result(h, CCREST_RC_INVALID_NAME, true);
    return make_result(CCREST_RC_OK);
}

RSLTMGR_HRESULT open_target_dir(CCREST_HREST h) {
    platform::EntryKind kind{};
    FILESTATUS3 info{};
    const APIRET found = platform::query_entry(h->TargetName, kind, info);
    if (found != NO_ERROR && found != ERROR_FILE_NOT_FOUND) return ccrest_dos_error(h, found);
    const bool is_dir = found == NO_ERROR && kind == platform::EntryKind::Directory;
    if (!h->DirDecided) {
        // Decided once per item: a folder this restore created on an earlier try of the step is
        // still its own.
        h->DirAlreadyExists = is_dir ? TRUE : FALSE;
        h->DirDecided = TRUE;
    }
    if (!is_dir) {
        // Anything else of that name (a file, a link) stays: the folder cannot be made.
        // Only its owner can enter it until its contents are done and it gets its own mode:
        // a private folder is never open on the way.
        // A folder without a recorded mode is made as any new folder here.
        const platform::HostMetaChange meta = meta_change(h, true);
        if (const APIRET rc = platform::create_dir(h->TargetName, meta.set_mode ? 0700 : 0777))
            return ccrest_dos_error(h, rc);
        h->Wrote = TRUE;
        CCFILSET_HANDLE node = h->CurrentFile;
        ULONG depth = 0;
        for (CCFILSET_HANDLE n = node; n != nullptr && n->Parent != nullptr; n = n->Parent) ++depth;
        h->CreatedDirs.push_back(
            {h->TargetName, depth, node->TimeCr, node->TimeRead, node->TimeWrite, meta});
        RSLTMGR_HRESULT r = ccrest_update_date(h, 0, h->TargetName);
        if (get_rsltmgr_code(r) != CCREST_RC_OK) return r;
        destroy_rsltmgr_result(r);
    }
    if (const APIRET rc = DosSetCurrentDir(h->TargetName)) return ccrest_dos_error(h, rc);
    return make_result(CCREST_RC_OK);
}

// ---- The data pump ----------------------------------------------------------------------------

namespace {

// One read of the item's data from the media: nothing once its bytes are all read, else at most
// what is left of it; a block that had to be corrected counts as read.
ULONG DosReadImitation(FDLOGIC_HFILE Fhandle, PBYTE buffer, ULONG bytes_to_read, PULONG BytesRead,
                       PULONG BytesToGo, PULONG disknum) {
    *BytesRead = 0;
    if (*BytesToGo == 0) return FDLOGIC_RC_OK;
    ULONG status =
        read_fdlogic_file(Fhandle, buffer, std::min(bytes_to_read, *BytesToGo), disknum, BytesRead);
    if (status == FDLOGIC_RC_CORRECTED) status = FDLOGIC_RC_OK;
    *BytesToGo -= std::min(*BytesRead, *BytesToGo);
    return status;
}

ULONG read_into_buffer(CCREST_HREST h) {
    const bool after_empty_read = h->BufferState == 1;
    if (!after_empty_read) {
        h->StartOfBuffer = h->CurrentBuffer;
        h->BufferLength = 0;
        h->EndOfFile = FALSE;
    }
    ULONG got = 0;
    const ULONG status =
        DosReadImitation(h->Fhandle, h->CurrentBuffer + h->BufferLength,
                         CCREST_BUFFER_SIZE - h->BufferLength, &got, &h->BytesToGo, &h->Disknum);
    if (got > 0) {
        meta_data(h, h->CurrentBuffer + h->BufferLength, got);
        h->BufferLength += got;
        h->BufferState = 2;
    } else if (status == FDLOGIC_RC_OK) {
        h->EndOfFile = TRUE;
        h->BufferState = 0;
    } else {
        h->BufferState = 1;
    }
    if (after_empty_read) h->StartOfBuffer = h->CurrentBuffer;
    return status;
}

// Counts `put` bytes of the current item as written.
void count_written(CCREST_HREST h, ULONG put) {
    h->BytesWrittenOk += put;
    CcrestNumBytesWritten += put;
}

// Writes `length` bytes at `start` to the temporary file; both follow the bytes written, also
// when a write then fails.
APIRET write_out(CCREST_HREST h, PBYTE& start, ULONG& length) {
    ULONG put = 0;
    const APIRET rc = write_whole(h->FileHandle, start, length, &put);
    count_written(h, put);
    start += put;
    length -= put;
    return rc;
}

// Writes the bytes still pending from the piece before, then the buffered bytes, to the
// temporary file. Bytes written count at once, also when the write then fails (they leave the
// buffer, the rest waits for the repeated step).
RSLTMGR_HRESULT ccrest_logical_write_to_disk(CCREST_HREST h) {
    if (h->ReadOnly) {
        // A check of the set: the bytes go to the reader, not to a file.
        if (h->Reader != nullptr) h->Reader->ccrest_data(h->StartOfBuffer, h->BufferLength);
        count_written(h, h->BufferLength);
        h->BufferLength = 0;
    }
    if (const APIRET rc = write_out(h, h->PendingStart, h->PendingLength))
        return ccrest_dos_error(h, rc);
    if (const APIRET rc = write_out(h, h->StartOfBuffer, h->BufferLength))
        return ccrest_dos_error(h, rc);
    h->BufferState = 0;
    h->StartOfBuffer = h->CurrentBuffer;
    return make_result(CCREST_RC_OK);
}

// Whether the buffered bytes can be written behind the read of the next piece: there is a next
// piece, a second buffer and nothing left over from a failed write.
bool can_write_behind(CCREST_HREST h) {
    return !h->ReadOnly && h->SpareBuffer != nullptr && h->PendingLength == 0 &&
           h->BufferState == 2 && h->BufferLength > 0 && h->BytesToGo > 0;
}

// Hands the buffered bytes to the writer thread and reads the next piece into the other buffer
// meanwhile; *status is the read's. What the writer could not write stays pending, to be
// written before the piece just read; *rc is the write's result. false when no writer thread
// could be started: nothing was done.
bool write_behind(CCREST_HREST h, ULONG* status, APIRET* rc) {
    if (!start_background_write(h, h->StartOfBuffer, h->BufferLength)) return false;
    h->PendingStart = h->StartOfBuffer;
    h->PendingLength = h->BufferLength;
    std::swap(h->CurrentBuffer, h->SpareBuffer);
    h->BufferState = 0;
    *status = read_into_buffer(h);
    ULONG put = 0;
    *rc = wait_background_write(h, &put);
    put = std::min(put, h->PendingLength);
    count_written(h, put);
    h->PendingStart += put;
    h->PendingLength -= put;
    return true;
}

}  // namespace

RSLTMGR_HRESULT pump_data(CCREST_HREST h) {
    ULONG status = FDLOGIC_RC_OK;
    if (h->BufferState != 2) status = read_into_buffer(h);
    while (status == FDLOGIC_RC_OK && (!h->EndOfFile || h->PendingLength > 0)) {
        if (can_write_behind(h)) {
            APIRET rc = NO_ERROR;
            if (write_behind(h, &status, &rc)) {
                if (rc != NO_ERROR) return ccrest_dos_error(h, rc);
                continue;
            }
            // No thread to be had: this item is written by the engine itself.
            memmgr_free_bytes(h->SpareBuffer, CCREST_BUFFER_SIZE, &CCREST_HEAP);
            h->SpareBuffer = nullptr;
        }
        RSLTMGR_HRESULT w = ccrest_logical_write_to_disk(h);
        if (get_rsltmgr_code(w) != CCREST_RC_OK) return w;
        destroy_rsltmgr_result(w);
        status = read_into_buffer(h);
    }
    if (status != FDLOGIC_RC_OK) return read_failure(h, status);
    return make_result(CCREST_RC_OK);
}

RSLTMGR_HRESULT read_failure(CCREST_HREST h, ULONG status) {
    if (status == FDLOGIC_RC_NOT_FOUND && (h->Disknum == 0 || h->Disknum > h->Diskseqid)) {
        // The index places the data on a disk the set does not have: the entry is damaged.
        return make_result(CCREST_RC_CORRUPTED);
    }
    if (status == FDLOGIC_RC_BAD_MEDIA) {
        // Damage of one entry skips that entry; only a disk that cannot be read at all stops.
        const char drive = h->Volhandle != nullptr ? h->Volhandle->drive : 0;
        if (drive == 'A' || drive == 'B') {
            USHORT mediaid = FDPHYS_MEDIA_UNKNOWN;
            if (query_fdphys_media(drive, &mediaid) != FDPHYS_RC_OK ||
                mediaid != h->Volhandle->mediaid) {
                return make_result(CCREST_RC_UNREADABLE);
            }
        }
        return make_result(CCREST_RC_CORRUPTED);
    }
    return ccrest_floppy_error(h, status);
}

// ---- Finishing ------------------------------------------------------------------------------

RSLTMGR_HRESULT ccrest_update_date(CCREST_HREST h, ULONG file_or_dir, PCSZ path) {
    CCFILSET_HANDLE node = h->CurrentFile;
    if (node == nullptr) return internal_error("10000010");
    // The temporary file is the engine's own, a plain file whose sizes setting leaves alone:
    // only a folder's record is read first, to write its attribute back unchanged.
    FILESTATUS3 info{};
    APIRET rc =
        file_or_dir == 1 ? NO_ERROR : DosQueryPathInfo(path, FIL_STANDARD, &info, sizeof info);
    if (rc != NO_ERROR) return ccrest_dos_error(h, rc);
    cvtime_to_fdatetime(node->TimeCr, &info.fdateCreation, &info.ftimeCreation);
    cvtime_to_fdatetime(node->TimeRead, &info.fdateLastAccess, &info.ftimeLastAccess);
    cvtime_to_fdatetime(node->TimeWrite, &info.fdateLastWrite, &info.ftimeLastWrite);
    rc = file_or_dir == 1 ? DosSetFileInfo(h->FileHandle, FIL_STANDARD, &info, sizeof info)
                          : DosSetPathInfo(path, FIL_STANDARD, &info, sizeof info, DSPI_WRTTHRU);
    if (rc != NO_ERROR) return ccrest_dos_error(h, rc);
    return make_result(CCREST_RC_OK);
}

RSLTMGR_HRESULT finish_file(CCREST_HREST h) {
    if (const std::string* target = meta_link(h)) {
        // Made beside the name and renamed into place, with its owner and times: what stood
        // there is replaced only as the overwrite policy allowed, and never written through.
        platform::HostMetaChange change = meta_change(h, false);
        change.set_mode = false;
        if (const APIRET rc = platform::create_link(h->TargetName, *target, change,
                                                    h->Replacing != FALSE)) {
            return ccrest_dos_error(h, rc);
        }
        h->Wrote = TRUE;
        close_handle(h->TargetLock);
        return make_result(CCREST_RC_OK);
    }
    if (const CVEXT_META* node = meta_node(h)) {
        // Made as a link is, with its mode (as a file's: the umask and set-id rules apply).
        // Only root makes device nodes: anyone else's restore fails on them.
        const platform::HostNode made{node->node, node->major, node->minor};
        if (const APIRET rc = platform::create_node(h->TargetName, made, meta_change(h, false),
                                                    h->Replacing != FALSE)) {
            return ccrest_dos_error(h, rc);
        }
        h->Wrote = TRUE;
        close_handle(h->TargetLock);
        return make_result(CCREST_RC_OK);
    }
    // A further name of a file restored before (made as the temporary file) shares that file's
    // data, EAs, mode, owner and times: it only takes the target's place.
    const bool further_name = meta_hardlink(h) != nullptr;
    // Times first, through the file; then the file is closed; the read-only attribute comes
    // last of all, since a read-only file no longer takes EAs or times for a user who is not
    // root; then the file takes the target's place in one step.
    if (!h->TimesSet && !further_name) {
        // Times to the nanosecond, when the set has them, come with the mode below.
        if (!meta_has_times(h)) {
            RSLTMGR_HRESULT r = ccrest_update_date(h, 1, nullptr);
            if (get_rsltmgr_code(r) != CCREST_RC_OK) return r;
            destroy_rsltmgr_result(r);
        }
        h->TimesSet = TRUE;
    }
    // Owner, mode and times through the open file; the file was its owner's alone until now.
    if (!h->AttribSet && h->FileHandle != 0) {
        if (const APIRET rc = platform::apply_handle_meta(h->FileHandle, meta_change(h, false)))
            return ccrest_dos_error(h, rc);
        h->AttribSet = TRUE;
    }
    meta_first_link(h);
    if (h->FileHandle != 0) {
        if (const APIRET rc = close_handle(h->FileHandle)) {
            // The close failed: what was written cannot be trusted to be on the disk.
            discard_file(h);
            h->IsOpenDisk = FALSE;
            return ccrest_dos_error(h, rc);
        }
    }
    // A file that takes an existing file's place is on the disk before it does: it waits for
    // its batch (ccrest.h). New files are written to the disk when the session ends.
    if (h->Replacing) {
        join_batch(h);
        return make_result(CCREST_RC_OK);
    }
    if (const APIRET rc = platform::replace_file(h->TempName, h->TargetName)) {
        return ccrest_dos_error(h, rc);
    }
    h->Wrote = TRUE;
    h->TempName[0] = '\0';
    close_handle(h->TargetLock);
    return make_result(CCREST_RC_OK);
}

void keep_damaged_file(CCREST_HREST h) {
    close_handle(h->FileHandle);
    if (h->TempName[0] == '\0') return;
    const std::string kept = std::string(h->TargetName) + ".damaged";
    if (platform::replace_file(h->TempName, kept.c_str()) == NO_ERROR) {
        h->TempName[0] = '\0';
        ccrest_log_line(std::string(h->TargetName) + ": the damaged data is kept as " + kept + ".");
    }
}

void discard_file(CCREST_HREST h) {
    close_handle(h->FileHandle);
    if (h->TempName[0] != '\0') {
        DosForceDelete(h->TempName);
        h->TempName[0] = '\0';
    }
    close_handle(h->TargetLock);
    CcrestNumBytesWritten -= std::min<ULONG>(h->BytesWrittenOk, CcrestNumBytesWritten);
    h->BytesWrittenOk = 0;
    h->BufferState = 0;
    h->BufferLength = 0;
    h->PendingLength = 0;
}

void apply_created_dir_times(CCREST_HREST h) {
    std::stable_sort(
        h->CreatedDirs.begin(), h->CreatedDirs.end(),
        [](const CCREST_CREATED_DIR& a, const CCREST_CREATED_DIR& b) { return a.depth > b.depth; });
    for (const CCREST_CREATED_DIR& d : h->CreatedDirs) {
        FILESTATUS3 info{};
        if (DosQueryPathInfo(d.path.c_str(), FIL_STANDARD, &info, sizeof info) != NO_ERROR)
            continue;
        cvtime_to_fdatetime(d.create_time, &info.fdateCreation, &info.ftimeCreation);
        cvtime_to_fdatetime(d.read_time, &info.fdateLastAccess, &info.ftimeLastAccess);
        cvtime_to_fdatetime(d.write_time, &info.fdateLastWrite, &info.ftimeLastWrite);
        DosSetPathInfo(d.path.c_str(), FIL_STANDARD, &info, sizeof info, DSPI_WRTTHRU);
        platform::apply_path_meta(d.path.c_str(), d.meta);
    }
    h->CreatedDirs.clear();
}

}  // namespace ccrest_detail

using namespace ccrest_detail;

RSLTMGR_HRESULT ccrest_open_restore_file(CCREST_HREST h, ULONG overwrite_flag) {
    if (overwrite_flag > CCREST_OVERWRITE_IFNEWER) return nullptr;
    platform::EntryKind kind{};
    FILESTATUS3 info{};
    const APIRET found = platform::query_entry(h->TargetName, kind, info);
    if (found != NO_ERROR && found != ERROR_FILE_NOT_FOUND) return ccrest_dos_error(h, found);
    const bool exists = found == NO_ERROR;

    h->Replacing = exists ? TRUE : FALSE;
    if (exists) {
        switch (overwrite_flag) {
            case CCREST_OVERWRITE_NO:
                return make_result(CCREST_RC_NOT_OVERWRITTEN);
            case CCREST_OVERWRITE_PROMPT:
                return path_result(h, CCREST_RC_FILE_EXISTS, false);
            case CCREST_OVERWRITE_IFNEWER:
                if (!backup_is_newer(h->CurrentFile, info))
                    return make_result(CCREST_RC_NOT_OVERWRITTEN);
                break;
            default:
                break;
        }
        if (kind == platform::EntryKind::Directory || kind == platform::EntryKind::Other) {
            return ccrest_dos_error(h, ERROR_ACCESS_DENIED);
        }
        if (kind == platform::EntryKind::File && h->TargetLock == 0) {
            // The file to be replaced is held with deny read-write until its replacement is in
            // place: one another program keeps open (locked) is left alone, and so is one the
            // user made read-only.
            ULONG action = 0;
            const APIRET rc =
                DosOpen(h->TargetName, &h->TargetLock, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, kOpenMode, nullptr);
            if (rc != NO_ERROR) {
                h->TargetLock = 0;
                return ccrest_dos_error(h, rc);
            }
        }
    }
    // A link, FIFO, device or further name of a file is made whole when the item closes: it has
    // no data to fill a file.
    if (meta_link(h) != nullptr || meta_node(h) != nullptr) return make_result(CCREST_RC_OK);
    if (const CCREST_FIRST_LINK* first = meta_hardlink(h); first != nullptr && h->TempName[0] == '\0') {
        // The further name is made beside the target as its temporary file. Where it cannot be
        // (a file system without hard links, another one, a file with all the names it can
        // have) the entry is restored from its own copy of the data.
        if (create_temp_file(h, first) != NO_ERROR) meta_hardlink_failed(h);
    }
    if (h->FileHandle == 0 && h->TempName[0] == '\0') {
        if (const APIRET rc = create_temp_file(h)) {
            close_handle(h->TargetLock);
            return ccrest_dos_error(h, rc);
        }
    }
    return make_result(CCREST_RC_OK);
}

CCREST_PLAN ccrest_plan_file(PCSZ target, CCFILSET_HANDLE node, ULONG overwrite_flag) {
    platform::EntryKind kind{};
    FILESTATUS3 info{};
    const APIRET found = platform::query_entry(target, kind, info);
    // Nothing there, or its folder not yet: the restore makes the folders on the way.
    if (found == ERROR_FILE_NOT_FOUND || found == ERROR_PATH_NOT_FOUND) return CCREST_PLAN::kNew;
    if (found != NO_ERROR) return CCREST_PLAN::kRefused;
    switch (overwrite_flag) {
        case CCREST_OVERWRITE_NO:
            return CCREST_PLAN::kKeep;
        case CCREST_OVERWRITE_PROMPT:
            return CCREST_PLAN::kAsk;
        case CCREST_OVERWRITE_IFNEWER:
            if (!backup_is_newer(node, info)) return CCREST_PLAN::kKeep;
            break;
        default:
            break;
    }
    return kind == platform::EntryKind::File || kind == platform::EntryKind::Link
               ? CCREST_PLAN::kReplace
               : CCREST_PLAN::kRefused;
}
