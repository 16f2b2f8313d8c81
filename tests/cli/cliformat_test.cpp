// corvane-cli format, run as a process from the shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/fdphys.h"
#include "fakes/floppy_support.h"
#include "fakes/host_tools.h"
#include "fakes/scratch_dir.h"
#include "platform/drives.h"

namespace fs = std::filesystem;
using fakes::ToolRun;

namespace {

class CliFormat : public ::testing::Test {
protected:
    void SetUp() override { dir = fakes::scratch_dir(); }

    // Runs corvane-cli with `args` (already quoted for the shell), with the default floppy
    // folder kept inside the scratch folder and `input` as standard input.
    ToolRun cli(const std::string& args, const std::string& input = "",
                const std::string& env = "") const {
        const fs::path in = dir / "stdin.txt";
        fakes::write_file(in, 0, 0);
        { std::ofstream(in) << input; }
        return fakes::run_tool("env -u CORVANE_DRIVES XDG_DATA_HOME='" + dir.string() + "' " +
                               env + " '" CORVANE_CLI_PATH "' " + args + " < '" + in.string() +
                               "'");
    }

    std::string quoted(const fs::path& path) const { return "'" + path.string() + "'"; }

    // Media id the media query finds in an image.
    static USHORT media_of(const fs::path& image) {
        EXPECT_TRUE(platform::DriveTable::instance().bind_floppy('B', image.string()));
        USHORT id = 0;
        EXPECT_EQ(query_fdphys_media('B', &id), FDPHYS_RC_OK);
        return id;
    }

    fs::path dir;
};

TEST_F(CliFormat, FormatsImagesOfEachSize) {
    const std::string fsck = fakes::find_tool("fsck.fat");
    struct Case {
        const char* drive_type;
        const char* media;
        std::uintmax_t size;
        USHORT mediaid;
    } cases[] = {
        {"360K", "default", 368640, FDPHYS_MEDIA_360K},
        {"1.2M", "360K", 368640, FDPHYS_MEDIA_360K},  // 40 cylinders of 9 sectors
        {"1.44M", "720K", 737280, FDPHYS_MEDIA_720K},
        {"1.2M", "default", 1228800, FDPHYS_MEDIA_12M},
        {"2.88M", "1.44M", 1474560, FDPHYS_MEDIA_144M},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drive_type) + " drive, " + c.media);
        const fs::path image = dir / "disk.img";
        fakes::write_file(image, 0, 0);
        const ToolRun r = cli("format --floppy A=" + quoted(image) + " --drive-type A=" +
                              c.drive_type + " --media " + c.media);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Media format is complete."), std::string::npos) << r.output;
        ASSERT_EQ(fs::file_size(image), c.size);
        EXPECT_EQ(media_of(image), c.mediaid);
        if (!fsck.empty()) {
            const ToolRun check = fakes::run_tool(fsck + " -n " + quoted(image));
            EXPECT_EQ(check.status, 0) << check.output;
        }
    }
}

TEST_F(CliFormat, DriveBindingsComeFromTheProfileThenTheEnvironmentThenTheOptions) {
    const fs::path image = dir / "profile.img";
    const fs::path other = dir / "env.img";
    fakes::write_file(image, 0, 0);
    fakes::write_file(other, 0, 0);
    auto hex = [](const std::string& text) {
        std::string out;
        char digits[3];
        for (unsigned char c : text) {
            std::snprintf(digits, sizeof digits, "%02x", c);
            out += digits;
        }
        return out;
    };
    std::ofstream(dir / "Corvane.ini")
        << "[Corvane.ini]\nPMIFCdrives=" << hex("A=" + image.string() + ";A:type=720K") << "\n";
    const std::string home = "CORVANE_HOME=" + quoted(dir);

    ToolRun r = cli("format", "", home);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(image), 737280u);  // the profile's 720 KB drive, its own format

    r = cli("format", "", home + " CORVANE_DRIVES=" + quoted("A:type=360K;A=" + other.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(other), 368640u);

    r = cli("format --drive-type A=1.44M", "", home);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(image), 1474560u);
}

