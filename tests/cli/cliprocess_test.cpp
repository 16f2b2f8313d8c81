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

// Without --home or CORVANE_HOME the program's own files go to the XDG folders, never into the
// folder it was started in; --home still names one folder for all of them.
TEST_F(CliProcess, OwnFilesGoToTheXdgFoldersNotTheStartFolder) {
    const fs::path start = dir / "start", src = dir / "src", set = dir / "set";
    fs::create_directories(start);
    fs::create_directories(src);
    fakes::write_file(src / "a.txt", "text");
    const std::string backup = "backup C: --drive 'C=" + src.string() + "' --floppy 'A=" +
                               set.string() + "/' --unattended --quiet < /dev/null";
    const std::string program = std::string("'") + CORVANE_CLI_PATH + "' ";
    struct Case {
        const char* what;
        std::string environment;
        fs::path log;
    } cases[] = {
        {"XDG variables", "XDG_CONFIG_HOME='" + (dir / "cfg").string() + "' XDG_STATE_HOME='" +
                              (dir / "state").string() + "'",
         dir / "state" / "corvane" / "Corvane.log"},
        {"HOME only", "HOME='" + (dir / "user").string() + "'",
         dir / "user" / ".local" / "state" / "corvane" / "Corvane.log"},
        {"CORVANE_HOME", "CORVANE_HOME='" + (dir / "own").string() + "'", dir / "own" / "Corvane.log"},
    };
    fs::create_directories(dir / "own");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(set);
        const ToolRun r = fakes::run_tool("cd '" + start.string() +
                                          "' && env -u CORVANE_DRIVES -u CORVANE_HOME -u " +
                                          "XDG_CONFIG_HOME -u XDG_STATE_HOME " + c.environment +
                                          " " + program + backup);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(fs::exists(c.log)) << c.log;
        EXPECT_TRUE(fs::is_empty(start)) << "nothing is written into the start folder";
    }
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
