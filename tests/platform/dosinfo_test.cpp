/*
 * Tests the DOS-style file information calls against a host drive fixture. Times, sizes and
 * attributes are queried and set by path and by handle, host times are clamped into packed
 * FDATE/FTIME, and extended attributes are mapped onto host `user.` xattrs. Small helpers pack
 * dates and times, set host times, list host xattr names, and build and parse chained FEA2/GEA2
 * lists. Those lists have a leading total length and 4-byte-aligned next-entry offsets. Each test
 * writes files under the fixture's root (drive D:) or binds another host folder to E:, calls the
 * API, and checks both the returned structures and the host state through stat and xattr calls.
 * Two tests run in a child process so they can mount a ramfs or run as an unprivileged user.
 */
#include "platform/dosinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/files.h"
#include "platform/dosea.h"
#include "platform/doserror.h"
#include "platform/dosfile.h"
#include "platform/dosfind.h"

#include "host_drive.h"

namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using hostdrive::HostDrive;

// Packs year-1980 into bits 9-15, month into bits 5-8 and day into bits 0-4. For example,
// fdate(2010, 6, 7) is (30 << 9) | (6 << 5) | 7 = 15559.
FDATE fdate(int y, int mo, int d) { return FDATE{USHORT(((y - 1980) << 9) | (mo << 5) | d)}; }
// Packs hours into bits 11-15, minutes into bits 5-10 and two-second units into bits 0-4. An odd
// second drops to the even one below, so ftime(8, 9, 11) equals ftime(8, 9, 10).
FTIME ftime(int h, int mi, int s) { return FTIME{USHORT((h << 11) | (mi << 5) | (s / 2))}; }

// Turns calendar fields into a time_t in the process's current time zone, so expectations match
// the local-time conversion the API performs.
time_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi,
    tm.tm_sec = s;
    // A value of -1 lets mktime work out daylight saving itself, so dates in summer and winter
    // both land on the intended wall-clock time.
    tm.tm_isdst = -1;
    return ::mktime(&tm);
}

