/*
 * Keeps the process's one configuration record behind a single mutex and gives each group of
 * fields a getter and a setter. Setters check every argument before taking the lock, so a refused
 * call (1) leaves the record untouched and an accepted one replaces all fields of its group
 * together. Getters copy under the same lock and always return 0. The device mapping helpers at
 * the end take no lock: they only search the fixed floppy format table.
 */
#include "core/ccconfg.h"

#include <mutex>

#include "platform/floppy_format.h"

namespace {
// Value-initialised, so every field reads as zero until a profile load or a setter writes it.
CCCONFG_STRUCT_TYPE MainConfigStruct{};
std::mutex config_mutex;

// BOOL arguments are stored exactly as given, so any value other than 0 or 1 is refused rather
// than turned into TRUE.
bool is_flag(BOOL value) { return value == 0 || value == 1; }

// The lock_guard is returned as a prvalue, which C++17 copy elision allows for this non-movable
// type; the caller's named variable then holds the lock until its scope ends.
std::lock_guard<std::mutex> guard() { return std::lock_guard<std::mutex>(config_mutex); }
}  // namespace

ULONG get_ccconfg_overwrite(PUCHAR overwrite) {
    const auto lock = guard();
    *overwrite = MainConfigStruct.OverWrite;
    return 0;
}

ULONG set_ccconfg_overwrite(UCHAR overwrite) {
    // Validation happens before the lock, so a refused value never blocks other threads.
    if (overwrite > 3) return 1;
    const auto lock = guard();
    MainConfigStruct.OverWrite = overwrite;
    return 0;
}

ULONG get_ccconfg_locked_files(PULONG retrycount, PBOOL addtolist, PBOOL prompt) {
    const auto lock = guard();
    *retrycount = MainConfigStruct.LockedFilesRetryCount;
    *addtolist = MainConfigStruct.LockedFilesAddToList;
    *prompt = MainConfigStruct.LockedFilesPrompt;
    return 0;
}

ULONG set_ccconfg_locked_files(ULONG retrycount, BOOL addtolist, BOOL prompt) {
    if (retrycount > CCCONFG_MAX_RETRY || !is_flag(addtolist) || !is_flag(prompt)) return 1;
    const auto lock = guard();
    MainConfigStruct.LockedFilesRetryCount = retrycount;
    MainConfigStruct.LockedFilesAddToList = addtolist;
    MainConfigStruct.LockedFilesPrompt = prompt;
    return 0;
}

ULONG get_ccconfg_errors(PULONG retrycount, PBOOL prompt, PBOOL sendtolog) {
    const auto lock = guard();
    *retrycount = MainConfigStruct.ErrorRetryCount;
    *prompt = MainConfigStruct.ErrorPrompt;
    *sendtolog = MainConfigStruct.ErrorSendToLog;
    return 0;
}

ULONG set_ccconfg_errors(ULONG retrycount, BOOL prompt, BOOL sendtolog) {
    if (retrycount > CCCONFG_MAX_RETRY || !is_flag(prompt) || !is_flag(sendtolog)) return 1;
    const auto lock = guard();
    MainConfigStruct.ErrorRetryCount = retrycount;
    MainConfigStruct.ErrorPrompt = prompt;
    MainConfigStruct.ErrorSendToLog = sendtolog;
    return 0;
}

ULONG get_ccconfg_verify(PBOOL verify) {
    const auto lock = guard();
    *verify = MainConfigStruct.AutoVerify;
    return 0;
}

ULONG set_ccconfg_verify(BOOL verify) {
    if (!is_flag(verify)) return 1;
    const auto lock = guard();
    MainConfigStruct.AutoVerify = verify;
    return 0;
}

ULONG get_ccconfg_compression(PUCHAR compression) {
    const auto lock = guard();
    *compression = MainConfigStruct.Compression;
    return 0;
}

ULONG set_ccconfg_compression(UCHAR compression) {
    // There is no range check: every byte value is accepted.
    const auto lock = guard();
    MainConfigStruct.Compression = compression;
    return 0;
}

ULONG get_ccconfg_parity(PUCHAR parity) {
    const auto lock = guard();
    *parity = MainConfigStruct.Parity;
    return 0;
}

ULONG set_ccconfg_parity(UCHAR parity) {
    if (parity > CCCONFG_MAX_PARITY) return 1;
    const auto lock = guard();
    MainConfigStruct.Parity = parity;
    return 0;
}

ULONG get_logical_backup_device(PUCHAR device) {
    const auto lock = guard();
    *device = MainConfigStruct.Device;
    return 0;
}

ULONG set_logical_backup_device(UCHAR device) {
    // Only uppercase letters pass; 'a' is refused.
    if (device < 'A' || device > 'Z') return 1;
    const auto lock = guard();
    MainConfigStruct.Device = device;
    return 0;
}

ULONG get_physical_backup_device(PUSHORT device) {
    const auto lock = guard();
    *device = MainConfigStruct.PhysicalDevice;
    return 0;
}

ULONG set_physical_backup_device(USHORT device) {
    // Accepts codes 1 to 7; 0 is refused.
    if (device < 1 || device > 7) return 1;
    const auto lock = guard();
    MainConfigStruct.PhysicalDevice = device;
    return 0;
}

void reset_ccconfg() {
    const auto lock = guard();
    // Assigning a value-initialised record zeroes every field, the reserved tape controller fields
    // included.
    MainConfigStruct = CCCONFG_STRUCT_TYPE{};
}

bool is_ccconfg_floppy_device(USHORT device) {
    // A code that appears as some table entry's physical_device is a floppy kind.
    for (const platform::FloppyFormat& f : platform::FLOPPY_FORMATS) {
        if (f.physical_device == device) return true;
    }
    // Code 7 matches no table entry but still counts as a floppy; any other unmatched code (0, a
    // tape) gives false.
    return device == CCCONFG_FLOPPY_NO_KIND;
}

USHORT map_ccconfg_device_to_mediaid(USHORT device) {
    for (const platform::FloppyFormat& f : platform::FLOPPY_FORMATS) {
        // The first table entry with this code wins; devices that match no entry fall through to
        // 0.
        if (f.physical_device == device) return f.mediaid;
    }
    return 0;
}

USHORT map_ccconfg_mediaid_to_device(USHORT mediaid) {
    // A null result from find_floppy_format means no standard format, which is mapped to device 0.
    const platform::FloppyFormat* f = platform::find_floppy_format(mediaid);
    return f != nullptr ? f->physical_device : 0;
}
