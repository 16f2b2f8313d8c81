// Access to the profile file "Corvane.ini" (application name "Corvane.ini" inside it), opened in
// the program's home folder (--home / CORVANE_HOME, else the start directory). The settings and
// window-position code opens it, reads or writes its records and closes it again each time.
// The drive bindings are kept in the same file under a key of their own.
//
// Threads: one thread at a time (the user-interface thread, or the CLI's main thread).
#pragma once

#include "platform/basetypes.h"
#include "platform/profile.h"

inline constexpr const char* CCINIT_PROFILE_NAME = "Corvane.ini";
inline constexpr const char* CCINIT_DRIVES_KEY = "PMIFCdrives";

// Opens (or creates) the profile. TRUE if a handle was obtained.
BOOL open_ccinit_file(HAB hab);
// Closes the profile (writing it back when changed); the result of the close.
BOOL close_ccinit_file();
// FALSE if the profile is not open; otherwise reads at most `data_size` bytes of `pkey_string`.
BOOL read_ccinit_file(const char* pkey_string, void* pmemory, ULONG data_size);
// Writes `data_size` bytes under `pkey_string`. FALSE if the profile is not open.
BOOL write_ccinit_file(const char* pkey_string, const void* pmemory, ULONG data_size);

// Applies the drive bindings stored in the open profile to the drive table (a damaged value is
// ignored), and stores the table's bindings. FALSE if the profile is not open or the value is
// missing or refused.
BOOL load_ccinit_drives();
BOOL save_ccinit_drives();
