#include "core/cvtime.h"

#include <gtest/gtest.h>

#include <array>

namespace {

CVTIME_TIMESTAMP encode(int h, int mi, int s, int d, int mo, int y) {
    CVTIME_TIMESTAMP t = 0;
    encode_cvtime_timestamp(&t, UCHAR(h), UCHAR(mi), UCHAR(s), UCHAR(d), UCHAR(mo), USHORT(y));
    return t;
}

TEST(Cvtime, KnownValuesAndRoundTrip) {
    EXPECT_EQ(encode(0, 0, 0, 1, 1, 1970), 0u);
    // (127 << 25) | (11*2678400 + 30*86400 + 86399)
    EXPECT_EQ(encode(23, 59, 59, 31, 12, 2097), 0xFFEA6DFFu);
    UCHAR h, mi, s, d, mo;
    USHORT y;
    decode_cvtime_timestamp(0xFFEA6DFF, &h, &mi, &s, &d, &mo, &y);
    EXPECT_EQ((std::array<int, 6>{h, mi, s, d, mo, y}),
              (std::array<int, 6>{23, 59, 59, 31, 12, 2097}));
}

TEST(Cvtime, ThirtyOneDayMonthsKeepDateOrder) {
    const auto feb28 = encode(0, 0, 0, 28, 2, 2024);
    const auto feb29 = encode(0, 0, 0, 29, 2, 2024);
    const auto feb31 = encode(0, 0, 0, 31, 2, 2024);
    const auto mar1 = encode(0, 0, 0, 1, 3, 2024);
    EXPECT_LT(feb28, feb29);
    EXPECT_LT(feb29, feb31);
    EXPECT_LT(feb31, mar1);
    EXPECT_LT(encode(23, 59, 59, 31, 12, 2023), encode(0, 0, 0, 1, 1, 2024));
}

TEST(Cvtime, PackedFileTimesKeepEvenSecondsAndConvertBack) {
    const FTIME time{USHORT((13 << 11) | (45 << 5) | 15)};  // 13:45:30
    const FDATE date{USHORT(((2024 - 1980) << 9) | (7 << 5) | 14)};
    const auto t = cvtime_from_fdatetime(date, time);
    EXPECT_EQ(t, encode(13, 45, 30, 14, 7, 2024));
    FDATE d2{};
    FTIME t2{};
    cvtime_to_fdatetime(t, &d2, &t2);
    EXPECT_EQ(d2.value, date.value);
    EXPECT_EQ(t2.value, time.value);
    // Before 1980 the packed form cannot hold the date: the earliest one is used.
    cvtime_to_fdatetime(encode(12, 0, 0, 5, 5, 1975), &d2, &t2);
    EXPECT_EQ(d2.value, (1 << 5) | 1);
    EXPECT_EQ(t2.value, 0);
}

// Packed file times whose fields lie outside the calendar or whose year lies beyond 2097 clamp
// to the nearest timestamp; none may wrap into another year (an FDATE of 0 used to read as a date
// in 2001, the year 2100 as 1972).
TEST(Cvtime, PackedFileTimesOutsideTheRangeClampNeverWrap) {
    auto fdate = [](int y, int mo, int d) { return FDATE{USHORT(((y - 1980) << 9) | (mo << 5) | d)}; };
    auto ftime = [](int h, int mi, int s2) { return FTIME{USHORT((h << 11) | (mi << 5) | s2)}; };
    const CVTIME_TIMESTAMP last = encode(23, 59, 58, 31, 12, 2097);
    struct Case {
        const char* what;
        FDATE date;
        FTIME time;
        CVTIME_TIMESTAMP expected;
    } cases[] = {
        {"FDATE 0 (day and month 0)", FDATE{0}, FTIME{0}, encode(0, 0, 0, 1, 1, 1980)},
        {"1980-01-01 00:00:00", fdate(1980, 1, 1), ftime(0, 0, 0), encode(0, 0, 0, 1, 1, 1980)},
        {"month 0", fdate(2000, 0, 5), ftime(1, 2, 3), encode(1, 2, 6, 5, 1, 2000)},
        {"month 15", fdate(2000, 15, 5), ftime(0, 0, 0), encode(0, 0, 0, 5, 12, 2000)},
        {"hour 31, minute 63, seconds 62", fdate(2000, 12, 31), ftime(31, 63, 31),
         encode(23, 59, 58, 31, 12, 2000)},
        {"2097-12-31 23:59:58", fdate(2097, 12, 31), ftime(23, 59, 29), last},
        {"2098-01-01", fdate(2098, 1, 1), ftime(0, 0, 0), last},
        {"2100-06-15", fdate(2100, 6, 15), ftime(12, 0, 0), last},
        {"2107-12-31, the last packed date", fdate(2107, 12, 31), ftime(23, 59, 29), last},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CVTIME_TIMESTAMP t = cvtime_from_fdatetime(c.date, c.time);
        EXPECT_EQ(t, c.expected);
        EXPECT_GE(t >> 25, 10u);  // never before 1980
    }
    // The reverse: the largest 25-bit field lies in a 13th month; it becomes the year's end.
    FDATE d{};
    FTIME t{};
    cvtime_to_fdatetime((CVTIME_TIMESTAMP(40) << 25) | 0x1FFFFFF, &d, &t);
    EXPECT_EQ(d.value, fdate(2010, 12, 31).value);
    EXPECT_EQ(t.value, ftime(23, 59, 29).value);
}

// Odd seconds keep full resolution in the timestamp; the packed form halves them downwards,
// so the last second of a minute stays in that minute.
TEST(Cvtime, OddSecondsRoundTripExactlyAndPackDownToTheEvenSecond) {
    struct Case {
        int sec;
        int packed_field;  // FTIME bits 0-4
    } cases[] = {{31, 15}, {59, 29}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sec);
        const CVTIME_TIMESTAMP t = encode(13, 45, c.sec, 14, 7, 2024);
        EXPECT_EQ(t, encode(13, 45, 0, 14, 7, 2024) + ULONG(c.sec));
        UCHAR h, mi, s, d, mo;
        USHORT y;
        decode_cvtime_timestamp(t, &h, &mi, &s, &d, &mo, &y);
        EXPECT_EQ((std::array<int, 6>{h, mi, s, d, mo, y}),
                  (std::array<int, 6>{13, 45, c.sec, 14, 7, 2024}));

        FDATE date{};
        FTIME time{};
        cvtime_to_fdatetime(t, &date, &time);
        EXPECT_EQ(time.value, (13 << 11) | (45 << 5) | c.packed_field);
        EXPECT_EQ(date.value, ((2024 - 1980) << 9) | (7 << 5) | 14);
        EXPECT_EQ(cvtime_from_fdatetime(date, time), t - 1) << "back as the even second before";
    }
}

}  // namespace
