// Extended attributes (EAs) of the files and folders of hard drives, as the engines read and
// write them: the list layouts FEA2LIST, GEA2LIST and DENA2, the EAOP2 block that the info calls
// (platform/dosinfo.h) take, and DosEnumAttribute.
//
// An EA is a Linux extended attribute of the `user.` namespace: the EA's name is the attribute's
// name without "user.", its value the attribute's value, unchanged (it normally begins with the
// 16-bit EA type word, but any bytes are kept, also fewer than 2). Other namespaces are not EAs.
// EAs are listed in the order the file system lists them. A file system without user attributes
// has no EAs when read and answers 282 when EAs are written.
//
// The limits of the lists: at most 255 EAs per object, a name of at most 255 bytes, a value of
// at most 65535 bytes. An object whose EAs exceed them cannot be read: the calls answer 275
// (ERROR_EAS_DIDNT_FIT) and the caller treats its EAs as unreadable. An EA list that changes while
// it is read is read again a few times, then the calls answer 255 (ERROR_EA_LIST_INCONSISTENT).
//
// List layouts (byte layouts, little-endian, no padding inside an entry):
//   FEA2LIST: cbList (32 bits, the length of the whole list including this field), then FEA2
//     entries: oNextEntryOffset (32 bits, from this entry to the next, 0 for the last), fEA (8),
//     cbName (8, without the terminating zero), cbValue (16), the name and a zero byte, the
//     value. Every entry but the last starts on a 4-byte boundary, so oNextEntryOffset is
//     9 + cbName + cbValue rounded up to a multiple of 4.
//   GEA2LIST: cbList (32 bits), then GEA2 entries: oNextEntryOffset (32), cbName (8), the name
//     and a zero byte; the next entry 4-aligned (6 + cbName rounded up).
//   DENA2 (what DosEnumAttribute returns): laid out as FEA2 without the value; cbValue tells the
//     value's length. The next record 4-aligned (9 + cbName rounded up).
//
// Threads: any thread; one object's EAs changed by two threads at once end in either order.
#pragma once

#include <cstddef>

#include "platform/basetypes.h"

#pragma pack(push, 1)
struct FEA2 {
    ULONG oNextEntryOffset;
    BYTE fEA;        // flags; 0x80 (FEA_NEEDEA) is accepted and not kept
    BYTE cbName;     // name length without the terminating zero
    USHORT cbValue;  // value length; 0 in a list that is set removes the EA (with
                     // FEA_KEEPEMPTY in fEA: sets it with an empty value)
    char szName[1];  // the name, a zero byte, then the value
};
struct FEA2LIST {
    ULONG cbList;  // length of the whole list including this field
    FEA2 list[1];
};
struct GEA2 {
    ULONG oNextEntryOffset;
    BYTE cbName;
    char szName[1];  // the name and a zero byte
};
struct GEA2LIST {
    ULONG cbList;
    GEA2 list[1];
};
#pragma pack(pop)
using DENA2 = FEA2;
using PFEA2 = FEA2*;
using PFEA2LIST = FEA2LIST*;
using PGEA2 = GEA2*;
using PGEA2LIST = GEA2LIST*;
using PDENA2 = DENA2*;

static_assert(offsetof(FEA2, szName) == 8 && offsetof(GEA2, szName) == 5);

// The block of the info calls that read or write EAs. Reading (query level 3): fpGEA2List names
// the EAs wanted, fpFEA2List receives them, its cbList set by the caller to the room it has.
// Writing (set level 2): fpFEA2List holds the EAs to set, fpGEA2List is not used. oError
// receives the offset of the entry a malformed list failed at.
struct EAOP2 {
    PGEA2LIST fpGEA2List;
    PFEA2LIST fpFEA2List;
    ULONG oError;
};
using PEAOP2 = EAOP2*;

inline constexpr ULONG FEA_NEEDEA = 0x80;
// This system's own flag: an entry of 0 value bytes in a list that is set gives the EA an empty
// value (a Linux attribute may have one) instead of removing it. Not kept either.
inline constexpr ULONG FEA_KEEPEMPTY = 0x01;
inline constexpr ULONG ENUMEA_REFTYPE_FHANDLE = 0;  // pvFile points to an HFILE
inline constexpr ULONG ENUMEA_REFTYPE_PATH = 1;     // pvFile is a drive-letter path
inline constexpr ULONG ENUMEA_LEVEL_NO_VALUE = 1;   // names and value lengths, no values
inline constexpr ULONG ENUMEA_COUNT_ALL = 0xFFFFFFFF;

inline constexpr ULONG EA_MAX_COUNT = 255;
inline constexpr ULONG EA_MAX_NAME = 255;
inline constexpr ULONG EA_MAX_VALUE = 65535;
// The longest EA name this system can write: an attribute name ("user." and the EA's name) has
// at most 255 bytes. Longer names (up to EA_MAX_NAME) are valid in a list, but setting one
// answers 254 (ERROR_INVALID_EA_NAME).
inline constexpr ULONG EA_HOST_MAX_NAME = 250;

// Lists the EAs of a file (ENUMEA_REFTYPE_FHANDLE, by an open handle of DosOpen) or of a file or
// folder (ENUMEA_REFTYPE_PATH) as DENA2 records in pvBuf (cbBuf bytes), starting with the
// ulEntry-th EA (1 = the first). *pulCount: on entry the most records wanted
// (ENUMEA_COUNT_ALL for all), on return the number written (0 when ulEntry lies past the last
// EA, and for an object without EAs). Records that do not fit are left for a later call; 111 when
// not even the first fits.
// Errors: 87 an ulEntry of 0 or a null pointer, 124 another level, 275 / 255 as above, the errors
// of the path (2, 3, 5, 15, 17, 123, 206), 6 an unknown handle, 50 a floppy drive.
APIRET DosEnumAttribute(ULONG ulRefType, const void* pvFile, ULONG ulEntry, PVOID pvBuf,
                        ULONG cbBuf, PULONG pulCount, ULONG ulInfoLevel);
