// The EA steps of the backup: an entry's EAs read when it is opened, and written after its data,
// one media EA entry per attribute, resumable at a disk change or a failed disk write.
#include <cstring>
#include <string>

#include "backup/ccback_private.h"

namespace ccback_detail {

RSLTMGR_HRESULT ea_failed_result(CCBACK_HBACK h) {
    char path[CCMAXPATH];
    if (!node_path(h->Srcdrive, h->CurrentFile, path)) path[0] = 0;
    return create_rsltmgr_result(CCBACK_RC_EA_FAILED, ULONG(std::strlen(path) + 1), path);
}

ULONG ccback_destroy_ea_handle(CCBACK_HBACK h) {
    EA_DATA_HANDLE ea = h->CurrentEaHandle;
    if (ea == nullptr) return MEMMGR_OK;
    ULONG rc = MEMMGR_OK;
    if (ea->Ea != nullptr && ccea_destroy_handle(ea->Ea) != CCEA_OK) rc = MEMMGR_FAILED;
    if (memmgr_delete(ea, &CCBACK_HEAP) != MEMMGR_OK) rc = MEMMGR_FAILED;
    h->CurrentEaHandle = nullptr;
    return rc;
}

RSLTMGR_HRESULT ccback_load_eas(CCBACK_HBACK h, PCSZ path) {
    // The list is read first: the record, with room for a whole value, is only made for an
    // entry that has EAs.
    CCEA_HANDLE list = nullptr;
    if (ccea_create_handle(&list, CCEA_BUFFER_SIZE, CCEA_BUFFER_SIZE) != CCEA_OK) {
        return ccback_internal("1001000B");
    }
    // A directory's EAs are read by its path, a file's through its open handle.
    RSLTMGR_HRESULT r =
        h->IsDir ? ccea_read_eas(list, path, 0) : ccea_read_eas(list, nullptr, h->FileHandle);
    const ULONG code = get_rsltmgr_code(r);
    destroy_rsltmgr_result(r);
    if (code != CCEA_RC_OK) {
        if (ccea_destroy_handle(list) != CCEA_OK) return ccback_internal("1001000A");
        return code == CCEA_RC_NO_EAS ? ccback_result(CCBACK_RC_OK) : ea_failed_result(h);
    }
    EA_DATA_HANDLE ea = memmgr_new<EA_DATA_STRUCT>(&CCBACK_HEAP);
    if (ea == nullptr) {
        ccea_destroy_handle(list);
        return ccback_internal("1001000C");
    }
    h->CurrentEaHandle = ea;
    ea->Ea = list;
    ea->EaState = CCBACK_EA_NONE_TAKEN;
    ea->ulEaBuffPos = 0;
    ea->EaError = FALSE;
    // What the entry's EA records will take in the index, before anything is recorded.
    ULONG namelen = 0;
    for (CCEA_RET rc = get_first_ea_info(list, nullptr, &namelen, nullptr, nullptr); rc == CCEA_OK;
         rc = get_next_ea_info(list, nullptr, &namelen, nullptr, nullptr)) {
        ea->IndexBytes = add_saturating(ea->IndexBytes, FDLOGIC_EA_RECORD_SIZE + namelen);
    }
    return ccback_result(CCBACK_RC_OK);
}

CCEA_RET ccback_read_eas_from_buffer(CCBACK_HBACK h) {
    EA_DATA_HANDLE ea = h->CurrentEaHandle;
    USHORT type = 0;
    CCEA_RET rc =
        ea->EaState == CCBACK_EA_NONE_TAKEN
            ? get_first_ea_info(ea->Ea, ea->cbName, &ea->ulNameLength, &ea->ulDataLength, &type)
            : get_next_ea_info(ea->Ea, ea->cbName, &ea->ulNameLength, &ea->ulDataLength, &type);
    if (rc == CCEA_OK) rc = get_ea_data(ea->Ea, ea->Data, sizeof ea->Data);
    if (rc == CCEA_OK) {
        ea->ulEaBytesWritten = 0;
        ea->EaState = CCBACK_EA_LOADED;
        return CCEA_OK;
    }
    ea->ulNameLength = 0;
    ea->ulDataLength = 0;
    ea->cbName[0] = 0;
    ea->ulEaBuffPos = 0;
    ea->ulEaBytesWritten = 0;
    ea->EaState = CCBACK_EA_DONE;
    return rc;
}

ULONG ccback_write_eas_to_tape(CCBACK_HBACK h) {
    EA_DATA_HANDLE ea = h->CurrentEaHandle;
    if (const ULONG st = rewrite_failed_disk(h, ea->EaError, ea->hea, rewrite_fdlogic_ea)) {
        return st;
    }
    if (ea->EaState != CCBACK_EA_LOADED) return FDLOGIC_RC_OK;
    ULONG written = 0;
    const ULONG rest = ea->ulDataLength - ea->ulEaBytesWritten;
    const ULONG st =
        write_fdlogic_ea(ea->hea, ea->Data + ea->ulEaBytesWritten, rest, &h->Disknum, &written);
    ea->ulEaBytesWritten += written < rest ? written : rest;
    if (st == FDLOGIC_RC_OK) {
        ea->EaState = CCBACK_EA_DONE;
    } else if (st != FDLOGIC_RC_DISK_FULL && st != FDLOGIC_RC_NOT_FOUND) {
        ea->EaError = TRUE;
    }
    return st;
}

RSLTMGR_HRESULT ccback_backup_eas(CCBACK_HBACK h) {
    EA_DATA_HANDLE ea = h->CurrentEaHandle;
    if (ea == nullptr) {
        h->OnEas = FALSE;
        h->EasDone = TRUE;
        return ccback_result(CCBACK_RC_OK);
    }
    ULONG st = FDLOGIC_RC_OK;
    CCEA_RET load = CCEA_OK;  // an EA is loaded and waits to be written
    if (ea->EaState != CCBACK_EA_LOADED) {
        if (ea->EaState == CCBACK_EA_DONE && ea->EaOpen) {
            close_fdlogic_ea(h->Fhandle, ea->hea, CCBACK_EASTATE_COMPLETE);
            ea->EaOpen = FALSE;
        }
        load = ccback_read_eas_from_buffer(h);
    }
    while (st == FDLOGIC_RC_OK && load == CCEA_OK) {
        if (!ea->EaOpen) {
            st = openwrite_fdlogic_ea(h->Fhandle, ea->cbName, ea->ulNameLength, ea->ulDataLength,
                                      &ea->hea);
            if (st != FDLOGIC_RC_OK) break;
            ea->EaOpen = TRUE;
        }
        st = ccback_write_eas_to_tape(h);
        if (st != FDLOGIC_RC_OK) break;
        close_fdlogic_ea(h->Fhandle, ea->hea, CCBACK_EASTATE_COMPLETE);
        ea->EaOpen = FALSE;
        load = ccback_read_eas_from_buffer(h);
    }
    if (st != FDLOGIC_RC_OK) return ccback_floppy_error(h, st);
    if (load != CCEA_NO_MORE_EAS) return ccback_internal("10010012");
    h->OnEas = FALSE;
    h->EasDone = TRUE;
    return ccback_result(CCBACK_RC_OK);
}

}  // namespace ccback_detail
