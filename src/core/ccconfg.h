// The configuration record: the user's operating choices (overwrite policy, retry and prompt
// rules, logging, verify and compression, backup device). Setters validate and store all of
// their values or none: 0 on success, 1 when a value is refused. Getters never fail.
//
// Threads: written on the user-interface thread (settings, profile) and by the format dialog's
// media check, read by worker threads at each use; a mutex keeps each get and set whole.
#pragma once

#include "platform/basetypes.h"

struct CCCONFG_STRUCT_TYPE {
    UCHAR OverWrite;              // 0 Yes, 1 No, 2 Prompt, 3 If Newer
    ULONG LockedFilesRetryCount;  // 0..999
    BOOL LockedFilesAddToList;    // stored and persisted only
    BOOL LockedFilesPrompt;
    ULONG ErrorRetryCount;  // 0..999
    BOOL ErrorPrompt;
    BOOL ErrorSendToLog;
    BOOL AutoVerify;     // stored and persisted only
    UCHAR Compression;   // 0 none; any other value compresses
    UCHAR Parity;        // parity disks written after a set, 0..CCCONFG_MAX_PARITY
    UCHAR Device;        // drive letter of the backup floppy drive, 'A'..'Z'
    USHORT PhysicalDevice;  // a floppy kind (the codes of the format table: 3 360 KB,
                            // 4 1.2 MB, 5 720 KB, 6 1.44 MB), 7 floppy of no kind; 1, 2 tape
    USHORT FtUnit, ControlerType, Irq, BaseAddress;  // reserved for a tape controller
};
using CCCONFG_HANDLE = CCCONFG_STRUCT_TYPE*;

inline constexpr ULONG CCCONFG_MAX_RETRY = 999;
inline constexpr UCHAR CCCONFG_MAX_PARITY = 3;

// Physical backup device codes 3 to 7 are floppy drives: 3 to 6 one per floppy kind (their codes
// stand in the floppy format table), 7 a floppy drive of no kind. 1, 2, 8 and 9 are tape devices,
// 0 none.
inline constexpr USHORT CCCONFG_FLOPPY_NO_KIND = 7;
bool is_ccconfg_floppy_device(USHORT device);
// The media id of a set on floppy device `device`; 0 (no media id) for a floppy of no kind, a
// tape or no device.
USHORT map_ccconfg_device_to_mediaid(USHORT device);
// The physical device code of the floppy kind `mediaid`; 0 for an id of no standard format.
USHORT map_ccconfg_mediaid_to_device(USHORT mediaid);

ULONG get_ccconfg_overwrite(PUCHAR overwrite);
ULONG set_ccconfg_overwrite(UCHAR overwrite);
ULONG get_ccconfg_locked_files(PULONG retrycount, PBOOL addtolist, PBOOL prompt);
ULONG set_ccconfg_locked_files(ULONG retrycount, BOOL addtolist, BOOL prompt);
ULONG get_ccconfg_errors(PULONG retrycount, PBOOL prompt, PBOOL sendtolog);
ULONG set_ccconfg_errors(ULONG retrycount, BOOL prompt, BOOL sendtolog);
ULONG get_ccconfg_verify(PBOOL verify);
ULONG set_ccconfg_verify(BOOL verify);
ULONG get_ccconfg_compression(PUCHAR compression);
ULONG set_ccconfg_compression(UCHAR compression);
ULONG get_ccconfg_parity(PUCHAR parity);
ULONG set_ccconfg_parity(UCHAR parity);
ULONG get_logical_backup_device(PUCHAR device);
ULONG set_logical_backup_device(UCHAR device);
ULONG get_physical_backup_device(PUSHORT device);
ULONG set_physical_backup_device(USHORT device);

// Zero-fills the record again, as at program start (for tests and a fresh profile load).
void reset_ccconfg();
