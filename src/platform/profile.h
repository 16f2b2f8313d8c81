// The profile store: a small INI file standing in for the desktop's profile calls. One text
// file; a section per application name ("[Corvane.ini]"); each line `key=` followed by the
// value's bytes in hexadecimal. Sections and keys the program does not know are kept when the
// file is rewritten. A damaged file (garbage, a truncated line, a key without a value, bad hex)
// never fails the open: what cannot be read counts as missing.
//
// Threads: a profile handle is used by one thread at a time.
#pragma once

#include "platform/basetypes.h"

using HAB = ULONG;   // anchor block of the calling thread; unused here
using HINI = void*;  // open profile; null = failure

// Opens (or prepares to create) the profile file `filename`. Null only when the file exists but
// cannot be read.
HINI PrfOpenProfile(HAB hab, const char* filename);
// Writes the file back if anything changed (to a temporary file, then renamed over the old one)
// and frees the handle. TRUE on success.
BOOL PrfCloseProfile(HINI hini);
// Copies the value of `key` in section `app` into `buffer` when it exists and fits in *size
// bytes; *size receives its length. FALSE when missing, unreadable or longer than *size (nothing
// is copied then).
BOOL PrfQueryProfileData(HINI hini, const char* app, const char* key, void* buffer, PULONG size);
// Stores `size` bytes under `key` in section `app`. TRUE on success.
BOOL PrfWriteProfileData(HINI hini, const char* app, const char* key, const void* data, ULONG size);
