// corvane-cli backup, restore and list end to end: real folder trees backed up to image-set
// folders and restored, as a user runs them. The round trip runs the program as a process and as
// the user nobody (root ignores permissions); the runs that need a hand on the terminal (a disk
// put back while the question waits, Ctrl-C at a prompt, a cancel in the middle of a backup) run
// the same front end in-process, with the retry pause shortened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "core/abort.h"
#include "fakes/child_process.h"
#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/nobody.h"
#include "fakes/patterns.h"
#include "fakes/tree_compare.h"
#include "fakes/xattr_dir.h"
#include "opctl/pmrslt.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"

namespace fs = std::filesystem;
using clitest::CliRun;
using fakes::pattern;

namespace {

using clitest::WatchedErr;

std::vector<BYTE> bytes(const std::string& text) { return {text.begin(), text.end()}; }

void set_mtime(const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Standard error that lets a test act on what the program shows, as a user at the terminal.

// Standard input at which the user presses Ctrl-C instead of answering.
class InterruptedInput : public std::streambuf {
  protected:
    int_type underflow() override {
        ::raise(SIGINT);
        return traits_type::eof();
    }
};

class CliOps : public clitest::CliTest, protected clitest::RoundTripFolders {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        fs::path at = fakes::xattr_scratch_dir();  // a tmpfs that keeps xattrs
        if (at.empty()) {
            at = dir / "work";
            xattrs = false;
        }
        make(at);
        opctl::set_pmrslt_retry_pause(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        opctl::set_pmrslt_retry_pause(opctl::PMRSLT_RETRY_PAUSE);
        std::error_code ec;
        fs::remove_all(root, ec);
        CliTest::TearDown();
    }

    std::vector<std::string> backup(std::vector<std::string> extra = {}) const {
        return command("backup", "C:", src, extra);
    }
    std::vector<std::string> restore(std::vector<std::string> extra = {}) const {
        return command("restore", "D:", dst, extra);
    }
    // `name` on drive `drive` bound to `folder`, the set in `set`.
    std::vector<std::string> command(const char* name, const char* drive, const fs::path& folder,
                                     const std::vector<std::string>& extra) const {
        return clitest::operation_args(name, drive, folder, set, home, extra);
    }

    // Files of the source: two small ones at the root, which the walk takes first (they are
    // wholly on disk 1), one in a folder, and `big` bytes that do not compress in another (a
    // 1.44 MB disk holds 1.4 MB of them).
    void make_files(std::size_t big) {
        fakes::write_file(src / "a.txt", fakes::sample_data("text", 3000, 1));
        fakes::write_file(src / "z.txt", pattern(700, 4));
        fs::create_directories(src / "docs");
        fakes::write_file(src / "docs" / "b.txt", pattern(500, 2));
        fs::create_directories(src / "big");
        fakes::write_file(src / "big" / "big.bin", pattern(big, 3));
    }

    // A new set of the files (stored, not compressed) and an empty target; `offset` receives
    // where big.bin's bytes begin in the image of disk 1.
    void fresh_stored_set(std::size_t& offset) {
        fs::remove_all(set);
        fs::remove_all(dst);
        fs::create_directories(dst);
        ASSERT_EQ(run(backup({"--unattended", "--store"})).status, 0);
        const std::vector<BYTE> image = fakes::read_file(set / platform::floppy_imageset_name(1));
        const std::vector<BYTE> data = fakes::read_file(src / "big" / "big.bin");
        const auto at = std::search(image.begin(), image.end(), data.begin(), data.begin() + 64);
        ASSERT_NE(at, image.end()) << "big.bin's bytes are on disk 1";
        offset = std::size_t(at - image.begin());
    }

    ULONG disks() const {
        ULONG n = 0;
        while (fs::exists(set / platform::floppy_imageset_name(n + 1))) ++n;
        return n;
    }

    bool xattrs = true;
};

// A multi-disk round trip of a tree with xattrs, read-only files, empty folders and long UTF-8
// names, by corvane-cli run as a process by an ordinary user: the restored tree is the source.
TEST_F(CliOps, ATreeComesBackAsItWasAcrossDisksForAnOrdinaryUser) {
    if (!xattrs) GTEST_SKIP() << "no file system here keeps user xattrs";
    make_files(3000000);
    fs::create_directories(src / "empty" / "inside empty");
    // A name of 250 bytes of UTF-8.
    std::string long_name;
    while (long_name.size() < 246) long_name += "\xC3\x9C\xC3\xB1\xC3\xAF-";
    long_name = long_name.substr(0, 246) + ".txt";
    fakes::write_file(src / "docs" / long_name, pattern(900, 5));
    ASSERT_TRUE(fakes::set_user_xattr(src / "docs" / "b.txt", "type", bytes("binary")));
    const fs::path ro = src / "docs" / "read only.txt";
    fakes::write_file(ro, pattern(77, 6));
    ASSERT_TRUE(fakes::set_user_xattr(src / "a.txt", "type", bytes("text")));
    ASSERT_TRUE(fakes::set_user_xattr(ro, "kept", bytes("with a read-only file")));
    ASSERT_TRUE(fakes::set_user_xattr(src / "docs", "folder", bytes("an EA of a folder")));
    ::chmod(ro.c_str(), 0444);
    std::time_t t = 1500000001;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_directory()) set_mtime(e.path(), t += 3601);
    }
    std::vector<fs::path> folders;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (e.is_directory()) folders.push_back(e.path());
    }
    for (const fs::path& f : folders) set_mtime(f, t += 7201);

    const std::string program = fakes::nobody_program(CORVANE_CLI_PATH);
    const auto command = [&](const std::vector<std::string>& args) {
        std::string line =
            "env -u CORVANE_DRIVES XDG_DATA_HOME='" + home.string() + "' '" + program + "'";
        for (const std::string& a : args) line += " '" + a + "'";
        return line + " --unattended < /dev/null";
    };
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
        const fakes::ToolRun b = fakes::run_tool(command(backup()));
        if (b.status != 0) return "backup: status " + std::to_string(b.status) + "\n" + b.output;
        const fakes::ToolRun r = fakes::run_tool(command(restore()));
        if (r.status != 0) return "restore: status " + std::to_string(r.status) + "\n" + r.output;
        return {};
    });
    EXPECT_EQ(disks(), 3u);
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(home / "Corvane.log"));
}

