// The basic types every module shares: the fixed-width words of the original platform's
// interfaces (ULONG is 32 bits, BOOL is a 32-bit word holding 0 or 1, APIRET a system
// error number). Plain aliases, no behaviour; usable from any thread.
#pragma once

#include <cstdint>

using UCHAR = std::uint8_t;
using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::uint32_t;
using APIRET = std::uint32_t;

using PUCHAR = UCHAR*;
using PBYTE = BYTE*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PBOOL = BOOL*;
using PVOID = void*;
using PSZ = char*;
using PCSZ = const char*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Packed directory-entry date and time: FDATE = day (bits 0-4), month (5-8), year - 1980
// (9-15); FTIME = seconds / 2 (0-4), minute (5-10), hour (11-15). Two bytes each.
struct FDATE {
    USHORT value;
};
struct FTIME {
    USHORT value;
};

// Host path buffers are sized for the host's limit, not the 300 bytes of older systems.
inline constexpr ULONG CCMAXPATH = 4096;
