/*
 * Tests the directory-search and current-directory calls on the host-folder drive D: set up by the
 * HostDrive fixture, whose folder is root inside the sandbox dir. The list helper runs a whole
 * search one record at a time, collects each record's fields and the report of left-out entries,
 * and closes the handle, so most checks compare names and facts. Later tests show that links,
 * special files, mount points, names that cannot be shown and files of 4 GiB or more are left out
 * of listings or refused by path calls. DosFindWalk runs both with openat2 and with the no-follow
 * walk. Checks that need mounts or another user run in a child process and report back as text.
 */
#include "platform/dosfind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/files.h"
#include "host_drive.h"
#include "platform/doscurdir.h"
#include "platform/dosea.h"
#include "platform/doserror.h"
#include "platform/dosfile.h"

namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using hostdrive::HostDrive;
using platform::LeftOutEntry;
using platform::LeftOutReason;

// One found record's fields, copied out so that the find buffer can be reused for the next call.
struct Entry {
    std::string name;
    ULONG attr;
    ULONG size;
    ULONG cbList;
    FDATE write_date;
    FTIME write_time;
};

// A whole search: every entry, the entries left out, the code that ended it (18 at the end).
struct Listing {
    std::vector<Entry> entries;
    std::vector<LeftOutEntry> left_out;
    APIRET rc = 0;
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : entries) n.push_back(e.name);
        return n;
    }
};

// Asks for one record per call at FIL_QUERYEASIZE, so each record must be the last in its buffer
// (offset 0) with a NUL after the name. The loop stops at the first error, which is kept in rc.
Listing list(const std::string& spec, ULONG mask = 0x37) {
    Listing l;
    HDIR h = HDIR_CREATE;
    FILEFINDBUF4 buf{};
    ULONG n = 1;
    l.rc = DosFindFirst(spec.c_str(), &h, mask, &buf, sizeof buf, &n, FIL_QUERYEASIZE);
    while (l.rc == NO_ERROR) {
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(buf.oNextEntryOffset, 0u);
        EXPECT_EQ(buf.achName[buf.cchName], '\0');
        l.entries.push_back({std::string(buf.achName, buf.cchName), buf.attrFile, buf.cbFile,
                             buf.cbList, buf.fdateLastWrite, buf.ftimeLastWrite});
        n = 1;
        l.rc = DosFindNext(h, &buf, sizeof buf, &n);
    }
    // A handle still set to HDIR_CREATE means the first call made none, so there is no report to
    // fetch and nothing to close.
    if (h != HDIR_CREATE) {
        EXPECT_EQ(platform::find_left_out(h, l.left_out), NO_ERROR);
        EXPECT_EQ(DosFindClose(h), NO_ERROR);
    }
    return l;
}

std::vector<std::string> names(const std::string& spec, ULONG mask = 0x37) {
    return list(spec, mask).names();
}

