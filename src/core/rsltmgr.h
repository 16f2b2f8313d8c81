// Result records: every step of the backup engine, the restore engine and the EA module reports
// its outcome as a record holding a 32-bit code and an optional private copy of information
// bytes (a path, a disk number, a location text). Exactly one consumer (the result evaluation)
// reads and destroys each record.
//
// Code layout: module in bits 28-31 (0 backup, 2 restore, 3 EA module), data class in bits
// 20-23, class in bits 16-19, number in bits 0-15 (odd = message, even = error). Codes are always
// compared whole: the same number occurs under different classes.
//
// Threads: the record heap is not serialised; records are created and destroyed on the one
// operation thread that drives an operation.
#pragma once

#include "platform/basetypes.h"

struct RSLTMGR_RESULT_TYPE {
    ULONG Code;      // never 0 in a record
    ULONG InfoSize;  // bytes in Info; 0 when there is no information
    PBYTE Info;      // private copy owned by the record; null when InfoSize is 0
};
using RSLTMGR_RESULT = RSLTMGR_RESULT_TYPE;
using RSLTMGR_HRESULT = RSLTMGR_RESULT_TYPE*;

// Backup engine (module 0).
inline constexpr ULONG CCBACK_RC_OK = 0x00000003;
inline constexpr ULONG CCBACK_RC_NO_MORE_FILES = 0x00000007;
inline constexpr ULONG CCBACK_RC_INTERNAL = 0x00010002;
inline constexpr ULONG CCBACK_RC_DRIVE_FULL = 0x00330004;
inline constexpr ULONG CCBACK_RC_UNFORMATTED = 0x00330006;
inline constexpr ULONG CCBACK_RC_NO_MEDIA = 0x00330008;
inline constexpr ULONG CCBACK_RC_DEFECTIVE = 0x0033000a;
inline constexpr ULONG CCBACK_RC_INSERT_DISK = 0x0033000c;
inline constexpr ULONG CCBACK_RC_EA_FAILED = 0x00330012;
// The disk in the drive holds an earlier disk of the set being written; the information is the
// number of the disk wanted, as with CCBACK_RC_INSERT_DISK. A parity disk of a set on a floppy
// device is wanted as "parity disk P of N".
inline constexpr ULONG CCBACK_RC_EARLIER_DISK = 0x00330024;
inline constexpr ULONG CCBACK_RC_NOTHING_SELECTED = 0x0034000e;
inline constexpr ULONG CCBACK_RC_MEDIA_FULL = 0x00340016;
inline constexpr ULONG CCBACK_RC_NOTHING_SELECTED_ALT = 0x00420005;  // recognised, not produced
inline constexpr ULONG CCBACK_RC_FILE_NOT_FOUND = 0x00430014;
inline constexpr ULONG CCBACK_RC_WRITE_PROTECTED = 0x00430016;
inline constexpr ULONG CCBACK_RC_SHARING = 0x00430018;
inline constexpr ULONG CCBACK_RC_OPEN_FAILED = 0x0043001a;
inline constexpr ULONG CCBACK_RC_ACCESS_DENIED = 0x0043001c;
inline constexpr ULONG CCBACK_RC_SYSTEM_ERROR = 0x0043001e;
inline constexpr ULONG CCBACK_RC_WRONG_FORMAT = 0x00430020;
inline constexpr ULONG CCBACK_RC_PATH_NOT_FOUND = 0x00440012;

