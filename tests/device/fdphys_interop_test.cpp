// Disks formatted here against the FAT tools of the host (dosfstools, mtools), and disks made by
// those tools against the media query. A missing tool skips its test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "device/fdphys.h"
#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/sandbox.h"
#include "platform/drives.h"

namespace fs = std::filesystem;
using fakes::ToolRun;
using fakes::find_tool;
using fakes::run_tool;
using platform::DriveTable;
using platform::FloppyDriveType;

namespace {

// One row per standard format: the media id the fdphys calls take and report, the drive type bound
// while formatting, and the size in kilobytes as text, which names the image and is passed to the
// host tools as their size argument.
struct Format {
    USHORT mediaid;
    FloppyDriveType drive;
    const char* kilobytes;
};
// Every test loops over all four rows, so a failing row names itself through the kilobytes text
// streamed into each expectation.
const Format kFormats[] = {
    {FDPHYS_MEDIA_360K, FloppyDriveType::k360K, "360"},
    {FDPHYS_MEDIA_720K, FloppyDriveType::k720K, "720"},
    {FDPHYS_MEDIA_12M, FloppyDriveType::k1_2M, "1200"},
    {FDPHYS_MEDIA_144M, FloppyDriveType::k1_44M, "1440"},
};

class FdphysInterop : public fakes::Sandbox {
protected:
    // One image per format in the sandbox folder, for example "1440.img", so the format step and
    // the tool that checks it use the same file.
    fs::path image(const Format& f) const { return dir / (std::string(f.kilobytes) + ".img"); }
    // ASSERT in a void helper only returns from the helper; the calling test goes on with whatever
    // binding was left.
    static void bind(const fs::path& path, FloppyDriveType type) {
        ASSERT_TRUE(DriveTable::instance().bind_floppy('A', path.string()));
        ASSERT_TRUE(DriveTable::instance().set_drive_type('A', type));
    }
};

// Runs a whole format the way the fdphys tests do: an empty image, every track from 0 to count-1
// once, then the file system written by FDPHYS_END_WRITE.
void format_image(const fs::path& path, const Format& f) {
    fakes::write_file(path, 0, 0);
    ASSERT_TRUE(DriveTable::instance().bind_floppy('A', path.string()));
    ASSERT_TRUE(DriveTable::instance().set_drive_type('A', f.drive));
    FDPHYS_HFMT hfmt = nullptr;
    ULONG count = 0;
    ASSERT_EQ(start_fdphys_standardformat('A', f.mediaid, &hfmt, &count), FDPHYS_RC_OK);
    for (ULONG t = 0; t < count; ++t) ASSERT_EQ(format_fdphys_track(hfmt, t), FDPHYS_RC_OK);
    ASSERT_EQ(end_fdphys_format(hfmt, FDPHYS_END_WRITE), FDPHYS_RC_OK);
}

// "-n" makes fsck.fat check without repairing; a clean disk must exit with 0 and report "0 files",
// since a fresh format has an empty root directory.
TEST_F(FdphysInterop, FormattedDisksPassFsckFat) {
    const std::string fsck = find_tool("fsck.fat");
    if (fsck.empty()) GTEST_SKIP() << "fsck.fat (dosfstools) is not installed";
    for (const Format& f : kFormats) {
        format_image(image(f), f);
        const ToolRun r = run_tool(fsck + " -n " + image(f).string());
        EXPECT_EQ(r.status, 0) << f.kilobytes << " KB:\n" << r.output;
        EXPECT_NE(r.output.find("0 files"), std::string::npos) << r.output;
    }
}

// "-i image ::" makes mdir list the root of the image file itself, with no drive set up in the
// mtools configuration.
TEST_F(FdphysInterop, FormattedDisksAreListedByMdir) {
    const std::string mdir = find_tool("mdir");
    if (mdir.empty()) GTEST_SKIP() << "mdir (mtools) is not installed";
    for (const Format& f : kFormats) {
        format_image(image(f), f);
        const ToolRun r = run_tool(mdir + " -i " + image(f).string() + " ::");
        EXPECT_EQ(r.status, 0) << f.kilobytes << " KB:\n" << r.output;
        EXPECT_NE(r.output.find("No files"), std::string::npos) << r.output;
    }
}

// mkfs.fat "-C" creates the image at the given size in kilobytes. Every image is then bound in a
// 1.44 MB drive, so the query must tell the format from the disk and not from the drive type.
TEST_F(FdphysInterop, MediaQueryRecognisesDisksOfMkfsFat) {
    const std::string mkfs = find_tool("mkfs.fat");
    if (mkfs.empty()) GTEST_SKIP() << "mkfs.fat (dosfstools) is not installed";
    for (const Format& f : kFormats) {
        const ToolRun r = run_tool(mkfs + " -C " + image(f).string() + " " + f.kilobytes);
        ASSERT_EQ(r.status, 0) << r.output;
        bind(image(f), FloppyDriveType::k1_44M);
        USHORT id = 0;
        EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_OK) << f.kilobytes;
        EXPECT_EQ(id, f.mediaid) << f.kilobytes;
    }
}

// mformat "-C" creates the image and "-f" sets its size in kilobytes; the check is the same as for
// mkfs.fat, again in a 1.44 MB drive.
TEST_F(FdphysInterop, MediaQueryRecognisesDisksOfMformat) {
    const std::string mformat = find_tool("mformat");
    if (mformat.empty()) GTEST_SKIP() << "mformat (mtools) is not installed";
    for (const Format& f : kFormats) {
        const ToolRun r = run_tool(mformat + " -C -f " + f.kilobytes + " -i " + image(f).string() + " ::");
        ASSERT_EQ(r.status, 0) << r.output;
        bind(image(f), FloppyDriveType::k1_44M);
        USHORT id = 0;
        EXPECT_EQ(query_fdphys_media('A', &id), FDPHYS_RC_OK) << f.kilobytes;
        EXPECT_EQ(id, f.mediaid) << f.kilobytes;
    }
}

}  // namespace