TEST_F(CliOps, TheOverwritePolicyDecidesAboutExistingFiles) {
    make_files(1000);
    set_mtime(src / "z.txt", 1600000000);
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    const std::vector<BYTE> backed_up = fakes::read_file(src / "z.txt");
    const std::vector<BYTE> mine = bytes("my own newer work");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* input;
        std::time_t mine_written;
        bool replaced;
    } cases[] = {
        {"yes", {"--overwrite", "yes"}, "", 1700000000, true},
        {"no", {"--overwrite", "no"}, "", 1500000000, false},
        {"newer, mine older", {"--overwrite", "newer"}, "", 1500000000, true},
        {"newer, mine newer", {"--overwrite", "newer"}, "", 1700000000, false},
        {"ask, answered yes", {"--overwrite", "ask"}, "y\n", 1700000000, true},
        {"ask, Enter", {"--overwrite", "ask"}, "\n", 1700000000, false},
        {"ask, end of input", {"--overwrite", "ask"}, "", 1700000000, false},
        {"ask, unattended", {"--overwrite", "ask", "--unattended"}, "", 1700000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dst);
        fs::create_directories(dst);
        fakes::write_file(dst / "z.txt", mine);
        set_mtime(dst / "z.txt", c.mine_written);
        const CliRun r = run(restore(c.options), c.input);
        EXPECT_EQ(r.status, 0) << "a file kept by the policy is no error\n" << r.err;
        EXPECT_TRUE(fakes::read_file(dst / "z.txt") == (c.replaced ? backed_up : mine));
        EXPECT_TRUE(fakes::read_file(dst / "a.txt") == fakes::read_file(src / "a.txt"));
    }
}

