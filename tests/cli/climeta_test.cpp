// What a Linux user relies on beyond bytes, end to end through corvane-cli: permission bits
// (private files stay private), owners, times to the nanosecond, and each file's checksum; and
// the sets that do without them -- written before they existed, or read by a reader that knows
// only the original format -- still restore every file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/ccback.h"
#include "cli_fixture.h"
#include "fakes/child_process.h"
#include "fakes/files.h"
#include "fakes/nobody.h"
#include "fakes/host_tools.h"
#include "fakes/patterns.h"
#include "fakes/tree_compare.h"
#include "fakes/xattr_dir.h"
#include "media/fdlogic.h"
#include "media/reed.h"
#include "platform/floppy_imageset.h"
#include "restore/ccrest.h"

namespace fs = std::filesystem;
using clitest::CliRun;

namespace {

struct Stat {
    unsigned mode, uid, gid;
    timespec mtime, atime;
};

Stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {unsigned(st.st_mode & 07777), unsigned(st.st_uid), unsigned(st.st_gid), st.st_mtim,
            st.st_atim};
}

void set_times(const fs::path& p, timespec mtime, timespec atime) {
    const timespec t[2] = {atime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class CliMeta : public clitest::CliTest, protected clitest::RoundTripFolders {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        // /dev/shm is reachable by every user, whatever folder the clone lies in.
        const fs::path at = fakes::xattr_scratch_dir();
        make(at.empty() ? dir / "work" : at);
        // The user nobody runs a copy where the program's own folder is out of reach.
        program = fakes::nobody_program(CORVANE_CLI_PATH);
    }
    void TearDown() override {
        set_ccback_extension(TRUE);
        ccrest_set_extension(TRUE);
        ccrest_set_meta_options(FALSE, FALSE);
        std::error_code ec;
        fs::remove_all(root, ec);
        CliTest::TearDown();
    }

    std::vector<std::string> args(const char* name, const char* drive, const fs::path& folder,
                                  std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {name,       drive,
                                      "--drive",  std::string(1, drive[0]) + "=" + folder.string(),
                                      "--floppy", "A=" + set.string() + "/",
                                      "--home",   home.string(), "--unattended"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::vector<std::string> backup(std::vector<std::string> extra = {}) const {
        return args("backup", "C:", src, std::move(extra));
    }
    std::vector<std::string> restore(std::vector<std::string> extra = {}) const {
        return args("restore", "D:", dst, std::move(extra));
    }
    // The program as a process, the way a user runs it.
    std::string process(const std::vector<std::string>& a) const {
        std::string line =
            "env -u CORVANE_DRIVES XDG_DATA_HOME='" + home.string() + "' '" + program + "'";
        for (const std::string& s : a) line += " '" + s + "'";
        return line + " < /dev/null";
    }
    void fresh_target() {
        fs::remove_all(set);
        fs::remove_all(dst);
        fs::create_directories(dst);
        fs::permissions(dst, fs::perms::all);
    }

    // A home-like tree: a private key and folder, a script, a set-uid program, a shared group
    // folder, a sticky folder, a read-only file, times with nanoseconds.
    void make_tree() {
        const std::map<std::string, unsigned> files = {
            {"key", 0600},           {"plain.txt", 0644},   {"script.sh", 0755},
            {"prog", 04755},         {"readonly.txt", 0444}, {"private/secret.txt", 0644},
            {"group/shared.txt", 0664}};
        for (const char* d : {"private", "group", "sticky"}) fs::create_directories(src / d);
        int seed = 1;
        for (const auto& [name, mode] : files) {
            fakes::write_file(src / name, fakes::pattern(300 + seed * 100, seed));
            ASSERT_EQ(::chmod((src / name).c_str(), mode), 0);
            ++seed;
        }
        ASSERT_EQ(::chmod((src / "private").c_str(), 0700), 0);
        ASSERT_EQ(::chmod((src / "group").c_str(), 02775), 0);
        ASSERT_EQ(::chmod((src / "sticky").c_str(), 01777), 0);
        long ns = 123456789;
        for (const auto& e : fs::recursive_directory_iterator(src)) {
            set_times(e.path(), {1600000000 + ns % 1000, ns}, {1500000000, 987654321 - ns});
            ns += 11111111;
        }
        for (const char* d : {"private", "group", "sticky"}) {
            set_times(src / d, {1650000000, ns}, {1550000000, 5});
            ns += 3;
        }
    }

    // Links of every kind beside a file and a folder: relative, absolute, dangling, pointing
    // out of the tree, up and into a folder; each with times of its own to the nanosecond.
    void make_links() {
        fakes::write_file(src / "file.txt", fakes::pattern(500, 4));
        fs::create_directories(src / "sub");
        long ns = 100000007;
        for (const auto& [name, target] : kLinks) {
            fs::create_symlink(target, src / name);
            set_times(src / name, {1600000000, ns}, {1500000000, ns + 1});
            ns += 7654321;
        }
    }

    // A failure's text, or "" when every link of make_links is back at `at` as a link with its
    // target and last-write time, and nothing was made where a target points.
    std::string links_back(const fs::path& at) const {
        std::string failures;
        for (const auto& [name, target] : kLinks) {
            struct stat there {}, was {};
            if (::lstat((at / name).c_str(), &there) != 0 || !S_ISLNK(there.st_mode)) {
                failures += std::string(name) + ": not a link\n";
                continue;
            }
            ::lstat((src / name).c_str(), &was);
            if (fs::read_symlink(at / name) != target) failures += std::string(name) + ": target\n";
            if (there.st_mtim.tv_sec != was.st_mtim.tv_sec ||
                there.st_mtim.tv_nsec != was.st_mtim.tv_nsec)
                failures += std::string(name) + ": time\n";
        }
        if (fs::exists(root / "outside") || fs::exists(dst / "nowhere"))
            failures += "something was made where a link points\n";
        return failures;
    }

    // A file of three names, one in a folder of its own, and a file with holes: 8 KiB of data at
    // its start and at 2 MiB, 4 MiB long.
    void make_hard_links_and_holes() {
        fs::create_directories(src / "hard");
        fakes::write_file(src / "h1", fakes::pattern(3000, 7));
        set_times(src / "h1", {1600000000, 777}, {1500000000, 778});
        ASSERT_EQ(::chmod((src / "h1").c_str(), 0644), 0);
        fs::create_hard_link(src / "h1", src / "hard" / "h3");
        fs::create_hard_link(src / "h1", src / "h2");
        const int fd = ::open((src / "sparse.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<BYTE> data = fakes::pattern(8192, 5);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 2 << 20), ssize_t(data.size()));
        ASSERT_EQ(::ftruncate(fd, 4 << 20), 0);
        ::close(fd);
    }

    // A failure's text, or "" when the names of make_hard_links_and_holes are back at `at` as one
    // file and the file with holes has them again (no more blocks than its data needs).
    static std::string hard_links_and_holes_back(const fs::path& at) {
        std::string failures;
        struct stat h1 {}, h2 {}, h3 {}, sparse {};
        if (::lstat((at / "h1").c_str(), &h1) != 0 || ::lstat((at / "h2").c_str(), &h2) != 0 ||
            ::lstat((at / "hard" / "h3").c_str(), &h3) != 0) {
            return "a name of h1 is missing\n";
        }
        if (h1.st_ino != h2.st_ino || h1.st_ino != h3.st_ino || h1.st_nlink != 3)
            failures += "h1, h2 and hard/h3 are not one file\n";
        if (::lstat((at / "sparse.bin").c_str(), &sparse) != 0 || sparse.st_size != 4 << 20)
            return failures + "sparse.bin: missing or of another size\n";
        // Its data takes 16 KiB; fully allocated it would take 4 MiB.
        if (sparse.st_blocks * 512 > 256 * 1024)
            failures += "sparse.bin: " + std::to_string(sparse.st_blocks) + " blocks\n";
        return failures;
    }

    // Restores into an empty target from the disk `disk` made of `image` with `bytes` at `at`
    // in the block at `block`, whose check rows are made to match.
    CliRun restore_altered(const fs::path& disk, std::vector<BYTE> image, std::ptrdiff_t block,
                           std::size_t at, const std::vector<BYTE>& bytes) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + std::ptrdiff_t(at));
        rds_MakeCRC(&image[std::size_t(block)], FDLOGIC_BLOCK_ROWS);
        fakes::write_file(disk, image);
        fs::remove_all(dst);
        fs::create_directories(dst);
        return run(restore());
    }

    static constexpr std::pair<const char*, const char*> kLinks[] = {
        {"rel", "file.txt"},        {"abs", "/etc/hostname"},    {"dangling", "nowhere/x"},
        {"out", "../../outside/x"}, {"sub/up", ".."},            {"dirlink", "sub"},
    };

    std::string program;  // corvane-cli, where nobody can run it
};

// Every row of the table, as root restores it and as an ordinary user does: the permission
// bits (the umask taken off for the user, set-id bits never theirs), the owner, the last-write
// and last-access times to the nanosecond of files, folders, symbolic links, a FIFO and a device
// node; the names of a file of several names one file again; a file with holes with its holes.
TEST_F(CliMeta, ModesOwnersAndTimesComeBackForRootAndForAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
    make_tree();
    make_links();
    make_hard_links_and_holes();
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0640), 0);
    const bool device = ::mknod((src / "null").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0;
    for (const char* name : {"pipe", "null"}) {
        if (fs::exists(fs::symlink_status(src / name)))
            set_times(src / name, {1600000000, 4242}, {1500000000, 4343});
    }
    ASSERT_EQ(::chown((src / "plain.txt").c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chown((src / "group").c_str(), 0, 2345), 0);
    std::map<std::string, Stat> before;
    for (const auto& e : fs::recursive_directory_iterator(src))
        before[e.path().lexically_relative(src)] = stat_of(e.path());

    const fakes::ToolRun b = fakes::run_tool(process(backup()));
    ASSERT_EQ(b.status, 0) << b.output;
    const fakes::ToolRun r = fakes::run_tool(process(restore()));
    ASSERT_EQ(r.status, 0) << r.output;
    // Before anything reads the restored files (which sets their access times).
    for (const auto& [rel, s] : before) {
        SCOPED_TRACE(rel);
        const Stat t = stat_of(dst / rel);
        EXPECT_EQ(t.mode, s.mode);
        EXPECT_EQ(t.uid, s.uid);
        EXPECT_EQ(t.gid, s.gid);
        EXPECT_EQ(t.mtime.tv_sec, s.mtime.tv_sec);
        EXPECT_EQ(t.mtime.tv_nsec, s.mtime.tv_nsec);
        // A folder's access time is the one after the backup listed it, a link's the one after
        // the backup read it.
        if (fs::is_directory(fs::symlink_status(src / rel)) || fs::is_symlink(src / rel)) continue;
        EXPECT_EQ(t.atime.tv_sec, s.atime.tv_sec);
        EXPECT_EQ(t.atime.tv_nsec, s.atime.tv_nsec);
    }
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});
    EXPECT_EQ(links_back(dst), "");
    EXPECT_EQ(hard_links_and_holes_back(dst), "");
    struct stat pipe {}, null {};
    ASSERT_EQ(::lstat((dst / "pipe").c_str(), &pipe), 0);
    EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
    if (device) {
        ASSERT_EQ(::lstat((dst / "null").c_str(), &null), 0);
        EXPECT_TRUE(S_ISCHR(null.st_mode));
        EXPECT_EQ(null.st_rdev, makedev(1, 3));
    }
    // Only root makes device nodes: the ordinary user's tree has none (FifosAndDeviceNodes...).
    fs::remove(src / "null");

    // The user nobody backs up the same tree, now theirs, and restores it with umask 022: with
    // and without --same-permissions.
    for (const auto& e : fs::recursive_directory_iterator(src))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    struct Case {
        bool same;
        std::map<std::string, unsigned> modes;
    } cases[] = {
        {false,
         {{"key", 0600}, {"private", 0700}, {"script.sh", 0755}, {"prog", 0755},
          {"group", 0755}, {"group/shared.txt", 0644}, {"sticky", 01755}, {"readonly.txt", 0444},
          {"pipe", 0640}, {"h2", 0644}}},
        {true,
         {{"key", 0600}, {"private", 0700}, {"script.sh", 0755}, {"prog", 0755},
          {"group", 0775}, {"group/shared.txt", 0664}, {"sticky", 01777}, {"readonly.txt", 0444},
          {"pipe", 0640}, {"h2", 0644}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.same ? "--same-permissions" : "the umask");
        fresh_target();
        fs::create_directories(set);
        ASSERT_EQ(::chown(set.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(dst.c_str(), 65534, 65534), 0);
        fakes::run_in_child([&]() -> std::string {
            if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
            ::umask(022);
            const fakes::ToolRun b = fakes::run_tool(process(backup()));
            if (b.status != 0) return "backup: " + std::to_string(b.status) + "\n" + b.output;
            const fakes::ToolRun r = fakes::run_tool(
                process(restore(c.same ? std::vector<std::string>{"--same-permissions"}
                                       : std::vector<std::string>{})));
            if (r.status != 0) return "restore: " + std::to_string(r.status) + "\n" + r.output;
            struct stat pipe {};
            if (::lstat((dst / "pipe").c_str(), &pipe) != 0 || !S_ISFIFO(pipe.st_mode))
                return "pipe: not a FIFO";
            return links_back(dst) + hard_links_and_holes_back(dst);
        });
        for (const auto& [rel, mode] : c.modes) {
            SCOPED_TRACE(rel);
            const Stat t = stat_of(dst / rel);
            EXPECT_EQ(t.mode, mode);
            EXPECT_EQ(t.uid, 65534u);
            EXPECT_EQ(t.mtime.tv_nsec, before[rel].mtime.tv_nsec);
        }
    }
}

// The bytes of the block that holds the start of `data` in the image, and its offset.
std::ptrdiff_t block_of(const std::vector<BYTE>& image, const std::vector<BYTE>& data) {
    const auto at = std::search(image.begin(), image.end(), data.begin(), data.begin() + 64);
    return at == image.end() ? -1 : at - image.begin();
}

// A block whose check rows are right but whose data is not what was backed up (a wrong write
// the check rows were computed over): only the file's checksum can tell. The file is not put in
// place, the run ends with 3 naming it, and verify calls it damaged.
TEST_F(CliMeta, AFileWhoseDataDoesNotMatchItsChecksumIsNeverRestored) {
    // The first file of the stream opens block 1: its bytes begin the block's data area.
    const std::vector<BYTE> data = fakes::pattern(5000, 9);
    fakes::write_file(src / "a.bin", data);
    fakes::write_file(src / "b.txt", fakes::pattern(700, 3));
    ASSERT_EQ(run(backup({"--store"})).status, 0);
    const fs::path disk = set / platform::floppy_imageset_name(1);
    std::vector<BYTE> image = fakes::read_file(disk);
    const std::ptrdiff_t block = block_of(image, data);
    ASSERT_GE(block, 0);
    image[std::size_t(block + 1000)] ^= 0x5A;
    rds_InitReed(USHORT(FDLOGIC_ROW_SIZE));
    rds_MakeCRC(&image[std::size_t(block)], FDLOGIC_BLOCK_ROWS);
    fakes::write_file(disk, image);

    const std::vector<BYTE> old = fakes::pattern(10, 1);
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep-damaged" : "removed");
        fs::remove_all(dst);
        fs::create_directories(dst);
        fakes::write_file(dst / "a.bin", old);
        std::vector<std::string> extra = {"--overwrite", "yes"};
        if (keep) extra.push_back("--keep-damaged");
        const CliRun r = run(restore(extra));
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("D:\\a.bin"), std::string::npos) << r.err;
        EXPECT_TRUE(fakes::read_file(dst / "a.bin") == old) << "the target stays as it was";
        EXPECT_TRUE(fakes::read_file(dst / "b.txt") == fakes::read_file(src / "b.txt"));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dst)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        if (keep) {
            EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "a.bin.damaged", "b.txt"}));
            std::vector<BYTE> damaged = data;
            damaged[1000] ^= 0x5A;
            EXPECT_TRUE(fakes::read_file(dst / "a.bin.damaged") == damaged);
            EXPECT_EQ(stat_of(dst / "a.bin.damaged").mode, 0600u);
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.txt"}));
        }
    }
    const CliRun v = run({"verify", "--floppy", "A=" + set.string() + "/", "--home",
                          home.string(), "--unattended"});
    EXPECT_EQ(v.status, 3) << v.out << v.err;
    EXPECT_NE(v.out.find("a.bin"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("checksum"), std::string::npos) << v.out;
}

