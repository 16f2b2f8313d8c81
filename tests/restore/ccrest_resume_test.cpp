// Steps repeated after a failure continue where they stopped and never leave anything partial: a
// missing disk, an EA value across a disk change, a target drive that fills up, a locked target,
// a folder that could not be entered on the first try, and the session ended in the middle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "restore_fixture.h"

namespace {

using namespace resttest;
using fakes::pattern;

// Bytes one 360 KB disk holds, stored: 11 blocks of 29 696 data bytes.
constexpr std::size_t kDiskBytes = 11 * 29696;

class RestoreResume : public RestoreTest {
  protected:
    // Takes disk n out of the image-set folder ("the user has not inserted it yet").
    void remove_disk(ULONG n) { fs::rename(disk_path(n), dir / "away.img"); }
    void return_disk(ULONG n) { fs::rename(dir / "away.img", disk_path(n)); }

    ULONG bytes_counted() const {
        ULONG bytes = 0;
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, &bytes, nullptr, nullptr,
                         FALSE);
        return bytes;
    }
};

// A disk missing in the middle of a file: the step asks for it and, once it is there, goes on
// with the bytes it already had; the file ends up whole.
TEST_F(RestoreResume, AMissingDiskIsAskedForAndTheFileGoesOn) {
    const std::vector<BYTE> big = pattern(700000, 11);
    write_tree({file("big", big)}, 1, FDLOGIC_COMPR_NONE);
    ASSERT_EQ(open_session(), CCREST_RC_OK);
    remove_disk(2);
    select_all();
    RestoreDriver driver(session);
    driver.ask = [&](ULONG code, const std::string& info) {
        EXPECT_TRUE(temporary_files().size() == 1);  // the file is not in place yet
        EXPECT_FALSE(fs::exists(target / "big"));
        if (code == CCREST_RC_INSERT_DISK && info == "2") return_disk(2);
        return true;
    };
    driver.run();
    close_session();
    ASSERT_EQ(driver.events.size(), 1u);
    EXPECT_EQ(driver.events[0].code, CCREST_RC_INSERT_DISK);
    EXPECT_EQ(driver.events[0].info, "2");
    EXPECT_TRUE(read_file(target / "big") == std::string(big.begin(), big.end()));
    EXPECT_TRUE(temporary_files().empty());
}

// Cancelled while a disk is missing, or the session ended in the middle of a file: the file
// there before is untouched, no temporary file remains, and the bytes written leave the count.
TEST_F(RestoreResume, ACancelInTheMiddleLeavesTheTargetAsItWas) {
    // Two pieces of the transfer buffer are written before the data reaches disk 2.
    write_tree({file("big", pattern(1500000, 12)), file("next", bytes_of("next"))}, 3,
               FDLOGIC_COMPR_NONE);
    write_file(target / "big", "the old version");
    ASSERT_EQ(open_session(), CCREST_RC_OK);
    remove_disk(2);
    select_all();
    RestoreDriver driver(session);
    ULONG bytes_when_asked = 0;
    driver.ask = [&](ULONG, const std::string&) {
        bytes_when_asked = bytes_counted();
        return false;  // cancel
    };
    driver.run();
    EXPECT_TRUE(driver.cancelled);
    EXPECT_EQ(bytes_when_asked, 2u * CCREST_BUFFER_SIZE);
    EXPECT_EQ(temporary_files().size(), 1u);
    close_session();  // the thread ends the session without the item's close step
    EXPECT_EQ(read_file(target / "big"), "the old version");
    EXPECT_FALSE(fs::exists(target / "next"));
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_EQ(bytes_counted(), 0u);
}

// An EA value that runs from disk 2 onto disk 3, with disk 3 missing: the value is read on on
// the same handle once the disk is there (a new handle would start the value again).
TEST_F(RestoreResume, AnEaValueAcrossADiskChangeIsReadOnItsOwnHandle) {
    const std::vector<BYTE> data = pattern(2 * kDiskBytes - 500, 13);
    const std::vector<BYTE> value = pattern(1500, 14);
    write_tree({file("eas", data, {{"spans", value}})}, 1, FDLOGIC_COMPR_NONE);
    ASSERT_EQ(open_session(), CCREST_RC_OK);  // the index comes from disk 3
    remove_disk(3);
    select_all();
    RestoreDriver driver(session);
    std::vector<std::string> asked_in;
    std::string step;
    driver.before_step = [&](const char* name) { step = name; };
    driver.ask = [&](ULONG, const std::string& info) {
        asked_in.push_back(step + " " + info);
        return_disk(3);
        return true;
    };
    driver.run();
    close_session();
    EXPECT_EQ(asked_in, std::vector<std::string>{"restore 3"});
    EXPECT_TRUE(read_file(target / "eas") == std::string(data.begin(), data.end()));
    EXPECT_TRUE(xattr(target / "eas", "spans") == std::string(value.begin(), value.end()));
}

