// What a run leaves of a set, end to end through corvane-cli: a disk of a set never written over
// by a later disk of the same set, a set that holds nothing never passing a check, the last good
// set of an image-set folder kept until a new one is complete, two runs on one drive kept apart,
// and listings of what is not a set (no index, an index nested deeper than any tree).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "core/abort.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "media/fdlogic.h"
#include "platform/fat12volume.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"
#include "platform/floppylock.h"

namespace fs = std::filesystem;
using clitest::CliRun;
using clitest::count_of;

namespace {

// Another run in another process that holds the run lock of A: as it is bound now, until the
// object goes (or release() is called).
class OtherRun {
  public:
    explicit OtherRun(platform::FloppyLockKind kind) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            platform::FloppyRunLock lock;
            const char held = platform::take_floppy_run_lock('A', kind, lock) == 0 && lock.held()
                                  ? 'y' : 'n';
            (void)!::write(ready[1], &held, 1);
            char c;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char held = 'n';
        held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
    }
    ~OtherRun() { release(); }
    OtherRun(const OtherRun&) = delete;
    OtherRun& operator=(const OtherRun&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    void release() {
        if (go_ >= 0) ::close(go_);
        go_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

class CliSets : public clitest::CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        src = dir / "src";
        fs::create_directories(src);
    }

    // Files that take `disks` 1.44 MB disks and a bit of the next: incompressible data.
    void make_files(double disks) {
        fakes::write_file(src / "a.txt", std::string(2000, 'a'));
        fakes::write_file(src / "big.bin", fakes::pattern(std::size_t(disks * 1420000), 7));
    }

    // A command on the source drive C: with floppy A: bound to `floppy`.
    std::vector<std::string> command(const std::string& name, const std::string& floppy,
                                     std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {name};
        if (name == "backup" || name == "restore") {
            args.push_back("C:");
            args.push_back("--drive");
            args.push_back("C=" + src.string());
        }
        args.insert(args.end(), {"--floppy", "A=" + floppy, "--home", dir.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A formatted 1.44 MB image file at `path`.
    void formatted_image(const fs::path& path) {
        fakes::write_file(path, 0, 0);
        const CliRun f = run({"format", "A:", "--floppy", "A=" + path.string()});
        ASSERT_EQ(f.status, 0) << f.err;
    }

    // The names of the files on the FAT12 volume of an image.
    static std::vector<std::string> files_of(const fs::path& image) {
        platform::FloppyImage disk(image.string(), platform::FloppyDriveType::k1_44M);
        platform::Fat12Volume volume(disk);
        std::vector<std::string> names;
        if (volume.mount() != 0) return names;
        for (const platform::Fat12Entry& e : volume.list()) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path src;
};

// A floppy (here an image file, written in place as a disk is) that holds a set is written over
// only when the user says so; No asks for another disk and leaves this one as it was.
// Unattended the disk is used as it is.
TEST_F(CliSets, ADiskHoldingASetIsWrittenOverOnlyWhenTheUserSaysSo) {
    fakes::write_file(src / "a.txt", std::string("the first set"));
    const fs::path image = dir / "disk.img";
    formatted_image(image);
    ASSERT_EQ(run(command("backup", image.string(), {"--unattended"})).status, 0);
    const std::vector<BYTE> first = fakes::read_file(image);
    fakes::write_file(src / "a.txt", std::string("the second set"));

    CliRun b = run(command("backup", image.string()), "\nn\n");  // Ok, No, then no answer
    EXPECT_EQ(b.status, 1) << b.err;
    EXPECT_NE(b.err.find("The floppy disk in drive A: holds 3 files of a backup set, which the "
                         "new set replaces.  Use this disk?"),
              std::string::npos)
        << b.err;
    EXPECT_TRUE(fakes::read_file(image) == first) << "the disk is as it was";

    b = run(command("backup", image.string()), "\ny\n");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(fakes::read_file(image) == first);
    fakes::write_file(src / "a.txt", std::string("the third set"));
    EXPECT_EQ(run(command("backup", image.string(), {"--unattended"})).status, 0);
}

// A set of more than one disk on a drive bound to one image file: when disk 2 is due, the image
// still holds disk 1. The run stops and says why, and disk 1 keeps every block it was given.
TEST_F(CliSets, ASingleImageFileIsNeverWrittenOverByTheNextDiskOfItsSet) {
    make_files(1.3);
    const fs::path image = dir / "disk.img";
    formatted_image(image);
    for (const bool unattended : {true, false}) {
        // Attended, the disk holds the set of the run before: Yes to writing over it.
        SCOPED_TRACE(unattended ? "unattended" : "attended, Yes to the disk, then Enter");
        const CliRun b = run(command("backup", image.string(),
                                     unattended ? std::vector<std::string>{"--unattended"}
                                                : std::vector<std::string>{}),
                             "\ny\n" + std::string(20, '\n'));
        EXPECT_EQ(b.status, 1) << b.err;
        EXPECT_NE(b.err.find("needs more than one disk"), std::string::npos) << b.err;
        EXPECT_NE(b.err.find(image.string()), std::string::npos) << b.err;
        EXPECT_EQ(b.err.find("finished"), std::string::npos) << b.err;
        const std::vector<std::string> files = files_of(image);
        // Disk 1 of a 1.44 MB set holds blocks 1 to 44, and nothing of disk 2 came over them.
        EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                [](const std::string& n) { return n.rfind("BLK", 0) == 0; }),
                  44);
        EXPECT_NE(std::find(files.begin(), files.end(), fakes::block_name(1)), files.end());
        EXPECT_EQ(std::find(files.begin(), files.end(), fakes::block_name(45)), files.end());
    }
}

// Two runs on one set at once: a backup or a format is alone on it, readers share it. A run that
// finds it taken stops at once and names the other run's process, and nothing of the set changes;
// with --wait-lock it waits for the other run to end, and then runs.
TEST_F(CliSets, RunsOnOneSetKeepApartAndNameTheOtherRun) {
    make_files(0.2);
    const fs::path set = dir / "set";
    const std::string floppy = set.string() + "/";
    ASSERT_EQ(run(command("backup", floppy, {"--unattended"})).status, 0);
    const std::string written = fakes::read_text(set / platform::floppy_imageset_name(1));
    ASSERT_TRUE(run({"list", "--floppy", "A=" + floppy}).status == 0);

    struct Case {
        const char* what;
        platform::FloppyLockKind other;
        std::vector<std::string> args;
        int status;  // 1: stopped by the other run
    };
    const std::vector<Case> cases = {
        {"backup beside a backup", platform::FloppyLockKind::kExclusive,
         command("backup", floppy, {"--unattended"}), 1},
        {"list beside a backup", platform::FloppyLockKind::kExclusive, command("list", floppy), 1},
        {"verify beside a backup", platform::FloppyLockKind::kExclusive,
         command("verify", floppy, {"--unattended"}), 1},
        {"format beside a restore", platform::FloppyLockKind::kShared,
         {"format", "A:", "--floppy", "A=" + floppy}, 1},
        {"backup beside a restore", platform::FloppyLockKind::kShared,
         command("backup", floppy, {"--unattended"}), 1},
        {"restore beside a list", platform::FloppyLockKind::kShared,
         command("restore", floppy, {"--unattended", "--overwrite", "yes"}), 0},
        {"verify beside a list", platform::FloppyLockKind::kShared,
         command("verify", floppy, {"--unattended"}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OtherRun other(c.other);
        ASSERT_TRUE(other.held());
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("in use by another run of Corvane (process " +
                                 std::to_string(other.pid()) + ")"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("--wait-lock"), std::string::npos) << r.err;
        }
        EXPECT_EQ(fakes::read_text(set / platform::floppy_imageset_name(1)), written);
    }

    // Waiting: the other run ends a moment later, and the backup then runs to its end.
    OtherRun other(platform::FloppyLockKind::kExclusive);
    ASSERT_TRUE(other.held());
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.release();
    });
    const CliRun waited = run(command("backup", floppy, {"--unattended", "--wait-lock"}));
    ends.join();
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_NE(waited.err.find("waiting for it to end"), std::string::npos) << waited.err;
}

// A set whose index holds no entry (a backup stopped before it recorded any writes such an index)
// and a drive without any index: neither passes a check, and list says there is no set.
TEST_F(CliSets, ASetWithoutEntriesOrWithoutAnIndexIsNoCleanSet) {
    const fs::path image = dir / "disk.img";
    formatted_image(image);
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    for (const fs::path& floppy : {image, empty}) {
        SCOPED_TRACE(floppy.string() + ", no index");
        const CliRun l = run(command("list", floppy.string(), {"--unattended"}));
        EXPECT_EQ(l.status, 1);
        EXPECT_NE(l.err.find("there is no backup set in A: (" + floppy.string() + ")"),
                  std::string::npos)
            << l.err;
        EXPECT_EQ(run(command("verify", floppy.string(), {"--unattended"})).status, 1);
    }

    // The index the writer leaves when nothing was recorded before the end, written on the image
    // that a run has left bound to A:.
    ASSERT_EQ(run({"list", "--floppy", "A=" + image.string(), "--unattended"}).status, 1);
    FDLOGIC_HVOLUME vol = nullptr;
    ULONG disks = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, FDLOGIC_COMPR_LZS, 3, &disks),
              FDLOGIC_RC_OK);
    EXPECT_EQ(flush_fdlogic_mediabuffer(vol), FDLOGIC_RC_OK);
    EXPECT_EQ(querry_fdlogic_indexusage(vol), FDLOGIC_RC_OK);
    EXPECT_EQ(write_fdlogic_indexfile(vol), FDLOGIC_RC_OK);
    deinit_fdlogic(vol);
    const CliRun v = run(command("verify", image.string(), {"--unattended"}));
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    EXPECT_NE(v.out.find("holds no entries"), std::string::npos) << v.out;
    const CliRun j = run(command("verify", image.string(), {"--unattended", "--json"}));
    EXPECT_EQ(j.status, 1);
    EXPECT_NE(j.out.find("\"exit_status\": 1"), std::string::npos) << j.out;
}

