#include "core/ccea.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/memmgr.h"
#include "platform/doserror.h"
#include "platform/dosinfo.h"

namespace {

MEMMGR_HEAP CCEA_HEAP;
BOOL CceaInitCalled = FALSE;

// Readings of a list that changes between its listing and the reading of its values.
constexpr int kReadAttempts = 4;
// A smaller buffer cannot hold even the list header and one short entry.
constexpr ULONG kMinBufferSize = 64;
constexpr ULONG kFea2Head = offsetof(FEA2, szName);  // oNextEntryOffset, fEA, cbName, cbValue
constexpr ULONG kGea2Head = offsetof(GEA2, szName);  // oNextEntryOffset, cbName
// The largest DENA2 record: its head, a 255-byte name and the zero.
constexpr ULONG kMaxDena2 = kFea2Head + EA_MAX_NAME + 1;

ULONG get32(const BYTE* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
USHORT get16(const BYTE* p) {
    USHORT v;
    std::memcpy(&v, p, 2);
    return v;
}
void put32(BYTE* p, ULONG v) { std::memcpy(p, &v, 4); }
void put16(BYTE* p, USHORT v) { std::memcpy(p, &v, 2); }

PBYTE align4(PBYTE p) { return p + ((4 - reinterpret_cast<std::uintptr_t>(p) % 4) % 4); }
ULONG align4(ULONG n) { return (n + 3) & ~ULONG(3); }

ULONG fea2_room(const _CCEA_HANDLE& h) {
    return h.Fea2BufSize - static_cast<ULONG>(h.FirstFea2Pos - h.Fea2Buf);
}
ULONG gea2_room(const _CCEA_HANDLE& h) {
    return h.Gea2BufSize - static_cast<ULONG>(h.FirstGea2Pos - h.Gea2Buf);
}

// Bytes an entry of the full list occupies, padding excluded.
ULONG fea2_length(const BYTE* entry) { return kFea2Head + entry[5] + 1 + get16(entry + 6); }

RSLTMGR_HRESULT result(ULONG code) { return create_rsltmgr_result(code, 0, nullptr); }

// Forgets the list read: nothing is handed out until the next reading.
void clear_list(_CCEA_HANDLE& h) {
    put32(h.FirstFea2Pos, 4);
    h.EaCount = 0;
    h.CurrentFea2Pos = nullptr;
    h.LastFea2Pos = nullptr;
    h.Done = TRUE;
}

// Lists the object's EAs (names and value lengths) at the start of the full-list buffer. 0 with
// `count` the number listed; a system error otherwise. A list that does not fit the buffer is
// reported as ERROR_EAS_DIDNT_FIT.
APIRET enumerate(_CCEA_HANDLE& h, ULONG reftype, const void* object, ULONG& count) {
    const ULONG room = fea2_room(h);
    count = ENUMEA_COUNT_ALL;
    const APIRET rc =
        DosEnumAttribute(reftype, object, 1, h.FirstFea2Pos, room, &count, ENUMEA_LEVEL_NO_VALUE);
    if (rc == ERROR_BUFFER_OVERFLOW) return ERROR_EAS_DIDNT_FIT;
    if (rc != NO_ERROR || count == 0) return rc;
    // Records that do not fit are left for a later call; whether any were left is only worth
    // asking when the buffer could have run out.
    ULONG used = 0;
    for (ULONG i = 0, pos = 0; i < count; ++i) {
        used = pos + kFea2Head + h.FirstFea2Pos[pos + 5] + 1;
        pos += get32(h.FirstFea2Pos + pos);
    }
    if (used + 4 + kMaxDena2 > room) {
        BYTE probe[kMaxDena2 + 4];
        ULONG more = 1;
        const APIRET again = DosEnumAttribute(reftype, object, count + 1, probe, sizeof probe,
                                              &more, ENUMEA_LEVEL_NO_VALUE);
        if (again != NO_ERROR) return again;
        if (more != 0) return ERROR_EAS_DIDNT_FIT;
    }
    return NO_ERROR;
}

// Builds the name list (GEA2LIST, its cbList first) of the `count` DENA2 records at the start of
// the full-list buffer. False when it does not fit the name buffer.
bool ccea_build_gea2_list(_CCEA_HANDLE& h, ULONG count) {
    const ULONG room = gea2_room(h);
    h.CurrentGea2Pos = h.FirstGea2Pos + 4;
    h.LastGea2Pos = nullptr;
    const BYTE* dena = h.FirstFea2Pos;
    for (ULONG i = 0; i < count; ++i) {
        const BYTE cb = dena[5];
        const ULONG at = static_cast<ULONG>(h.CurrentGea2Pos - h.FirstGea2Pos);
        if (at + kGea2Head + cb + 1 > room) return false;
        BYTE* entry = h.CurrentGea2Pos;
        put32(entry, 0);
        entry[4] = cb;
        std::memcpy(entry + kGea2Head, dena + kFea2Head, cb);
        entry[kGea2Head + cb] = 0;
        if (h.LastGea2Pos != nullptr) {
            put32(h.LastGea2Pos, static_cast<ULONG>(entry - h.LastGea2Pos));
        }
        h.LastGea2Pos = entry;
        h.CurrentGea2Pos = entry + kGea2Head + cb + 1;
        if (i + 1 < count) {
            const ULONG next = align4(static_cast<ULONG>(h.CurrentGea2Pos - h.FirstGea2Pos));
            if (next > room) return false;
            h.CurrentGea2Pos = h.FirstGea2Pos + next;
        }
        dena += get32(dena);
    }
    h.cbGea2List = static_cast<ULONG>(h.CurrentGea2Pos - h.FirstGea2Pos) - 4;
    put32(h.FirstGea2Pos, h.cbGea2List + 4);
    return true;
}

// Queries the values of the names in the name list into the full-list buffer.
APIRET ccea_get_ea_values(_CCEA_HANDLE& h, PCSZ path, HFILE file) {
    EAOP2 eaop{reinterpret_cast<PGEA2LIST>(h.FirstGea2Pos),
               reinterpret_cast<PFEA2LIST>(h.FirstFea2Pos), 0};
    put32(h.FirstFea2Pos, fea2_room(h));
    return file != 0 ? DosQueryFileInfo(file, FIL_QUERYEASFROMLIST, &eaop, sizeof eaop)
                     : DosQueryPathInfo(path, FIL_QUERYEASFROMLIST, &eaop, sizeof eaop);
}

// Checks the list the query left in the buffer: `count` entries inside its cbList, each inside
// the limits. False for anything else.
bool list_sound(const _CCEA_HANDLE& h, ULONG count) {
    const ULONG total = get32(h.FirstFea2Pos);
    if (total > fea2_room(h) || total < 4) return false;
    ULONG pos = 4, seen = 0;
    while (pos < total) {
        if (total - pos < kFea2Head) return false;
        const BYTE* e = h.FirstFea2Pos + pos;
        const ULONG length = fea2_length(e);
        if (e[5] == 0 || length > total - pos) return false;
        ++seen;
        const ULONG next = get32(e);
        if (next == 0) break;
        if (next < length || next > total - pos) return false;
        pos += next;
    }
    return seen == count;
}

// Hands out the entry at CurrentFea2Pos.
CCEA_RET hand_out(_CCEA_HANDLE& h, PSZ Name, PULONG NameLength, PULONG DataLength, PUSHORT type) {
    if (h.Done || h.CurrentFea2Pos == nullptr) return CCEA_NO_MORE_EAS;
    const BYTE* e = h.CurrentFea2Pos;
    const FEA2* fea = reinterpret_cast<const FEA2*>(e);
    const BYTE cb = e[5];
    if (Name != nullptr) {
        std::memcpy(Name, e + kFea2Head, cb);
        Name[cb] = 0;
    }
    if (NameLength != nullptr) *NameLength = cb;
    if (DataLength != nullptr) *DataLength = get16(e + 6);
    if (type != nullptr) *type = ccea_classify_ea_data_type(fea);
    h.LastFea2Pos = h.CurrentFea2Pos;
    const ULONG next = get32(e);
    if (next == 0) {
        h.Done = TRUE;
    } else {
        h.CurrentFea2Pos += next;
    }
    return CCEA_OK;
}

}  // namespace

ULONG init_ccea(ULONG heapsize) {
    if (CceaInitCalled) return 0;
    if (init_memmgr(heapsize, &CCEA_HEAP) != MEMMGR_OK) return 1;
    CceaInitCalled = TRUE;
    return 0;
}

ULONG deinit_ccea() {
    if (!CceaInitCalled) return CCEA_NOT_INIT;
    if (deinit_memmgr(&CCEA_HEAP) != MEMMGR_OK) return CCEA_FAILED;
    CceaInitCalled = FALSE;
    return 0;
}

CCEA_RET ccea_create_handle(CCEA_PHANDLE pccea_handle, ULONG Fea2Size, ULONG Gea2Size) {
    if (!CceaInitCalled) return CCEA_NOT_INIT;
    if (pccea_handle == nullptr) return CCEA_NULL_HANDLE;
    if (Fea2Size < kMinBufferSize || Gea2Size < kMinBufferSize) return CCEA_FAILED;
    CCEA_HANDLE h = memmgr_new<_CCEA_HANDLE>(&CCEA_HEAP);
    PBYTE fea = memmgr_bytes(Fea2Size, &CCEA_HEAP);
    PBYTE gea = memmgr_bytes(Gea2Size, &CCEA_HEAP);
    if (h == nullptr || fea == nullptr || gea == nullptr) {
        memmgr_free_bytes(gea, Gea2Size, &CCEA_HEAP);
        memmgr_free_bytes(fea, Fea2Size, &CCEA_HEAP);
        memmgr_delete(h, &CCEA_HEAP);
        return CCEA_FAILED;
    }
    std::memset(fea, 0, Fea2Size < 300 ? Fea2Size : 300);
    h->Fea2Buf = fea;
    h->Fea2BufSize = Fea2Size;
    h->FirstFea2Pos = align4(fea);
    h->Gea2Buf = gea;
    h->Gea2BufSize = Gea2Size;
    h->FirstGea2Pos = align4(gea);
    h->CurrentGea2Pos = h->FirstGea2Pos;
    clear_list(*h);
    *pccea_handle = h;
    return CCEA_OK;
}

CCEA_RET ccea_destroy_handle(CCEA_HANDLE ccea_handle) {
    if (ccea_handle == nullptr) return CCEA_NULL_HANDLE;
    if (!CceaInitCalled) return CCEA_NOT_INIT;
    ULONG rc = memmgr_free_bytes(ccea_handle->Gea2Buf, ccea_handle->Gea2BufSize, &CCEA_HEAP);
    rc |= memmgr_free_bytes(ccea_handle->Fea2Buf, ccea_handle->Fea2BufSize, &CCEA_HEAP);
    rc |= memmgr_delete(ccea_handle, &CCEA_HEAP);
    return rc == MEMMGR_OK ? CCEA_OK : CCEA_FAILED;
}

RSLTMGR_HRESULT ccea_read_eas(CCEA_HANDLE ccea_handle, PCSZ PathName, HFILE file_handle) {
    if (ccea_handle == nullptr || !CceaInitCalled) return result(CCEA_RC_INTERNAL);
    _CCEA_HANDLE& h = *ccea_handle;
    clear_list(h);
    const ULONG reftype = file_handle != 0 ? ENUMEA_REFTYPE_FHANDLE : ENUMEA_REFTYPE_PATH;
    const void* object = file_handle != 0 ? static_cast<const void*>(&file_handle)
                                          : static_cast<const void*>(PathName);
    APIRET rc = ERROR_EA_LIST_INCONSISTENT;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        ULONG count = 0;
        rc = enumerate(h, reftype, object, count);
        if (rc != NO_ERROR) break;
        if (count == 0) return result(CCEA_RC_NO_EAS);
        if (!ccea_build_gea2_list(h, count)) {
            clear_list(h);
            return result(CCEA_RC_INTERNAL);
        }
        rc = ccea_get_ea_values(h, PathName, file_handle);
        // A value that grew past the buffer is no different from a list that does not fit.
        if (rc == ERROR_BUFFER_OVERFLOW) rc = ERROR_EAS_DIDNT_FIT;
        // 255: an EA named in the listing was gone when the values were read; list again.
        if (rc == ERROR_EA_LIST_INCONSISTENT) continue;
        if (rc != NO_ERROR) break;
        if (!list_sound(h, count)) {
            rc = ERROR_EA_LIST_INCONSISTENT;
            break;
        }
        h.EaCount = count;
        h.CurrentFea2Pos = h.FirstFea2Pos + 4;
        h.Done = FALSE;
        return result(CCEA_RC_OK);
    }
    clear_list(h);
    return ccea_dos_error(rc);
}

