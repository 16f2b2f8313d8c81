// The hard-drive calls that put things in place: creating folders, putting a finished file in
// the place of another in one step, what stands at a path without following a link, and which
// paths lie in a floppy drive's own binding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fakes/files.h"
#include "host_drive.h"
#include "platform/doserror.h"
#include "platform/dosfile.h"
#include "platform/dosinfo.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using hostdrive::HostDrive;
using platform::replace_file;
const auto read_file = [](const fs::path& p) { return fakes::read_text(p); };

class DosPlace : public HostDrive {};

TEST_F(DosPlace, CreateDirMakesOneFolderBeneathTheRootAndNothingThroughALink) {
    EXPECT_EQ(DosCreateDir("D:\\NEW", nullptr), NO_ERROR);
    EXPECT_TRUE(fs::is_directory(root / "NEW"));
    EXPECT_EQ(DosCreateDir("D:\\NEW\\SUB", nullptr), NO_ERROR);
    EXPECT_TRUE(fs::is_directory(root / "NEW" / "SUB"));

    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "LINK");
    write_file(root / "FILE", "x");
    struct Case {
        const char* path;
        APIRET rc;
    } const cases[] = {
        {"D:\\NEW", ERROR_ACCESS_DENIED},            // exists already
        {"D:\\FILE", ERROR_ACCESS_DENIED},           // a file of that name
        {"D:\\LINK", ERROR_ACCESS_DENIED},           // a link of that name
        {"D:\\LINK\\IN", ERROR_ACCESS_DENIED},       // a link on the way
        {"D:\\MISSING\\SUB", ERROR_PATH_NOT_FOUND},  // no folder to hold it
        {"D:\\", ERROR_ACCESS_DENIED},               // the root
        {"A:\\DIR", ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DosCreateDir(c.path, nullptr), c.rc);
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_EQ(DosCreateDir(nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(DosPlace, ReplaceFilePutsAFileInPlaceOfAFileALinkOrNothing) {
    write_file(dir / "outside.txt", "keep");
    write_file(root / "HARD", "shared");
    ASSERT_EQ(::link((root / "HARD").c_str(), (dir / "other-name").c_str()), 0);
    fs::create_symlink(dir / "outside.txt", root / "LINK");

    struct Case {
        const char* target;
    } const cases[] = {{"D:\\NEW"}, {"D:\\HARD"}, {"D:\\LINK"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        write_file(root / "TEMP", c.target);
        EXPECT_EQ(replace_file("D:\\TEMP", c.target), NO_ERROR);
        EXPECT_FALSE(fs::exists(root / "TEMP"));
        const fs::path placed = root / std::string(c.target).substr(3);
        EXPECT_FALSE(fs::is_symlink(placed));
        EXPECT_EQ(read_file(placed), c.target);
    }
    // Neither the link's target nor the other name of the hard link was written through.
    EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
    EXPECT_EQ(read_file(dir / "other-name"), "shared");

    fs::create_directory(root / "FOLDER");
    write_file(root / "TEMP", "t");
    EXPECT_EQ(replace_file("D:\\TEMP", "D:\\FOLDER"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(replace_file("D:\\GONE", "D:\\NEW"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(replace_file("D:\\TEMP", "D:\\MISSING\\X"), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(fs::exists(root / "TEMP"));
}

// A sync of a bound hard drive reaches its file system (the descriptor of its root must be one
// syncfs takes); a floppy drive has nothing to sync, an unbound letter is no drive.
TEST_F(DosPlace, SyncDriveSyncsABoundHardDrive) {
    write_file(root / "FILE", "x");
    EXPECT_EQ(platform::sync_drive('D'), NO_ERROR);
    EXPECT_EQ(platform::sync_drive('A'), NO_ERROR);
    EXPECT_EQ(platform::sync_drive('Q'), ERROR_INVALID_DRIVE);
}

// An exclusive create (a temporary file) never opens or follows what stands at its name.
TEST_F(DosPlace, AnExclusiveCreateRefusesWhateverStandsThere) {
    write_file(root / "FILE", "x");
    fs::create_directory(root / "DIR");
    fs::create_symlink(dir / "nowhere", root / "DANGLING");
    const ULONG flags = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
    const ULONG mode = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE;
    for (const char* name : {"D:\\FILE", "D:\\DIR", "D:\\DANGLING"}) {
        SCOPED_TRACE(name);
        HFILE hf = 0;
        ULONG action = 0;
        EXPECT_EQ(DosOpen(name, &hf, &action, 0, FILE_NORMAL, flags, mode, nullptr),
                  ERROR_OPEN_FAILED);
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    HFILE hf = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("D:\\NEW", &hf, &action, 0, FILE_NORMAL, flags, mode, nullptr), NO_ERROR);
    EXPECT_EQ(action, FILE_CREATED);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
}

TEST_F(DosPlace, QueryEntryReportsWhatStandsThereWithoutFollowingALink) {
    write_file(root / "FILE", "12345");
    fs::create_directory(root / "DIR");
    fs::create_symlink(root / "FILE", root / "LINK");
    ASSERT_EQ(::mkfifo((root / "FIFO").c_str(), 0600), 0);
    // The link's own time differs from its target's.
    const timespec link_times[2] = {{0, UTIME_OMIT}, {400000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "LINK").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);

    platform::EntryKind kind{};
    FILESTATUS3 info{};
    ASSERT_EQ(platform::query_entry("D:\\FILE", kind, info), NO_ERROR);
    EXPECT_EQ(kind, platform::EntryKind::File);
    EXPECT_EQ(info.cbFile, 5u);
    FILESTATUS3 file_info = info;
    ASSERT_EQ(platform::query_entry("D:\\DIR", kind, info), NO_ERROR);
    EXPECT_EQ(kind, platform::EntryKind::Directory);
    ASSERT_EQ(platform::query_entry("D:\\LINK", kind, info), NO_ERROR);
    EXPECT_EQ(kind, platform::EntryKind::Link);
    EXPECT_NE(info.fdateLastWrite.value, file_info.fdateLastWrite.value);
    ASSERT_EQ(platform::query_entry("D:\\FIFO", kind, info), NO_ERROR);
    EXPECT_EQ(kind, platform::EntryKind::Other);
    EXPECT_EQ(platform::query_entry("D:\\NONE", kind, info), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(platform::query_entry("D:\\NONE\\X", kind, info), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(platform::query_entry("D:\\LINK\\X", kind, info),
              ERROR_ACCESS_DENIED);  // a link on the way
}

TEST_F(DosPlace, TheFloppyBindingsOnAHardDriveAreKnown) {
    auto& t = platform::DriveTable::instance();
    fs::create_directories(root / "sets" / "A");
    ASSERT_TRUE(t.bind_floppy('A', (root / "sets" / "A").string()));
    write_file(root / "b.img", "");
    ASSERT_TRUE(t.bind_floppy('B', (root / "b.img").string()));
    // E: reaches the same folder through a link in its bound path; F: lies inside A:'s folder.
    fs::create_directory_symlink(root, dir / "e");
    ASSERT_TRUE(t.bind_drive('E', (dir / "e").string()));
    ASSERT_TRUE(t.bind_drive('F', (root / "sets" / "A").string()));
    fs::create_directories(dir / "g");
    ASSERT_TRUE(t.bind_drive('G', (dir / "g").string()));

    using Places = std::vector<std::string>;
    EXPECT_EQ(t.floppy_places_on('D'), (Places{"D:\\sets\\A", "D:\\b.img"}));
    EXPECT_EQ(t.floppy_places_on('E'), (Places{"E:\\sets\\A", "E:\\b.img"}));
    EXPECT_EQ(t.floppy_places_on('F'), Places{"F:\\"});
    EXPECT_EQ(t.floppy_places_on('G'), Places{});
    EXPECT_EQ(t.floppy_places_on('A'), Places{"A:\\"});
    EXPECT_EQ(t.floppy_places_on('Q'), Places{});
}

}  // namespace