// A second backup into an image-set folder that does not complete (the user says Yes to
// replacing the set, then stops the run while its first disk is filled) leaves the first set as
// it was: it lists and verifies whole, and nothing of the second is left in the folder. A second
// backup that completes replaces it.
TEST_F(CliSets, AnImageSetKeepsItsLastGoodSetUntilANewOneIsComplete) {
    fakes::write_file(src / "first.txt", std::string(5000, 'f'));
    const fs::path set = dir / "set";
    const std::string floppy = set.string() + "/";
    ASSERT_EQ(run(command("backup", floppy, {"--unattended"})).status, 0);
    const auto folder = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(set)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = folder();
    const std::string disk1 = fakes::read_text(set / platform::floppy_imageset_name(1));

    fs::remove(src / "first.txt");
    make_files(1.5);
    std::istringstream in("y\n");
    std::ostringstream err;
    struct Stopper : std::streambuf {
        std::string text;
        int overflow(int c) override {
            text += char(c);
            if (text.find("big.bin") != std::string::npos) set_abort_status(TRUE);
            return c;
        }
    } out_buffer;
    std::ostream out(&out_buffer);
    cli::Console console{in, out, err, false};
    ASSERT_EQ(cli::cli_main(command("backup", floppy), console), 1) << err.str();
    set_abort_status(FALSE);
    EXPECT_EQ(folder(), before);
    EXPECT_EQ(fakes::read_text(set / platform::floppy_imageset_name(1)), disk1);
    const CliRun l = run(command("list", floppy));
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("first.txt"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("big.bin"), std::string::npos) << l.out;
    EXPECT_EQ(run(command("verify", floppy, {"--unattended"})).status, 0);

    ASSERT_EQ(run(command("backup", floppy, {"--unattended"})).status, 0);
    const CliRun after = run(command("list", floppy));
    EXPECT_NE(after.out.find("big.bin"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("first.txt"), std::string::npos) << after.out;
    EXPECT_FALSE(fs::exists(set / ".corvane-new"));
    EXPECT_EQ(run(command("verify", floppy, {"--unattended"})).status, 0);
}

}  // namespace
