/*
 * Tests for the drive table, which maps drive letters to host folders or floppy bindings and turns
 * DOS paths into host paths. Most tests share one table with D: bound to a scratch folder and C:
 * unbound, then check path translation, the default drive and current folder, and parsing of
 * options, items and lists. A list written by one table must rebuild an equal table. Floppy
 * bindings are checked to take their kind from what stands at the path. Two free functions are
 * checked too: one for names taken from a backup index, one for names the host can hold.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fakes/fifo_watchdog.h"
#include "fakes/files.h"
#include "fakes/scratch_dir.h"
#include "platform/doserror.h"

namespace fs = std::filesystem;
using platform::DriveTable;
using platform::FloppyDriveType;
using platform::FloppyKind;

namespace {

// Each test gets its own table and scratch folder, so bindings made in one test never reach
// another.
class Drives : public ::testing::Test {
protected:
    void SetUp() override {
        root = fakes::scratch_dir();
        fs::create_directories(root / "data" / "sub");
        // A fresh table binds C: by default (see DefaultsAndFloppyKinds), so it is unbound here to
        // let "C:\x" stand for an unbound letter.
        table.unbind('C');
        ASSERT_TRUE(table.bind_drive('D', (root / "data").string()));
    }
    fs::path root;
    DriveTable table;
};

TEST_F(Drives, DrivePathsTranslateToHostPaths) {
    struct Case {
        const char* dospath;
        const char* host;  // relative to the drive folder; nullptr = error expected
        APIRET rc;
    } cases[] = {
        {"D:\\", "", NO_ERROR},
        {"D:\\SUB\\FILE.TXT", "/SUB/FILE.TXT", NO_ERROR},
        {"d:\\sub\\.\\x", "/sub/x", NO_ERROR},
        {"D:\\..\\..\\etc\\passwd", "/etc/passwd", NO_ERROR},  // ".." stops at the drive root
        {"D:\\a\\..\\..\\b", "/b", NO_ERROR},
        {"D:\\DIR\\..\\..\\.ssh\\authorized_keys", "/.ssh/authorized_keys", NO_ERROR},
        {"D:\\a\\\\b\\", "/a/b", NO_ERROR},  // empty components stay where they are
        {"D:\\...\\x", "/.../x", NO_ERROR},  // only "." and ".." are special
        // "/" separates nothing: a name that holds one is invalid, however it is placed.
        {"D:/a/b", nullptr, ERROR_INVALID_NAME},
        {"D:\\DIR\\x/../../../y", nullptr, ERROR_INVALID_NAME},
        {"D:\\a\\..\\b/", nullptr, ERROR_INVALID_NAME},
        {"D:\\a\\../b", nullptr, ERROR_INVALID_NAME},
        {"E:\\x", nullptr, ERROR_INVALID_DRIVE},
        {"C:\\x", nullptr, ERROR_INVALID_DRIVE},  // unbound
        {"A:\\BLK00001.CVB", nullptr, ERROR_INVALID_DRIVE},  // floppies have no host path
        {"1:\\x", nullptr, ERROR_INVALID_DRIVE},
    };
    // Cases with a null host only check the return code; the output string is not compared then.
    for (const auto& c : cases) {
        std::string host;
        EXPECT_EQ(table.to_host_path(c.dospath, host), c.rc) << c.dospath;
        if (c.host != nullptr) {
            EXPECT_EQ(host, (root / "data").string() + c.host) << c.dospath;
        }
    }
    std::string host;
    // An embedded NUL must be refused, not cut the name short to "D:\a".
    EXPECT_EQ(table.to_host_path(std::string("D:\\a") + std::string(1, '\0') + "b", host),
              ERROR_INVALID_NAME);
    // One component of 256 characters is too long on its own, while the path as a whole stays
    // short.
    EXPECT_EQ(table.to_host_path("D:\\" + std::string(256, 'x'), host),
              ERROR_FILENAME_EXCED_RANGE);
    // Each step adds a 201-character component, below the 256 that is refused at 237, so only the
    // total length can trip the limit: the path grows as 2, 203, 404 and so on until it reaches
    // CCMAXPATH.
    std::string deep = "D:";
    while (deep.size() < CCMAXPATH) deep += "\\" + std::string(200, 'y');
    EXPECT_EQ(table.to_host_path(deep, host), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(Drives, DefaultDriveAndCurrentDirectoryResolveRelativePaths) {
    // Drive numbers start at 1 for A:, so 4 is D: and 5 is E:.
    EXPECT_EQ(table.set_default_drive(5), ERROR_INVALID_DRIVE);  // E: unbound
    ASSERT_EQ(table.set_default_drive(4), NO_ERROR);
    EXPECT_EQ(table.set_current_dir("D:\\missing"), ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(table.set_current_dir("D:\\sub"), NO_ERROR);
    EXPECT_EQ(table.current_dir('D'), "\\sub");
    char letter = 0;
    std::string path;
    ASSERT_EQ(table.resolve("FILE.TXT", letter, path), NO_ERROR);
    EXPECT_EQ(letter, 'D');
    EXPECT_EQ(path, "\\sub\\FILE.TXT");
    // From the current folder "\sub" the first ".." reaches the root and the second stops there,
    // leaving "\X".
    ASSERT_EQ(table.resolve("D:..\\..\\X", letter, path), NO_ERROR);
    EXPECT_EQ(path, "\\X");
    ASSERT_EQ(table.resolve("\\ROOT.TXT", letter, path), NO_ERROR);
    EXPECT_EQ(path, "\\ROOT.TXT");
    // The floppy's current directory is its root: "A:BAKINDEX.CVB" names the root file.
    ASSERT_EQ(table.resolve("A:BAKINDEX.CVB", letter, path), NO_ERROR);
    EXPECT_EQ(letter, 'A');
    EXPECT_EQ(path, "\\BAKINDEX.CVB");
    // A floppy has no folders to enter, so any path below its root is not found.
    EXPECT_EQ(table.set_current_dir("A:\\DIR"), ERROR_PATH_NOT_FOUND);
}

// An empty string means the option or item was taken; any other string is the reason it was
// refused.
TEST_F(Drives, ItemsOptionsAndListRoundTrip) {
    const std::string image = (root / "floppy.img").string();
    EXPECT_EQ(table.apply_option("--floppy", "B=" + image), "");
    EXPECT_EQ(table.apply_option("--drive-type", "b=720K"), "");
    EXPECT_EQ(table.apply_option("--drive", "E=" + (root / "data" / "sub").string()), "");
    EXPECT_NE(table.apply_option("--drive", "A=/tmp"), "");
    EXPECT_NE(table.apply_option("--floppy", "C=/tmp/x.img"), "");
    EXPECT_NE(table.apply_option("--drive-type", "A=3M"), "");
    EXPECT_NE(table.apply_item("nonsense"), "");
    EXPECT_NE(table.apply_item("C:type=1.44M"), "");
    // Items are split at ';', and the trailing ';' leaves an empty item that must be accepted.
    EXPECT_EQ(table.apply_list("F=" + root.string() + ";A=" + (root / "set").string() +
                               "/;A:type=2.88M;"),
              "");

    auto b = table.floppy('B');
    ASSERT_TRUE(b);
    EXPECT_EQ(b->kind, FloppyKind::ImageFile);
    EXPECT_EQ(b->path, image);
    EXPECT_EQ(b->type, FloppyDriveType::k720K);
    auto a = table.floppy('A');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, FloppyKind::ImageSet);  // trailing slash: a folder that is made later
    EXPECT_EQ(a->path, (root / "set").string());
    EXPECT_EQ(a->type, FloppyDriveType::k2_88M);

    // The copy starts with the default A: and C: removed, so its bindings come only from the list;
    // A: is rebound by the list and C: stays unbound, as in the fixture.
    DriveTable copy;
    copy.unbind('A');
    copy.unbind('C');
    EXPECT_EQ(copy.apply_list(table.to_list()), "");
    EXPECT_EQ(copy.to_list(), table.to_list());
    // The kind survives the round trip even though the "set" folder has not been made.
    EXPECT_EQ(copy.floppy('A')->kind, FloppyKind::ImageSet);
    EXPECT_EQ(*copy.host_dir('E'), (root / "data" / "sub").string());
}

// A default table binds C: and gives A: a 1.44M image set, while B: is left unbound.
TEST_F(Drives, DefaultsAndFloppyKinds) {
    DriveTable fresh;
    ASSERT_TRUE(fresh.host_dir('C'));
    EXPECT_FALSE(fresh.floppy('B'));
    auto a = fresh.floppy('A');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, FloppyKind::ImageSet);
    EXPECT_NE(a->path.find("corvane/A"), std::string::npos);
    EXPECT_EQ(a->type, FloppyDriveType::k1_44M);
    EXPECT_TRUE(table.drive_answers('D'));
    EXPECT_FALSE(table.drive_answers('Q'));
}

// A binding's kind is what its path is, never how it is spelled.
TEST_F(Drives, AFloppyBindingIsWhatItsPathIs) {
    // The kind comes from stat, not the name: "set.img" is a folder and "disk.img" a file.
    fakes::write_file(root / "disk.img", 512, 0);
    fs::create_directories(root / "set.img");
    struct Case {
        std::string path;
        FloppyKind kind;
    } cases[] = {
        {"/dev/null", FloppyKind::Device},  // a character device
        {(root / "disk.img").string(), FloppyKind::ImageFile},
        {(root / "set.img").string(), FloppyKind::ImageSet},  // a folder, named like an image
        {(root / "new").string() + "/", FloppyKind::ImageSet},  // made later, named as a folder
        {(root / "new.img").string(), FloppyKind::ImageFile},
        {"/dev/corvane-no-such-floppy", FloppyKind::ImageFile},  // "/dev/" makes no device
    };
    // Each case binds B: again through apply_item, replacing the binding of the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(table.apply_item("B=" + c.path), "");
        ASSERT_TRUE(table.floppy('B'));
        EXPECT_EQ(table.floppy('B')->kind, c.kind);
    }
    // A regular file under /dev (a RAM file system) is an image file like any other.
    const fs::path shm = fs::path("/dev/shm") / ("corvane-" + std::to_string(::getpid()) + ".img");
    // The check is skipped where there is no /dev/shm; the process id keeps the name apart from
    // other runs.
    if (fs::is_directory("/dev/shm")) {
        fakes::write_file(shm, 512, 0);
        EXPECT_TRUE(table.bind_floppy('B', shm.string()));
        EXPECT_EQ(table.floppy('B')->kind, FloppyKind::ImageFile);
        fs::remove(shm);
    }

    // A FIFO named like a disk image is refused, with the reason, and the binding stays as it
    // was. (Only stat() looks at it: nothing here could wait on it.)
    ASSERT_TRUE(fakes::make_fifo(root / "pipe.img"));
    // B: is first bound to a known file, so the check at 351 can show that the refused item left
    // it alone.
    ASSERT_TRUE(table.bind_floppy('B', (root / "disk.img").string()));
    const std::string refused = table.apply_item("B=" + (root / "pipe.img").string());
    EXPECT_NE(refused.find("FIFO"), std::string::npos) << refused;
    EXPECT_NE(refused.find("pipe.img"), std::string::npos) << refused;
    // bind_floppy refuses the FIFO as well, returning false instead of a reason.
    EXPECT_FALSE(table.bind_floppy('A', (root / "pipe.img").string()));
    EXPECT_EQ(table.floppy('B')->path, (root / "disk.img").string());
    EXPECT_NE(table.apply_option("--floppy", "B=" + (root / "pipe.img").string()), "");
}

// One name of a path from a backup index, before the restore joins it to a folder.
TEST(PathComponents, OnlyPlainNamesPass) {
    // 255 characters pass and 256 fail; either separator, a NUL, an empty name, "." and ".." are
    // all refused, while "..." and leading dots are plain names.
    const struct {
        std::string name;
        APIRET rc;
    } cases[] = {
        {"FILE.TXT", NO_ERROR},
        {".profile", NO_ERROR},
        {"...", NO_ERROR},
        {"a b", NO_ERROR},
        {std::string(255, 'n'), NO_ERROR},
        {"", ERROR_INVALID_NAME},
        {".", ERROR_INVALID_NAME},
        {"..", ERROR_INVALID_NAME},
        {"a/b", ERROR_INVALID_NAME},
        {"/", ERROR_INVALID_NAME},
        {"a\\b", ERROR_INVALID_NAME},
        {"\\", ERROR_INVALID_NAME},
        {std::string("a\0b", 3), ERROR_INVALID_NAME},
        {std::string(1, '\0'), ERROR_INVALID_NAME},
        {std::string(256, 'n'), ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        // PrintToString shows names that hold a NUL readably in the failure trace.
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(platform::check_path_component(c.name), c.rc);
    }
}

// An empty name, a backslash or more than 255 characters each make a name one the host cannot
// hold.
TEST(HostNames, BackslashOrOverlongNamesAreNotRepresentable) {
    EXPECT_TRUE(platform::host_name_representable("report.txt"));
    EXPECT_FALSE(platform::host_name_representable("a\\b"));
    EXPECT_FALSE(platform::host_name_representable(std::string(256, 'n')));
    EXPECT_FALSE(platform::host_name_representable(""));
}

}  // namespace
