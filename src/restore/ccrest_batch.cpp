// The batch of finished files that replace existing ones: each waits under its temporary name
// until one sync of the file system has put the data of the whole batch on the disk, and only
// then takes its target's place. A flush a file would cost a journal commit each (some
// milliseconds); a batch shares one sync.
#include <algorithm>
#include <string>

#include "platform/doserror.h"
#include "platform/dosfile.h"
#include "restore/ccrest.h"
#include "restore/ccrest_private.h"

namespace ccrest_detail {

void join_batch(CCREST_HREST h) {
    const CCFILSET_HANDLE node = h->CurrentFile;
    h->Batch.push_back({h->TempName, h->TargetName, h->TargetLock, h->BytesWrittenOk,
                        node != nullptr ? ULONG(node->FileState) : 0});
    h->BatchBytes += h->BytesWrittenOk;
    h->TempName[0] = '\0';
    h->TargetLock = 0;
    h->Wrote = TRUE;
}

bool batch_full(CCREST_HREST h) {
    return h->Batch.size() >= CCREST_BATCH_FILES || h->BatchBytes >= CCREST_BATCH_BYTES;
}

void put_batch(CCREST_HREST h) {
    if (h->Batch.empty()) return;
    // The data of every file of the batch goes to the disk before any of them replaces a file.
    const APIRET synced = platform::sync_drive(char(h->Srcdrive));
    const std::string sync_reason = synced != NO_ERROR ? take_dos_error_reason() : std::string();
    for (CCREST_WAITING_FILE& w : h->Batch) {
        APIRET rc = synced;
        if (rc == NO_ERROR) rc = platform::replace_file(w.temp.c_str(), w.target.c_str());
        if (w.lock != 0) DosClose(w.lock);
        if (rc == NO_ERROR) {
            count_restored(w.target, w.state);
            continue;
        }
        // Not on the disk for certain, or not in place: the file that was there stays.
        std::string reason = synced != NO_ERROR ? sync_reason : take_dos_error_reason();
        DosForceDelete(w.temp.c_str());
        CcrestNumBytesWritten -= std::min<ULONG>(w.bytes, CcrestNumBytesWritten);
        if (reason.empty()) {
            reason = rc == ERROR_ACCESS_DENIED    ? "something that is not a file is in its place"
                     : rc == ERROR_PATH_NOT_FOUND ? "its folder is gone"
                                                  : "error " + std::to_string(rc);
        }
        ccrest_log_line(w.target + ": the restored file could not take the place of the file " +
                        "there (" + reason + "); what is there stays.");
        note_restored(CCREST_NOTE::kNotPlaced, w.target);
    }
    h->Batch.clear();
    h->BatchBytes = 0;
    // Their new entries reach the disk with the next batch's sync, or the session's last.
}

}  // namespace ccrest_detail