// Sets the access and modification times in whole seconds. An ASSERT failure here only returns
// from this helper; the calling test keeps running.
void set_times(const fs::path& p, time_t atime, time_t mtime) {
    const struct timespec t[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// The host attribute names of the `user.` namespace in listing order, prefix stripped.
std::vector<std::string> user_names(const fs::path& p) {
    // The listing is a run of NUL-terminated names. If llistxattr fails, n is -1, the loop never
    // runs and the result is empty.
    std::vector<char> buf(100000);
    const ssize_t n = ::llistxattr(p.c_str(), buf.data(), buf.size());
    std::vector<std::string> out;
    for (ssize_t i = 0; i < n;) {
        const std::string name(buf.data() + i);
        i += ssize_t(name.size()) + 1;
        // rfind at position 0 is a prefix test; substr(5) drops the five characters of "user.".
        if (name.rfind("user.", 0) == 0) out.push_back(name.substr(5));
    }
    return out;
}

// A list built entry by entry the way the EA module lays it out.
struct ListBuilder {
    // The first four bytes hold cbList, the list's total length including these bytes. finish()
    // rewrites them after every entry.
    std::vector<BYTE> bytes = std::vector<BYTE>(4, 0);
    // Offset of the newest entry. Zero means no entry yet, because the first entry always starts
    // at offset 4.
    std::size_t last = 0;
    // An FEA2 entry is an 8-byte header followed by the name, a NUL and the value. The header
    // holds the next offset (0 until link), a flags byte left 0, the name length at +5 and the
    // 2-byte value length at +6. For example, "FIVE5" with "eleven byte" takes 8 + 5 + 1 + 11 = 25
    // bytes.
    void add_fea2(const std::string& name, const std::string& value) {
        link();
        last = bytes.size();
        bytes.resize(bytes.size() + 8);
        bytes[last + 5] = BYTE(name.size());
        // The value length is cut to 16 bits, so a value over 65535 bytes cannot be described by
        // this builder.
        const USHORT cv = USHORT(value.size());
        std::memcpy(&bytes[last + 6], &cv, 2);
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(0);
        bytes.insert(bytes.end(), value.begin(), value.end());
        finish();
    }
    // A GEA2 entry is a 4-byte next offset, then a name-length byte, the name and a NUL.
    void add_gea2(const std::string& name) {
        link();
        last = bytes.size();
        bytes.resize(bytes.size() + 4);
        bytes.push_back(BYTE(name.size()));
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(0);
        finish();
    }
    // Pads the buffer to a multiple of 4 and stores the distance from the previous entry to the
    // new one in the previous entry's first four bytes. The newest entry keeps offset 0, which
    // ends the chain and is never padded. After the 25-byte entry at 4, the buffer pads from 29 to
    // 32, so the offset written is 28.
    void link() {
        if (last == 0) return;
        while (bytes.size() % 4) bytes.push_back(0);
        const ULONG off = ULONG(bytes.size() - last);
        std::memcpy(&bytes[last], &off, 4);
    }
    // The total counts every byte, including the header and the padding between entries.
    void finish() {
        const ULONG total = ULONG(bytes.size());
        std::memcpy(bytes.data(), &total, 4);
    }
    ULONG cb_list() const {
        ULONG v;
        std::memcpy(&v, bytes.data(), 4);
        return v;
    }
};

// The entries of an FEA2LIST or a DENA2 buffer: name and value (values only with `values`).
std::vector<std::pair<std::string, std::string>> entries(const BYTE* at, bool values,
                                                         ULONG count = ~0u) {
    std::vector<std::pair<std::string, std::string>> out;
    for (ULONG i = 0; i < count; ++i) {
        // DENA2 entries share the FEA2 header, so one cast reads both kinds of buffer.
        const auto* e = reinterpret_cast<const FEA2*>(at);
        // The name starts at offset 8, after the next offset, flags, cbName and cbValue.
        const std::string name(reinterpret_cast<const char*>(at + 8), e->cbName);
        // The value starts one byte past the name, after its NUL. Without values, the value length
        // is returned as decimal text so it can be compared with expected sizes.
        std::string value =
            values ? std::string(reinterpret_cast<const char*>(at + 9 + e->cbName), e->cbValue)
                   : std::to_string(e->cbValue);
        out.emplace_back(name, value);
        // A zero offset ends the chain. The default count of ~0u follows the chain until it does.
        if (e->oNextEntryOffset == 0) break;
        // Each link must keep entries 4-byte aligned. A misaligned offset is reported but the walk
        // goes on.
        EXPECT_EQ(e->oNextEntryOffset % 4, 0u);
        at += e->oNextEntryOffset;
    }
    return out;
}

using DosInfo = HostDrive;

TEST_F(DosInfo, FilesAndFoldersReportTheirFactsByPathAndByHandle) {
    // The file is 1000 bytes, so cbFile must be exactly 1000 and cbFileAlloc at least that.
    write_file(root / "Data.bin", std::string(1000, 'd'));
    write_file(root / ".dot", "x");
    fs::create_directory(root / "sub");
    // The access time lands on an even second. The write time ends in 11 seconds and is expected
    // back as 10 because of the two-second granularity.
    set_times(root / "Data.bin", local(2011, 12, 13, 14, 15, 16), local(2010, 6, 7, 8, 9, 11));
    // A single EA named K with a two-byte value gives a known EA size.
    set_xattr(root / "Data.bin", "user.K", "vv");

    FILESTATUS4 by_path{};
    ASSERT_EQ(DosQueryPathInfo("D:\\Data.bin", FIL_QUERYEASIZE, &by_path, sizeof by_path),
              NO_ERROR);
    EXPECT_EQ(by_path.fdateLastWrite.value, fdate(2010, 6, 7).value);
    EXPECT_EQ(by_path.ftimeLastWrite.value, ftime(8, 9, 10).value);
    EXPECT_EQ(by_path.fdateLastAccess.value, fdate(2011, 12, 13).value);
    EXPECT_EQ(by_path.ftimeLastAccess.value, ftime(14, 15, 16).value);
    // The creation time is not set by the test, so only a non-zero date is required.
    EXPECT_NE(by_path.fdateCreation.value, 0);
    EXPECT_EQ(by_path.cbFile, 1000u);
    EXPECT_GE(by_path.cbFileAlloc, 1000u);
    EXPECT_EQ(by_path.attrFile, FILE_ARCHIVED);
    // cbList is the 4-byte list header, plus the 8-byte entry header, plus name K with its NUL
    // (2), plus value vv (2), which makes 16.
    EXPECT_EQ(by_path.cbList, 4u + 8 + 2 + 2);

    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("D:\\Data.bin", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    FILESTATUS4 by_handle{};
    ASSERT_EQ(DosQueryFileInfo(h, FIL_QUERYEASIZE, &by_handle, sizeof by_handle), NO_ERROR);
    // The handle query must produce the same bytes as the path query.
    EXPECT_EQ(std::memcmp(&by_path, &by_handle, sizeof by_path), 0);
    FILESTATUS3 std3{};
    ASSERT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &std3, sizeof std3), NO_ERROR);
    // FILESTATUS3 is compared as the leading bytes of the FILESTATUS4 filled above, so the
    // standard level must match that prefix.
    EXPECT_EQ(std::memcmp(&std3, &by_path, sizeof std3), 0);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    // Once closed, the handle number is refused rather than reused.
    EXPECT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &std3, sizeof std3), ERROR_INVALID_HANDLE);

    // The hidden bit comes from the name the file was opened by.
    ASSERT_EQ(DosOpen("D:\\.dot", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    // The name begins with a dot, and the test expects FILE_HIDDEN on top of FILE_ARCHIVED for it.
    ASSERT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &std3, sizeof std3), NO_ERROR);
    EXPECT_EQ(std3.attrFile, FILE_HIDDEN | FILE_ARCHIVED);
    EXPECT_EQ(DosClose(h), NO_ERROR);

    // A named folder, the drive root and a trailing "." all resolve to folders, which report no
    // size and no allocation.
    for (const char* folder : {"D:\\sub", "D:\\", "D:\\sub\\."}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(DosQueryPathInfo(folder, FIL_STANDARD, &std3, sizeof std3), NO_ERROR);
        EXPECT_EQ(std3.attrFile, FILE_DIRECTORY);
        EXPECT_EQ(std3.cbFile, 0u);
        EXPECT_EQ(std3.cbFileAlloc, 0u);
    }

    // Each case pairs a path, a level and a buffer size with the code expected back.
    struct Case {
        const char* path;
        ULONG level;
        ULONG size;
        APIRET rc;
    } cases[] = {
        {"D:\\Data.bin", FIL_STANDARD, sizeof(FILESTATUS3) - 1, ERROR_BUFFER_OVERFLOW},
        {"D:\\Data.bin", FIL_QUERYEASIZE, sizeof(FILESTATUS3), ERROR_BUFFER_OVERFLOW},
        {"D:\\Data.bin", 7, sizeof(FILESTATUS4), ERROR_INVALID_LEVEL},
        {"D:\\missing", FIL_STANDARD, sizeof(FILESTATUS4), ERROR_FILE_NOT_FOUND},
        {"D:\\missing\\x", FIL_STANDARD, sizeof(FILESTATUS4), ERROR_PATH_NOT_FOUND},
        {"D:\\Data.bin\\x", FIL_STANDARD, sizeof(FILESTATUS4), ERROR_PATH_NOT_FOUND},
        {"A:\\X", FIL_STANDARD, sizeof(FILESTATUS4), ERROR_NOT_SUPPORTED},
    };
    // FIL_STANDARD needs a whole FILESTATUS3 and FIL_QUERYEASIZE needs a FILESTATUS4. An unknown
    // level is refused. A missing last component gives file-not-found, while a missing middle
    // folder or a file used as a folder gives path-not-found. Drive A: gives ERROR_NOT_SUPPORTED.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FILESTATUS4 info{};
        EXPECT_EQ(DosQueryPathInfo(c.path, c.level, &info, c.size), c.rc);
    }
}