// The file-size limit of the process stands in for a hard drive that fills up.
class FileSizeLimit {
  public:
    FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }
    void set(rlim_t bytes) {
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

// A full hard drive names the hard drive (not a full floppy) and asks whether to cancel: at the
// file's creation, and in the middle of its data; once there is room the restore goes on.
TEST_F(RestoreResume, AFullTargetDriveIsAskedAboutAndTheRestoreGoesOn) {
    // "first" runs out of room in its data: room is taken as the data arrive, never reserved
    // for the size the index gives. "third" is written in three pieces, each behind the read of the next: the drive fills up
    // in the middle of its second piece, while the third is read already.
    const std::vector<BYTE> first = pattern(600000, 15), second = pattern(300000, 16),
                            third = pattern(1300000, 18);
    write_tree({file("first", first), file("second", second), file("third", third)});
    ASSERT_EQ(open_session(), CCREST_RC_OK);
    select_all();
    FileSizeLimit limit;
    RestoreDriver driver(session);
    std::string step, item;
    driver.before_step = [&](const char* name) {
        step = name;
        char current[CCREST_PATHSIZE];
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, current,
                         FALSE);
        item = current;
        // "first" finds room for a sixth of its data; "second" runs out half way through its.
        if (step == "open" && item == "\\first" && driver.events.empty()) limit.set(100000);
        if (step == "restore" && item == "\\second" && driver.events.size() == 1) limit.set(150000);
        if (step == "restore" && item == "\\third" && driver.events.size() == 2) limit.set(700000);
    };
    std::vector<std::string> asked;
    ULONG third_bytes_when_asked = 0;
    driver.ask = [&](ULONG code, const std::string&) {
        EXPECT_EQ(code, CCREST_RC_DRIVE_FULL);
        asked.push_back(step + " " + item);
        if (item == "\\third") third_bytes_when_asked = bytes_counted() - 900000;
        limit.lift();
        return true;
    };
    driver.run();
    close_session();
    EXPECT_EQ(asked,
              (std::vector<std::string>{"restore \\first", "restore \\second", "restore \\third"}));
    EXPECT_EQ(third_bytes_when_asked, 700000u);  // what fitted counts at once
    EXPECT_TRUE(read_file(target / "first") == std::string(first.begin(), first.end()));
    EXPECT_TRUE(read_file(target / "second") == std::string(second.begin(), second.end()));
    EXPECT_TRUE(read_file(target / "third") == std::string(third.begin(), third.end()));
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_EQ(bytes_counted(), 2200000u);
}

TEST_F(RestoreResume, AFullTargetDriveCancelledLeavesNothing) {
    write_tree({file("big", pattern(300000, 17))});
    write_file(target / "big", "kept");
    ASSERT_EQ(open_session(), CCREST_RC_OK);
    select_all();
    FileSizeLimit limit;
    RestoreDriver driver(session);
    driver.before_step = [&](const char* name) {
        if (std::string(name) == "restore") limit.set(100000);
    };
    driver.run();  // the default answer cancels
    limit.lift();
    close_session();
    EXPECT_EQ(driver.codes(), std::vector<ULONG>{CCREST_RC_DRIVE_FULL});
    EXPECT_EQ(read_file(target / "big"), "kept");
    EXPECT_TRUE(temporary_files().empty());
}

// A target file another program holds locked is retried, then skipped, and left as it is.
TEST_F(RestoreResume, ALockedTargetIsRetriedThenSkippedAndLeftAlone) {
    write_tree({file("locked", bytes_of("from the backup")), file("free", bytes_of("free"))});
    write_file(target / "locked", "in use");
    const int fd = ::open((target / "locked").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);

    RestoreDriver driver = restore_all();
    EXPECT_EQ(driver.codes(), std::vector<ULONG>(4, CCREST_RC_SHARING));
    EXPECT_EQ(driver.events.front().info, "C:\\locked");
    EXPECT_EQ(read_file(target / "locked"), "in use");
    EXPECT_EQ(read_file(target / "free"), "free");
    EXPECT_TRUE(temporary_files().empty());

    ::close(fd);
    ASSERT_EQ(destroy_ccfilset_dirtree(tree), CCFILSET_RC_OK);
    ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
    EXPECT_TRUE(restore_all().events.empty());
    EXPECT_EQ(read_file(target / "locked"), "from the backup");
}

// A folder created on a try of the open step that then failed (it could not be entered) is
// still the restore's own when the step is repeated: it gets its EAs and times.
TEST_F(RestoreResume, AFolderCreatedOnAFailedTryIsStillTheRestoresOwn) {
    Item made = folder("made");
    made.eas = {{"tag", bytes_of("restored"), CCREST_EASTATE_COMPLETE}};
    made.written = stamp(2015, 5, 5, 5, 5, 6);
    write_tree({made});
    run_as_nobody([&] {
        ::umask(0777);  // the folder is made without permissions: it cannot be entered at first
        EXPECT_EQ(open_session(), CCREST_RC_OK);
        select_all();
        RestoreDriver driver(session);
        driver.before_step = [&](const char* name) {
            if (std::string(name) == "open" && !driver.events.empty())
                ::chmod((target / "made").c_str(), 0755);
        };
        driver.run();
        close_session();
        std::string failures;
        if (driver.codes() != std::vector<ULONG>{CCREST_RC_ACCESS_DENIED}) failures += "events\n";
        if (xattr(target / "made", "tag") != "restored") failures += "EA not restored\n";
        if (written_at("C:\\made") != made.written) failures += "time not restored\n";
        return failures;
    });
}

}  // namespace
