#include "platform/drives.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/doserror.h"

namespace fs = std::filesystem;
using platform::DriveTable;
using platform::FloppyDriveType;
using platform::FloppyKind;

namespace {

class Drives : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(std::getenv("CORVANE_TEST_TMP") ? std::getenv("CORVANE_TEST_TMP") : "/tmp") /
               (std::string("drives_") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "data" / "sub");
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
        {"D:/a/b", "/a/b", NO_ERROR},
        {"E:\\x", nullptr, ERROR_INVALID_DRIVE},
        {"C:\\x", nullptr, ERROR_INVALID_DRIVE},  // unbound
        {"A:\\BLK00001.CVB", nullptr, ERROR_INVALID_DRIVE},  // floppies have no host path
        {"1:\\x", nullptr, ERROR_INVALID_DRIVE},
    };
    for (const auto& c : cases) {
        std::string host;
        EXPECT_EQ(table.to_host_path(c.dospath, host), c.rc) << c.dospath;
        if (c.host != nullptr) {
            EXPECT_EQ(host, (root / "data").string() + c.host) << c.dospath;
        }
    }
    std::string host;
    EXPECT_EQ(table.to_host_path(std::string("D:\\a") + std::string(1, '\0') + "b", host),
              ERROR_INVALID_NAME);
    EXPECT_EQ(table.to_host_path("D:\\" + std::string(256, 'x'), host),
              ERROR_FILENAME_EXCED_RANGE);
    std::string deep = "D:";
    while (deep.size() < CCMAXPATH) deep += "\\" + std::string(200, 'y');
    EXPECT_EQ(table.to_host_path(deep, host), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(Drives, DefaultDriveAndCurrentDirectoryResolveRelativePaths) {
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
    ASSERT_EQ(table.resolve("D:..\\..\\X", letter, path), NO_ERROR);
    EXPECT_EQ(path, "\\X");
    ASSERT_EQ(table.resolve("\\ROOT.TXT", letter, path), NO_ERROR);
    EXPECT_EQ(path, "\\ROOT.TXT");
    // The floppy's current directory is its root: "A:BAKINDEX.CVB" names the root file.
    ASSERT_EQ(table.resolve("A:BAKINDEX.CVB", letter, path), NO_ERROR);
    EXPECT_EQ(letter, 'A');
    EXPECT_EQ(path, "\\BAKINDEX.CVB");
    EXPECT_EQ(table.set_current_dir("A:\\DIR"), ERROR_PATH_NOT_FOUND);
}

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

    DriveTable copy;
    copy.unbind('A');
    copy.unbind('C');
    EXPECT_EQ(copy.apply_list(table.to_list()), "");
    EXPECT_EQ(copy.to_list(), table.to_list());
    EXPECT_EQ(copy.floppy('A')->kind, FloppyKind::ImageSet);
    EXPECT_EQ(*copy.host_dir('E'), (root / "data" / "sub").string());
}

TEST_F(Drives, DefaultsAndFloppyKinds) {
    DriveTable fresh;
    ASSERT_TRUE(fresh.host_dir('C'));
    EXPECT_FALSE(fresh.floppy('B'));
    auto a = fresh.floppy('A');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, FloppyKind::ImageSet);
    EXPECT_NE(a->path.find("corvane/A"), std::string::npos);
    EXPECT_EQ(a->type, FloppyDriveType::k1_44M);
    EXPECT_TRUE(table.bind_floppy('B', "/dev/fd0"));
    EXPECT_EQ(table.floppy('B')->kind, FloppyKind::Device);
    EXPECT_TRUE(table.bind_floppy('B', root.string()));
    EXPECT_EQ(table.floppy('B')->kind, FloppyKind::ImageSet);
    EXPECT_TRUE(table.drive_answers('D'));
    EXPECT_FALSE(table.drive_answers('Q'));
}

TEST(HostNames, BackslashOrOverlongNamesAreNotRepresentable) {
    EXPECT_TRUE(platform::host_name_representable("report.txt"));
    EXPECT_FALSE(platform::host_name_representable("a\\b"));
    EXPECT_FALSE(platform::host_name_representable(std::string(256, 'n')));
    EXPECT_FALSE(platform::host_name_representable(""));
}

}  // namespace
