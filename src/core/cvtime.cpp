/*
 * Converts between the packed date and time words and the 32-bit timestamp. Encode multiplies the
 * fields out on a 31-day-month calendar and puts the year offset above bit 25. Decode divides them
 * back in the same order. The FDATE/FTIME conversions clamp out-of-range fields, so neither
 * direction wraps into another year.
 */
#include "core/cvtime.h"

namespace {
constexpr ULONG kSecondsPerDay = 86400;
// Twelve months take 12 × 2678400 = 32140800 seconds. The 25 bits hold up to 33554432, so the rest
// reaches into a 13th month.
constexpr ULONG kSecondsPerMonth = 31 * kSecondsPerDay;  // 2678400
constexpr USHORT kLastYear = 1970 + 127;                 // the 7-bit year field ends here
}  // namespace

void encode_cvtime_timestamp(CVTIME_PTIMESTAMP cvtime, UCHAR hour, UCHAR min, UCHAR sec, UCHAR day,
                             UCHAR month, USHORT year) {
    const UCHAR month0 = static_cast<UCHAR>(month - 1);
    const UCHAR day0 = static_cast<UCHAR>(day - 1);
    // Example: 2 March 10:30:15 gives ((((1*31+1)*24+10)*60+30)*60+15) = 2802615 seconds.
    const ULONG seconds = (((ULONG(month0) * 31 + day0) * 24 + hour) * 60 + min) * 60 + sec;
    *cvtime = (ULONG(year - 1970) << 25) + seconds;
}

void decode_cvtime_timestamp(CVTIME_TIMESTAMP cvtime, PUCHAR hour, PUCHAR min, PUCHAR sec,
                             PUCHAR day, PUCHAR month, PUSHORT year) {
    ULONG rest = cvtime & 0x1FFFFFF;
    *month = static_cast<UCHAR>(rest / kSecondsPerMonth + 1);
    rest %= kSecondsPerMonth;
    *day = static_cast<UCHAR>(rest / kSecondsPerDay + 1);
    rest %= kSecondsPerDay;
    *hour = static_cast<UCHAR>(rest / 3600);
    rest %= 3600;
    *min = static_cast<UCHAR>(rest / 60);
    *sec = static_cast<UCHAR>(rest % 60);
    *year = static_cast<USHORT>((cvtime >> 25) + 1970);
}

CVTIME_TIMESTAMP cvtime_from_fdatetime(FDATE date, FTIME time) {
    // Example: a year field of 118 gives 2098, which is past kLastYear and returns the end of
    // 2097.
    const USHORT year = static_cast<USHORT>(1980 + (date.value >> 9));
    if (year > kLastYear) {
        CVTIME_TIMESTAMP last = 0;
        encode_cvtime_timestamp(&last, 23, 59, 58, 31, 12, kLastYear);
        return last;
    }
    // A packed field can hold more than its calendar range (a day or month of 0, month 15,
    // hour 31); the timestamp's month and day would wrap into other years.
    auto clamp = [](unsigned v, unsigned lo, unsigned hi) {
        return static_cast<UCHAR>(v < lo ? lo : v > hi ? hi : v);
    };
    CVTIME_TIMESTAMP result = 0;
    // Seconds are stored halved in 5 bits, so a field of 30 doubles to 60 and clamps to 58.
    encode_cvtime_timestamp(&result, clamp(time.value >> 11, 0, 23),
                            clamp((time.value >> 5) & 0x3F, 0, 59),
                            clamp((time.value & 0x1F) * 2u, 0, 58), clamp(date.value & 0x1F, 1, 31),
                            clamp((date.value >> 5) & 0x0F, 1, 12), year);
    return result;
}

void cvtime_to_fdatetime(CVTIME_TIMESTAMP cvtime, FDATE* date, FTIME* time) {
    UCHAR hour, min, sec, day, month;
    USHORT year;
    decode_cvtime_timestamp(cvtime, &hour, &min, &sec, &day, &month, &year);
    if (year < 1980) {
        year = 1980, month = 1, day = 1, hour = 0, min = 0, sec = 0;
    } else if (month > 12) {
        // The 25-bit field reaches into a 13th month that no calendar has: the year's end.
        month = 12, day = 31, hour = 23, min = 59, sec = 58;
    }
    date->value = static_cast<USHORT>(((year - 1980) << 9) | (month << 5) | day);
    // Halving drops an odd second, so 23:59:59 from a timestamp comes back as 23:59:58.
    time->value = static_cast<USHORT>((hour << 11) | (min << 5) | (sec / 2));
}
