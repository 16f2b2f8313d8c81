#include "core/cvtime.h"

namespace {
constexpr ULONG kSecondsPerDay = 86400;
constexpr ULONG kSecondsPerMonth = 31 * kSecondsPerDay;  // 2678400
}  // namespace

void encode_cvtime_timestamp(CVTIME_PTIMESTAMP cvtime, UCHAR hour, UCHAR min, UCHAR sec, UCHAR day,
                             UCHAR month, USHORT year) {
    const UCHAR month0 = static_cast<UCHAR>(month - 1);
    const UCHAR day0 = static_cast<UCHAR>(day - 1);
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
    CVTIME_TIMESTAMP result = 0;
    encode_cvtime_timestamp(&result, static_cast<UCHAR>(time.value >> 11),
                            static_cast<UCHAR>((time.value >> 5) & 0x3F),
                            static_cast<UCHAR>((time.value & 0x1F) * 2),
                            static_cast<UCHAR>(date.value & 0x1F),
                            static_cast<UCHAR>((date.value >> 5) & 0x0F),
                            static_cast<USHORT>(1980 + (date.value >> 9)));
    return result;
}

void cvtime_to_fdatetime(CVTIME_TIMESTAMP cvtime, FDATE* date, FTIME* time) {
    UCHAR hour, min, sec, day, month;
    USHORT year;
    decode_cvtime_timestamp(cvtime, &hour, &min, &sec, &day, &month, &year);
    if (year < 1980) {
        year = 1980, month = 1, day = 1, hour = 0, min = 0, sec = 0;
    }
    date->value = static_cast<USHORT>(((year - 1980) << 9) | (month << 5) | day);
    time->value = static_cast<USHORT>((hour << 11) | (min << 5) | (sec / 2));
}
