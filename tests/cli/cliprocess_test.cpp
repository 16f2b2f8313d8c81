// corvane-cli run as a process from the shell: exit statuses, and what only a process shows
// (the file-size limit, a file system that fills up).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/patterns.h"
#include "fakes/scratch_dir.h"
#include "fakes/tree_compare.h"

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

// The path forms: folders named (relative to the current folder) are backed up to a set named
// by --to, listed and verified by the set's name, and restored by --from and --to into a folder
// of one's choice; nothing beside them is taken, and the drive bindings are the program's own.
TEST_F(CliProcess, ThePathFormsRoundTripATree) {
    const fs::path home = dir / "user";
    fs::create_directories(home / "work" / "sub");
    fs::create_directories(home / "notes");
    fakes::write_file(home / "work" / "plan.txt", fakes::pattern(3000, 1));
    fakes::write_file(home / "work" / "sub" / "deep.bin", fakes::pattern(200000, 2));
    fakes::write_file(home / "notes" / "n.txt", fakes::pattern(50, 3));
    fakes::write_file(home / "other.txt", fakes::pattern(10, 4));  // not named: not backed up
    // Beside the named folders, what a backup would have to leave out (a file of 4 GiB, sparse
    // here): the scan reads only the named folders, so it is no loss of this backup.
    fakes::write_file(home / "huge.bin", fakes::pattern(1, 5));
    fs::resize_file(home / "huge.bin", std::uintmax_t(4) << 30);
    const fs::path set = dir / "sets" / "work";  // no such folder yet, and no trailing slash
    const std::string set_arg = "'" + set.string() + "'";

    ToolRun r = fakes::run_tool("cd '" + home.string() + "' && " +
                                command("backup work/ notes --to " + set_arg + " --unattended"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("huge.bin"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_directory(set)) << "a new image-set folder";

    r = fakes::run_tool(command("list " + set_arg));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* name : {"  work\\\n", "    plan.txt\n", "      deep.bin\n", "  notes\\\n"}) {
        EXPECT_NE(r.output.find(name), std::string::npos) << name << r.output;
    }
    EXPECT_EQ(r.output.find("other.txt"), std::string::npos) << r.output;

    r = fakes::run_tool(command("verify " + set_arg));
    EXPECT_EQ(r.status, 0) << r.output;

    const fs::path out = dir / "restored";
    fs::create_directories(out);
    r = fakes::run_tool(command("restore --from " + set_arg + " --to '" + out.string() +
                                "' --unattended"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fakes::tree_differences(home / "work", out / "work"), std::vector<std::string>{});
    EXPECT_EQ(fakes::tree_differences(home / "notes", out / "notes"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out / "other.txt"));

    // Part of the set, into another folder.
    const fs::path part = dir / "part";
    fs::create_directories(part);
    r = fakes::run_tool(command("restore --from " + set_arg + " --to '" + part.string() +
                                "' work/sub --unattended"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(part / "work" / "sub" / "deep.bin"));
    EXPECT_FALSE(fs::exists(part / "work" / "plan.txt"));
    EXPECT_FALSE(fs::exists(part / "notes"));
}

TEST_F(CliProcess, ThePathFormsRefuseWhatTheyCannotUseAndHelpShowsThemFirst) {
    fs::create_directories(dir / "here");
    for (const std::string& args :
         {std::string("backup '") + (dir / "absent").string() + "' --to '" + dir.string() + "/s/'",
          std::string("backup --to '") + dir.string() + "/s/'",
          std::string("backup '") + (dir / "here").string() + "'",
          std::string("restore --from '") + (dir / "no set").string() + "' --to '" +
              dir.string() + "'",
          std::string("restore --to '") + dir.string() + "'",
          std::string("restore --from '") + (dir / "here").string() + "' --to '" +
              (dir / "no folder").string() + "'"}) {
        const ToolRun r = fakes::run_tool(command(args));
        EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(dir / "s"));
    for (const char* name : {"backup", "restore"}) {
        const ToolRun r = fakes::run_tool(command(std::string(name) + " --help"));
        EXPECT_EQ(r.status, 0);
        const auto path_form = r.output.find(std::string("corvane-cli ") + name + " " +
                                             (name[0] == 'b' ? "PATH... --to SET" : "--from SET"));
        const auto drive_form = r.output.find(std::string("corvane-cli ") + name + " DRIVE");
        EXPECT_NE(path_form, std::string::npos) << r.output;
        EXPECT_LT(path_form, drive_form) << r.output;
    }
}

}  // namespace
