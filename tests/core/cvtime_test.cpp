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

}  // namespace
