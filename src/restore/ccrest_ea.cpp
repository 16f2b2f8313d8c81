// The EAs of one item: read from the media one value after the other into an EA list (the EA
// module's), resumable across disk changes, and written to the restored file or folder.
//
// The EA records of an index are untrusted like everything else in it: a name over 255 bytes
// (or over the 250 an attribute name here can carry, or cut short, or holding a zero byte), a
// value over 65535 bytes or over the bytes the EA really holds on the media, an EA not recorded
// as complete, or a list larger than the buffers makes the item's EAs unreadable (0x20330012);
// none of them is written then, and the item's data is restored all the same.
#include <algorithm>
#include <cstring>

#include "restore/ccrest.h"
#include "restore/ccrest_private.h"

namespace ccrest_detail {

namespace {

// An EA record that this system can restore: also a check of the set (read-only) answers for
// the EAs a restore here would lose, such as a name valid in the format (up to 255 bytes) but
// longer than an attribute name here can carry.
bool ea_entry_usable(FDLOGIC_HEAENTRY ea, const char* copied_name) {
    return ea->namesize >= 1 && ea->namesize <= EA_HOST_MAX_NAME &&
           std::strlen(copied_name) == ea->namesize && ea->eadatalen <= EA_MAX_VALUE &&
           ea->eadatalen <= ea->bytecount && ea->eastate == CCREST_EASTATE_COMPLETE;
}

RSLTMGR_HRESULT eas_unreadable(CCREST_HREST h) {
    release_ea_record(h);
    h->OnEas = FALSE;
    return path_result(h, CCREST_RC_EA_FAILED, true);
}

}  // namespace

bool release_ea_record(CCREST_HREST h) {
    R_EA_DATA_HANDLE r = h->CurrentEaHandle;
    if (r == nullptr) return true;
    if (r->EaOpen) {
        close_fdlogic_ea(h->Fhandle, r->hea, 0);
        r->EaOpen = FALSE;
        r->hea = nullptr;
        if (h->ReadOnly && h->Reader != nullptr) {
            h->Reader->ccrest_ea(r->cbName, r->Data, r->ulDataLength);
        }
    }
    bool ok = true;
    if (r->Ea != nullptr) ok = ccea_destroy_handle(r->Ea) == CCEA_OK;
    ok = memmgr_delete(r, &CCREST_HEAP) == MEMMGR_OK && ok;
    h->CurrentEaHandle = nullptr;
    return ok;
}

RSLTMGR_HRESULT ccrest_read_eas(CCREST_HREST h) {
    R_EA_DATA_HANDLE r = h->CurrentEaHandle;
    if (r == nullptr) {
        // Most items have no EAs: they cost no work record.
        if (h->CurrentEntry == nullptr || h->CurrentEntry->ealist == nullptr) {
            h->OnEas = FALSE;
            return make_result(CCREST_RC_NO_EAS);
        }
        r = memmgr_new<R_EA_DATA_STRUCT>(&CCREST_HEAP);
        if (r == nullptr) return internal_error("1000000C");
        if (ccea_create_handle(&r->Ea, CCEA_BUFFER_SIZE, CCEA_BUFFER_SIZE) != CCEA_OK) {
            memmgr_delete(r, &CCREST_HEAP);
            return internal_error("1000000B");
        }
        h->CurrentEaHandle = r;
        h->OnEas = TRUE;
        ULONG eastate = 0;
        if (get_fdlogic_firstea(h->Fhandle, &r->FirstEaEntry, r->cbName, sizeof r->cbName,
                                &r->ulDataLength, &eastate) != FDLOGIC_RC_OK) {
            release_ea_record(h);
            h->OnEas = FALSE;
            return make_result(CCREST_RC_NO_EAS);
        }
        r->EaState = 0;
    }

    while (r->FirstEaEntry != nullptr) {
        if (r->EaState == 0) {
            if (!ea_entry_usable(r->FirstEaEntry, r->cbName)) return eas_unreadable(h);
            const ULONG status = openread_fdlogic_ea(h->Fhandle, &r->hea, r->FirstEaEntry);
            if (status != FDLOGIC_RC_OK) return ccrest_floppy_error(h, status);
            r->EaOpen = TRUE;
            r->ulEaBuffPos = 0;
            r->EaState = 1;
        }
        // The value is read on the handle opened for it, also after a disk change: a new handle
        // would start again at the value's beginning.
        ULONG status = FDLOGIC_RC_OK;
        if (r->ulEaBuffPos < r->ulDataLength) {
            ULONG got = 0;
            status = read_fdlogic_ea(r->hea, r->Data + r->ulEaBuffPos,
                                     r->ulDataLength - r->ulEaBuffPos, &h->Disknum, &got);
            r->ulEaBuffPos += std::min(got, r->ulDataLength - r->ulEaBuffPos);
            if (status == FDLOGIC_RC_CORRECTED) status = FDLOGIC_RC_OK;
        }
        if (status != FDLOGIC_RC_OK) {
            RSLTMGR_HRESULT failed = read_failure(h, status);
            // A damaged value loses the EAs, not the data restored before them.
            if (get_rsltmgr_code(failed) == CCREST_RC_CORRUPTED) {
                destroy_rsltmgr_result(failed);
                return eas_unreadable(h);
            }
            return failed;
        }
        close_fdlogic_ea(h->Fhandle, r->hea, 0);
        r->EaOpen = FALSE;
        r->hea = nullptr;
        if (h->ReadOnly && h->Reader != nullptr) {
            h->Reader->ccrest_ea(r->cbName, r->Data, r->ulDataLength);
        }
        const CCEA_RET added = ccea_add_ea_to_list(r->Ea, r->cbName, r->Data, r->ulDataLength);
        if (added == CCEA_TOO_LARGE) return eas_unreadable(h);
        if (added != CCEA_OK) {
            release_ea_record(h);
            h->OnEas = FALSE;
            return internal_error("1000000D");
        }
        r->EaState = 0;
        ULONG eastate = 0;
        get_fdlogic_nextea(r->FirstEaEntry, &r->FirstEaEntry, r->cbName, sizeof r->cbName,
                           &r->ulDataLength, &eastate);
    }
    return make_result(CCREST_RC_OK);
}

RSLTMGR_HRESULT ccrest_update_eas(CCREST_HREST h) {
    R_EA_DATA_HANDLE r = h->CurrentEaHandle;
    if (r == nullptr) return make_result(CCREST_RC_OK);
    if (h->ReadOnly) {
        // A check of the set writes nothing: the EAs were read, which is all it asks.
        h->OnEas = FALSE;
        release_ea_record(h);
        return make_result(CCREST_RC_OK);
    }
    const ULONG code =
        take_code(ccea_write_eas(r->Ea, h->TargetName, h->IsDir ? HFILE(0) : h->FileHandle));
    h->OnEas = FALSE;
    release_ea_record(h);
    if (code != CCEA_RC_OK) return path_result(h, CCREST_RC_EA_FAILED, true);
    return make_result(CCREST_RC_OK);
}

}  // namespace ccrest_detail