// Restore engine (module 2).
inline constexpr ULONG CCREST_RC_OK = 0x20000003;
inline constexpr ULONG CCREST_RC_NO_MORE_FILES = 0x20000007;
inline constexpr ULONG CCREST_RC_INTERNAL = 0x20010002;
inline constexpr ULONG CCREST_RC_FILE_EXISTS = 0x2020001f;
inline constexpr ULONG CCREST_RC_NOT_OVERWRITTEN = 0x20200021;
inline constexpr ULONG CCREST_RC_DRIVE_FULL = 0x20330004;  // the hard drive restored to is full
inline constexpr ULONG CCREST_RC_UNFORMATTED = 0x20330006;
inline constexpr ULONG CCREST_RC_NO_MEDIA = 0x20330008;
inline constexpr ULONG CCREST_RC_DEFECTIVE = 0x2033000a;
inline constexpr ULONG CCREST_RC_INSERT_DISK = 0x2033000c;
inline constexpr ULONG CCREST_RC_INVALID_NAME = 0x2033000e;
inline constexpr ULONG CCREST_RC_NO_EAS = 0x20330010;
inline constexpr ULONG CCREST_RC_EA_FAILED = 0x20330012;
inline constexpr ULONG CCREST_RC_CORRUPTED = 0x20330020;
inline constexpr ULONG CCREST_RC_UNREADABLE = 0x20330022;
// The set opened, but its index is damaged: the complete entries before the damage are offered,
// and the set is reported damaged and incomplete. No information.
inline constexpr ULONG CCREST_RC_SET_DAMAGED = 0x20330023;
inline constexpr ULONG CCREST_RC_NOTHING_SELECTED = 0x2034000e;
inline constexpr ULONG CCREST_RC_DISK_FULL = 0x20340016;
inline constexpr ULONG CCREST_RC_NOTHING_SELECTED_ALT = 0x20420005;  // recognised, not produced
inline constexpr ULONG CCREST_RC_FILE_NOT_FOUND = 0x20430014;
inline constexpr ULONG CCREST_RC_SHARING = 0x20430018;
inline constexpr ULONG CCREST_RC_OPEN_FAILED = 0x2043001a;
inline constexpr ULONG CCREST_RC_ACCESS_DENIED = 0x2043001c;
inline constexpr ULONG CCREST_RC_SYSTEM_ERROR = 0x2043001e;
inline constexpr ULONG CCREST_RC_PATH_NOT_FOUND = 0x20440012;

// Extended-attribute module (module 3); these go back to the calling engine only.
inline constexpr ULONG CCEA_RC_OK = 0x30000003;
inline constexpr ULONG CCEA_RC_INTERNAL = 0x30010002;
inline constexpr ULONG CCEA_RC_NO_EAS = 0x3043001f;
inline constexpr ULONG CCEA_RC_DISK_FULL = 0x30340016;
inline constexpr ULONG CCEA_RC_SHARING = 0x30430018;
inline constexpr ULONG CCEA_RC_OPEN_FAILED = 0x3043001a;
inline constexpr ULONG CCEA_RC_ACCESS_DENIED = 0x3043001c;
inline constexpr ULONG CCEA_RC_SYSTEM_ERROR = 0x3043001e;

// Creates the record heap of `heapsize` bytes (start-up passes RSLTMGR_HEAP_SIZE).
// TRUE on success, FALSE on failure: unlike the heap calls, TRUE means success here.
BOOL init_rsltmgr(ULONG heapsize);
// Releases the record heap. TRUE when it was initialised and released.
BOOL deinit_rsltmgr();

// A new record with `code` and, when infosize > 0, a private copy of `infosize` bytes of `info`
// (with infosize 0, `info` is ignored). Null when the manager is not initialised or an
// allocation fails; nothing stays allocated then. The caller keeps ownership of `info`.
RSLTMGR_HRESULT create_rsltmgr_result(ULONG code, ULONG infosize, const void* info);
// Frees the information copy, then the record. FALSE if a free fails (the record itself is kept
// when freeing the copy failed).
BOOL destroy_rsltmgr_result(RSLTMGR_HRESULT result);

// The record's code; 0 for the null handle.
ULONG get_rsltmgr_code(RSLTMGR_HRESULT result);
// Copies exactly InfoSize bytes into `buffer` when the handle is not null, the record has
// information and buffsize >= InfoSize; otherwise leaves `buffer` untouched. No terminating zero
// is added: callers clear their buffer first.
void get_rsltmgr_info(RSLTMGR_HRESULT result, void* buffer, ULONG buffsize);

// TRUE when the code is 0 or even (an error). Requires a non-null handle.
BOOL is_rsltmgr_error(RSLTMGR_HRESULT result);
// TRUE when the code is odd (a message). Requires a non-null handle.
BOOL is_rsltmgr_message(RSLTMGR_HRESULT result);

// Bits 16-19 of the code mapped 0→1, 1→2, 2→3, 3→4, 4→5, else 6 (null handle → 1).
ULONG rsltmgr_classify_result(RSLTMGR_HRESULT result);
// The same mapping applied to bits 20-23.
ULONG rsltmgr_isdata_result(RSLTMGR_HRESULT result);