// Sets only the modification time, in local time; tm_isdst of -1 lets mktime decide daylight
// saving, and UTIME_OMIT leaves the access time alone.
void set_mtime(const fs::path& p, int year, int month, int day, int hour, int min, int sec) {
    struct tm tm {};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
    tm.tm_hour = hour, tm.tm_min = min, tm.tm_sec = sec, tm.tm_isdst = -1;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::mktime(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

using DosFind = HostDrive;

TEST_F(DosFind, ListsEveryNameInBytewiseOrderWithItsFacts) {
    // Bytewise order puts '.' first, then upper case, '_' and lower case, with the UTF-8 name's
    // high bytes last.
    for (const char* name :
         {"b", "B", "a.txt", "_x", "Z", "\xc3\xa9t\xc3\xa9", ".hidden", "noext", "ro"})
        write_file(root / name, std::string(std::strlen(name), 'x'));
    fs::create_directory(root / "dir");
    // Only read permission remains, which the listing reports as FILE_READONLY.
    fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::group_read);
    set_mtime(root / "b", 2001, 2, 3, 4, 5, 7);
    // A list like the one the EA layout documents: names of 5 and 9 bytes, values of 11 and 3
    // bytes; in either order the list is 4 + 28 + 21 = 53 bytes long.
    set_xattr(root / "a.txt", "user.FIVE5", std::string(11, 'v'));
    set_xattr(root / "a.txt", "user.NINE_NINE", "abc");
    ::lsetxattr((root / "a.txt").c_str(), "trusted.other", "t", 1,
                0);  // not an EA, if root may set it

    const Listing l = list("D:\\*.*");
    EXPECT_EQ(l.rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(l.names(), (std::vector<std::string>{".hidden", "B", "Z", "_x", "a.txt", "b", "dir",
                                                   "noext", "ro", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_TRUE(l.left_out.empty());
    auto entry = [&](const std::string& n) {
        for (const auto& e : l.entries)
            if (e.name == n) return e;
        ADD_FAILURE() << n << " not listed";
        return Entry{};
    };
    // A leading dot gives FILE_HIDDEN; files carry FILE_ARCHIVED and the folder does not.
    EXPECT_EQ(entry(".hidden").attr, FILE_HIDDEN | FILE_ARCHIVED);
    EXPECT_EQ(entry("dir").attr, FILE_DIRECTORY);
    EXPECT_EQ(entry("dir").size, 0u);
    EXPECT_EQ(entry("ro").attr, FILE_READONLY | FILE_ARCHIVED);
    EXPECT_EQ(entry("b").attr, FILE_ARCHIVED);
    EXPECT_EQ(entry("a.txt").size, 5u);
    EXPECT_EQ(entry("a.txt").cbList, 53u);
    // A file with no EAs still reports 4 bytes, the size of an empty list.
    EXPECT_EQ(entry("b").cbList, 4u);  // no EAs: the empty list
    // The date packs years since 1980 from bit 9, the month from bit 5 and the day in the low
    // bits: 21<<9 | 2<<5 | 3.
    EXPECT_EQ(entry("b").write_date.value, ((2001 - 1980) << 9) | (2 << 5) | 3);
    // The time packs hours from bit 11, minutes from bit 5 and seconds halved in the low bits.
    EXPECT_EQ(entry("b").write_time.value, (4 << 11) | (5 << 5) | 3);  // 7 seconds → 6

    // The plain masks leave out hidden files and folders, while the MUST_HAVE bits keep only
    // entries that carry that attribute.
    struct Case {
        ULONG mask;
        std::vector<std::string> expected;
    } cases[] = {
        {FILE_READONLY | FILE_ARCHIVED,
         {"B", "Z", "_x", "a.txt", "b", "noext", "ro", "\xc3\xa9t\xc3\xa9"}},
        {0, {"B", "Z", "_x", "a.txt", "b", "noext", "ro", "\xc3\xa9t\xc3\xa9"}},
        {0x37 | MUST_HAVE_DIRECTORY, {"dir"}},
        {FILE_HIDDEN | MUST_HAVE_HIDDEN, {".hidden"}},
        {0x37 | MUST_HAVE_READONLY, {"ro"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(names("D:\\*.*", c.mask), c.expected);
    }

    // The standard level has no EA size: the name follows the attribute.
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 std3{};
    ULONG n = 1;
    ASSERT_EQ(DosFindFirst("D:\\a.txt", &h, 0x37, &std3, sizeof std3, &n, FIL_STANDARD), NO_ERROR);
    EXPECT_EQ(std::string(std3.achName, std3.cchName), "a.txt");
    EXPECT_EQ(std3.cbFile, 5u);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
}

TEST_F(DosFind, PatternsMatchBytewiseWithStarAndQuestionMark) {
    for (const char* name :
         {"a.txt", "A.TXT", "foo", "foo.bar", "foo.bar.baz", "x.c", "xy.c", ".profile"})
        write_file(root / name, "");
    const std::vector<std::string> all{".profile", "A.TXT",       "a.txt", "foo",
                                       "foo.bar",  "foo.bar.baz", "x.c",   "xy.c"};
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"*.*", all},
        {"*", all},
        {"*.TXT", {"A.TXT"}},
        {"?.c", {"x.c"}},
        {"foo.*", {"foo", "foo.bar", "foo.bar.baz"}},
        {"*.bar", {"foo.bar"}},
        {"*o*a*", {"foo.bar", "foo.bar.baz"}},
        {".*", {".profile"}},
        {"foo", {"foo"}},
        {"FOO", {}},
        {"nothing*", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const Listing l = list(std::string("D:\\") + c.pattern);
        EXPECT_EQ(l.names(), c.expected);
        EXPECT_EQ(l.rc, ERROR_NO_MORE_FILES);
    }
}

TEST_F(DosFind, SearchHandlesAndBuffers) {
    for (const char* name : {"alpha", "beta", "gamma"}) write_file(root / name, name);

    // Several records in one buffer, each 4-aligned after the one before.
    std::vector<BYTE> big(3 * sizeof(FILEFINDBUF4));
    HDIR h = HDIR_CREATE;
    ULONG n = 3;
    ASSERT_EQ(DosFindFirst("D:\\*", &h, 0x37, big.data(), ULONG(big.size()), &n, FIL_QUERYEASIZE),
              NO_ERROR);
    ASSERT_EQ(n, 3u);
    std::vector<std::string> seen;
    for (ULONG at = 0;;) {
        ASSERT_EQ(at % 4, 0u);
        const auto* rec = reinterpret_cast<const FILEFINDBUF4*>(big.data() + at);
        seen.emplace_back(rec->achName, rec->cchName);
        if (rec->oNextEntryOffset == 0) break;
        // Each offset covers at least the fixed part of the record, the name and its NUL.
        EXPECT_GE(rec->oNextEntryOffset, offsetof(FILEFINDBUF4, achName) + rec->cchName + 1);
        at += rec->oNextEntryOffset;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    n = 1;
    EXPECT_EQ(DosFindNext(h, big.data(), ULONG(big.size()), &n), ERROR_NO_MORE_FILES);
    // At the end of the search the count comes back as 0.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);
    EXPECT_EQ(DosFindClose(h), ERROR_INVALID_HANDLE);
    n = 1;
    EXPECT_EQ(DosFindNext(h, big.data(), ULONG(big.size()), &n), ERROR_INVALID_HANDLE);

    // A buffer that holds one record gets one; an entry that does not fit stays next.
    h = HDIR_CREATE;
    n = 3;
    // The fixed part plus 6 bytes holds "alpha" and its NUL, so only one record fits even though
    // three were asked for.
    const ULONG one = offsetof(FILEFINDBUF4, achName) + 6;
    ASSERT_EQ(DosFindFirst("D:\\*", &h, 0x37, big.data(), one, &n, FIL_QUERYEASIZE), NO_ERROR);
    EXPECT_EQ(n, 1u);
    n = 5;
    // 20 bytes hold no record; "beta" is not used up, and the next call returns it first.
    EXPECT_EQ(DosFindNext(h, big.data(), 20, &n), ERROR_BUFFER_OVERFLOW);
    n = 5;
    ASSERT_EQ(DosFindNext(h, big.data(), ULONG(big.size()), &n), NO_ERROR);
    // Only beta and gamma were left.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<FILEFINDBUF4*>(big.data())->achName), "beta");
    EXPECT_EQ(DosFindClose(h), NO_ERROR);

    // Nothing that fits, nothing found, nothing valid: no handle is kept.
    h = HDIR_CREATE;
    n = 1;
    // Left at HDIR_CREATE, the handle shows that a failed first call keeps no search.
    EXPECT_EQ(DosFindFirst("D:\\*", &h, 0x37, big.data(), 20, &n, FIL_QUERYEASIZE),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(h, HDIR_CREATE);
    n = 1;
    EXPECT_EQ(
        DosFindFirst("D:\\zeta*", &h, 0x37, big.data(), ULONG(big.size()), &n, FIL_QUERYEASIZE),
        ERROR_NO_MORE_FILES);
    EXPECT_EQ(h, HDIR_CREATE);
    EXPECT_EQ(n, 0u);

    // One spec, starting handle, count and level, with the error DosFindFirst must give; the
    // handle must come back unchanged.
    struct Case {
        const char* spec;
        HDIR hdir;
        ULONG count;
        ULONG level;
        APIRET rc;
    } cases[] = {
        {"D:\\missing\\*.*", HDIR_CREATE, 1, FIL_QUERYEASIZE, ERROR_PATH_NOT_FOUND},
        {"D:\\alpha\\*.*", HDIR_CREATE, 1, FIL_QUERYEASIZE, ERROR_PATH_NOT_FOUND},
        {"D:\\*", HDIR_CREATE, 0, FIL_QUERYEASIZE, ERROR_INVALID_PARAMETER},
        {"D:\\*", HDIR_CREATE, 1, FIL_QUERYEASFROMLIST, ERROR_INVALID_LEVEL},
        {"D:\\*", 77, 1, FIL_QUERYEASIZE, ERROR_INVALID_HANDLE},
        {"A:\\*.*", HDIR_CREATE, 1, FIL_QUERYEASIZE, ERROR_NOT_SUPPORTED},
        {"Q:\\*.*", HDIR_CREATE, 1, FIL_QUERYEASIZE, ERROR_INVALID_DRIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        h = c.hdir;
        n = c.count;
        EXPECT_EQ(DosFindFirst(c.spec, &h, 0x37, big.data(), ULONG(big.size()), &n, c.level), c.rc);
        EXPECT_EQ(h, c.hdir);
    }

    // The system handle: a new search on it replaces the one before; closing it always works.
    h = HDIR_SYSTEM;
    n = 1;
    ASSERT_EQ(DosFindFirst("D:\\a*", &h, 0x37, big.data(), ULONG(big.size()), &n, FIL_STANDARD),
              NO_ERROR);
    // This search replaced the "a*" one, so the following DosFindNext returns beta, the second
    // entry of "*".
    ASSERT_EQ(DosFindFirst("D:\\*", &h, 0x37, big.data(), ULONG(big.size()), &n, FIL_STANDARD),
              NO_ERROR);
    EXPECT_EQ(h, HDIR_SYSTEM);
    ASSERT_EQ(DosFindNext(HDIR_SYSTEM, big.data(), ULONG(big.size()), &n), NO_ERROR);
    EXPECT_EQ(std::string(reinterpret_cast<FILEFINDBUF3*>(big.data())->achName), "beta");
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), NO_ERROR);
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), NO_ERROR);
    // After a close, the system handle reports no more files rather than an invalid handle.
    EXPECT_EQ(DosFindNext(HDIR_SYSTEM, big.data(), ULONG(big.size()), &n), ERROR_NO_MORE_FILES);
}

TEST_F(DosFind, EntriesThatAreNotTheDrivesOwnAreLeftOutAndReported) {
    // The target files lie in dir, outside the drive's root.
    write_file(dir / "outside.txt", "secret");
    fs::create_directory(dir / "outside");
    fs::create_symlink(dir / "outside.txt", root / "link");
    fs::create_directory_symlink(dir / "outside", root / "dlink");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (root / "sock").string();
    // The socket path must fit in sun_path together with its NUL.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    // A backslash inside a host name cannot be shown in a DOS name, because the backslash
    // separates path parts.
    write_file(root / "back\\slash", "x");
    write_file(root / "plain", "p");
    // Sparse files at the limit of the 32-bit sizes: 4 GiB - 1 fits, 4 GiB does not.
    write_file(root / "max", "");
    fs::resize_file(root / "max", 0xFFFFFFFFull);
    write_file(root / "huge", "");
    fs::resize_file(root / "huge", 0x100000000ull);

    const Listing l = list("D:\\*.*");
    EXPECT_EQ(l.names(), (std::vector<std::string>{"max", "plain"}));
    ASSERT_EQ(l.entries.size(), 2u);
    // "max" sorts first, and its size 0xFFFFFFFF still fits the 32-bit field.
    EXPECT_EQ(l.entries[0].size, 0xFFFFFFFFu);
    std::vector<std::pair<std::string, LeftOutReason>> left;
    for (const auto& e : l.left_out) left.emplace_back(e.name, e.reason);
    // The report lists left-out entries in name order, each with its reason.
    EXPECT_EQ(left, (std::vector<std::pair<std::string, LeftOutReason>>{
                        {"back\\slash", LeftOutReason::NameNotRepresentable},
                        {"dlink", LeftOutReason::SymbolicLink},
                        {"fifo", LeftOutReason::SpecialFile},
                        {"huge", LeftOutReason::TooLarge},
                        {"link", LeftOutReason::SymbolicLink},
                        {"sock", LeftOutReason::SpecialFile},
                    }));
    EXPECT_EQ(platform::left_out_reason_text(LeftOutReason::TooLarge), "4 GiB or larger");

    FILESTATUS4 info{};
    // Path queries refuse the same entries: too-large files with ERROR_FILE_TOO_LARGE, and links
    // and FIFOs with access denied.
    EXPECT_EQ(DosQueryPathInfo("D:\\huge", FIL_QUERYEASIZE, &info, sizeof info),
              ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(DosQueryPathInfo("D:\\max", FIL_QUERYEASIZE, &info, sizeof info), NO_ERROR);
    EXPECT_EQ(DosQueryPathInfo("D:\\fifo", FIL_QUERYEASIZE, &info, sizeof info),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosQueryPathInfo("D:\\link", FIL_QUERYEASIZE, &info, sizeof info),
              ERROR_ACCESS_DENIED);

    // A folder whose only entry is left out: the search ends at once but keeps its handle for
    // the report, on a new handle and on the system handle alike.
    fs::create_directory(root / "only");
    fs::create_symlink(dir / "outside.txt", root / "only" / "link");
    for (HDIR start : {HDIR_CREATE, HDIR_SYSTEM}) {
        HDIR h = start;
        FILEFINDBUF4 buf{};
        ULONG n = 1;
        EXPECT_EQ(DosFindFirst("D:\\only\\*.*", &h, 0x37, &buf, sizeof buf, &n, FIL_QUERYEASIZE),
                  ERROR_NO_MORE_FILES);
        std::vector<LeftOutEntry> out;
        ASSERT_EQ(platform::find_left_out(h, out), NO_ERROR);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "link");
        EXPECT_EQ(DosFindClose(h), NO_ERROR);
    }
}

// ---- Links and mounts on the way, with openat2 and with the walk of no-follow opens ---------

class DosFindWalk : public HostDrive, public testing::WithParamInterface<bool> {
  protected:
    // The parameter chooses openat2 or the walk. The openat2 instance is skipped where the kernel
    // lacks openat2, and the assertion confirms the choice took effect.
    void SetUp() override {
        HostDrive::SetUp();
        platform::set_openat2_allowed(GetParam());
        if (GetParam() && !platform::openat2_in_use()) GTEST_SKIP() << "this kernel has no openat2";
        ASSERT_EQ(platform::openat2_in_use(), GetParam());
        // Targets outside the drive that links will point to; expect_outside_untouched checks that
        // "one" keeps its 100 bytes and its write bit.
        fs::create_directories(dir / "outside");
        write_file(dir / "outside" / "one", std::string(100, 'o'));
        write_file(dir / "outside" / "two", std::string(200, 'o'));
        write_file(dir / "outside" / "zzz", "z");
    }

    // Every call that reaches `folder`'s entry "one" through the drive refuses with `rc`, and
    // nothing outside the drive changes.
    void expect_refused(const std::string& folder, APIRET rc) {
        SCOPED_TRACE(folder);
        const std::string one = folder + "\\one";
        FILEFINDBUF4 buf{};
        HDIR h = HDIR_CREATE;
        ULONG n = 1;
        EXPECT_EQ(DosFindFirst((folder + "\\*.*").c_str(), &h, 0x37, &buf, sizeof buf, &n,
                               FIL_QUERYEASIZE),
                  rc);
        // Each call below reaches the folder or its entry "one" another way: search, change of
        // directory, query, open, create, EA listing, attribute change and delete.
        EXPECT_EQ(DosSetCurrentDir(folder.c_str()), rc);
        FILESTATUS4 info{};
        EXPECT_EQ(DosQueryPathInfo(one.c_str(), FIL_QUERYEASIZE, &info, sizeof info), rc);
        EXPECT_EQ(DosQueryPathInfo(folder.c_str(), FIL_QUERYEASIZE, &info, sizeof info), rc);
        HFILE f = 0;
        ULONG action = 0;
        EXPECT_EQ(DosOpen(one.c_str(), &f, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
                  rc);
        EXPECT_EQ(DosOpen((folder + "\\new").c_str(), &f, &action, 0, 0, OPEN_ACTION_CREATE_IF_NEW,
                          OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY, nullptr),
                  rc);
        BYTE ea[64];
        n = ENUMEA_COUNT_ALL;
        EXPECT_EQ(DosEnumAttribute(ENUMEA_REFTYPE_PATH, one.c_str(), 1, ea, sizeof ea, &n,
                                   ENUMEA_LEVEL_NO_VALUE),
                  rc);
        FILESTATUS3 times{};
        // Setting FILE_READONLY through a followed link would clear the owner write bit that
        // expect_outside_untouched checks.
        times.attrFile = FILE_READONLY;
        EXPECT_EQ(DosSetPathInfo(one.c_str(), FIL_STANDARD, &times, sizeof times, 0), rc);
        EXPECT_EQ(DosForceDelete(one.c_str()), rc);
    }
    void expect_outside_untouched() {
        EXPECT_EQ(fs::file_size(dir / "outside" / "one"), 100u);
        EXPECT_FALSE(fs::exists(dir / "outside" / "new"));
        EXPECT_EQ(fs::status(dir / "outside" / "one").permissions() & fs::perms::owner_write,
                  fs::perms::owner_write);
    }
};

TEST_P(DosFindWalk, SymbolicLinksOnTheWayAreRefused) {
    // One link sits at the root and one a level down, so that both the first and a later step of
    // the path are tested.
    fs::create_directory_symlink(dir / "outside", root / "ldir");
    fs::create_directories(root / "real");
    fs::create_directory_symlink(dir / "outside", root / "real" / "ldir");
    expect_refused("D:\\ldir", ERROR_ACCESS_DENIED);
    expect_refused("D:\\real\\ldir", ERROR_ACCESS_DENIED);
    expect_outside_untouched();
    // The refused DosSetCurrentDir calls left D:'s current directory at the root.
    EXPECT_EQ(platform::DriveTable::instance().current_dir('D'), "\\");
}

TEST_P(DosFindWalk, AFolderSwappedForALinkIsNeverFollowed) {
    fs::create_directory(root / "sub");
    write_file(root / "sub" / "one", "1");
    write_file(root / "sub" / "two", "22");

    // A search that is under way goes on in the folder it opened.
    HDIR h = HDIR_CREATE;
    FILEFINDBUF4 buf{};
    ULONG n = 1;
    ASSERT_EQ(DosFindFirst("D:\\sub\\*.*", &h, 0x37, &buf, sizeof buf, &n, FIL_QUERYEASIZE),
              NO_ERROR);
    // The search has read "one"; "two" is still to come.
    EXPECT_EQ(std::string(buf.achName), "one");
    // The scan entered the folder too; then it is swapped for a link.
    ASSERT_EQ(DosSetCurrentDir("D:\\sub"), NO_ERROR);
    // The real folder moves aside and a link to the outside folder takes its name.
    fs::rename(root / "sub", root / "sub.old");
    fs::create_directory_symlink(dir / "outside", root / "sub");
    // The open search still reads the renamed real folder.
    ASSERT_EQ(DosFindNext(h, &buf, sizeof buf, &n), NO_ERROR);
    EXPECT_EQ(std::string(buf.achName), "two");
    EXPECT_EQ(buf.cbFile, 2u);  // the original file, not the link's
    EXPECT_EQ(DosFindNext(h, &buf, sizeof buf, &n), ERROR_NO_MORE_FILES);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);

    // Every path through D:\sub now meets the link and is refused.
    expect_refused("D:\\sub", ERROR_ACCESS_DENIED);
    // Relative to the current directory, which names the swapped folder.
    h = HDIR_CREATE;
    n = 1;
    EXPECT_EQ(DosFindFirst("*.*", &h, 0x37, &buf, sizeof buf, &n, FIL_QUERYEASIZE),
              ERROR_ACCESS_DENIED);
    FILESTATUS3 info{};
    // A relative query from that current directory is refused as well.
    EXPECT_EQ(DosQueryPathInfo("one", FIL_STANDARD, &info, sizeof info), ERROR_ACCESS_DENIED);
    expect_outside_untouched();
}

TEST_P(DosFindWalk, AMountInsideTheDriveIsNotEntered) {
    fs::create_directories(root / "mnt");
    fs::create_directories(root / "src");
    fs::create_directories(root / "bound");
    write_file(root / "src" / "one", "1");
    // The mounts are made in a child process. A non-empty string from private_mounts or a failed
    // mount is returned as a skip reason.
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::private_mounts(); !skip.empty()) return skip;
        if (::mount("tmpfs", (root / "mnt").c_str(), "tmpfs", 0, nullptr) != 0)
            return std::string("SKIP: cannot mount a tmpfs (") + std::strerror(errno) + ")";
        // A bind mount of a folder of the same file system is another mount all the same.
        if (::mount((root / "src").c_str(), (root / "bound").c_str(), nullptr, MS_BIND, nullptr) !=
            0)
            return std::string("SKIP: cannot bind-mount (") + std::strerror(errno) + ")";
        write_file(root / "mnt" / "one", "1");
        fakes::ChildChecks c;
        // Both mount points are left out as OtherFileSystem, so only src is listed.
        const Listing l = list("D:\\*.*");
        c.check(l.names() == std::vector<std::string>{"src"}, "only src is listed");
        c.eq(l.left_out.size(), 2u, "entries left out");
        for (const auto& e : l.left_out)
            c.check(e.reason == LeftOutReason::OtherFileSystem,
                    e.name + " left out as a mount point");
        // Every call that enters either mount point gives ERROR_NOT_SAME_DEVICE.
        for (const char* folder : {"D:\\mnt", "D:\\bound"}) {
            FILEFINDBUF4 buf{};
            HDIR h = HDIR_CREATE;
            ULONG n = 1;
            const std::string f(folder);
            c.eq(DosFindFirst((f + "\\*.*").c_str(), &h, 0x37, &buf, sizeof buf, &n,
                              FIL_QUERYEASIZE),
                 ERROR_NOT_SAME_DEVICE, f + " search");
            c.eq(DosSetCurrentDir(folder), ERROR_NOT_SAME_DEVICE, f + " current dir");
            FILESTATUS3 info{};
            c.eq(DosQueryPathInfo((f + "\\one").c_str(), FIL_STANDARD, &info, sizeof info),
                 ERROR_NOT_SAME_DEVICE, f + "\\one query");
            HFILE fh = 0;
            ULONG action = 0;
            c.eq(DosOpen((f + "\\one").c_str(), &fh, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                         OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY, nullptr),
                 ERROR_NOT_SAME_DEVICE, f + "\\one open");
        }
        return c.text;
    });
}

// Names the two instances after the path resolution each one uses.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, DosFindWalk, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "openat2" : "walk";
                         });