TEST_F(DosInfo, TimesAndTheReadOnlyBitAreSetAndReadBack) {
    write_file(root / "f", "data");
    fs::create_directory(root / "sub");
    // An even second, so the packed access time can round-trip exactly.
    const time_t before = local(2015, 1, 2, 3, 4, 6);
    set_times(root / "f", before, before);

    // By path: a new last-write time, the access time left as it is (date and time 0), read-only.
    FILESTATUS3 info{};
    ASSERT_EQ(DosQueryPathInfo("D:\\f", FIL_STANDARD, &info, sizeof info), NO_ERROR);
    info.fdateLastWrite = fdate(2001, 2, 3);
    info.ftimeLastWrite = ftime(4, 5, 6);
    // A zero date and time together ask for the access time to be left alone, which the host check
    // on st_atime confirms.
    info.fdateLastAccess = FDATE{0};
    info.ftimeLastAccess = FTIME{0};
    info.attrFile = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;
    ASSERT_EQ(DosSetPathInfo("D:\\f", FIL_STANDARD, &info, sizeof info, DSPI_WRTTHRU), NO_ERROR);
    struct stat st {};
    ASSERT_EQ(::stat((root / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, local(2001, 2, 3, 4, 5, 6));
    EXPECT_EQ(st.st_atime, before);
    // Read-only removes every write bit from the host mode, not just the owner's.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    FILESTATUS3 back{};
    ASSERT_EQ(DosQueryPathInfo("D:\\f", FIL_STANDARD, &back, sizeof back), NO_ERROR);
    EXPECT_EQ(back.fdateLastWrite.value, info.fdateLastWrite.value);
    EXPECT_EQ(back.ftimeLastWrite.value, info.ftimeLastWrite.value);
    EXPECT_EQ(back.attrFile, FILE_READONLY | FILE_ARCHIVED);  // hidden and system have no host form

    // By handle: the read-only bit cleared gives the owner write permission again.
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("D:\\f", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    // Dropping FILE_READONLY through a handle opened only for reading must still restore owner
    // write permission.
    info.attrFile = FILE_ARCHIVED;
    info.fdateLastAccess = fdate(2002, 12, 31);
    info.ftimeLastAccess = ftime(23, 59, 58);
    ASSERT_EQ(DosSetFileInfo(h, FIL_STANDARD, &info, sizeof info), NO_ERROR);
    // One byte short of FILESTATUS3 is refused with an overflow rather than a partial set.
    EXPECT_EQ(DosSetFileInfo(h, FIL_STANDARD, &info, sizeof info - 1), ERROR_BUFFER_OVERFLOW);
    // FIL_QUERYEASFROMLIST is a query-only level, so a set call with it is refused.
    EXPECT_EQ(DosSetFileInfo(h, FIL_QUERYEASFROMLIST, &info, sizeof info), ERROR_INVALID_LEVEL);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    ASSERT_EQ(::stat((root / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWUSR, S_IWUSR);
    EXPECT_EQ(st.st_atime, local(2002, 12, 31, 23, 59, 58));

    // A folder keeps its permissions: a host folder's write permission is about its entries.
    ASSERT_EQ(::stat((root / "sub").c_str(), &st), 0);
    // The folder's mode must not change. Its write time is still taken from info, which holds
    // 2001-02-03 04:05:06 from the first set.
    info.attrFile = FILE_DIRECTORY | FILE_READONLY;
    ASSERT_EQ(DosSetPathInfo("D:\\sub", FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);
    struct stat st2 {};
    ASSERT_EQ(::stat((root / "sub").c_str(), &st2), 0);
    EXPECT_EQ(st2.st_mode, st.st_mode);
    EXPECT_EQ(st2.st_mtime, local(2001, 2, 3, 4, 5, 6));

    // A flag value other than the 0 and DSPI_WRTTHRU accepted above is refused.
    EXPECT_EQ(DosSetPathInfo("D:\\f", FIL_STANDARD, &info, sizeof info, 0x01),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetPathInfo("D:\\missing", FIL_STANDARD, &info, sizeof info, 0),
              ERROR_FILE_NOT_FOUND);
}

// Host times become local FDATE/FTIME clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58,
// never wrapped; the reverse clamps each field and leaves a time alone for a date and time of 0.
TEST_F(DosInfo, TimesClampToThePackedRange) {
    // The TZ value is saved so it can be restored at the end. UTC0 makes the packed dates below
    // independent of the machine's zone.
    const char* tz = std::getenv("TZ");
    const std::string saved = tz != nullptr ? tz : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Seconds are 64-bit so that values beyond a 32-bit time_t are covered. For example, 315532800
    // is 1980-01-01 00:00:00 UTC and anything earlier clamps to it. 1000000001 is 01:46:41 and
    // rounds down to :40, and 4354819199 ends in :59 and drops to :58.
    struct Case {
        const char* what;
        std::int64_t seconds;
        FDATE date;
        FTIME time;
    } cases[] = {
        {"the epoch (1970)", 0, fdate(1980, 1, 1), ftime(0, 0, 0)},
        {"the second before 1980", 315532799, fdate(1980, 1, 1), ftime(0, 0, 0)},
        {"1980-01-01 00:00:00", 315532800, fdate(1980, 1, 1), ftime(0, 0, 0)},
        {"an odd second rounds down", 1000000001, fdate(2001, 9, 9), ftime(1, 46, 40)},
        {"2100-01-01 (the year the timestamp cannot hold)", 4102444800, fdate(2100, 1, 1),
         ftime(0, 0, 0)},
        {"2107-12-31 23:59:59", 4354819199, fdate(2107, 12, 31), ftime(23, 59, 58)},
        {"2108-01-01", 4354819200, fdate(2107, 12, 31), ftime(23, 59, 58)},
        {"far future", std::int64_t(1) << 60, fdate(2107, 12, 31), ftime(23, 59, 58)},
        {"far past", -(std::int64_t(1) << 60), fdate(1980, 1, 1), ftime(0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FDATE d{};
        FTIME t{};
        // The call clamps instead of wrapping: both far values land on the range ends.
        platform::fdatetime_from_host(c.seconds, d, t);
        EXPECT_EQ(d.value, c.date.value);
        EXPECT_EQ(t.value, c.time.value);
    }
    // The reverse direction clamps each field. Month 0 of 2001, day 9, gives January 9, which is
    // 243 days before September 9. Hour 31 gives 23. 1000000000 - 6400 is that day's midnight,
    // because 01:46:40 is 6400 seconds.
    struct Back {
        const char* what;
        FDATE date;
        FTIME time;
        std::int64_t seconds;
    } backs[] = {
        {"2001-09-09 01:46:40", fdate(2001, 9, 9), ftime(1, 46, 40), 1000000000},
        {"month 0 is January", FDATE{USHORT((21 << 9) | 9)}, ftime(1, 46, 40),
         1000000000 - 243 * 86400},
        {"hour 31 is 23", fdate(2001, 9, 9), FTIME{USHORT(31 << 11)},
         1000000000 - 6400 + 23 * 3600},
    };
    for (const auto& b : backs) {
        SCOPED_TRACE(b.what);
        std::int64_t s = 0;
        ASSERT_TRUE(platform::host_time_from_fdatetime(b.date, b.time, s));
        EXPECT_EQ(s, b.seconds);
    }
    std::int64_t s = 0;
    // A zero date with a zero time means leave the time alone, so no host time is produced.
    EXPECT_FALSE(platform::host_time_from_fdatetime(FDATE{0}, FTIME{0}, s));

    // The same through a file's times, as a search and a query report them.
    write_file(root / "old", "");
    write_file(root / "future", "");
    // Times outside the packed range are set on real files to show that a query reports them
    // clamped as well.
    set_times(root / "old", -300000000, -300000000);     // 1960
    set_times(root / "future", 7258118400, 7258118400);  // 2200
    FILESTATUS3 info{};
    ASSERT_EQ(DosQueryPathInfo("D:\\old", FIL_STANDARD, &info, sizeof info), NO_ERROR);
    EXPECT_EQ(info.fdateLastWrite.value, fdate(1980, 1, 1).value);
    ASSERT_EQ(DosQueryPathInfo("D:\\future", FIL_STANDARD, &info, sizeof info), NO_ERROR);
    EXPECT_EQ(info.fdateLastWrite.value, fdate(2107, 12, 31).value);
    EXPECT_EQ(info.ftimeLastWrite.value, ftime(23, 59, 58).value);

    // TZ is restored, or unset if it was unset before, and tzset re-reads it so later tests see
    // the original zone.
    if (tz != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// ---- EAs ---------------------------------------------------------------------------------------

TEST_F(DosInfo, EAsAreTheUserXattrsInListingOrder) {
    const fs::path f = root / "f";
    write_file(f, "data");
    // A five-byte value whose first two bytes are not printable text, alongside a one-byte value
    // and an empty value.
    set_xattr(f, "user.TYPE", std::string("\xFD\xFF", 2) + "abc");
    set_xattr(f, "user.ONE", "x");  // shorter than a type word
    set_xattr(f, "user.EMPTY", "");
    ::lsetxattr(f.c_str(), "trusted.other", "t", 1, 0);  // another namespace: not an EA
    // Expectations follow the host's listing order rather than the order the attributes were set
    // in.
    const std::vector<std::string> order = user_names(f);
    ASSERT_EQ(order.size(), 3u);
    auto value_of = [](const std::string& n) {
        return n == "TYPE"  ? std::string("\xFD\xFF", 2) + "abc"
               : n == "ONE" ? std::string("x")
                            : std::string();
    };

    // Enumeration: names and value lengths, by path and by handle.
    std::vector<BYTE> buf(1000);
    // ENUMEA_COUNT_ALL asks for every entry. On return, count holds the number of entries actually
    // written.
    ULONG count = ENUMEA_COUNT_ALL;
    // Entries are numbered from 1, so a start of 1 is the first EA.
    ASSERT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\f", 1, buf.data(), ULONG(buf.size()),
                               &count, ENUMEA_LEVEL_NO_VALUE),
              NO_ERROR);
    ASSERT_EQ(count, 3u);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& n : order) expected.emplace_back(n, std::to_string(value_of(n).size()));
    // Without values, the expected text is each value's length: TYPE gives "5", ONE gives "1",
    // EMPTY gives "0".
    EXPECT_EQ(entries(buf.data(), false), expected);
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("D:\\f", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    count = ENUMEA_COUNT_ALL;
    // By handle, the reference is a pointer to the HFILE rather than a path.
    ASSERT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_FHANDLE, &h, 1, buf.data(), ULONG(buf.size()), &count,
                               ENUMEA_LEVEL_NO_VALUE),
              NO_ERROR);
    EXPECT_EQ(entries(buf.data(), false), expected);

    // Part of the list, from an entry on; past the end; too small a buffer.
    count = 1;
    // Starting at entry 2 with a count of 1 returns only the second name in host order.
    ASSERT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\f", 2, buf.data(), ULONG(buf.size()),
                               &count, ENUMEA_LEVEL_NO_VALUE),
              NO_ERROR);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(entries(buf.data(), false)[0].first, order[1]);
    count = ENUMEA_COUNT_ALL;
    // A start past the last of three entries is not an error; it returns zero entries.
    EXPECT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\f", 4, buf.data(), ULONG(buf.size()),
                               &count, ENUMEA_LEVEL_NO_VALUE),
              NO_ERROR);
    EXPECT_EQ(count, 0u);
    count = ENUMEA_COUNT_ALL;
    // Eight bytes cannot hold even one entry header with its name.
    EXPECT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\f", 1, buf.data(), 8, &count,
                               ENUMEA_LEVEL_NO_VALUE),
              ERROR_BUFFER_OVERFLOW);
    // Entry 0 does not exist, because numbering starts at 1.
    EXPECT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\f", 0, buf.data(), 8, &count,
                               ENUMEA_LEVEL_NO_VALUE),
              ERROR_INVALID_PARAMETER);
    // Only ENUMEA_LEVEL_NO_VALUE is accepted here, so level 2 is refused.
    EXPECT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\f", 1, buf.data(), 8, &count, 2),
              ERROR_INVALID_LEVEL);

    // Values of the names enumerated, by path and by handle; the list's length is the EA size
    // that the info query and the search report.
    ListBuilder gea;
    // The GEA2 list names every EA in enumeration order, so the FEA2 reply should follow that same
    // order.
    for (const auto& n : order) gea.add_gea2(n);
    std::vector<BYTE> fea(1000);
    for (int by_handle = 0; by_handle < 2; ++by_handle) {
        SCOPED_TRACE(by_handle);
        // On input, the FEA2LIST's first four bytes give the room available. On return, they hold
        // the bytes used, which is read back as cb below.
        const ULONG room = ULONG(fea.size());
        std::memcpy(fea.data(), &room, 4);
        // The fields are the GEA2 list to look up, the FEA2 list to fill and oError.
        EAOP2 op{reinterpret_cast<PGEA2LIST>(gea.bytes.data()),
                 reinterpret_cast<PFEA2LIST>(fea.data()), 0};
        ASSERT_EQ(by_handle ? DosQueryFileInfo(h, FIL_QUERYEASFROMLIST, &op, sizeof op)
                            : DosQueryPathInfo("D:\\f", FIL_QUERYEASFROMLIST, &op, sizeof op),
                  NO_ERROR);
        std::vector<std::pair<std::string, std::string>> values;
        for (const auto& n : order) values.emplace_back(n, value_of(n));
        // Entries start after the 4-byte cbList.
        EXPECT_EQ(entries(fea.data() + 4, true), values);
        ULONG cb = 0;
        std::memcpy(&cb, fea.data(), 4);
        FILESTATUS4 info{};
        ASSERT_EQ(DosQueryPathInfo("D:\\f", FIL_QUERYEASIZE, &info, sizeof info), NO_ERROR);
        // The EA size from the info query and from the search equals the full FEA2LIST length,
        // header included.
        EXPECT_EQ(info.cbList, cb);
        HDIR hd = HDIR_CREATE;
        FILEFINDBUF4 ff{};
        ULONG n = 1;
        ASSERT_EQ(DosFindFirst("D:\\f", &hd, 0x37, &ff, sizeof ff, &n, FIL_QUERYEASIZE), NO_ERROR);
        EXPECT_EQ(ff.cbList, cb);
        DosFindClose(hd);
    }
    EXPECT_EQ(DosClose(h), NO_ERROR);

    // Too little room; a name that has gone since the enumeration.
    const ULONG small = 20;
    // Twenty bytes is less than the three entries need, so the query overflows.
    std::memcpy(fea.data(), &small, 4);
    EAOP2 op{reinterpret_cast<PGEA2LIST>(gea.bytes.data()), reinterpret_cast<PFEA2LIST>(fea.data()),
             0};
    EXPECT_EQ(DosQueryPathInfo("D:\\f", FIL_QUERYEASFROMLIST, &op, sizeof op),
              ERROR_BUFFER_OVERFLOW);
    // The room word is written again before the next call, so the query sees the full buffer size.
    const ULONG room = ULONG(fea.size());
    std::memcpy(fea.data(), &room, 4);
    // After the host attribute is removed, the GEA2 list names an EA that is gone. That is
    // reported as an inconsistent list, not as an empty value.
    ASSERT_EQ(::lremovexattr(f.c_str(), "user.ONE"), 0);
    EXPECT_EQ(DosQueryPathInfo("D:\\f", FIL_QUERYEASFROMLIST, &op, sizeof op),
              ERROR_EA_LIST_INCONSISTENT);

    // A folder's EAs by path; an object without EAs.
    fs::create_directory(root / "sub");
    // Folders carry EAs too, and they are read by path.
    set_xattr(root / "sub", "user.DIR", "d");
    count = ENUMEA_COUNT_ALL;
    ASSERT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\sub", 1, buf.data(), ULONG(buf.size()),
                               &count, ENUMEA_LEVEL_NO_VALUE),
              NO_ERROR);
    EXPECT_EQ(count, 1u);
    // A file with no user xattrs enumerates zero entries without error.
    write_file(root / "bare", "");
    count = ENUMEA_COUNT_ALL;
    ASSERT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "D:\\bare", 1, buf.data(), ULONG(buf.size()),
                               &count, ENUMEA_LEVEL_NO_VALUE),
              NO_ERROR);
    EXPECT_EQ(count, 0u);
}

