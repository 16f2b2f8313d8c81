// corvane-cli on a block device of floppy size, as a USB floppy drive shows itself: a loop device
// over a 1.44 MB file stands in for it. Formatting gives a disk that fsck.fat accepts; a backup to
// it restores and verifies exactly; a device attached read-only is write protected; `drives`
// lists the drives a stand-in sysfs tree describes and the loop device bound with --floppy.
// The loop devices need root; those tests skip with the reason where they are missing.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/loop_device.h"
#include "fakes/nobody.h"
#include "fakes/patterns.h"
#include "fakes/scratch_dir.h"
#include "fakes/tree_compare.h"

namespace fs = std::filesystem;
using fakes::ToolRun;

namespace {

using fakes::LoopDevice;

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
    // Each format gives the disk a serial number of its own (a disk change is noticed by it).
    const auto serial = [&] {
        const std::vector<BYTE> disk = fakes::read_file(image);
        return std::vector<BYTE>(disk.begin() + 39, disk.begin() + 43);
    };
    const std::vector<BYTE> first_serial = serial();
    ASSERT_EQ(cli(loop.path(), "format A:").status, 0);
    EXPECT_NE(serial(), first_serial);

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

// A user the device's permissions shut out is told which group may use it, not that the
// drive is defective. Runs as nobody, with the program copied where nobody can reach it.
TEST_F(CliDevice, PermissionDeniedNamesTheGroupThatMayUseTheDevice) {
    LoopDevice loop(image, false);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device could be attached here";
    if (fakes::find_tool("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    // Kept for the group disk, as the system's device manager keeps disks (a container without
    // one leaves them to root alone); put back as it was afterwards.
    struct stat st {};
    ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
    const group* g = ::getgrnam("disk");
    if (g == nullptr) GTEST_SKIP() << "this system has no group disk";
    ASSERT_EQ(::chown(loop.path().c_str(), 0, g->gr_gid), 0);
    ASSERT_EQ(::chmod(loop.path().c_str(), 0660), 0);
    const fs::path place = fakes::nobody_reachable(dir / "nobody-home");
    const std::string program = fakes::nobody_program(CORVANE_CLI_PATH);
    const ToolRun r = fakes::run_tool(
        "setpriv --reuid=nobody --regid=nogroup --clear-groups env -u CORVANE_DRIVES CORVANE_HOME='" +
        place.string() + "' '" + program + "' format A: --floppy 'A=" + loop.path() +
        "' < /dev/null");
    ::chown(loop.path().c_str(), st.st_uid, st.st_gid);
    ::chmod(loop.path().c_str(), st.st_mode & 07777);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(loop.path() + ": Permission denied (members of the group " +
                            g->gr_name + " may use it)"),
              std::string::npos)
        << r.output;
}

// A stand-in sysfs tree: a controller drive, a USB floppy drive with a disk, one without, a
// removable disk of another size and a fixed disk of floppy size (neither is a floppy drive).
TEST(CliDrives, TheDrivesOfSysfsAreListedAndAutoBindsTheFirst) {
    const fs::path sys = fakes::scratch_dir() / "sys";
    auto device = [&](const std::string& name, const char* removable, const char* sectors,
                      const char* vendor, const char* model) {
        const fs::path block = sys / "block" / name;
        fs::create_directories(block / "device");
        fakes::write_file(block / "removable", std::string(removable) + "\n");
        fakes::write_file(block / "size", std::string(sectors) + "\n");
        fakes::write_file(block / "device" / "vendor", std::string(vendor) + "\n");
        fakes::write_file(block / "device" / "model", std::string(model) + "\n");
    };
    fs::create_directories(sys / "block" / "fd0");
    device("sdq", "1", "2880", "TEAC    ", "FD-05PUB        ");
    device("sdr", "1", "0", "Y-E DATA", "USB-FDU         ");
    device("sds", "1", "7864320", "SanDisk ", "Cruzer          ");
    device("sda", "0", "2880", "ATA     ", "Disk            ");
    const std::string env = "env -u CORVANE_DRIVES CORVANE_SYSFS_ROOT='" + sys.string() +
                            "' CORVANE_HOME='" + sys.string() + "' '" + CORVANE_CLI_PATH + "' ";
    ToolRun r = fakes::run_tool(env + "drives < /dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto line_of = [&](const std::string& dev) {
        const auto at = r.output.find(dev + " ");
        return at == std::string::npos ? std::string() : r.output.substr(at, r.output.find('\n', at) - at);
    };
    EXPECT_NE(line_of("/dev/fd0").find("floppy controller"), std::string::npos) << r.output;
    EXPECT_NE(line_of("/dev/sdq").find("USB: TEAC FD-05PUB"), std::string::npos) << r.output;
    EXPECT_NE(line_of("/dev/sdr").find("USB: Y-E DATA USB-FDU"), std::string::npos) << r.output;
    EXPECT_EQ(line_of("/dev/sds"), "") << r.output;
    EXPECT_EQ(line_of("/dev/sda"), "") << r.output;
    EXPECT_LT(r.output.find("/dev/fd0"), r.output.find("/dev/sdq")) << "controller drives first";

    r = fakes::run_tool(env + "drives --floppy B=auto < /dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(line_of("/dev/fd0").find("B:"), std::string::npos) << r.output;
}

TEST_F(CliDevice, ALoopDeviceBoundToADriveIsListedWithItsDisk) {
    LoopDevice loop(image, false);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device could be attached here";
    ASSERT_EQ(cli(loop.path(), "format A:").status, 0);
    const fs::path sys = dir / "nosys";
    fs::create_directories(sys / "block");
    const ToolRun r = fakes::run_tool("CORVANE_SYSFS_ROOT='" + sys.string() + "' " +
                                      "env -u CORVANE_DRIVES CORVANE_HOME='" + dir.string() + "' '" +
                                      CORVANE_CLI_PATH + "' drives --floppy 'A=" + loop.path() +
                                      "' < /dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    const auto at = r.output.find(loop.path() + " ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
    EXPECT_NE(line.find("formatted as 1.44M"), std::string::npos) << line;
    EXPECT_NE(line.find("A:"), std::string::npos) << line;
}

}  // namespace
