// The system error numbers the engines understand, and the one table that turns a host errno
// into them. Any thread.
#pragma once

#include <string>

#include "platform/basetypes.h"

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
inline constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
inline constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr APIRET ERROR_ACCESS_DENIED = 5;
inline constexpr APIRET ERROR_INVALID_HANDLE = 6;
inline constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr APIRET ERROR_INVALID_ACCESS = 12;
inline constexpr APIRET ERROR_INVALID_DRIVE = 15;
inline constexpr APIRET ERROR_CURRENT_DIRECTORY = 16;
inline constexpr APIRET ERROR_NOT_SAME_DEVICE = 17;  // also: a path that leaves the drive's file system
inline constexpr APIRET ERROR_NO_MORE_FILES = 18;
inline constexpr APIRET ERROR_WRITE_PROTECT = 19;
inline constexpr APIRET ERROR_NOT_READY = 21;
inline constexpr APIRET ERROR_NOT_DOS_DISK = 26;
inline constexpr APIRET ERROR_SECTOR_NOT_FOUND = 27;
inline constexpr APIRET ERROR_WRITE_FAULT = 29;
inline constexpr APIRET ERROR_READ_FAULT = 30;
inline constexpr APIRET ERROR_GEN_FAILURE = 31;
inline constexpr APIRET ERROR_SHARING_VIOLATION = 32;
inline constexpr APIRET ERROR_LOCK_VIOLATION = 33;
inline constexpr APIRET ERROR_NOT_SUPPORTED = 50;
inline constexpr APIRET ERROR_INVALID_PARAMETER = 87;
inline constexpr APIRET ERROR_OPEN_FAILED = 110;
inline constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
inline constexpr APIRET ERROR_DISK_FULL = 112;
inline constexpr APIRET ERROR_NO_MORE_SEARCH_HANDLES = 113;
inline constexpr APIRET ERROR_INVALID_NAME = 123;
inline constexpr APIRET ERROR_INVALID_LEVEL = 124;
inline constexpr APIRET ERROR_NEGATIVE_SEEK = 131;
inline constexpr APIRET ERROR_DIR_NOT_EMPTY = 145;
inline constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
// A file of 4 GiB or more: its size does not fit the 32-bit size fields.
inline constexpr APIRET ERROR_FILE_TOO_LARGE = 223;
inline constexpr APIRET ERROR_INVALID_EA_NAME = 254;
// An object's EA list changed while it was read, again and again; or a malformed EA list.
inline constexpr APIRET ERROR_EA_LIST_INCONSISTENT = 255;
// An object's EAs exceed what an EA list can hold: more than 255 EAs, or a value longer than
// 65535 bytes.
inline constexpr APIRET ERROR_EAS_DIDNT_FIT = 275;
inline constexpr APIRET ERROR_EAS_NOT_SUPPORTED = 282;

// errno → system error number; an errno without a closer match gives 31 (general failure).
// A non-zero errno is also noted for take_dos_error_reason on the calling thread.
APIRET dos_error_from_errno(int error);

// The system's reason ("Permission denied") of the last errno the calling thread turned into a
// system error number, and forgets it; empty when none was noted since the last call. A message
// about a failed step adds it after the path the step names.
std::string take_dos_error_reason();