CCEA_RET get_first_ea_info(CCEA_HANDLE ccea_handle, PSZ Name, PULONG NameLength, PULONG DataLength,
                           PUSHORT type) {
    if (ccea_handle == nullptr) return CCEA_NULL_HANDLE;
    _CCEA_HANDLE& h = *ccea_handle;
    h.LastFea2Pos = nullptr;
    h.Done = h.EaCount == 0 ? TRUE : FALSE;
    h.CurrentFea2Pos = h.EaCount == 0 ? nullptr : h.FirstFea2Pos + 4;
    return hand_out(h, Name, NameLength, DataLength, type);
}

CCEA_RET get_next_ea_info(CCEA_HANDLE ccea_handle, PSZ Name, PULONG NameLength, PULONG DataLength,
                          PUSHORT type) {
    if (ccea_handle == nullptr) return CCEA_NULL_HANDLE;
    return hand_out(*ccea_handle, Name, NameLength, DataLength, type);
}

CCEA_RET get_ea_data(CCEA_HANDLE ccea_handle, PVOID Data, ULONG DataBufferSize) {
    if (ccea_handle == nullptr) return CCEA_NULL_HANDLE;
    const BYTE* e = ccea_handle->LastFea2Pos;
    if (e == nullptr) return CCEA_NO_MORE_EAS;
    const ULONG size = get16(e + 6);
    if (size > DataBufferSize) return CCEA_TOO_LARGE;
    if (size > 0) std::memcpy(Data, e + kFea2Head + e[5] + 1, size);
    return CCEA_OK;
}

