// The program's 32-bit timestamp: (year - 1970) in bits 25-31, and in bits 0-24 the seconds
// since the start of the year on a calendar whose months all have 31 days. Values order like the
// dates they encode; differences are not durations. Also the conversions from and to the packed
// date and time words of directory entries (FDATE/FTIME, two-second resolution).
//
// Threads: pure functions, any thread.
#pragma once

#include "platform/basetypes.h"

using CVTIME_TIMESTAMP = ULONG;
using CVTIME_PTIMESTAMP = CVTIME_TIMESTAMP*;

// Month and day are taken minus one in unsigned bytes, so a month or day of 0 wraps to 255.
void encode_cvtime_timestamp(CVTIME_PTIMESTAMP cvtime, UCHAR hour, UCHAR min, UCHAR sec, UCHAR day,
                             UCHAR month, USHORT year);
void decode_cvtime_timestamp(CVTIME_TIMESTAMP cvtime, PUCHAR hour, PUCHAR min, PUCHAR sec,
                             PUCHAR day, PUCHAR month, PUSHORT year);

// Packed directory-entry date and time: FDATE = day (bits 0-4), month (5-8), year - 1980
// (9-15); FTIME = seconds / 2 (0-4), minute (5-10), hour (11-15).
struct FDATE {
    USHORT value;
};
struct FTIME {
    USHORT value;
};

CVTIME_TIMESTAMP cvtime_from_fdatetime(FDATE date, FTIME time);
// The reverse takes the seconds halved; years outside 1980..2107 clamp to the nearest end.
void cvtime_to_fdatetime(CVTIME_TIMESTAMP cvtime, FDATE* date, FTIME* time);
