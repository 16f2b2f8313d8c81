// corvane-cli on a block device of floppy size, as a USB floppy drive shows itself: a loop device
// over a 1.44 MB file stands in for it. Formatting gives a disk that fsck.fat accepts; a backup to
// it restores and verifies exactly; a device attached read-only is write protected.
// Needs root and loop devices; skips with the reason where they are missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/patterns.h"
#include "fakes/scratch_dir.h"
#include "fakes/tree_compare.h"

namespace fs = std::filesystem;
using fakes::ToolRun;

namespace {

// A loop device over `image`, detached again at the end.
class LoopDevice {
public:
    LoopDevice(const fs::path& image, bool read_only) {
        const ToolRun r = fakes::run_tool(std::string("losetup -f --show ") +
                                          (read_only ? "-r " : "") + "'" + image.string() + "'");
        if (r.status == 0) path_ = r.output.substr(0, r.output.find('\n'));
    }
    ~LoopDevice() {
        if (!path_.empty()) fakes::run_tool("losetup -d '" + path_ + "'");
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class CliDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        if (fakes::find_tool("losetup").empty()) GTEST_SKIP() << "losetup is not installed";
        dir = fakes::scratch_dir();
        image = dir / "floppy.img";
        fakes::write_file(image, 1474560, 0);
    }

    // corvane-cli with `args`, the drive A: bound to `device`, no standard input.
    ToolRun cli(const std::string& device, const std::string& args) const {
        return fakes::run_tool("env -u CORVANE_DRIVES CORVANE_HOME='" + dir.string() + "' '" +
                               CORVANE_CLI_PATH + "' " + args + " --floppy 'A=" + device +
                               "' < /dev/null");
    }

    fs::path dir, image;
};

TEST_F(CliDevice, AFloppySizedBlockDeviceIsFormattedBackedUpToAndRestoredFrom) {
    LoopDevice loop(image, false);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device could be attached here";

    ToolRun r = cli(loop.path(), "format A:");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Media format is complete."), std::string::npos) << r.output;
    const std::string fsck = fakes::find_tool("fsck.fat");
    if (!fsck.empty()) {
        const ToolRun check = fakes::run_tool(fsck + " -n '" + image.string() + "'");
        EXPECT_EQ(check.status, 0) << check.output;
    }

    const fs::path src = dir / "src", dst = dir / "dst";
    fs::create_directories(src / "docs");
    fs::create_directories(dst);
    fakes::write_file(src / "notes.txt", fakes::sample_data("text", 40000, 1));
    fakes::write_file(src / "docs" / "data.bin", fakes::pattern(300000, 2));
    r = cli(loop.path(), "backup C: --drive 'C=" + src.string() + "' --unattended --quiet");
    ASSERT_EQ(r.status, 0) << r.output;
    r = cli(loop.path(), "restore D: --drive 'D=" + dst.string() + "' --unattended --quiet");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});
    r = cli(loop.path(), "verify --unattended");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("3 of 3 entries read exactly"), std::string::npos) << r.output;
}

TEST_F(CliDevice, ADeviceAttachedReadOnlyIsWriteProtected) {
    LoopDevice loop(image, true);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device could be attached here";
    const ToolRun r = cli(loop.path(), "format A:");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("write protected"), std::string::npos) << r.output;
}

}  // namespace