USHORT ccea_classify_ea_data_type(const FEA2* temp_fea2) {
    const BYTE* e = reinterpret_cast<const BYTE*>(temp_fea2);
    if (get16(e + 6) < 2) return 0;
    const USHORT type = get16(e + kFea2Head + e[5] + 1);
    switch (type) {
        case CCEA_EAT_BINARY:
        case CCEA_EAT_ASCII:
        case CCEA_EAT_BITMAP:
        case CCEA_EAT_METAFILE:
        case CCEA_EAT_ICON:
        case CCEA_EAT_EA:
        case CCEA_EAT_MVMT:
        case CCEA_EAT_MVST:
        case CCEA_EAT_ASN1:
            return type;
        default:
            return type >= CCEA_EAT_OTHER ? CCEA_EAT_OTHER : type;
    }
}

CCEA_RET ccea_add_ea_to_list(CCEA_HANDLE ccea_handle, PCSZ Name, const void* Data,
                             ULONG DataLength) {
    if (ccea_handle == nullptr) return CCEA_NULL_HANDLE;
    _CCEA_HANDLE& h = *ccea_handle;
    const std::size_t namelen = Name != nullptr ? std::strlen(Name) : 0;
    if (namelen == 0 || namelen > EA_MAX_NAME || DataLength > EA_MAX_VALUE ||
        h.EaCount >= EA_MAX_COUNT) {
        return CCEA_TOO_LARGE;
    }
    // Entries follow the cbList field; each but the first starts 4-aligned after the one before.
    ULONG at = 4;
    if (h.EaCount > 0) {
        at =
            align4(static_cast<ULONG>(h.LastFea2Pos - h.FirstFea2Pos) + fea2_length(h.LastFea2Pos));
    }
    const ULONG length = kFea2Head + static_cast<ULONG>(namelen) + 1 + DataLength;
    if (at + length > fea2_room(h)) return CCEA_TOO_LARGE;
    BYTE* e = h.FirstFea2Pos + at;
    put32(e, 0);
    // An EA restored with an empty value keeps it: it is not a request to remove the EA.
    e[4] = DataLength == 0 ? BYTE(FEA_KEEPEMPTY) : 0;
    e[5] = static_cast<BYTE>(namelen);
    put16(e + 6, static_cast<USHORT>(DataLength));
    std::memcpy(e + kFea2Head, Name, namelen);
    e[kFea2Head + namelen] = 0;
    if (DataLength > 0) std::memcpy(e + kFea2Head + namelen + 1, Data, DataLength);
    if (h.EaCount > 0) put32(h.LastFea2Pos, static_cast<ULONG>(e - h.LastFea2Pos));
    h.LastFea2Pos = e;
    h.EaCount += 1;
    return CCEA_OK;
}