TEST_F(DosInfo, EAsAreSetFromAnFea2List) {
    const fs::path f = root / "f";
    write_file(f, "data");
    set_xattr(f, "user.OLD", "old");

    // The layout of the module's own example: names of 5 and 9 bytes, values of 11 and 3.
    ListBuilder list;
    list.add_fea2("FIVE5", "eleven byte");
    list.add_fea2("NINE_NINE", "abc");
    // The total is 53: 4 for the header, 25 for the first entry, 3 bytes of padding up to 32, and
    // 21 for NINE_NINE with its three-byte value.
    ASSERT_EQ(list.cb_list(), 53u);
    EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(list.bytes.data()), 0};
    // Setting uses the FIL_QUERYEASIZE level with only the FEA2 list; the GEA2 pointer stays null.
    ASSERT_EQ(DosSetPathInfo("D:\\f", FIL_QUERYEASIZE, &op, sizeof op, DSPI_WRTTHRU), NO_ERROR);
    EXPECT_EQ(get_xattr(f, "user.FIVE5"), "eleven byte");
    EXPECT_EQ(get_xattr(f, "user.NINE_NINE"), "abc");
    EXPECT_EQ(get_xattr(f, "user.OLD"), "old");  // EAs not in the list stay

    // By handle: a value of one byte, and a value of 0 bytes removes an EA.
    ListBuilder second;
    // An empty value removes OLD. NEVER never existed, yet its empty value still lets the whole
    // call succeed.
    second.add_fea2("OLD", "");
    second.add_fea2("B", "1");
    second.add_fea2("NEVER", "");
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("D:\\f", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    op.fpFEA2List = reinterpret_cast<PFEA2LIST>(second.bytes.data());
    ASSERT_EQ(DosSetFileInfo(h, FIL_QUERYEASIZE, &op, sizeof op), NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(get_xattr(f, "user.OLD"), "<none>");
    EXPECT_EQ(get_xattr(f, "user.B"), "1");

    // Malformed lists and names: refused before anything is written.
    const std::vector<std::string> before = user_names(f);
    // Builds GOOD (18 bytes at offset 4, padded to 24) and ALSO (15 bytes at offset 24, ending at
    // 39), then applies the change. Any added entry therefore starts at 40.
    auto with = [](void (*change)(ListBuilder&)) {
        ListBuilder l;
        l.add_fea2("GOOD", "value");
        l.add_fea2("ALSO", "v2");
        change(l);
        return l;
    };
    // oError is the offset of the faulty part: 0 for the list header, 4 for the first entry, 24
    // for the second, 40 for an added third.
    struct Case {
        const char* what;
        ListBuilder list;
        APIRET rc;
        ULONG oError;
    } cases[] = {
        {"cbList below 4", with([](ListBuilder& l) { l.bytes[0] = 3; }), ERROR_EA_LIST_INCONSISTENT,
         0},
        {"an entry reaching past cbList", with([](ListBuilder& l) { l.bytes[0] -= 1; }),
         ERROR_EA_LIST_INCONSISTENT, 24},
        {"an offset past cbList", with([](ListBuilder& l) { l.bytes[4] = 200; }),
         ERROR_EA_LIST_INCONSISTENT, 4},
        {"an offset into its own entry", with([](ListBuilder& l) { l.bytes[4] = 8; }),
         ERROR_EA_LIST_INCONSISTENT, 4},
        {"an empty name", with([](ListBuilder& l) { l.add_fea2("", "x"); }), ERROR_INVALID_EA_NAME,
         40},
        {"a zero byte in a name",
         with([](ListBuilder& l) { l.add_fea2(std::string("A\0B", 3), "x"); }),
         ERROR_INVALID_EA_NAME, 40},
        {"a name too long for a host attribute",
         with([](ListBuilder& l) { l.add_fea2(std::string(251, 'n'), "x"); }),
         ERROR_INVALID_EA_NAME, 40},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // oError is preset to 99 so each case proves the call writes it, even when the answer is
        // 0.
        EAOP2 bad{nullptr, reinterpret_cast<PFEA2LIST>(c.list.bytes.data()), 99};
        EXPECT_EQ(DosSetPathInfo("D:\\f", FIL_QUERYEASIZE, &bad, sizeof bad, 0), c.rc);
        EXPECT_EQ(bad.oError, c.oError);
        // The host names must be unchanged, because a bad list is refused as a whole before any
        // entry is applied.
        EXPECT_EQ(user_names(f), before);
    }
    ListBuilder longest;
    // "user." plus 250 bytes makes 255, the host's limit for an xattr name, so 250 is accepted
    // where 251 was refused.
    longest.add_fea2(std::string(250, 'n'), "x");
    op.fpFEA2List = reinterpret_cast<PFEA2LIST>(longest.bytes.data());
    EXPECT_EQ(DosSetPathInfo("D:\\f", FIL_QUERYEASIZE, &op, sizeof op, 0), NO_ERROR);
    // A null FEA2 list is refused as an invalid parameter.
    op.fpFEA2List = nullptr;
    EXPECT_EQ(DosSetPathInfo("D:\\f", FIL_QUERYEASIZE, &op, sizeof op, 0), ERROR_INVALID_PARAMETER);
}

// Large values and many EAs need a file system that keeps them: tmpfs keeps 65536-byte values
// and hundreds of attributes (ext4 about 4 KB per file).
TEST_F(DosInfo, EAsOverTheLimitsAreReportedUnreadable) {
    // The folder is named after the process id so concurrent runs do not collide. Leftovers are
    // removed before it is created.
    const fs::path shm = fs::path("/dev/shm") / ("corvane-" + std::to_string(::getpid()) + "-ea");
    std::error_code ec;
    fs::remove_all(shm, ec);
    if (!fs::create_directories(shm, ec)) GTEST_SKIP() << "no /dev/shm to make a folder in";
    // Removes the folder when the test leaves its scope, whether by success, failure or skip.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{shm};
    write_file(shm / "probe", "");
    const std::string biggest(65536, 'b');
    // Checks that this file system keeps a 65536-byte value; otherwise the limits below cannot be
    // reached and the test is skipped.
    if (::setxattr((shm / "probe").c_str(), "user.big", biggest.data(), biggest.size(), 0) != 0)
        GTEST_SKIP() << "/dev/shm does not keep a 65536-byte user xattr: " << std::strerror(errno);
    ASSERT_TRUE(platform::DriveTable::instance().bind_drive('E', shm.string()));

    // The 100000-byte buffer is static, so every call shares it and there is room for hundreds of
    // small entries.
    auto enumerate = [](const char* path, ULONG& count) {
        static std::vector<BYTE> buf(100000);
        count = ENUMEA_COUNT_ALL;
        return DosEnumAttribute(ENUMEA_REFTYPE_PATH, path, 1, buf.data(), ULONG(buf.size()), &count,
                                ENUMEA_LEVEL_NO_VALUE);
    };
    write_file(shm / "many", "");
    write_file(shm / "most", "");
    // "most" gets 255 attributes and "many" gets 300, all with same-length names and one-byte
    // values.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "user.n" + std::to_string(1000 + i);
        if (i < 255) set_xattr(shm / "most", name, "v");
        set_xattr(shm / "many", name, "v");
    }
    ULONG count = 0;
    EXPECT_EQ(enumerate("E:\\most", count), NO_ERROR);
    EXPECT_EQ(count, 255u);
    // With more EAs than the limit, enumeration fails as a whole instead of returning a prefix.
    EXPECT_EQ(enumerate("E:\\many", count), ERROR_EAS_DIDNT_FIT);
    FILESTATUS4 info{};
    ASSERT_EQ(DosQueryPathInfo("E:\\many", FIL_QUERYEASIZE, &info, sizeof info), NO_ERROR);
    EXPECT_EQ(info.cbList, 4u);  // the data is still there to back up

    write_file(shm / "max", "");
    // A 65535-byte value still fits the 16-bit cbValue, so it can be both enumerated and read.
    set_xattr(shm / "max", "user.V", std::string(65535, 'm'));
    EXPECT_EQ(enumerate("E:\\max", count), NO_ERROR);
    ListBuilder gea;
    gea.add_gea2("V");
    // 70000 bytes holds the 65535-byte value plus the list and entry headers.
    std::vector<BYTE> fea(70000);
    const ULONG room = ULONG(fea.size());
    std::memcpy(fea.data(), &room, 4);
    EAOP2 op{reinterpret_cast<PGEA2LIST>(gea.bytes.data()), reinterpret_cast<PFEA2LIST>(fea.data()),
             0};
    ASSERT_EQ(DosQueryPathInfo("E:\\max", FIL_QUERYEASFROMLIST, &op, sizeof op), NO_ERROR);
    EXPECT_EQ(entries(fea.data() + 4, true)[0].second, std::string(65535, 'm'));

    write_file(shm / "over", "");
    // 65536 bytes no longer fits cbValue, so both enumeration and the value query report
    // ERROR_EAS_DIDNT_FIT.
    set_xattr(shm / "over", "user.V", biggest);
    EXPECT_EQ(enumerate("E:\\over", count), ERROR_EAS_DIDNT_FIT);
    // The room word is restored because the previous query overwrote it with the bytes used.
    std::memcpy(fea.data(), &room, 4);
    EXPECT_EQ(DosQueryPathInfo("E:\\over", FIL_QUERYEASFROMLIST, &op, sizeof op),
              ERROR_EAS_DIDNT_FIT);
}