// ---- The default drive and the current directories --------------------------------------------

TEST_F(DosFind, DefaultDiskAndCurrentDirectoriesAreEmulated) {
    fs::create_directories(root / "sub" / "deeper");
    write_file(root / "sub" / "deeper" / "file", "f");
    write_file(root / "file", "f");
    const fs::path cwd = fs::current_path();

    // E: is never bound, so it cannot become the default disk.
    EXPECT_EQ(DosSetDefaultDisk(5), ERROR_INVALID_DRIVE);  // E: unbound
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    ULONG disk = 0, map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
    EXPECT_EQ(disk, 4u);
    // Bit n of the map stands for drive number n+1, so bit 3 is D:.
    EXPECT_EQ(map & (1u << 3), 1u << 3);  // D:
    EXPECT_EQ(map & (1u << 4), 0u);       // E:

    ASSERT_EQ(DosSetCurrentDir("D:\\sub\\deeper"), NO_ERROR);
    BYTE text[64];
    ULONG size = sizeof text;
    // Drive 0 means the default drive, here D:; the text has no drive letter and no leading
    // backslash.
    ASSERT_EQ(DosQueryCurrentDir(0, text, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "sub\\deeper");
    size = 5;
    // "sub\\deeper" is 10 characters plus its NUL, so 5 bytes is too small and the size needed,
    // 11, is written back.
    EXPECT_EQ(DosQueryCurrentDir(4, text, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(DosQueryCurrentDir(5, text, &size), ERROR_INVALID_DRIVE);
    // A relative search resolves from D:'s current directory, sub\deeper.
    EXPECT_EQ(names("*.*"), std::vector<std::string>{"file"});
    FILESTATUS3 info{};
    EXPECT_EQ(DosQueryPathInfo("file", FIL_STANDARD, &info, sizeof info), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir(".."), NO_ERROR);
    size = sizeof text;
    ASSERT_EQ(DosQueryCurrentDir(4, text, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "sub");

    // A file is not a folder, and neither it nor a missing folder can become the current
    // directory.
    EXPECT_EQ(DosSetCurrentDir("D:\\file"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("D:\\missing"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("D:\\missing\\more"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("A:\\DIR"), ERROR_PATH_NOT_FOUND);  // floppies have their root only
    ASSERT_EQ(DosSetCurrentDir("D:\\"), NO_ERROR);
    size = sizeof text;
    ASSERT_EQ(DosQueryCurrentDir(4, text, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "");
    // The current directories are kept by the emulation; the process's own working directory never
    // moves.
    EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(DosFind, AFolderWithoutSearchPermissionCannotBeEnteredOrListed) {
    fs::create_directories(root / "closed");
    write_file(root / "closed" / "inside", "i");
    fs::create_directories(root / "unreadable");
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((root / "closed").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((root / "unreadable").c_str(), 65534, 65534), 0);
    // closed has read and write bits but no search bit; unreadable, set next, has only the search
    // bit.
    fs::permissions(root / "closed", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root / "unreadable", fs::perms::owner_exec);
    // The checks run in a child because become_nobody changes the user it runs as; a non-empty
    // string from it is returned as a skip reason.
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
        fakes::ChildChecks c;
        FILEFINDBUF4 buf{};
        HDIR h = HDIR_CREATE;
        ULONG n = 1;
        c.eq(DosSetCurrentDir("D:\\closed"), ERROR_ACCESS_DENIED,
             "enter a folder without search permission");
        c.eq(DosFindFirst("D:\\closed\\*.*", &h, 0x37, &buf, sizeof buf, &n, FIL_QUERYEASIZE),
             ERROR_ACCESS_DENIED, "list a folder without search permission");
        n = 1;
        c.eq(DosFindFirst("D:\\closed\\inside", &h, 0x37, &buf, sizeof buf, &n, FIL_QUERYEASIZE),
             ERROR_ACCESS_DENIED, "look up a name in a folder without search permission");
        // Search permission alone is enough to enter a folder, though listing it is still refused.
        c.eq(DosSetCurrentDir("D:\\unreadable"), NO_ERROR, "enter a folder that cannot be read");
        n = 1;
        c.eq(DosFindFirst("D:\\unreadable\\*.*", &h, 0x37, &buf, sizeof buf, &n, FIL_QUERYEASIZE),
             ERROR_ACCESS_DENIED, "list a folder that cannot be read");
        // The root can still be listed, and both folders appear in it.
        const Listing l = list("D:\\*.*");
        c.check(l.names() == std::vector<std::string>{"closed", "unreadable"},
                "the folders are listed");
        return c.text;
    });
}

}  // namespace