RSLTMGR_HRESULT ccea_write_eas(CCEA_HANDLE ccea_handle, PCSZ PathName, HFILE FileHandle) {
    if (ccea_handle == nullptr) return result(CCEA_RC_INTERNAL);
    _CCEA_HANDLE& h = *ccea_handle;
    if (h.EaCount == 0) return result(CCEA_RC_OK);
    const ULONG end =
        static_cast<ULONG>(h.LastFea2Pos - h.FirstFea2Pos) + fea2_length(h.LastFea2Pos);
    put32(h.FirstFea2Pos, end);
    EAOP2 eaop{nullptr, reinterpret_cast<PFEA2LIST>(h.FirstFea2Pos), 0};
    const APIRET rc =
        FileHandle != 0
            ? DosSetFileInfo(FileHandle, FIL_QUERYEASIZE, &eaop, sizeof eaop)
            : DosSetPathInfo(PathName, FIL_QUERYEASIZE, &eaop, sizeof eaop, DSPI_WRTTHRU);
    if (rc == NO_ERROR) return result(CCEA_RC_OK);
    return create_rsltmgr_result(CCEA_RC_INTERNAL, sizeof rc, &rc);
}

RSLTMGR_HRESULT ccea_dos_error(APIRET error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return result(CCEA_RC_ACCESS_DENIED);
        case ERROR_SHARING_VIOLATION:
            return result(CCEA_RC_SHARING);
        case ERROR_OPEN_FAILED:
            return result(CCEA_RC_OPEN_FAILED);
        case ERROR_DISK_FULL:
            return result(CCEA_RC_DISK_FULL);
        default:
            return result(CCEA_RC_SYSTEM_ERROR);
    }
}
