// corvane-cli says how a run really ended: a backup or restore that left something out, lost
// EAs or stored a file that kept changing never ends with status 0, errors that waiting cannot
// cure are skipped at once, and a stop by a signal or a closed pipe ends the run as a cancel.
//
// The runs that depend on permissions start the program as the user nobody (root ignores
// permission bits), from a copy of it in a scratch folder nobody can reach (the clone may lie in
// a folder nobody cannot enter). Runs that need a hand inside the program (a file changed while
// it is read, another program's lock) run the same front end in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/ccback.h"
#include "cli_fixture.h"
#include "fakes/child_process.h"
#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/nobody.h"
#include "fakes/patterns.h"
#include "fakes/xattr_dir.h"
#include "opctl/pmrslt.h"
#include "platform/dosfile.h"
#include "platform/floppy_imageset.h"

namespace fs = std::filesystem;
using clitest::CliRun;

namespace {

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

class Honest : public clitest::CliTest, protected clitest::RoundTripFolders {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        // A tmpfs that keeps xattrs, else a folder in the system's temporary folder: both are
        // reachable by nobody, and so is the program (a copy where its own folder is not).
        fs::path at = fakes::xattr_scratch_dir();
        xattrs = !at.empty();
        if (!xattrs) {
            at = fs::temp_directory_path() /
                 ("corvane-" + std::string(::testing::UnitTest::GetInstance()
                                               ->current_test_info()
                                               ->name()));
            fs::remove_all(at);
        }
        make(at);
        program = fakes::nobody_program(CORVANE_CLI_PATH);
        opctl::set_pmrslt_retry_pause(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        opctl::set_pmrslt_retry_pause(opctl::PMRSLT_RETRY_PAUSE);
        set_ccback_source_reader(nullptr);
        // rm copes with trees deeper than a path can name.
        fakes::run_tool("chmod -R u+rwx '" + root.string() + "'; rm -rf '" + root.string() + "'");
        CliTest::TearDown();
    }

    std::vector<std::string> command(const char* name, const char* drive, const fs::path& folder,
                                     const std::vector<std::string>& extra) const {
        return clitest::operation_args(name, drive, folder, set, home, extra);
    }
    std::vector<std::string> backup(std::vector<std::string> extra = {}) const {
        return command("backup", "C:", src, extra);
    }
    std::vector<std::string> restore(std::vector<std::string> extra = {}) const {
        return command("restore", "D:", dst, extra);
    }

    // The shell line that runs the copied program with `args`, no standard input, standard
    // output and error into files of the scratch folder, and a time limit: a run that stalls
    // fails instead of hanging the test.
    std::string line(const std::vector<std::string>& args) const {
        std::string text = "env -u CORVANE_DRIVES XDG_DATA_HOME='" + home.string() +
                           "' timeout 60 '" + program.string() + "'";
        for (const std::string& a : args) text += " '" + a + "'";
        return text;
    }

    // Runs `shell` (sh -c), as nobody when asked, and returns its exit status; the program's
    // output is what `line` with redirections into out/err leaves. -2: nobody is not available.
    int shell(const std::string& script, bool nobody) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (nobody && !fakes::become_nobody().empty()) ::_exit(250);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(251);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status)) return -1;
        return WEXITSTATUS(status) == 250 ? -2 : WEXITSTATUS(status);
    }

    CliRun process(const std::vector<std::string>& args, bool nobody = false) const {
        const fs::path out = root / "out.txt", err = root / "err.txt";
        fs::remove(out);
        fs::remove(err);
        const int status = shell(line(args) + " < /dev/null > '" + out.string() + "' 2> '" +
                                     err.string() + "'",
                                 nobody);
        return {status, fakes::read_text(out), fakes::read_text(err)};
    }

    bool disk1() const { return fs::exists(set / platform::floppy_imageset_name(1)); }

    fs::path program;
    bool xattrs = true;
};

#define SKIP_WITHOUT_NOBODY(r) \
    if ((r).status == -2) GTEST_SKIP() << "cannot run as nobody"

// ---- Failures reported as success ---------------------------------------------------------