// A set written without the extension restores as before it existed (its links left out), and
// a set with it read by a reader that knows only the original format gives back every file
// exactly and nothing more (its links are entries it passes over; each name of a file of
// several names comes back as a copy of the file).
TEST_F(CliMeta, OldSetsAndOriginalFormatReadersRestoreEveryFile) {
    make_tree();
    make_links();
    make_hard_links_and_holes();
    std::vector<std::string> links_missing;
    for (const auto& [name, target] : kLinks)
        links_missing.push_back(name + std::string(": missing"));
    std::sort(links_missing.begin(), links_missing.end());
    struct Case {
        const char* what;
        bool write, read;
    } cases[] = {{"a set written before the extension", false, true},
                 {"an original-format reader", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_target();
        set_ccback_extension(c.write ? TRUE : FALSE);
        ASSERT_EQ(run(backup()).status, 0);
        set_ccback_extension(TRUE);
        ccrest_set_extension(c.read ? TRUE : FALSE);
        const CliRun r = run(restore());
        ccrest_set_extension(TRUE);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fakes::tree_differences(src, dst, true), links_missing);
        // Each name of a file of several names is a whole copy of its bytes.
        for (const char* name : {"h1", "h2", "hard/h3"}) EXPECT_EQ(fs::hard_link_count(dst / name), 1u);
        // As before: a file gets the umask's default, read-only keeps off every write bit.
        const unsigned mask = ::umask(022);
        ::umask(mask);
        EXPECT_EQ(stat_of(dst / "key").mode, 0666u & ~mask);
        EXPECT_EQ(stat_of(dst / "readonly.txt").mode, 0444u & ~mask);
    }
}