TEST_F(CliOps, AMissingMiddleDiskEndsAnUnattendedRestoreAndIsWaitedForOtherwise) {
    make_files(3000000);  // disks 1 to 3, the index on the last
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    ASSERT_EQ(disks(), 3u);
    const fs::path second = set / platform::floppy_imageset_name(2);
    const fs::path aside = root / "aside.img";
    fs::rename(second, aside);

    // Unattended: the request for disk 2 is answered Cancel after a few tries.
    const auto start = std::chrono::steady_clock::now();
    CliRun r = run(restore({"--unattended"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(fakes::read_file(dst / "a.txt") == fakes::read_file(src / "a.txt"))
        << "files wholly on disk 1 are restored";
    EXPECT_FALSE(fs::exists(dst / "big" / "big.bin")) << "no partial file";
    EXPECT_TRUE(fakes::read_file(dst / "z.txt") == fakes::read_file(src / "z.txt"));
    EXPECT_FALSE(fs::exists(second)) << "a restore never creates a disk";

    // Attended: the user puts the disk back when it is asked for and answers Ok.
    fs::remove_all(dst);
    fs::create_directories(dst);
    WatchedErr err;
    bool put_back = false;
    err.on_text = [&](const std::string& text) {
        if (!put_back && text.find("Please insert floppy disk number") != std::string::npos &&
            text.rfind("? [") != std::string::npos) {
            fs::copy_file(aside, second);
            put_back = true;
        }
    };
    std::ostream err_stream(&err);
    r = run_with(restore(), err_stream, "o\no\no\no\n");
    EXPECT_TRUE(put_back) << err.text << r.out;
    EXPECT_EQ(r.status, 0) << err.text;
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});
}

TEST_F(CliOps, CtrlCAtADiskPromptEndsTheRestoreAtOnceWithoutAPartialFile) {
    make_files(3000000);
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    fs::remove(set / platform::floppy_imageset_name(2));
    InterruptedInput input_buffer;
    std::istream in(&input_buffer);
    std::ostringstream out, err;
    cli::Console console{in, out, err, false};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli::cli_main(restore(), console), 1) << err.str();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(err.str().find("Please insert floppy disk number"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(dst / "big" / "big.bin"));
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// Damage inside the data of big.bin (stored plainly, so that its bytes can be found on the disk),
// in the second block of disk 1: 1 000 bytes in a row are at most one byte of every column of
// the block, which the check rows correct; 2 048 are two of every column, which they cannot.
TEST_F(CliOps, DamagedRowsAreCorrectedOrTheFileIsReportedAndTheOthersRestored) {
    make_files(100000);
    struct Case {
        const char* what;
        std::size_t length;  // bytes damaged from 36 000 bytes into big.bin's data on disk 1
        int status;
        bool again_two_rows_on;  // the same damage once more two rows further on
    } cases[] = {
        {"one row's worth", 1000, 0, false},
        {"two rows' worth", 2048, 3, false},
        // equal errors in a column cancel in its sum: only the other syndromes see them
        {"two rows with the same pattern", 100, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t offset = 0;
        ASSERT_NO_FATAL_FAILURE(fresh_stored_set(offset));
        const fs::path disk = set / platform::floppy_imageset_name(1);
        std::vector<BYTE> image = fakes::read_file(disk);
        const std::vector<BYTE> data = fakes::read_file(src / "big" / "big.bin");
        const auto at = image.begin() + std::ptrdiff_t(offset);
        const std::vector<BYTE> noise = pattern(c.length, 77);
        for (std::size_t i = 0; i < c.length; ++i) at[std::ptrdiff_t(36000 + i)] ^= noise[i] | 1;
        for (std::size_t i = 0; c.again_two_rows_on && i < c.length; ++i) {
            at[std::ptrdiff_t(36000 + 2 * 1024 + i)] ^= noise[i] | 1;
        }
        fakes::write_file(disk, image);

        const CliRun r = run(restore({"--unattended"}));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(fakes::read_file(dst / "z.txt") == fakes::read_file(src / "z.txt"));
        EXPECT_TRUE(fakes::read_file(dst / "a.txt") == fakes::read_file(src / "a.txt"));
        if (c.status == 0) {
            EXPECT_TRUE(fakes::read_file(dst / "big" / "big.bin") == data);
        } else {
            EXPECT_NE(r.err.find("1 entry was skipped after errors:\n  D:\\big\\big.bin\n"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(dst / "big" / "big.bin")) << "nothing partial looks complete";
        }
    }
}

// Sectors a drive cannot read (listed beside the image, as a copy of a failing floppy keeps
// them) are known to be lost: the check rows rebuild up to three such rows of a block, where
// they find and correct only one row that reads wrong.
TEST_F(CliOps, UnreadableSectorsOfUpToThreeRowsOfABlockAreRebuilt) {
    make_files(100000);
    struct Case {
        const char* what;
        int sectors;  // sectors two apart from 36 000 bytes into big.bin's data: one per row
        int status;
    } cases[] = {
        {"one sector", 1, 0},
        {"three rows", 3, 0},
        {"four rows", 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t offset = 0;
        ASSERT_NO_FATAL_FAILURE(fresh_stored_set(offset));
        const fs::path disk = set / platform::floppy_imageset_name(1);
        const std::vector<BYTE> data = fakes::read_file(src / "big" / "big.bin");
        const std::size_t first = (offset + 36000) / 512;
        std::string list = "# sectors the drive could not read\n";
        for (int k = 0; k < c.sectors; ++k) list += std::to_string(first + 2 * std::size_t(k)) + "\n";
        fakes::write_file(platform::floppy_bad_sector_list(disk.string()), bytes(list));

        const CliRun r = run(restore({"--unattended"}));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(fakes::read_file(dst / "a.txt") == fakes::read_file(src / "a.txt"));
        if (c.status == 0) {
            EXPECT_TRUE(fakes::read_file(dst / "big" / "big.bin") == data);
        } else {
            EXPECT_NE(r.err.find("D:\\big\\big.bin"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dst / "big" / "big.bin"));
        }
    }
}

TEST_F(CliOps, ACancelledBackupOverAnOlderSetNeverGivesTheOldNamesTheNewData) {
    make_files(3000000);
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    const ULONG old_disks = disks();
    const fs::path old = root / "old";
    fs::copy(src, old, fs::copy_options::recursive);
    // The new data under other names; the user stops the backup on the second disk.
    fs::remove_all(src);
    fs::create_directories(src);
    fakes::write_file(src / "new first.bin", pattern(2000000, 9));
    fakes::write_file(src / "new last.txt", pattern(100, 10));
    std::istringstream in;
    std::ostringstream err;
    struct Stopper : std::streambuf {
        std::string text;
        int overflow(int c) override {
            text += char(c);
            if (text.find("new last.txt") != std::string::npos) set_abort_status(TRUE);
            return c;
        }
    } out_buffer;
    std::ostream out(&out_buffer);
    cli::Console console{in, out, err, false};
    EXPECT_EQ(cli::cli_main(backup({"--unattended"}), console), 1) << err.str();
    EXPECT_LE(disks(), old_disks);

    // Whatever the set is now, old names never come back with new data: the image-set folder
    // still holds the old set whole (a new set replaces it only once complete).
    fs::remove_all(dst);
    fs::create_directories(dst);
    run(restore({"--unattended"}));
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
        const std::string name = e.path().filename().string();
        if (name == "new first.bin") {
            EXPECT_TRUE(fakes::read_file(e.path()) == pattern(2000000, 9));
        } else if (name != "new last.txt" && e.is_regular_file()) {
            EXPECT_TRUE(fakes::read_file(e.path()) == fakes::read_file(old / fs::relative(e.path(), dst)))
                << name;
        }
    }
    EXPECT_TRUE(fs::exists(dst / "big" / "big.bin") || fs::exists(dst / "new first.bin"));
}

TEST_F(CliOps, NothingSelectedWritesNoDisk) {
    make_files(1000);
    const CliRun r = run(backup({"--include", "*.none", "--unattended"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No files are selected for backup."), std::string::npos) << r.err;
    EXPECT_EQ(disks(), 0u);
}

TEST_F(CliOps, ATargetThatFillsUpKeepsWhatWasRestoredWhole) {
    make_files(3000000);
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::private_mounts(); !skip.empty()) return skip;
        if (::mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=1m") != 0)
            return "SKIP: no tmpfs mount here";
        std::istringstream in;
        std::ostringstream out, err;
        cli::Console console{in, out, err, false};
        const int status = cli::cli_main(restore({"--unattended"}), console);
        std::string failures;
        if (status == 0) failures += "a restore that did not fit says it finished\n" + err.str();
        if (fs::exists(dst / "big" / "big.bin"))
            failures += "big.bin is there though it did not fit\n";
        if (fakes::read_file(dst / "a.txt") != fakes::read_file(src / "a.txt")) {
            failures += "a.txt, which fitted, is not whole\n";
        }
        return failures;
    });
}

TEST_F(CliOps, ListPrintsTheIndexAndWritesNothing) {
    make_files(1000);
    fakes::write_file(src / "docs" / "tab\there.txt", pattern(10, 11));
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    fs::remove(home / "Corvane.log");
    std::vector<std::pair<fs::path, fs::file_time_type>> before;
    for (const auto& e : fs::directory_iterator(set))
        before.emplace_back(e.path(), e.last_write_time());

    const CliRun r = run({"list", "--floppy", "A=" + set.string() + "/", "--home", home.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("DISK         SIZE  LAST WRITTEN         ATTR   EAS  MODE       OWNER   "
                          "          NAME\n",
                          0),
              0u);
    for (const char* line : {"   1        <DIR>  ", "  D----    0  drwx", " docs\\\n",
                             "   1         3000  ", "  ----A    0  -rw", " a.txt\n",
                             "    tab\\x09here.txt\n", "    big.bin\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }

    std::vector<std::pair<fs::path, fs::file_time_type>> after;
    for (const auto& e : fs::directory_iterator(set))
        after.emplace_back(e.path(), e.last_write_time());
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(home / "Corvane.log"));
}

TEST_F(CliOps, OptionsBecomeTheRunsSettings) {
    make_files(1000);
    const auto start = std::chrono::steady_clock::now();
    CliRun r = run(backup({"--unattended", "--media", "720K"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "the pause before the end box is the desktop's";
    EXPECT_EQ(fs::file_size(set / platform::floppy_imageset_name(1)), 737280u) << "a 720 KB set";
    EXPECT_NE(r.out.find("Processing file:  C:\\a.txt"), std::string::npos) << r.out;
    // The message log: per line the text, CR, LF and a zero byte.
    const std::string log = fakes::read_text(home / "Corvane.log");
    EXPECT_NE(log.find(std::string("Processing file:  C:\\a.txt\r\n\0", 29)), std::string::npos);

    r = run(backup({"--quiet", "--unattended", "docs"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    fs::remove_all(dst);
    fs::create_directories(dst);
    EXPECT_EQ(run(restore({"--unattended", "--quiet"})).status, 0);
    EXPECT_TRUE(fs::exists(dst / "docs" / "b.txt"));
    EXPECT_FALSE(fs::exists(dst / "z.txt")) << "only the named folder was backed up";

    for (const std::vector<std::string>& bad :
         {backup({"--media", "2.88M"}), backup({"--since", "2024-02-30"}),
          backup({"--retry-errors", "1000"}), restore({"--overwrite", "maybe"}),
          std::vector<std::string>{"backup", "A:"}}) {
        EXPECT_EQ(run(bad).status, 2) << bad[1];
    }
}

}  // namespace

namespace {

// The files of `folder` and below with their last-write times: what a run that writes nothing
// leaves as it was.
std::vector<std::pair<fs::path, fs::file_time_type>> snapshot(const fs::path& folder) {
    std::vector<std::pair<fs::path, fs::file_time_type>> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        files.emplace_back(e.path(), e.last_write_time());
    std::sort(files.begin(), files.end());
    return files;
}

// A backup's dry run names the selection and the disks the set takes, creates no image and
// writes no log; the backup that follows takes as many disks.
TEST_F(CliOps, ABackupDryRunTouchesNoDiskAndForetellsTheDisks) {
    make_files(3000000);
    const CliRun r = run(backup({"--dry-run", "--store", "--exclude", "z.txt"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(set)) << "no image set folder, no image";
    EXPECT_FALSE(fs::exists(home / "Corvane.log"));
    for (const char* line : {"        3000  C:\\a.txt\n", "       <DIR>  C:\\docs\\\n",
                             "         500  C:\\docs\\b.txt\n", "     3000000  C:\\big\\big.bin\n",
                             "Would back up 3 files and 2 folders, 3003500 bytes",
                             ": about 3 disks of 1.44M"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("z.txt"), std::string::npos) << "the exclusion holds";
    ASSERT_EQ(run(backup({"--unattended", "--store", "--exclude", "z.txt"})).status, 0);
    EXPECT_EQ(disks(), 3u);
}

// A selection whose index cannot fit one disk is refused by the dry run as by the backup, before
// any disk: 2 500 entries of 120-byte names are more than a 360 KB disk's index holds.
TEST_F(CliOps, ADryRunReportsTheIndexCapacityRefusal) {
    fs::create_directories(src / "many");
    for (int i = 0; i < 2500; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%05d", i);
        fakes::write_file(src / "many" / (std::string(115, 'n') + name), bytes(""));
    }
    CliRun r = run(backup({"--dry-run", "--media", "360K"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The index of the selection does not fit one floppy disk: its 2501 "
                         "entries"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(set));
    r = run(backup({"--unattended", "--media", "360K"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not fit one floppy disk"), std::string::npos) << r.err;
    EXPECT_EQ(disks(), 0u) << "refused before any disk";
}

// A restore's dry run says per file what the chosen policy would do with it, and writes nothing:
// not the target, not the set, not the log.
TEST_F(CliOps, ARestoreDryRunSaysWhatThePolicyWouldDoAndWritesNothing) {
    make_files(1000);
    set_mtime(src / "z.txt", 1600000000);
    set_mtime(src / "a.txt", 1600000000);
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    fs::remove(home / "Corvane.log");
    fakes::write_file(dst / "z.txt", bytes("mine, older"));
    set_mtime(dst / "z.txt", 1500000000);
    fakes::write_file(dst / "a.txt", bytes("mine, newer"));
    set_mtime(dst / "a.txt", 1700000000);
    fs::create_directories(dst / "big" / "big.bin");  // a folder where a file goes
    const auto dst_before = snapshot(dst);
    const auto set_before = snapshot(set);
    struct Case {
        const char* policy;
        const char* a;  // what becomes of a.txt (newer here), z.txt (older here)
        const char* z;
        const char* big;  // big.bin, a folder here: the policy is asked first, as the restore does
    } cases[] = {{"yes", "replace", "replace", "refused"},
                 {"no", "keep", "keep", "keep"},
                 {"newer", "keep", "replace", "keep"},
                 {"ask", "ask", "ask", "ask"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        const CliRun r = run(restore({"--dry-run", "--overwrite", c.policy}));
        EXPECT_EQ(r.status, 0) << r.err;
        const auto line_of = [](const char* word, const char* path) {
            return std::string(word) + std::string(9 - std::strlen(word), ' ') + path + "\n";
        };
        for (const std::string& line :
             {line_of(c.a, "D:\\a.txt"), line_of(c.z, "D:\\z.txt"),
              line_of("new", "D:\\docs\\b.txt"), line_of(c.big, "D:\\big\\big.bin")}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        }
        EXPECT_NE(r.out.find("Would restore 1 new file"), std::string::npos) << r.out;
    }
    EXPECT_EQ(snapshot(dst), dst_before);
    EXPECT_EQ(snapshot(set), set_before);
    EXPECT_FALSE(fs::exists(home / "Corvane.log"));
}

// list --json is one document jq reads, with the set's fields and every entry's, the names
// escaped (a tab, bytes that are no UTF-8) and nothing else on standard output.
TEST_F(CliOps, ListJsonIsOneDocumentWithTheSetAndItsEntries) {
    const std::string jq = fakes::find_tool("jq");
    if (jq.empty()) GTEST_SKIP() << "jq is not installed (scripts/bootstrap installs it)";
    make_files(1500000);
    fakes::write_file(src / "docs" / "tab\there \"quoted\" \xff.txt", pattern(10, 11));
    ASSERT_EQ(run(backup({"--unattended"})).status, 0);
    const CliRun r = run({"list", "--json", "--floppy", "A=" + set.string() + "/", "--home",
                          home.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path document = root / "list.json";
    fakes::write_file(document, bytes(r.out));
    const std::string query =
        R"(.label == "set" and .drive == "A:" and .disks == 2 and .media == "1.44M" and )"
        R"(.compression == "LZS" and (.entries | length) == 7 and )"
        R"(.entries[0] == {"path": "a.txt", "name": "a.txt", "folder": false, "disk": 1, )"
        R"("size": 3000, "written": .entries[0].written, "attributes": "----A", "eas": 0} and )"
        R"(([.entries[] | select(.folder)] | map(.path)) == ["big", "docs"] and )"
        R"((.entries[] | select(.path == "big\\big.bin") | .size == 1500000) and )"
        R"((.entries[] | select(.name | startswith("tab")) | .path) == )"
        R"("docs\\tab\there \"quoted\" \ufffd.txt" and )"
        R"((.entries[0].written | test("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$")))";
    const fakes::ToolRun q = fakes::run_tool(jq + " -e '" + query + "' '" + document.string() + "'");
    EXPECT_EQ(q.status, 0) << q.output << "\n" << r.out;
}

// --progress=json: backup, restore and verify write their progress as JSON objects, one a
// line, on standard error (not a terminal here, where the progress line would be silent); the
// last of each run has every byte done and names the run's last disk and file.
TEST_F(CliOps, ProgressForScriptsIsOneJsonObjectALine) {
    const std::string jq = fakes::find_tool("jq");
    if (jq.empty()) GTEST_SKIP() << "jq is not installed (scripts/bootstrap installs it)";
    make_files(2000000);  // two disks
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* last_file;
    } cases[] = {
        {"backup", backup({"--unattended", "--progress=json"}), "/docs/b.txt"},
        {"restore", restore({"--unattended", "--progress", "JSON"}), "/docs/b.txt"},
        {"verify",
         {"verify", "--floppy", "A=" + set.string() + "/", "--home", home.string(), "--unattended",
          "--progress=json"},
         "/docs/b.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliRun r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string lines;
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) {
            if (line.rfind("{", 0) == 0) lines += line + "\n";
        }
        const fs::path document = root / "progress.json";
        fakes::write_file(document, bytes(lines));
        const std::string query =
            std::string(R"q(length >= 1 and all(.[]; .progress == ")q") + c.what +
            R"q(" and (keys | sort) == ["bytes_done", "bytes_total", "disk", "file", )q"
            R"q("progress"]) and (last | .bytes_done == .bytes_total and .bytes_total == 2004200 )q"
            R"q(and .disk == 2 and (.file | gsub("\\\\"; "/")) == ")q" + c.last_file + R"q("))q";
        const fakes::ToolRun q =
            fakes::run_tool(jq + " -s -e '" + query + "' '" + document.string() + "'");
        EXPECT_EQ(q.status, 0) << q.output << "\n" << r.err;
    }
}

// A set written inside the folder being backed up (backup ~ --to ~/sets/) is left out of the
// backup, in both forms: the images of the set, old or being written, are never taken into it.
TEST_F(CliOps, ASetInsideTheBackedUpFolderIsLeftOut) {
    make_files(1000);
    const fs::path inner = src / "sets" / "mine";
    const auto args = clitest::operation_args("backup", "C:", src, inner, home, {"--unattended"});
    ASSERT_EQ(run(args).status, 0);
    const CliRun again = run(args);  // the first set's images are there now
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("C:\\sets\\mine is left out: a floppy drive's disks are there."),
              std::string::npos)
        << again.err;
    const CliRun listed = run({"list", inner.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find(".IMG"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;

    const CliRun dry = run({"backup", src.string(), "--to", inner.string(), "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out.find(".IMG"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("C:\\src\\a.txt\n"), std::string::npos) << dry.out;
}

}  // namespace