// 10 000 empty files with one EA each: their entries alone fit one 720K disk's index, with the
// EA records they do not. Refused before any disk is touched, also when quiet.
TEST_F(Honest, ASelectionWhoseIndexWithItsEasCannotFitIsRefusedBeforeAnyDisk) {
    if (!xattrs) GTEST_SKIP() << "no file system here keeps user xattrs";
    for (int i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05d", i);
        fakes::write_file(src / name, "");
        ASSERT_TRUE(fakes::set_user_xattr(src / name, "k", {'v'}));
    }
    const CliRun r = process(backup({"--media", "720K", "--unattended", "--quiet"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "its 10000 entries")) << r.err;
    EXPECT_TRUE(has(r.err, "Back up fewer folders per set")) << r.err;
    EXPECT_FALSE(disk1()) << "no disk is touched";
}

// Files that gain long EAs while the backup runs (the reader of the first file adds them) make
// the index overflow in the middle: a failure named on standard error, never "finished".
std::vector<fs::path> grow_eas_of;
APIRET read_and_grow_eas(HFILE hf, PVOID buf, ULONG len, PULONG got) {
    for (const fs::path& p : grow_eas_of) fakes::set_user_xattr(p, std::string(250, 'n'), {'v'});
    grow_eas_of.clear();
    return DosRead(hf, buf, len, got);
}

TEST_F(Honest, AnIndexThatFillsUpInTheMiddleIsAFailure) {
    if (!xattrs) GTEST_SKIP() << "no file system here keeps user xattrs";
    fakes::write_file(src / "a.txt", "first, read while the others gain EAs");
    grow_eas_of.clear();
    for (int i = 0; i < 3000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%05d", i);
        fakes::write_file(src / name, "");
        grow_eas_of.push_back(src / name);
    }
    set_ccback_source_reader(&read_and_grow_eas);
    const CliRun r = run(backup({"--media", "720K", "--unattended", "--quiet"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "The index of the set is full")) << r.err;
    EXPECT_TRUE(has(r.err, "the index is full, this entry and all after it are left out"))
        << r.err;
    EXPECT_FALSE(has(r.err, "finished")) << r.err;
}

// A log being written to the whole time: read again a few times, then stored as it was read,
// named, status 3; the restore brings it back with a warning line.
TEST_F(Honest, AFileThatKeepsChangingIsBackedUpAsReadAndRestored) {
    fakes::write_file(src / "steady.txt", "never changes");
    const fs::path log = src / "busy.log";
    // Larger than one piece of the transfer: read over some time, while the writer goes on.
    fakes::write_file(log, fakes::pattern(2000000, 5));
    const fs::path stop = root / "stop";
    const std::string writer = "while [ ! -e '" + stop.string() + "' ]; do echo line >> '" +
                               log.string() + "'; done & sleep 0.3; ";
    const fs::path out = root / "out.txt", err = root / "err.txt";
    const int status = shell(writer + line(backup({"--unattended", "--quiet"})) +
                                 " > '" + out.string() + "' 2> '" + err.string() +
                                 "'; s=$?; touch '" + stop.string() + "'; wait; exit $s",
                             false);
    const std::string errors = fakes::read_text(err);
    EXPECT_EQ(status, 3) << errors;
    EXPECT_TRUE(has(errors, "1 file kept changing while it was read")) << errors;
    EXPECT_TRUE(has(errors, "  C:\\busy.log")) << errors;

    const CliRun r = process(restore({"--unattended"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "D:\\busy.log: restored as it was read")) << r.out;
    const std::string restored = fakes::read_text(dst / "busy.log");
    EXPECT_GE(restored.size(), 2000000u);
    EXPECT_EQ(restored, fakes::read_text(log).substr(0, restored.size()));
    EXPECT_EQ(fakes::read_text(dst / "steady.txt"), "never changes");
}

// A file saved again while it is read (the same size, another last-write time) is read again
// before anything of it is written, and backed up complete as it is now.
fs::path saved_while_read;
int saves = 0;
APIRET read_while_saved(HFILE hf, PVOID buf, ULONG len, PULONG got) {
    if (saves++ == 0) {
        fakes::write_file(saved_while_read, "second version");
        const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
        ::utimensat(AT_FDCWD, saved_while_read.c_str(), later, 0);
    }
    return DosRead(hf, buf, len, got);
}

TEST_F(Honest, AFileSavedWhileItIsReadIsReadAgainAndBackedUpWhole) {
    saved_while_read = src / "mail.box";
    fakes::write_file(saved_while_read, "first version!");
    saves = 0;
    set_ccback_source_reader(&read_while_saved);
    CliRun r = run(backup({"--unattended", "--quiet"}));
    set_ccback_source_reader(nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(saves, 2) << "read once more";
    r = run(restore({"--unattended", "--quiet"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fakes::read_text(dst / "mail.box"), "second version");
}

// A chmod or an EA written while the file is read changes only the inode's change time: the
// file is backed up complete and restored exactly.
fs::path touched_while_read;
APIRET read_after_chmod(HFILE hf, PVOID buf, ULONG len, PULONG got) {
    ::chmod(touched_while_read.c_str(), 0640);
    fakes::set_user_xattr(touched_while_read, "indexer", {'1'});
    return DosRead(hf, buf, len, got);
}

TEST_F(Honest, AChangeOfTheInodeAloneWhileAFileIsReadIsNoChange) {
    touched_while_read = src / "mail.box";
    fakes::write_file(touched_while_read, fakes::pattern(200000, 7));
    set_ccback_source_reader(&read_after_chmod);
    CliRun r = run(backup({"--unattended", "--quiet"}));
    set_ccback_source_reader(nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(restore({"--unattended", "--quiet"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fakes::read_file(dst / "mail.box") == fakes::pattern(200000, 7));
}

// An entry recorded incomplete (state 3: here a read error after the first piece, skipped at
// once) restores as far as the backup wrote it, named, status 3.
int reads_of_big = 0;
APIRET read_then_fail(HFILE hf, PVOID buf, ULONG len, PULONG got) {
    if (len == CCBACK_BUFFER_SIZE && ++reads_of_big > 1) {
        *got = 0;
        return 30;  // a read fault
    }
    return DosRead(hf, buf, len, got);
}

TEST_F(Honest, AnEntryRecordedIncompleteIsRestoredAsFarAsItWasWritten) {
    fakes::write_file(src / "big.bin", fakes::pattern(1200000, 3));
    fakes::write_file(src / "small.txt", "whole");
    reads_of_big = 0;
    set_ccback_source_reader(&read_then_fail);
    CliRun r = run(backup({"--unattended", "--quiet", "--retry-errors", "0"}));
    set_ccback_source_reader(nullptr);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "C:\\big.bin")) << r.err;

    r = run(restore({"--unattended", "--quiet"}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "1 file was restored incomplete")) << r.err;
    EXPECT_TRUE(has(r.err, "  D:\\big.bin")) << r.err;
    const std::vector<BYTE> whole = fakes::pattern(1200000, 3);
    EXPECT_TRUE(fakes::read_file(dst / "big.bin") ==
                std::vector<BYTE>(whole.begin(), whole.begin() + CCBACK_BUFFER_SIZE));
    EXPECT_EQ(fakes::read_text(dst / "small.txt"), "whole");
}

// What the scan leaves out is named at the end and makes the run exit 3, and a folder that can
// be entered but not listed (a home folder, 0711) is left out without losing the drive.
TEST_F(Honest, WhatTheScanLeavesOutIsNamedAndTheRestIsBackedUp) {
    fakes::write_file(src / "ok.txt", "kept");
    fs::create_directories(src / "closed");
    fakes::write_file(src / "closed" / "in.txt", "x");
    fs::create_directories(src / "home");
    fakes::write_file(src / "home" / "secret.txt", "x");
    ::chmod((src / "closed").c_str(), 0000);
    ::chmod((src / "home").c_str(), 0711);
    // A file of 4 GiB (sparse) and a path longer than 4096 bytes.
    fakes::write_file(src / "huge.img", "");
    ASSERT_EQ(::truncate((src / "huge.img").c_str(), 4294967296LL), 0);
    int dirfd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 20; ++depth) {
        const std::string name = std::string(1, char('a' + depth)) + std::string(219, 'd');
        ASSERT_EQ(::mkdirat(dirfd, name.c_str(), 0777), 0);
        const int next = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(dirfd);
        dirfd = next;
    }
    ::close(dirfd);
    const CliRun r = process(backup({"--unattended", "--quiet"}), true);
    SKIP_WITHOUT_NOBODY(r);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "entries were left out:")) << r.err;
    EXPECT_TRUE(has(r.err, "  C:\\closed: cannot be entered")) << r.err;
    EXPECT_TRUE(has(r.err, "  C:\\home: cannot be listed (Permission denied)")) << r.err;
    EXPECT_TRUE(has(r.err, "  C:\\huge.img: 4 GiB or larger")) << r.err;
    EXPECT_TRUE(has(r.err, ": path too long")) << r.err;
    EXPECT_FALSE(has(r.err, "unreadable")) << r.err;
    const CliRun l = process({"list", "--floppy", "A=" + set.string() + "/", "--home",
                              home.string()});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(has(l.out, "ok.txt")) << l.out;
    EXPECT_FALSE(has(l.out, "secret.txt")) << l.out;
}

TEST_F(Honest, EasThatCannotBeBackedUpAreNamedAndMakeTheRunExit3) {
    if (!xattrs) GTEST_SKIP() << "no file system here keeps user xattrs";
    fakes::write_file(src / "tagged.txt", "data");
    // One byte longer than an EA value can be.
    ASSERT_TRUE(fakes::set_user_xattr(src / "tagged.txt", "big",
                                      std::vector<unsigned char>(65536, 'v')));
    const CliRun r = process(backup({"--unattended", "--quiet"}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "1 entry lost its extended attributes")) << r.err;
    EXPECT_TRUE(has(r.err, "  C:\\tagged.txt")) << r.err;
}

// ---- Nothing stalls -----------------------------------------------------------------------

// No permission, a folder or FIFO where a file goes, a file or link where a folder goes, a
// read-only folder: each is skipped at once with its reason, as nobody, with the console's
// default retries (the run would take hours if any of them were retried as a locked file).
TEST_F(Honest, ErrorsThatWaitingCannotCureAreSkippedAtOnce) {
    fakes::write_file(src / "open.txt", "readable");
    fakes::write_file(src / "secret.txt", "mine");
    ::chmod((src / "secret.txt").c_str(), 0000);
    auto started = std::chrono::steady_clock::now();
    CliRun r = process(backup({"--unattended", "--quiet"}), true);
    SKIP_WITHOUT_NOBODY(r);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "Access denied.  C:\\secret.txt: Permission denied")) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    for (const char* name : {"afile", "dfile", "fifo", "ro", "link"}) {
        fs::create_directories(src / name);
        fakes::write_file(src / name / "in.txt", name);
    }
    fakes::write_file(src / "file.txt", "a file");
    fakes::write_file(src / "fifo.txt", "a file");
    ::chmod((src / "secret.txt").c_str(), 0600);
    ASSERT_EQ(process(backup({"--unattended", "--quiet"})).status, 0);

    fs::create_directories(dst / "file.txt");                   // a folder where a file goes
    ASSERT_EQ(::mkfifo((dst / "fifo.txt").c_str(), 0666), 0);  // a FIFO where a file goes
    fakes::write_file(dst / "dfile", "a file where a folder goes");
    fs::create_directories(dst / "ro");
    fakes::write_file(dst / "ro" / "in.txt", "old");
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(root / "elsewhere", dst / "link");  // a linked target folder
    fakes::run_tool("chown -R 65534 '" + dst.string() + "' '" + (root / "elsewhere").string() +
                    "'");
    ::chmod((dst / "ro").c_str(), 0555);
    started = std::chrono::steady_clock::now();
    r = process(restore({"--unattended", "--quiet", "--overwrite", "yes"}), true);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    for (const char* path : {"D:\\file.txt", "D:\\fifo.txt", "D:\\dfile", "D:\\ro\\in.txt",
                             "D:\\link"}) {
        EXPECT_TRUE(has(r.err, std::string("  ") + path + "\n")) << path << "\n" << r.err;
    }
    EXPECT_TRUE(has(r.err, "D:\\ro\\in.txt: Permission denied")) << r.err;
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_EQ(fakes::read_text(dst / "open.txt"), "readable");
}

// A file another program holds locked: tried again as often as asked, each retry a line that
// names the file and the pause; 0 means no retry. The lock is an open file description lock,
// which conflicts within this process too.
TEST_F(Honest, LockedFilesAreRetriedWithALineEachAndZeroMeansNoRetry) {
    fakes::write_file(src / "locked.db", "in use");
    const int fd = ::open((src / "locked.db").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    struct Case {
        std::vector<std::string> options;
        std::size_t retries;
    } cases[] = {{{}, 3}, {{"--retry-locked", "0"}, 0}, {{"--retry-locked", "2"}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retries);
        std::vector<std::string> options = {"--unattended"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const CliRun r = run(backup(options));
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(clitest::count_of(r.out, "Sharing violation.  C:\\locked.db"), c.retries + 1)
            << r.out;
        EXPECT_EQ(clitest::count_of(r.out, "C:\\locked.db - trying again in 1 s"), c.retries)
            << r.out;
        EXPECT_TRUE(has(r.err, "1 entry was skipped after errors:\n  C:\\locked.db")) << r.err;
    }
    ::close(fd);
}

// SIGTERM and SIGHUP stop a run as Ctrl-C does: the index of what was written is kept, the log
// written, the cancel said on standard error also when quiet, status 1.
TEST_F(Honest, StopSignalsEndARunLikeACancel) {
    fakes::write_file(src / "a.txt", "first");
    fs::create_directories(src / "big");
    fakes::write_file(src / "big" / "big.bin", fakes::pattern(4000000, 3));
    for (const char* signal : {"TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        fs::remove_all(set);
        fs::remove(home / "Corvane.log");
        const fs::path err = root / "err.txt";
        const std::string disk1 = (set / platform::floppy_imageset_name(1)).string();
        const int status =
            shell(line(backup({"--unattended", "--quiet"})) + " < /dev/null > /dev/null 2> '" +
                      err.string() + "' & p=$!; n=0; while [ ! -e '" + disk1 +
                      "' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; kill -" + signal +
                      " $p; wait $p",
                  false);
        const std::string errors = fakes::read_text(err);
        EXPECT_EQ(status, 1) << errors;
        EXPECT_TRUE(has(errors, "Backup to floppy disk canceled.")) << errors;
        EXPECT_TRUE(fs::exists(home / "Corvane.log"));
    }
}

// A closed pipe on standard output and error never ends the program before the index.
TEST_F(Honest, AClosedPipeDoesNotKillTheBackup) {
    for (int i = 0; i < 50; ++i) {
        fakes::write_file(src / ("f" + std::to_string(i) + ".txt"), fakes::pattern(3000, i));
    }
    const fs::path status_file = root / "status";
    const int status = shell("( " + line(backup({"--unattended"})) + " < /dev/null 2>&1; echo $? > '" +
                                 status_file.string() + "' ) | head -c 1 > /dev/null",
                             false);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fakes::read_text(status_file), "0\n");
    const CliRun r = process({"list", "--floppy", "A=" + set.string() + "/", "--home",
                              home.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "f49.txt")) << r.out;
}

// ---- Messages a user can act on -----------------------------------------------------------

TEST_F(Honest, MissingFoldersAndImagesAreUsageErrorsNamedBeforeAnyDisk) {
    const fs::path gone = root / "gone";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {command("backup", "C:", gone, {"--unattended"}), "which is not an existing folder"},
        {command("restore", "D:", gone, {"--unattended"}), "which is not an existing folder"},
        {{"restore", "D:", "--drive", "D=" + dst.string(), "--floppy",
          "A=" + (root / "none.img").string(), "--unattended"},
         "none.img does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        EXPECT_FALSE(fs::exists(set)) << "no disk was asked for";
        EXPECT_FALSE(has(r.err, "insert")) << r.err;
    }
}

TEST_F(Honest, AWriteProtectedImageSaysSoWithItsCause) {
    fakes::write_file(src / "a.txt", "data");
    const fs::path image = root / "disk.img";
    fakes::write_file(image, "");
    ASSERT_EQ(run({"format", "A:", "--floppy", "A=" + image.string(), "--home", home.string()})
                  .status,
              0);
    ::chmod(image.c_str(), 0444);
    const CliRun r = process({"backup", "C:", "--drive", "C=" + src.string(), "--floppy",
                              "A=" + image.string(), "--home", home.string(), "--unattended"},
                             true);
    SKIP_WITHOUT_NOBODY(r);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "Floppy disk is write protected.")) << r.err;
    EXPECT_TRUE(has(r.err, "write protected.  Please correct this and select OK.\nCause: " +
                               image.string() + ": write protected"))
        << r.err;
    EXPECT_FALSE(has(r.err, "defective")) << r.err;
}

}  // namespace
