// The extended-attribute (EA) module: reads every EA of a file or directory into one buffer and
// hands them out one by one (backup), and builds a list of EAs and sets it on a file or
// directory (restore). Both engines use it; its results go back to the engine that called it and
// never reach the result evaluation.
//
// A list handle carries two buffers of the sizes its creator gives (the engines pass
// CCEA_BUFFER_SIZE for both): one for full EA lists (FEA2LIST, names and values), one for the
// name list (GEA2LIST) that the values are queried with. The list layouts are those of
// platform/dosea.h; an EA's value is handed over raw, its type word included.
//
// Limits: at most 255 EAs per object, a name of at most 255 bytes, a value of at most 65535
// bytes, and the whole list within the handle's buffers. An object over any limit has unreadable
// EAs (a result other than CCEA_RC_OK and CCEA_RC_NO_EAS); nothing of it is handed out.
//
// Module results (CCEA_RET): 0 success, 1 an allocation or release failed, 2 a NULL handle,
// 3 the module is not initialised, 5 no further EA, 6 a value or list larger than the room for
// it. The reading and writing calls answer with result records (core/rsltmgr.h, CCEA_RC_...).
//
// Threads: the operation thread of the running backup or restore only; one module heap shared by
// both engines (initialised by whichever session starts, released by its end), no locks.
#pragma once

#include "core/rsltmgr.h"
#include "platform/basetypes.h"
#include "platform/dosea.h"
#include "platform/dosfile.h"

using CCEA_RET = ULONG;
inline constexpr CCEA_RET CCEA_OK = 0;
inline constexpr CCEA_RET CCEA_FAILED = 1;  // an allocation or release failed
inline constexpr CCEA_RET CCEA_NULL_HANDLE = 2;
inline constexpr CCEA_RET CCEA_NOT_INIT = 3;
inline constexpr CCEA_RET CCEA_NO_MORE_EAS = 5;
inline constexpr CCEA_RET CCEA_TOO_LARGE = 6;  // a value or list larger than its room

// Buffer sizes the engines create their list handles with.
inline constexpr ULONG CCEA_BUFFER_SIZE = 128000;
// Room for a name handed out by get_first_ea_info / get_next_ea_info (name and its zero).
inline constexpr ULONG CCEA_MAXNAME = EA_MAX_NAME + 1;

// Type words at the start of an EA value.
inline constexpr USHORT CCEA_EAT_BINARY = 0xFFFE;
inline constexpr USHORT CCEA_EAT_ASCII = 0xFFFD;
inline constexpr USHORT CCEA_EAT_BITMAP = 0xFFFB;
inline constexpr USHORT CCEA_EAT_METAFILE = 0xFFFA;
inline constexpr USHORT CCEA_EAT_ICON = 0xFFF9;
inline constexpr USHORT CCEA_EAT_EA = 0xFFEE;
inline constexpr USHORT CCEA_EAT_MVMT = 0xFFDF;
inline constexpr USHORT CCEA_EAT_MVST = 0xFFDE;
inline constexpr USHORT CCEA_EAT_ASN1 = 0xFFDD;
inline constexpr USHORT CCEA_EAT_OTHER = 0x8000;  // any other value of 0x8000 or above

// An EA list handle. Reading: Fea2Buf holds the list read (cbList at FirstFea2Pos, entries after
// it) and the entries are handed out in list order. Writing: entries are added after the cbList
// field at FirstFea2Pos and the list is set in one call.
struct _CCEA_HANDLE {
    PBYTE Fea2Buf;         // Fea2BufSize bytes from the module heap
    PBYTE CurrentFea2Pos;  // reading: the entry the next get_next_ea_info hands out
    PBYTE NextFea2Pos;     // not used
    PBYTE FirstFea2Pos;    // Fea2Buf rounded up to a multiple of 4: where the list starts
    PBYTE LastFea2Pos;  // reading: the entry handed out last (its value is what get_ea_data copies)
    ULONG Fea2BufSize;
    PBYTE Gea2Buf;         // Gea2BufSize bytes from the module heap
    PBYTE CurrentGea2Pos;  // end of the name list being built
    PBYTE NextGea2Pos;     // not used
    ULONG Gea2BufSize;
    PBYTE FirstGea2Pos;  // Gea2Buf rounded up to a multiple of 4
    PBYTE LastGea2Pos;   // the name entry built last
    ULONG cbGea2List;    // bytes of name entries built
    BOOL Done;           // reading: the last entry has been handed out (or there is none)
    ULONG EaCount;       // reading: entries in the list read; writing: entries added
};
using CCEA_HANDLE = _CCEA_HANDLE*;
using CCEA_PHANDLE = CCEA_HANDLE*;