TEST_F(CliFormat, ProgressCountsCylindersThenCompletes) {
    const fs::path image = dir / "disk.img";
    fakes::write_file(image, 0, 0);
    const ToolRun r = cli("format --floppy=A=" + quoted(image));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto first = r.output.find("Progress: 0 %  (cylinder 1 of 80)");
    const auto last = r.output.find("Progress: 98 %  (cylinder 80 of 80)");
    const auto full = r.output.find("Progress: 100 %\n");
    const auto done = r.output.find("Media format is complete.");
    EXPECT_NE(first, std::string::npos) << r.output;
    EXPECT_NE(last, std::string::npos) << r.output;
    EXPECT_LT(first, last);
    EXPECT_LT(last, full);
    EXPECT_NE(done, std::string::npos);
    EXPECT_EQ(media_of(image), FDPHYS_MEDIA_144M) << "default in a 1.44 MB drive";
}

TEST_F(CliFormat, RefusesAFormatTheDriveDoesNotTake) {
    const fs::path image = dir / "disk.img";
    fakes::write_file(image, 0, 0);
    for (const char* args : {"--drive-type A=720K --media 1.44M", "--drive-type A=1.44M --media 1.2M",
                             "--drive-type A=360K --media 720K"}) {
        const ToolRun r = cli("format --floppy A=" + quoted(image) + " " + args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.output.find("The selected format is not supported for this drive type.\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("Progress"), std::string::npos) << "nothing formatted: " << args;
        EXPECT_EQ(fs::file_size(image), 0u) << args;
    }
}

TEST_F(CliFormat, EmptyDriveAsksAndOkTriesAgain) {
    const std::string message =
        "Error accessing drive A.  The device is not ready.  Please make sure the media is "
        "present and select Ok, or Cancel.\n";
    const std::string args = "format A: --floppy A=" + quoted(dir / "absent.img");

    ToolRun r = cli(args, "c\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;

    // Ok (an empty answer) tries the start again; the end of input then gives up.
    r = cli(args, "\nok\n");
    EXPECT_EQ(r.status, 1);
    std::size_t shown = 0;
    for (auto at = r.output.find(message); at != std::string::npos; at = r.output.find(message, at + 1)) {
        ++shown;
    }
    EXPECT_EQ(shown, 3u) << r.output;
    EXPECT_FALSE(fs::exists(dir / "absent.img"));
}

TEST_F(CliFormat, DrivesComeFromTheEnvironmentToo) {
    const fs::path folder = dir / "set";
    const ToolRun r = cli("format", "", "CORVANE_DRIVES='A=" + folder.string() + "/;A:type=720K'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(folder / "DISK001.IMG"), 737280u) << "the set's first disk";
    EXPECT_EQ(media_of(folder / "DISK001.IMG"), FDPHYS_MEDIA_720K);
}

TEST_F(CliFormat, UsageErrorsExitWithTwo) {
    const std::string image = quoted(dir / "disk.img");
    struct Case {
        std::string args;
        std::string env;
        const char* says;
    } cases[] = {
        {"", "", "usage: corvane-cli"},
        {"frobnicate", "", "unknown command"},
        {"format --floppy A=" + image + " --media 2.88M", "", "unknown format"},
        {"format --floppy C=" + image, "", "--floppy binds A: or B: only"},
        {"format --floppy", "", "--floppy needs a value"},
        {"format --floppy A=" + image + " --verbose", "", "unknown option --verbose"},
        {"format --floppy A=" + image + " C:", "", "is not a floppy drive"},
        {"format B: --floppy A=" + image, "", "B: is not bound"},
        {"format --floppy A=" + image + " --drive-type A=3M", "", "unknown drive type"},
        {"format --floppy A=" + image, "CORVANE_DRIVES='A:type=5M'", "CORVANE_DRIVES"},
    };
    for (const Case& c : cases) {
        const ToolRun r = cli(c.args, "", c.env);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(dir / "disk.img"));
    EXPECT_FALSE(fs::exists(dir / "corvane")) << "no default folder was made";
}

TEST_F(CliFormat, HelpExitsWithZero) {
    for (const char* args : {"--help", "format --help", "format -h"}) {
        const ToolRun r = cli(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.output.find("usage: corvane-cli"), std::string::npos) << r.output;
    }
}

}  // namespace
