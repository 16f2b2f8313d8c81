// Access to the profile file "Corvane.ini" (application name "Corvane.ini" inside it), opened in
// the program's home folder (--home / CORVANE_HOME, else the start directory). The settings and
// window-position code opens it, reads or writes its records and closes it again each time.
//
// Beside the plain access the module holds what both front ends do with the profile as they
// start: fill the configuration record from its keys, and bind the drives in their one order
// (the list kept in the profile, then CORVANE_DRIVES, then the command-line options).
//
// Threads: one thread at a time (the user-interface thread, or the CLI's main thread).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/basetypes.h"
#include "platform/profile.h"

inline constexpr const char* CCINIT_PROFILE_NAME = "Corvane.ini";
inline constexpr const char* CCINIT_DRIVES_KEY = "PMIFCdrives";
inline constexpr const char* CCINIT_DRIVES_ENV = "CORVANE_DRIVES";

// Opens (or creates) the profile. TRUE if a handle was obtained.
BOOL open_ccinit_file(HAB hab);
// Closes the profile (writing it back when changed); the result of the close.
BOOL close_ccinit_file();
// FALSE if the profile is not open; otherwise reads at most `data_size` bytes of `pkey_string`.
BOOL read_ccinit_file(const char* pkey_string, void* pmemory, ULONG data_size);
// As read_ccinit_file, with the value's length: `*data_size` gives the room at `pmemory` and
// receives the length of the value read (a record shorter than expected is not a whole one).
BOOL query_ccinit_file(const char* pkey_string, void* pmemory, PULONG data_size);
// Writes `data_size` bytes under `pkey_string`. FALSE if the profile is not open.
BOOL write_ccinit_file(const char* pkey_string, const void* pmemory, ULONG data_size);

// Fills the whole configuration record from the open profile: overwrite policy, locked-file and
// error retries and prompts, verify, compression, backup drive letter and physical device. A key
// that is missing (or the profile not open) takes its default: overwrite Prompt, retries 999,
// prompts on, add-to-list off, verify off, compression 0, drive "A", physical device 6 (a
// 1.44 MB floppy). Error logging is not read back: a load always switches it on. A value of the
// wrong size or out of its range takes the default as well, and `notes` (when given) receives a
// line naming the key, the value found and the value used.
void load_ccinit_config(std::vector<std::string>* notes);
// Writes the configuration record to the open profile, key by key in the order above; the first
// write that fails ends the save with FALSE, leaving the later keys as they were.
BOOL save_ccinit_config();

// Applies the drive bindings stored in the open profile to the drive table item by item. A
// damaged item is skipped and the others still apply; `notes` (when given) receives a line per
// skipped item saying what it was and why it was refused. FALSE if the profile is not open, the
// value is missing, or an item was skipped.
BOOL load_ccinit_drives(std::vector<std::string>* notes = nullptr);
// Stores the drive table's bindings in the open profile.
BOOL save_ccinit_drives();

// A drive option of either front end: "--drive", "--floppy" or "--drive-type" with its value
// ("D=/srv/data", "A=PATH", "A=1.44M").
using CCINIT_DRIVE_OPTION = std::pair<std::string, std::string>;

// Binds the drive table as both front ends start: the list kept in the profile when it is open
// (damaged items skipped and described in `notes`), then the items of CORVANE_DRIVES, then
// `options` in their order, each overriding what came before. A refused item of CORVANE_DRIVES
// or a refused option is the user's own mistake: its explanation is returned and nothing after
// it applies; an empty string means every binding applied. `floppy` (when given) receives the
// floppy drive ('A' or 'B') that CORVANE_DRIVES or the options bound to a path last, or 0 when
// they bound none.
std::string bind_ccinit_drives(const std::vector<CCINIT_DRIVE_OPTION>& options,
                               std::vector<std::string>* notes, char* floppy);