TEST_F(DosInfo, AFileSystemWithoutUserXattrsHasNoEAsAndRefusesToSetThem) {
    // The mount happens inside a child with private mounts, so the ramfs never shows in the
    // parent's view. Returning text that begins with SKIP reports why the checks could not run.
    fs::create_directories(dir / "ram");
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::private_mounts(); !skip.empty()) return skip;
        if (::mount("ramfs", (dir / "ram").c_str(), "ramfs", 0, nullptr) != 0)
            return std::string("SKIP: cannot mount a ramfs (") + std::strerror(errno) + ")";
        write_file(dir / "ram" / "f", "data");
        // The child only proceeds if the host refuses a user xattr with EOPNOTSUPP; a ramfs that
        // keeps them proves nothing here.
        if (::setxattr((dir / "ram" / "f").c_str(), "user.x", "v", 1, 0) == 0 ||
            errno != EOPNOTSUPP)
            return "SKIP: this ramfs keeps user xattrs";
        platform::DriveTable::instance().bind_drive('E', (dir / "ram").string());
        // Failed checks are collected in c.text, which is returned to the parent as the child's
        // result.
        fakes::ChildChecks c;
        std::vector<BYTE> buf(100);
        ULONG count = ENUMEA_COUNT_ALL;
        c.eq(DosEnumAttribute(ENUMEA_REFTYPE_PATH, "E:\\f", 1, buf.data(), ULONG(buf.size()),
                              &count, ENUMEA_LEVEL_NO_VALUE),
             NO_ERROR, "enumerate");
        c.eq(count, 0u, "EAs enumerated");
        FILESTATUS4 info{};
        c.eq(DosQueryPathInfo("E:\\f", FIL_QUERYEASIZE, &info, sizeof info), NO_ERROR, "EA size");
        // cbList 4 is an empty list: just the header.
        c.eq(info.cbList, 4u, "cbList");
        ListBuilder list;
        list.add_fea2("NAME", "value");
        EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(list.bytes.data()), 0};
        // Setting is refused with an EA-specific code, not treated as success with nothing
        // written.
        c.eq(DosSetPathInfo("E:\\f", FIL_QUERYEASIZE, &op, sizeof op, 0), ERROR_EAS_NOT_SUPPORTED,
             "set EAs");
        return c.text;
    });
}

