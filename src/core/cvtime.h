// The program's 32-bit timestamp: (year - 1970) in bits 25-31, and in bits 0-24 the seconds
// since the start of the year on a calendar whose months all have 31 days. Values order like the
// dates they encode; differences are not durations. Also the conversions from and to the packed
// date and time words of directory entries (FDATE/FTIME of platform/basetypes.h, two-second
// resolution).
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

// Fields outside the calendar clamp to the nearest valid value (a day or month of 0 is 1, an
// hour past 23 is 23, ...), and dates after 2097 to the last second of 2097 with an even second
// (2097-12-31 23:59:58): the packed form reaches 2107 but the timestamp ends in 2097, and a
// value is never wrapped into an earlier year.
CVTIME_TIMESTAMP cvtime_from_fdatetime(FDATE date, FTIME time);
// The reverse takes the seconds halved; times before 1980 become 1980-01-01 00:00:00, and a
// value past the 12th month of its year (possible in the 25-bit field) that year's last second.
void cvtime_to_fdatetime(CVTIME_TIMESTAMP cvtime, FDATE* date, FTIME* time);
