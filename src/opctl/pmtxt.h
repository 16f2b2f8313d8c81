// The text table: every title and message the program shows or logs, by id (0 to 59), each in up
// to seven variants chosen by the operation in progress (backup, restore, verify) and the kind
// of backup device (floppy or tape). An entry whose generic text begins with "#" has that one
// text, without the "#", for every variant.
//
// Threads: the table is constant; load_pmtxt_string may be called from any thread once the
// variant source (if any) is installed.
#pragma once

#include "platform/basetypes.h"

inline constexpr ULONG PMTXT_TITLE_MAIN = 0;
inline constexpr ULONG PMTXT_TITLE_ERROR = 1;
inline constexpr ULONG PMTXT_MSG_READINGTREE = 2;
inline constexpr ULONG PMTXT_MSG_NOFILES = 3;
inline constexpr ULONG PMTXT_MSG_FINISHED = 4;
inline constexpr ULONG PMTXT_MSG_CLOSEWARN = 5;
inline constexpr ULONG PMTXT_MSG_CANCELWARN = 6;
inline constexpr ULONG PMTXT_MSG_OVERWRITE = 7;
inline constexpr ULONG PMTXT_TITLE_FORMAT = 8;
inline constexpr ULONG PMTXT_MSG_RSLTMGRFATAL = 9;
inline constexpr ULONG PMTXT_TITLE_INVALIDENTRY = 10;
inline constexpr ULONG PMTXT_MSG_FATAL = 11;
inline constexpr ULONG PMTXT_MSG_BADPARAM = 12;
inline constexpr ULONG PMTXT_MSG_TERMINATED = 13;
inline constexpr ULONG PMTXT_MSG_NOMEMORY = 14;
inline constexpr ULONG PMTXT_MSG_NORESOURCES = 15;
inline constexpr ULONG PMTXT_MSG_POSTERROR = 16;
inline constexpr ULONG PMTXT_MSG_CONTROLERROR = 17;
inline constexpr ULONG PMTXT_MSG_BADDATE = 18;
inline constexpr ULONG PMTXT_MSG_FREEERROR = 19;
inline constexpr ULONG PMTXT_MSG_NOMEDIA = 20;
inline constexpr ULONG PMTXT_MSG_DEFECTIVE = 21;
inline constexpr ULONG PMTXT_MSG_INTERNALCODE = 22;
inline constexpr ULONG PMTXT_MSG_DEALLOCERROR = 23;
inline constexpr ULONG PMTXT_MSG_CANCELED = 24;
inline constexpr ULONG PMTXT_MSG_UNFORMATTED = 25;
inline constexpr ULONG PMTXT_MSG_DRIVEFULL = 26;
inline constexpr ULONG PMTXT_MSG_ISINVALID = 27;
inline constexpr ULONG PMTXT_MSG_INSERTLAST = 28;
inline constexpr ULONG PMTXT_MSG_INSERTDISK = 29;
inline constexpr ULONG PMTXT_MSG_PATHNOTFOUND = 30;
inline constexpr ULONG PMTXT_MSG_ACCESSDENIED = 31;
inline constexpr ULONG PMTXT_MSG_SHARING = 32;
inline constexpr ULONG PMTXT_MSG_OPENFAILED = 33;
inline constexpr ULONG PMTXT_MSG_MEDIAFULL = 34;
inline constexpr ULONG PMTXT_MSG_FILENOTFOUND = 35;
inline constexpr ULONG PMTXT_MSG_OVERWRITTEN = 36;
inline constexpr ULONG PMTXT_MSG_NOTOVERWRITTEN = 37;
inline constexpr ULONG PMTXT_MSG_ABNORMAL = 38;
inline constexpr ULONG PMTXT_MSG_THEFILE = 39;
inline constexpr ULONG PMTXT_MSG_THEFILENAME = 40;
inline constexpr ULONG PMTXT_MSG_INDRIVE = 41;
inline constexpr ULONG PMTXT_MSG_STARTED = 42;
inline constexpr ULONG PMTXT_MSG_PROCESSING = 43;
inline constexpr ULONG PMTXT_MSG_STARTDRIVE = 44;
inline constexpr ULONG PMTXT_MSG_TOMEDIA = 45;
inline constexpr ULONG PMTXT_MSG_INSERTMEDIA = 46;
inline constexpr ULONG PMTXT_MSG_EAFAILED = 47;
inline constexpr ULONG PMTXT_MSG_WRONGFORMAT = 48;
inline constexpr ULONG PMTXT_MSG_WRITEPROTECT = 49;
inline constexpr ULONG PMTXT_MSG_CORRUPTED = 50;
inline constexpr ULONG PMTXT_MSG_FORMATQUERY = 51;
inline constexpr ULONG PMTXT_MSG_FORMATDONE = 52;
inline constexpr ULONG PMTXT_MSG_FORMATUNSUPPORTED = 53;
inline constexpr ULONG PMTXT_MSG_MEDIAERROR = 54;
inline constexpr ULONG PMTXT_MSG_UNREADABLE = 55;
inline constexpr ULONG PMTXT_MSG_LOADERROR = 56;
inline constexpr ULONG PMTXT_MSG_THREADSERROR = 57;
inline constexpr ULONG PMTXT_MSG_TREEUNREADABLE = 58;
inline constexpr ULONG PMTXT_MSG_TREESUNREADABLE = 59;

inline constexpr ULONG PMTXT_STRING_COUNT = 60;
inline constexpr ULONG PMTXT_VARIANT_COUNT = 7;

// Variant of an entry: 0 generic; 1 backup, 2 backup to tape; 3 restore, 4 restore from tape;
// 5 verify, 6 verify of tape (odd = floppy, even = tape). `is_floppy` is 0 tape, 1 floppy,
// 2 neither; `operation` 1 backup, 2 restore, 3 verify, anything else none (variant 0).
ULONG make_pmifc_index(ULONG is_floppy, ULONG operation);

// The variant load_pmtxt_string uses. Without a source (no main window exists yet) every text
// loads in its generic variant; the main window's module installs the source that derives the
// variant from the configured device and the current operation. Null removes it.
void set_pmtxt_variant_source(ULONG (*source)());

// The variant source of the main window. Once a front end has its main window it installs
// query_pmtxt_variant with set_pmtxt_variant_source; the texts then follow the configured device
// and the operation in pmifc_operation. Any thread.
//
// 0 tape, 1 floppy, 2 neither, from the configuration's physical backup device: 3 to 7 are
// floppy drives, 1, 2, 8 and 9 tape devices, anything else (0: none configured) neither.
ULONG is_pmtxt_floppy();
// 1 backup, 2 restore, 3 verify, 0 none, from pmifc_operation (2, 3, 4; other values none).
// `hwnd` is not used.
ULONG query_pmtxt_operation(ULONG hwnd);
// The variant for the current device and operation: 0 when the device is neither floppy nor
// tape, otherwise make_pmifc_index(is_pmtxt_floppy(), query_pmtxt_operation(0)).
ULONG query_pmtxt_variant();

// Loads text `string_id` into `buffer` of `size` bytes: the buffer is cleared, at most `size`
// characters are copied and the last byte is always zero, so a text of `size` or more characters
// is cut to size - 1. An id above 59 loads "undefined message" and returns FALSE. `hab` is not
// used.
BOOL load_pmtxt_string(ULONG hab, ULONG string_id, char* buffer, ULONG size);