// The restore creates a read-only file, writes it and then sets its EAs through the handle; the
// host wants write permission on the file itself for that, which the handle lends.
TEST_F(DosInfo, AHandleOpenForWritingSetsEAsOnAFileCreatedReadOnly) {
    // Hands the fixture root to uid and gid 65534 so the unprivileged child can create RO.TXT in
    // it.
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
        fakes::ChildChecks c;
        HFILE h = 0;
        ULONG action = 0, put = 0;
        // Creates a 3-byte file with FILE_READONLY, opened write-only, so the host file has no
        // write permission from the start.
        c.eq(DosOpen("D:\\RO.TXT", &h, &action, 3, FILE_READONLY, OPEN_ACTION_CREATE_IF_NEW,
                     OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY, nullptr),
             NO_ERROR, "create read-only");
        c.eq(DosWrite(h, "abc", 3, &put), NO_ERROR, "write");
        ListBuilder list;
        list.add_fea2("TYPE", "text");
        EAOP2 op{nullptr, reinterpret_cast<PFEA2LIST>(list.bytes.data()), 0};
        // The EA set works through the write-capable handle even though the file itself is
        // read-only on the host.
        c.eq(DosSetFileInfo(h, FIL_QUERYEASIZE, &op, sizeof op), NO_ERROR,
             "EAs through the handle");
        FILESTATUS3 info{};
        c.eq(DosQueryFileInfo(h, FIL_STANDARD, &info, sizeof info), NO_ERROR, "query");
        // Setting EAs must not clear the read-only bit.
        c.eq(info.attrFile, FILE_READONLY | FILE_ARCHIVED, "still read-only");
        // Times are also set through the same handle; the host write time is checked after close.
        info.fdateLastWrite = fdate(1999, 9, 9);
        info.ftimeLastWrite = ftime(9, 9, 8);
        c.eq(DosSetFileInfo(h, FIL_STANDARD, &info, sizeof info), NO_ERROR,
             "times through the handle");
        c.eq(DosClose(h), NO_ERROR, "close");
        c.check(get_xattr(root / "RO.TXT", "user.TYPE") == "text", "the EA is on the file");
        struct stat st {};
        c.eq(::stat((root / "RO.TXT").c_str(), &st), 0, "stat");
        // The permission lent to the handle is gone once it is closed.
        c.eq(st.st_mode & 0222, 0u, "no write permission afterwards");
        c.eq(st.st_mtime, local(1999, 9, 9, 9, 9, 8), "last write time");
        // By path nothing is lent: the file is read-only.
        c.eq(DosSetPathInfo("D:\\RO.TXT", FIL_QUERYEASIZE, &op, sizeof op, 0), ERROR_ACCESS_DENIED,
             "EAs by path");
        // An empty text means every check passed.
        return c.text;
    });
}

}  // namespace