// Symbolic links come back as links with the same targets (relative, absolute, dangling or
// pointing out of the restore, as they were) and their own times, for root (and their owners)
// and for an ordinary user; list shows them with their targets, verify --against finds them
// equal and names a link whose target changed.
TEST_F(CliMeta, SymbolicLinksComeBackAsLinksWithTheirTargets) {
    make_links();
    const bool root_run = ::geteuid() == 0;
    if (root_run) {
        ASSERT_EQ(::lchown((src / "rel").c_str(), 1234, 2345), 0);
    }
    const fakes::ToolRun b = fakes::run_tool(process(backup()));
    ASSERT_EQ(b.status, 0) << b.output;
    const fakes::ToolRun r = fakes::run_tool(process(restore()));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(links_back(dst), "");
    EXPECT_TRUE(fakes::read_file(dst / "file.txt") == fakes::read_file(src / "file.txt"));
    if (root_run) {
        struct stat st {};
        ASSERT_EQ(::lstat((dst / "rel").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }

    const std::vector<std::string> floppy = {"--floppy", "A=" + set.string() + "/", "--home",
                                             home.string(), "--unattended"};
    std::vector<std::string> list = {"list"};
    list.insert(list.end(), floppy.begin(), floppy.end());
    const fakes::ToolRun l = fakes::run_tool(process(list));
    ASSERT_EQ(l.status, 0) << l.output;
    const std::string me = root_run ? "1234/2345" : "";
    for (const std::string& line :
         {std::string("  MODE       OWNER             NAME\n"), std::string("  -rw-r--r-- "),
          std::string("  drwxr-xr-x "), std::string("  lrwxrwxrwx " + me),
          std::string(" rel -> file.txt\n"), std::string(" abs -> /etc/hostname\n"),
          std::string(" dangling -> nowhere/x\n"), std::string("   up -> ..\n")}) {
        EXPECT_NE(l.output.find(line), std::string::npos) << line << "\n" << l.output;
    }

    std::vector<std::string> verify = {"verify", "--against", "D:", "--drive",
                                       "D=" + dst.string()};
    verify.insert(verify.end(), floppy.begin(), floppy.end());
    fakes::ToolRun v = fakes::run_tool(process(verify));
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_NE(v.output.find("Differences from D:\\: none"), std::string::npos) << v.output;
    fs::remove(dst / "dangling");
    fs::create_symlink("elsewhere", dst / "dangling");
    v = fakes::run_tool(process(verify));
    EXPECT_NE(v.output.find("\\dangling  link target, time"), std::string::npos) << v.output;

    // The user nobody backs up and restores the same links, now theirs.
    if (!root_run) return;
    fresh_target();
    for (const fs::path& p : {set, dst, home}) {
        fs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    for (const auto& [name, target] : kLinks) {
        ASSERT_EQ(::lchown((src / name).c_str(), 65534, 65534), 0);
    }
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
        const fakes::ToolRun b = fakes::run_tool(process(backup()));
        if (b.status != 0) return "backup: " + std::to_string(b.status) + "\n" + b.output;
        const fakes::ToolRun r = fakes::run_tool(process(restore()));
        if (r.status != 0) return "restore: " + std::to_string(r.status) + "\n" + r.output;
        return links_back(dst);
    });
}

// A restore never writes through a link and never outside its target, whatever stands at a
// name or whatever a set's link records say: links already at the names stay unless the
// overwrite policy replaces them (then the link itself is replaced), a folder of a set never
// becomes one through a link, and link records altered in the set (a zero byte, a target of
// "../" steps) give no link or a link with exactly those contents.
TEST_F(CliMeta, HostileLinksNeverWriteThroughALinkOrOutsideTheTarget) {
    const fs::path victim = root / "victim";
    fakes::write_file(victim, "victim");
    fakes::write_file(src / "a.txt", fakes::pattern(400, 2));
    fs::create_symlink("a.txt", src / "rel");
    ASSERT_EQ(run(backup({"--store"})).status, 0);
    for (const char* policy : {"no", "yes"}) {
        SCOPED_TRACE(policy);
        fs::remove_all(dst);
        fs::create_directories(dst);
        fs::create_symlink(victim, dst / "a.txt");
        fs::create_symlink(victim, dst / "rel");
        EXPECT_EQ(run(restore({"--overwrite", policy})).status, 0);
        EXPECT_EQ(fakes::read_text(victim), "victim");
        const bool replaced = std::string(policy) == "yes";
        EXPECT_EQ(fs::read_symlink(dst / "rel"), replaced ? fs::path("a.txt") : victim);
        EXPECT_EQ(fs::is_symlink(dst / "a.txt"), !replaced);
    }

    // Another set's folder "d" with a file, restored where a link "d" points out.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fresh_target();
    fs::remove_all(src);
    fs::create_directories(src / "d");
    fakes::write_file(src / "d" / "f", "data");
    ASSERT_EQ(run(backup()).status, 0);
    fs::create_symlink(outside, dst / "d");
    const CliRun r = run(restore({"--overwrite", "yes"}));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(dst / "d"));

    // Link records altered in the set, its check rows made to match.
    fresh_target();
    fs::remove_all(src);
    fs::create_directories(src);
    const std::vector<BYTE> data = fakes::pattern(400, 2);
    fakes::write_file(src / "a.txt", data);
    const std::string placeholder(24, 'T');
    fs::create_symlink(placeholder, src / "link");
    ASSERT_EQ(run(backup({"--store"})).status, 0);
    const fs::path disk = set / platform::floppy_imageset_name(1);
    const std::vector<BYTE> image = fakes::read_file(disk);
    const std::ptrdiff_t block = block_of(image, data);
    ASSERT_GE(block, 0);
    std::vector<BYTE> record = {CVEXT_KIND_LINK, BYTE(placeholder.size()), 0};
    record.insert(record.end(), placeholder.begin(), placeholder.end());
    const auto at = std::search(image.begin(), image.end(), record.begin(), record.end());
    ASSERT_NE(at, image.end());
    const std::size_t target_at = std::size_t(at - image.begin()) + 3;
    struct Case {
        const char* what;
        std::string target;  // 24 bytes
        bool link;
    } cases[] = {
        {"a zero byte in the target", std::string("evil\0", 5) + std::string(19, 'x'), false},
        {"a target of ../ steps", "../../../../../../etc/xx", true},
    };
    rds_InitReed(USHORT(FDLOGIC_ROW_SIZE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.target.size(), placeholder.size());
        const CliRun r = restore_altered(disk, image, block, target_at,
                                         std::vector<BYTE>(c.target.begin(), c.target.end()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fakes::read_file(dst / "a.txt") == data);
        EXPECT_EQ(fs::is_symlink(dst / "link"), c.link);
        if (c.link) {
            EXPECT_EQ(fs::read_symlink(dst / "link"), c.target);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link")));
        }
        EXPECT_FALSE(fs::exists(dst / "evil"));
    }
}

// A later name of a file is made a link only to the file this restore wrote for its first name.
// Restored without the first (left out of the selection, or kept as it was: a link at its name
// pointing out of the target), it gets its own bytes; a HARDLINK record altered in the set to
// name any other entry -- the extension entry, a folder, a symbolic link, itself, a later entry,
// a number past the index -- gives it its own bytes too, and nothing outside the target changes.
TEST_F(CliMeta, LaterNamesLinkOnlyToTheFileTheRestoreWroteForTheFirst) {
    const fs::path victim = root / "victim";
    fakes::write_file(victim, "victim");
    const std::vector<BYTE> data = fakes::pattern(3000, 7);
    fakes::write_file(src / "a.bin", data);
    fs::create_hard_link(src / "a.bin", src / "z.bin");
    fs::create_directories(src / "dir");
    fakes::write_file(src / "dir" / "f", "f");
    fs::create_symlink(victim, src / "lnk");
    ASSERT_EQ(run(backup({"--store"})).status, 0);
    // The first name is the one the index lists first.
    const CliRun l = run({"list", "--floppy", "A=" + set.string() + "/", "--home", home.string(),
                          "--unattended"});
    ASSERT_EQ(l.status, 0) << l.err;
    const bool a_first = l.out.find("a.bin") < l.out.find("z.bin");
    const fs::path first = dst / (a_first ? "a.bin" : "z.bin");
    const fs::path later = dst / (a_first ? "z.bin" : "a.bin");
    // "" when `later` holds the data, as one file with `first` or as a file of its own.
    auto later_back = [&](bool linked) -> std::string {
        std::string failures;
        if (fs::is_symlink(later) || fakes::read_file(later) != data) failures += "later: bytes\n";
        if (linked != (fs::exists(first) && fs::equivalent(first, later)))
            failures += linked ? "not linked\n" : "linked\n";
        if (fs::hard_link_count(later) != (linked ? 2u : 1u)) failures += "link count\n";
        if (fakes::read_text(victim) != "victim") failures += "the victim changed\n";
        return failures;
    };

    const CliRun whole = run(restore());
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(later_back(true), "");
    for (const char* name : {"a.bin", "z.bin"}) {
        SCOPED_TRACE(name);
        fresh_target();
        ASSERT_EQ(run(backup({"--store"})).status, 0);
        const CliRun r = run(restore({"--include", name}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fakes::read_file(dst / name) == data);
        EXPECT_FALSE(fs::exists(dst / (name[0] == 'a' ? "z.bin" : "a.bin")));
    }
    for (const char* policy : {"no", "yes"}) {
        SCOPED_TRACE(policy);
        fs::remove_all(dst);
        fs::create_directories(dst);
        fs::create_symlink(victim, first);
        EXPECT_EQ(run(restore({"--overwrite", policy})).status, 0);
        const bool replaced = std::string(policy) == "yes";
        EXPECT_EQ(fs::is_symlink(first), !replaced);
        EXPECT_EQ(later_back(replaced), "");
    }

    // The HARDLINK record altered, the block's check rows made to match.
    const fs::path disk = set / platform::floppy_imageset_name(1);
    const std::vector<BYTE> image = fakes::read_file(disk);
    const std::ptrdiff_t block = block_of(image, data);
    ASSERT_GE(block, 0);
    const BYTE magic[] = {'C', 'V', 'E', 'X'};
    const auto ext = std::search(image.begin() + block, image.end(), std::begin(magic), std::end(magic));
    ASSERT_NE(ext, image.end());
    const BYTE head[] = {CVEXT_KIND_HARDLINK, 4, 0};
    const auto rec = std::search(ext, image.end(), std::begin(head), std::end(head));
    ASSERT_NE(rec, image.end());
    const std::size_t number_at = std::size_t(rec - image.begin()) + 3;
    const ULONG original = image[number_at];
    ASSERT_EQ(image[number_at + 1] | image[number_at + 2] | image[number_at + 3], 0);
    rds_InitReed(USHORT(FDLOGIC_ROW_SIZE));
    for (ULONG number : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
        if (number == original) continue;
        SCOPED_TRACE(number);
        const CliRun r = restore_altered(
            disk, image, block, number_at,
            {BYTE(number), BYTE(number >> 8), BYTE(number >> 16), BYTE(number >> 24)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(later_back(false), "");
        EXPECT_TRUE(fakes::read_file(first) == data);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dst / "dir")));
        EXPECT_EQ(fs::read_symlink(dst / "lnk"), victim);
    }
}

// FIFOs come back as FIFOs with their modes (the umask taken off for an ordinary user), device
// nodes as device nodes with their numbers for root; an ordinary user's restore makes no device
// node and names it among the entries that failed.
TEST_F(CliMeta, FifosAndDeviceNodesComeBackAsWhatTheyWere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0664), 0);
    if (::mknod((src / "null").c_str(), S_IFCHR | 0620, makedev(1, 3)) != 0)
        GTEST_SKIP() << "device nodes cannot be made here";
    ASSERT_EQ(::chmod((src / "pipe").c_str(), 0664), 0);
    ASSERT_EQ(::chmod((src / "null").c_str(), 0620), 0);
    fakes::write_file(src / "file.txt", "data");
    set_times(src / "pipe", {1600000000, 42}, {1500000000, 43});
    const fakes::ToolRun b = fakes::run_tool(process(backup()));
    ASSERT_EQ(b.status, 0) << b.output;
    const fakes::ToolRun r = fakes::run_tool(process(restore()));
    ASSERT_EQ(r.status, 0) << r.output;
    struct stat pipe {}, null {};
    ASSERT_EQ(::lstat((dst / "pipe").c_str(), &pipe), 0);
    ASSERT_EQ(::lstat((dst / "null").c_str(), &null), 0);
    EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
    EXPECT_EQ(pipe.st_mode & 07777, 0664u);
    EXPECT_EQ(pipe.st_mtim.tv_nsec, 42);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
    EXPECT_EQ(null.st_rdev, makedev(1, 3));
    EXPECT_EQ(null.st_mode & 07777, 0620u);

    fresh_target();
    for (const fs::path& p : {set, dst, home}) {
        fs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    fakes::run_in_child([&]() -> std::string {
        if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
        ::umask(022);
        const fakes::ToolRun b = fakes::run_tool(process(backup()));
        if (b.status != 0) return "backup: " + std::to_string(b.status) + "\n" + b.output;
        const fakes::ToolRun r = fakes::run_tool(process(restore()));
        std::string failures;
        if (r.status != 3) failures += "restore: " + std::to_string(r.status) + "\n" + r.output;
        if (r.output.find("D:\\null") == std::string::npos) failures += "null not named\n";
        struct stat st {};
        if (::lstat((dst / "pipe").c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) ||
            (st.st_mode & 07777) != 0644)
            failures += "pipe\n";
        if (::lstat((dst / "null").c_str(), &st) == 0) failures += "a device node was made\n";
        return failures;
    });
}

}  // namespace
