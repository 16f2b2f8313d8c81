// Round trips through both engines: a real folder tree is scanned and backed up to an image set
// by the backup engine's steps, read back into a tree by the restore engine and restored to
// another folder, which must then equal the source byte for byte, with the last-write times of
// files and folders (at the format's two seconds), the read-only files and the xattrs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../backup/backup_fixture.h"
#include "fakes/tree_compare.h"
#include "restore/ccrest.h"
#include "restore_driver.h"

namespace {

namespace fs = std::filesystem;
using fakes::pattern;
using resttest::RestoreDriver;

std::vector<BYTE> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class RoundTrip : public bktest::BackupRun {
  protected:
    void SetUp() override {
        bktest::BackupRun::SetUp();
        use_target(dir / "target");
    }

    void use_target(const fs::path& folder) {
        target = folder;
        fs::create_directories(target);
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('D', target.string()));
    }

    // Source and target on a file system that keeps large xattrs; false when there is none.
    bool both_on_tmpfs() {
        if (!source_on_tmpfs()) return false;
        fs::create_directories(shm / "src");
        bind_source(shm / "src");
        use_target(shm / "target");
        return true;
    }

    static void set_mtime(const fs::path& p, std::time_t t) {
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }

    // Backs the source up (everything selected), then restores all of the set to D:.
    RestoreDriver round_trip() {
        scan();
        run_backup();
        EXPECT_TRUE(log.empty()) << log.front();
        CCFILSET_HANDLE restored = nullptr;
        EXPECT_EQ(create_ccfilset_dirtree(&restored), 0u);
        CCREST_HREST session = nullptr;
        RSLTMGR_HRESULT r = init_ccrest('D', "", &session, restored);
        EXPECT_EQ(get_rsltmgr_code(r), CCREST_RC_OK);
        destroy_rsltmgr_result(r);
        FDLOGIC_HVOLENTRY position = nullptr;
        EXPECT_EQ(ccrest_build(restored, session, FALSE, &position), CCREST_BUILD_OK);
        EXPECT_EQ(select_ccfilset_dir(restored, nullptr, 0, 1), 0u);
        RestoreDriver driver(session);
        driver.run();
        r = deinit_ccrest(session);
        EXPECT_EQ(get_rsltmgr_code(r), CCREST_RC_OK);
        destroy_rsltmgr_result(r);
        EXPECT_EQ(destroy_ccfilset_dirtree(restored), 0u);
        return driver;
    }

    fs::path target;
};

// Depth, empty folders, empty files, a file across disks, UTF-8 and space names, xattrs,
// read-only files and dotfiles, on 360 KB disks without compression.
TEST_F(RoundTrip, ARealTreeComesBackAsItWas) {
    use_media(1);
    put("plain.txt", fakes::sample_data("text", 4000, 1));
    put("empty file", {});
    put(".dotfile", pattern(37, 2));
    put("Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln.txt",
        pattern(1000, 3));
    put("big.bin", pattern(800000, 4));  // three disks of 360 KB
    put("a/b/c/d/e/deep.txt", pattern(5000, 5));
    put("a/b/side.txt", pattern(123, 6));
    mkdir("empty dir");
    mkdir("a/b/c/empty inside");
    const fs::path ro = put("read only.txt", pattern(77, 7));
    ASSERT_TRUE(fakes::set_user_xattr(src / "plain.txt", "type", bytes("text")));
    ASSERT_TRUE(fakes::set_user_xattr(ro, "kept", bytes("with a read-only file")));
    ASSERT_TRUE(fakes::set_user_xattr(src / "a" / "b", "folder", bytes("an EA of a folder")));
    ::chmod(ro.c_str(), 0444);
    // Distinct times, folders last (their contents change them), odd seconds among them.
    std::time_t t = 1500000001;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_directory()) set_mtime(e.path(), t += 3600);
    }
    std::vector<fs::path> folders;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (e.is_directory()) folders.push_back(e.path());
    }
    for (const fs::path& f : folders) set_mtime(f, t += 7201);

    RestoreDriver driver = round_trip();
    EXPECT_GE(disk_requests.size(), 2u);
    EXPECT_TRUE(driver.events.empty()) << std::hex << driver.events.front().code;
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});
}

// With LZS, EAs from one byte to the largest the format allows (on a tmpfs, which keeps them)
// and many small files in a few folders. (An EA of no bytes cannot come back: setting an EA of
// no value removes it.)
TEST_F(RoundTrip, CompressedSetsWithLargeEAsComeBackAsTheyWere) {
    if (!both_on_tmpfs()) GTEST_SKIP() << "no file system here keeps large xattrs";
    use_media(3);
    set_ccconfg_compression(1);
    for (int d = 0; d < 5; ++d) {
        for (int f = 0; f < 40; ++f) {
            put("dir" + std::to_string(d) + "/f" + std::to_string(f),
                fakes::sample_data("text", 300 + 97 * f, d));
        }
    }
    const fs::path eas = put("with eas", pattern(70000, 9));
    const std::vector<BYTE> big = pattern(65535, 10);
    ASSERT_TRUE(fakes::set_user_xattr(eas, "largest", big));
    ASSERT_TRUE(fakes::set_user_xattr(eas, "one", bytes("1")));

    RestoreDriver driver = round_trip();
    EXPECT_TRUE(driver.events.empty()) << std::hex << driver.events.front().code;
    EXPECT_EQ(fakes::tree_differences(src, target), std::vector<std::string>{});
}

}  // namespace
