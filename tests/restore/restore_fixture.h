// Restore sessions against backup sets on an image-set folder in A:, written with the floppy
// logical layer's write calls in the order the backup engine writes them (or crafted by hand),
// restored to C:, a target folder in the test's scratch directory.
//
// A tree of the backed-up drive is described with Item; set_of() lays it out the way the backup
// writes an index: a directory's entries together, the last flagged 0x40, followed by the
// listings of its subdirectories in order, each followed by its own subdirectories' listings;
// a directory without entries in state 4 and no listing.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../media/fdlogic_fixture.h"
#include "core/ccconfg.h"
#include "core/cvtime.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "fakes/child_process.h"
#include "fakes/files.h"
#include "fileset/ccfilset.h"
#include "platform/dosinfo.h"
#include "restore/ccrest.h"
#include "restore_driver.h"

namespace resttest {

namespace fs = std::filesystem;
using fdltest::TestEa;
using fdltest::TestEntry;

// A time of the backed-up drive, local time.
inline CVTIME_TIMESTAMP stamp(USHORT year, UCHAR month, UCHAR day, UCHAR hour = 12, UCHAR min = 0,
                              UCHAR sec = 0) {
    CVTIME_TIMESTAMP t = 0;
    encode_cvtime_timestamp(&t, hour, min, sec, day, month, year);
    return t;
}

// The host time (seconds since the epoch) of a local time, from the C library.
inline std::time_t host_seconds(int year, int month, int day, int hour, int min, int sec) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// One entry of the backed-up drive.
struct Item {
    std::string name;
    bool dir = false;
    std::vector<BYTE> data;
    std::vector<TestEa> eas;  // eastate 1 (complete) unless set otherwise
    bool readonly = false;
    bool hidden = false;
    CVTIME_TIMESTAMP created = stamp(2020, 1, 2, 3, 4, 6);
    CVTIME_TIMESTAMP accessed = stamp(2021, 5, 6, 7, 8, 10);
    CVTIME_TIMESTAMP written = stamp(2022, 9, 10, 11, 12, 14);
    ULONG state = 0;
    std::vector<Item> children;
};

inline Item file(std::string name, std::vector<BYTE> data, std::vector<TestEa> eas = {}) {
    Item i;
    i.name = std::move(name);
    i.data = std::move(data);
    i.eas = std::move(eas);
    for (TestEa& ea : i.eas) ea.eastate = CCREST_EASTATE_COMPLETE;
    return i;
}

inline Item folder(std::string name, std::vector<Item> children = {}) {
    Item i;
    i.name = std::move(name);
    i.dir = true;
    i.children = std::move(children);
    return i;
}

inline std::vector<BYTE> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

inline TestEntry entry_of(const Item& i, bool last) {
    TestEntry e;
    e.name = i.name;
    e.flags = 0x05 | (i.readonly ? 0 : 0x02) | (i.hidden ? 0x08 : 0) | (i.dir ? 0x20 : 0) |
              (last ? 0x40 : 0);
    e.osflags = (i.dir ? 0x10 : 0x20) | (i.readonly ? 0x01 : 0) | (i.hidden ? 0x02 : 0);
    e.create_time = i.created;
    e.read_time = i.accessed;
    e.write_time = i.written;
    e.filestate = i.dir && i.children.empty() && i.state == 0 ? CCREST_STATE_EMPTY_DIR : i.state;
    e.data = i.data;
    e.eas = i.eas;
    return e;
}

inline void listing(const std::vector<Item>& items, std::vector<TestEntry>& out) {
    for (std::size_t n = 0; n < items.size(); ++n)
        out.push_back(entry_of(items[n], n + 1 == items.size()));
    for (const Item& i : items) {
        if (i.dir && !i.children.empty()) listing(i.children, out);
    }
}

// The index entries of a drive whose root holds `root`, in the backup's order.
inline std::vector<TestEntry> set_of(const std::vector<Item>& root) {
    std::vector<TestEntry> out;
    listing(root, out);
    return out;
}

class RestoreTest : public fdltest::FdlogicDisks {
  protected:
    void SetUp() override {
        fdltest::FdlogicDisks::SetUp();
        ASSERT_EQ(init_rsltmgr(RSLTMGR_HEAP_SIZE), TRUE);
        ASSERT_EQ(init_ccfilset(CCFILSET_HEAP_SIZE), CCFILSET_RC_OK);
        ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
        target = dir / "target";
        fs::create_directories(target);
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('C', target.string()));
        ASSERT_EQ(set_logical_backup_device('A'), 0u);
    }
    void TearDown() override {
        if (session != nullptr) close_session();
        if (tree != nullptr) {
            EXPECT_EQ(destroy_ccfilset_dirtree(tree), CCFILSET_RC_OK);
        }
        EXPECT_EQ(deinit_ccfilset(), CCFILSET_RC_OK);
        EXPECT_EQ(deinit_rsltmgr(), TRUE);
        fdltest::FdlogicDisks::TearDown();
    }

