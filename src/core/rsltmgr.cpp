/*
 * Keeps result records on a private heap. init_rsltmgr creates the heap once and sets a flag that
 * create_rsltmgr_result checks before it allocates. Each record takes two blocks from that heap:
 * the record itself and, when information was given, a copy of its bytes. destroy_rsltmgr_result
 * hands both back to the same heap, while the query functions only read the code and the
 * information.
 */
#include "core/rsltmgr.h"

#include <cstring>

#include "core/memmgr.h"

namespace {
MEMMGR_HEAP RSLTMGR_HEAP;
BOOL RsltmgrInitCalled = FALSE;

// Maps a 4-bit field value of 0 to 4 onto 1 to 5, and every value from 5 to 15 onto 6.
ULONG class_of_field(ULONG field) { return field <= 4 ? field + 1 : 6; }
}  // namespace

BOOL init_rsltmgr(ULONG heapsize) {
    // A second call keeps the existing heap and the records in it, whatever `heapsize` is.
    if (RsltmgrInitCalled) return TRUE;
    if (init_memmgr(heapsize, &RSLTMGR_HEAP) != MEMMGR_OK) return FALSE;
    RsltmgrInitCalled = TRUE;
    return TRUE;
}

BOOL deinit_rsltmgr() {
    // When the heap cannot be released, the flag stays TRUE, so the manager still counts as
    // initialised.
    if (!RsltmgrInitCalled || deinit_memmgr(&RSLTMGR_HEAP) != MEMMGR_OK) return FALSE;
    RsltmgrInitCalled = FALSE;
    return TRUE;
}

RSLTMGR_HRESULT create_rsltmgr_result(ULONG code, ULONG infosize, const void* info) {
    if (!RsltmgrInitCalled) return nullptr;
    RSLTMGR_HRESULT result = memmgr_new<RSLTMGR_RESULT>(&RSLTMGR_HEAP);
    if (result == nullptr) return nullptr;
    result->Code = code;
    if (infosize > 0) {
        result->Info = memmgr_copy_bytes(info, infosize, &RSLTMGR_HEAP);
        if (result->Info == nullptr) {
            // Freeing the record when the copy fails means a failed create leaves nothing
            // allocated.
            memmgr_delete(result, &RSLTMGR_HEAP);
            return nullptr;
        }
        result->InfoSize = infosize;
    }
    return result;
}

BOOL destroy_rsltmgr_result(RSLTMGR_HRESULT result) {
    if (result == nullptr) return FALSE;
    // The copy is freed first, so if this fails the record is still allocated and reachable
    // through the handle.
    if (memmgr_free_bytes(result->Info, result->InfoSize, &RSLTMGR_HEAP) != MEMMGR_OK) {
        return FALSE;
    }
    return memmgr_delete(result, &RSLTMGR_HEAP) == MEMMGR_OK ? TRUE : FALSE;
}

ULONG get_rsltmgr_code(RSLTMGR_HRESULT result) { return result != nullptr ? result->Code : 0; }

void get_rsltmgr_info(RSLTMGR_HRESULT result, void* buffer, ULONG buffsize) {
    if (result == nullptr || result->InfoSize == 0 || buffsize < result->InfoSize) return;
    std::memcpy(buffer, result->Info, result->InfoSize);
}

BOOL is_rsltmgr_error(RSLTMGR_HRESULT result) {
    return (result->Code == 0 || (result->Code & 1) == 0) ? TRUE : FALSE;
}

BOOL is_rsltmgr_message(RSLTMGR_HRESULT result) {
    return (result->Code != 0 && (result->Code & 1) != 0) ? TRUE : FALSE;
}

ULONG rsltmgr_classify_result(RSLTMGR_HRESULT result) {
    // For example, CCBACK_RC_DRIVE_FULL 0x00330004 has 3 in bits 16-19 and so gives class 4, and
    // CCREST_RC_NOTHING_SELECTED_ALT 0x20420005 has 2 and gives class 3.
    return class_of_field((get_rsltmgr_code(result) >> 16) & 0xF);
}

ULONG rsltmgr_isdata_result(RSLTMGR_HRESULT result) {
    return class_of_field((get_rsltmgr_code(result) >> 20) & 0xF);
}