// Creates the module heap of `heapsize` bytes (the engines pass CCEA_HEAP_SIZE). 0, or 1 when it
// cannot be created. A second call while initialised does nothing and returns 0.
ULONG init_ccea(ULONG heapsize);
// Releases the module heap and every handle in it. 0; 3 not initialised; 1 the heap was not
// released.
ULONG deinit_ccea();

// Creates a handle with buffers of Fea2Size and Gea2Size bytes (each at least 64) and stores it
// through pccea_handle. 0; 3 not initialised; 2 pccea_handle NULL; 1 an allocation failed
// (nothing stays allocated).
CCEA_RET ccea_create_handle(CCEA_PHANDLE pccea_handle, ULONG Fea2Size, ULONG Gea2Size);
// Frees both buffers and the handle. 0; 2 NULL; 3 not initialised; 1 a release failed.
CCEA_RET ccea_destroy_handle(CCEA_HANDLE ccea_handle);

// Reads all EAs of a file open through DosOpen (`file_handle` not 0) or of the file or directory
// `PathName` (a drive-letter path, `file_handle` 0) into the handle, replacing anything read
// before. CCEA_RC_OK; CCEA_RC_NO_EAS for an object without EAs; CCEA_RC_INTERNAL when the handle
// is NULL, the module not initialised or the name list does not fit its buffer; a system error
// mapped by ccea_dos_error otherwise (an object over the limits answers CCEA_RC_SYSTEM_ERROR). A
// list that changes between its listing and the reading of the values is read again a few times
// before it is reported. Null when no result record could be made.
RSLTMGR_HRESULT ccea_read_eas(CCEA_HANDLE ccea_handle, PCSZ PathName, HFILE file_handle);

// Hand out the first (get_first_ea_info, which starts over) or next EA of the list read: its
// name with a terminating zero into Name (CCEA_MAXNAME bytes always suffice), the name length,
// the value length and its classified type word. 0; 5 no (further) EA; 2 a NULL handle.
CCEA_RET get_first_ea_info(CCEA_HANDLE ccea_handle, PSZ Name, PULONG NameLength, PULONG DataLength,
                           PUSHORT type);
CCEA_RET get_next_ea_info(CCEA_HANDLE ccea_handle, PSZ Name, PULONG NameLength, PULONG DataLength,
                          PUSHORT type);
// Copies the value of the EA handed out last into Data. 0; 6 the value is longer than
// DataBufferSize (nothing copied); 5 no EA has been handed out; 2 a NULL handle.
CCEA_RET get_ea_data(CCEA_HANDLE ccea_handle, PVOID Data, ULONG DataBufferSize);

// The type word at the start of an entry's value: the nine known types as they are, any other
// value of 0x8000 or above as CCEA_EAT_OTHER, smaller values as they are; 0 for a value shorter
// than 2 bytes (nothing past the value is read).
USHORT ccea_classify_ea_data_type(const FEA2* temp_fea2);

// Appends one EA (Name, and DataLength bytes of Data, its type word included) to the list being
// built for writing. 0; 2 a NULL handle; 6 a name empty or longer than 255 bytes, a value longer
// than 65535 bytes, a 256th EA, or an entry that does not fit the handle's buffer (the list is
// left as it was).
CCEA_RET ccea_add_ea_to_list(CCEA_HANDLE ccea_handle, PCSZ Name, const void* Data,
                             ULONG DataLength);
// Sets the list built on a file open through DosOpen for writing (`FileHandle` not 0) or on the
// object `PathName`. CCEA_RC_OK (also for an empty list, which changes nothing), or
// CCEA_RC_INTERNAL with the 4-byte system return code as information (no information for a NULL
// handle). Null when no result record could be made.
RSLTMGR_HRESULT ccea_write_eas(CCEA_HANDLE ccea_handle, PCSZ PathName, HFILE FileHandle);

// A result for a system error while reading: 5 CCEA_RC_ACCESS_DENIED, 32 CCEA_RC_SHARING,
// 110 CCEA_RC_OPEN_FAILED, 112 CCEA_RC_DISK_FULL, anything else CCEA_RC_SYSTEM_ERROR.
RSLTMGR_HRESULT ccea_dos_error(APIRET error);