    // A: holds a set of media type `mediaid` written from `root` with method `comprid`.
    void write_tree(const std::vector<Item>& root, ULONG mediaid = 3, ULONG comprid = 2) {
        use_set(mediaid);
        ASSERT_EQ(set_physical_backup_device(map_ccconfg_mediaid_to_device(USHORT(mediaid))), 0u);
        write_set(set_of(root), comprid);
    }

    static ULONG code_of(RSLTMGR_HRESULT r) {
        const ULONG code = get_rsltmgr_code(r);
        destroy_rsltmgr_result(r);
        return code;
    }

    // Opens the session and builds the tree; the result code of init_ccrest.
    ULONG open_session() {
        const ULONG code = code_of(init_ccrest('C', "", &session, tree));
        if (code == CCREST_RC_OK || code == CCREST_RC_SET_DAMAGED) {
            FDLOGIC_HVOLENTRY position = nullptr;
            EXPECT_EQ(ccrest_build(tree, session, FALSE, &position), CCREST_BUILD_OK);
        } else {
            session = nullptr;
        }
        return code;
    }

    void close_session() {
        EXPECT_EQ(code_of(deinit_ccrest(session)), CCREST_RC_OK);
        session = nullptr;
    }

    void select_all() { ASSERT_EQ(select_ccfilset_dir(tree, nullptr, 0, 1), CCFILSET_RC_OK); }

    // The node at "\A\B" of the tree (NULL when absent).
    CCFILSET_HANDLE node_at(const std::string& path) const {
        CCFILSET_HANDLE dir = tree;
        std::size_t pos = 1;
        while (dir != nullptr && pos <= path.size()) {
            const std::size_t end = std::min(path.find('\\', pos), path.size());
            const std::string name = path.substr(pos, end - pos);
            CCFILSET_HANDLE child = nullptr;
            find_ccfilset_first(dir, &child);
            while (child != nullptr && name != child->Name) find_ccfilset_next(&child);
            dir = child;
            pos = end + 1;
        }
        return dir;
    }

    // Restores the selection with a driver the test set up; the session stays open.
    void restore(RestoreDriver& driver) { driver.run(); }

    // Opens the set, selects everything, restores it and closes the session.
    RestoreDriver restore_all(ULONG policy = CCREST_OVERWRITE_YES) {
        EXPECT_EQ(open_session(), CCREST_RC_OK);
        select_all();
        RestoreDriver driver(session);
        driver.policy = policy;
        driver.run();
        close_session();
        return driver;
    }

    static std::string read_file(const fs::path& p) { return fakes::read_text(p); }
    static void write_file(const fs::path& p, const std::string& text) {
        fakes::write_file(p, text);
    }
    static std::string xattr(const fs::path& p, const std::string& name) {
        std::string v(70000, '\0');
        const ssize_t n = ::lgetxattr(p.c_str(), ("user." + name).c_str(), v.data(), v.size());
        return n < 0 ? std::string("<none>") : v.substr(0, std::size_t(n));
    }
    static std::vector<std::string> xattr_names(const fs::path& p) {
        std::vector<char> buf(65536);
        const ssize_t n = ::llistxattr(p.c_str(), buf.data(), buf.size());
        std::vector<std::string> names;
        for (ssize_t i = 0; i < n;) {
            std::string name(&buf[std::size_t(i)]);
            i += ssize_t(name.size()) + 1;
            if (name.rfind("user.", 0) == 0) names.push_back(name.substr(5));
        }
        return names;
    }
    // The last-write time of a target path as the platform reports it (two-second resolution),
    // as a timestamp.
    static CVTIME_TIMESTAMP written_at(const std::string& dospath) {
        FILESTATUS3 info{};
        EXPECT_EQ(DosQueryPathInfo(dospath.c_str(), FIL_STANDARD, &info, sizeof info), 0u)
            << dospath;
        return cvtime_from_fdatetime(info.fdateLastWrite, info.ftimeLastWrite);
    }
    // Files left in the target whose names mark them as the restore's temporary files.
    std::vector<std::string> temporary_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(target)) {
            if (e.path().filename().string().rfind(".corvane-restore-", 0) == 0)
                out.push_back(e.path());
        }
        return out;
    }

    // Runs `body` in a child process as the unprivileged user "nobody" (root ignores permission
    // bits), with the target folder nobody's and the set readable; `body` returns its failures
    // as text, or "SKIP: why".
    void run_as_nobody(const std::function<std::string()>& body) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
        }
        ::chmod(dir.c_str(), 0777);
        fakes::run_in_child([&]() -> std::string {
            if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
            return body();
        });
    }

    CCFILSET_HANDLE tree = nullptr;
    CCREST_HREST session = nullptr;
    fs::path target;
};

}  // namespace resttest
