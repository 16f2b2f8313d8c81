// corvane-cli run as a process from the shell: exit statuses, and what only a process shows
// (the file-size limit, a file system that fills up).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/scratch_dir.h"

namespace fs = std::filesystem;
using fakes::ToolRun;

namespace {

class CliProcess : public ::testing::Test {
protected:
    void SetUp() override { dir = fakes::scratch_dir(); }

    // The shell command that runs corvane-cli with `args` (quoted for the shell already), with
    // the scratch folder as data folder and home, and no standard input.
    std::string command(const std::string& args) const {
        return "env -u CORVANE_DRIVES XDG_DATA_HOME='" + dir.string() + "' CORVANE_HOME='" +
               dir.string() + "' '" CORVANE_CLI_PATH "' " + args + " < /dev/null";
    }

    std::string image_option(const fs::path& image) const {
        return "--floppy 'A=" + image.string() + "'";
    }

    fs::path dir;
};

TEST_F(CliProcess, ExitStatusesSayFormattedFailedOrMisused) {
    const fs::path image = dir / "disk.img";
    fakes::write_file(image, 0, 0);
    ToolRun r = fakes::run_tool(command("format A: " + image_option(image)));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Media format is complete."), std::string::npos) << r.output;

    r = fakes::run_tool(command("format A: " + image_option(dir / "absent.img")));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Operation canceled."), std::string::npos) << r.output;

    r = fakes::run_tool(command("format --media 3M"));
    EXPECT_EQ(r.status, 2) << r.output;
    r = fakes::run_tool(command("--help"));
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(CliProcess, AWritePastTheFileSizeLimitFailsLikeAFullDisk) {
    const fs::path image = dir / "disk.img";
    fakes::write_file(image, 0, 0);
    // A limit of 200 blocks: the format reaches it after a few cylinders.
    const ToolRun r =
        fakes::run_tool("ulimit -f 200 && " + command("format A: " + image_option(image)));
    EXPECT_EQ(r.status, 1) << "a process killed by SIGXFSZ has no exit status\n" << r.output;
    EXPECT_NE(r.output.find("Error accessing driveA.  Please check the drive and select Ok, or "
                            "Cancel.\nCause: " + image.string() + ": File too large\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Operation canceled."), std::string::npos) << r.output;
}

TEST_F(CliProcess, AFullFileSystemSaysSo) {
    // A file system of 256 KB of its own, in a mount namespace that ends with the shell.
    const std::string unshare = fakes::find_tool("unshare");
    if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    const fs::path small = dir / "small";
    fs::create_directories(small);
    const fs::path image = small / "disk.img";
    const std::string mount = "mount -t tmpfs -o size=256k tmpfs '" + small.string() + "'";
    if (fakes::run_tool(unshare + " -m sh -c \"" + mount + "\"").status != 0) {
        GTEST_SKIP() << "no private mount of a small file system here (needs root)";
    }
    const ToolRun r = fakes::run_tool(unshare + " -m sh -c \"" + mount + " && touch '" +
                                      image.string() + "' && " + command("format A: " + image_option(image)) +
                                      "\"");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Error accessing driveA.  Please check the drive and select Ok, or "
                            "Cancel.\nCause: " + image.string() + ": No space left on device\n"),
              std::string::npos)
        << r.output;
}

}  // namespace
