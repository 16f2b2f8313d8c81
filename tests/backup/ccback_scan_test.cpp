// The source scan of a folder tree: what it leaves out and says so, and the order it keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "backup_fixture.h"
#include "fakes/child_process.h"
#include "fakes/files.h"
#include "fakes/unix_socket.h"

namespace {

using namespace bktest;

// Collects a directory node's child names in the order find_ccfilset_first and find_ccfilset_next
// walk them, so the expected vectors below check order as well as membership; a node without
// children gives an empty vector.
std::vector<std::string> children(CCFILSET_HANDLE dir) {
    std::vector<std::string> names;
    CCFILSET_HANDLE n = nullptr;
    for (find_ccfilset_first(dir, &n); n != nullptr; find_ccfilset_next(&n))
        names.push_back(n->Name);
    return names;
}

// The callers dereference the result directly, so each name they ask for must be in the tree.
CCFILSET_HANDLE child(CCFILSET_HANDLE dir, const std::string& name) {
    CCFILSET_HANDLE n = nullptr;
    for (find_ccfilset_first(dir, &n); n != nullptr; find_ccfilset_next(&n)) {
        if (name == n->Name) return n;
    }
    return nullptr;
}

// Matches whole lines only, so every expected message must be spelled out in full.
bool has_line(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

using Scan = BackupRun;

// Symbolic links (never followed) and FIFOs are recorded as what they are: entries without data.
TEST_F(Scan, SystemFilesAndSocketsAreLeftOutAndReportedLinksAndFifosRecorded) {
    // The link's target lies outside the scanned folder; its text shows up in the read-back data
    // only if the link were followed.
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << "never to be read";
    // The same four files go into the root and into SUB, so the expected children show the
    // upper-case system names left out at both levels while the lower-case swapper.dat stays.
    for (const std::string at : {"", "SUB/"}) {
        put(at + "SWAPPER.DAT", {1});
        put(at + "EA DATA. SF", {2});
        put(at + "WP ROOT. SF", {3});
        put(at + "swapper.dat", {4});  // only the exact upper-case name is the system's
    }
    ASSERT_EQ(::mkfifo((src / "PIPE").c_str(), 0644), 0);
    // The socket stays open through the scan and is closed only after it.
    const int sock = fakes::bind_unix_socket(src, "SOCK");
    ASSERT_GE(sock, 0);
    fs::create_symlink(outside, src / "LINK");
    fs::create_directory_symlink(dir, src / "SUB" / "DLINK");
    mkdir("EMPTY");
    scan();
    ::close(sock);

    // Expected order: the two directories, then swapper.dat, then the link and the FIFO.
    EXPECT_EQ(children(tree),
              (std::vector<std::string>{"EMPTY", "SUB", "swapper.dat", "LINK", "PIPE"}));
    EXPECT_TRUE(child(tree, "PIPE")->IsNode);
    EXPECT_EQ(children(child(tree, "SUB")), (std::vector<std::string>{"swapper.dat", "DLINK"}));
    EXPECT_TRUE(children(child(tree, "EMPTY")).empty());
    EXPECT_TRUE(child(tree, "LINK")->IsLink);
    EXPECT_TRUE(child(child(tree, "SUB"), "DLINK")->IsLink);
    EXPECT_FALSE(child(tree, "swapper.dat")->IsLink);
    // The FIFO is recorded, so only the socket gets a "left out" line.
    EXPECT_FALSE(has_line(log, "C:\\PIPE: FIFO, socket or device, left out"));
    EXPECT_TRUE(has_line(log, "C:\\SOCK: FIFO, socket or device, left out"));
    EXPECT_FALSE(has_line(log, "C:\\LINK: symbolic link, left out"));

    use_media(3);
    run_backup();
    int links = 0;
    // Each of LINK, DLINK and PIPE must come back with state 2 and no data, and no entry may hold
    // the outside file's text.
    for (const ReadEntry& r : read_set()) {
        if (r.name == "LINK" || r.name == "DLINK" || r.name == "PIPE") {
            ++links;
            EXPECT_EQ(r.state, 2u);
            EXPECT_EQ(r.filedatalen, 0u);
        }
        EXPECT_NE(std::string(r.data.begin(), r.data.end()), "never to be read");
    }
    EXPECT_EQ(links, 3);
}

TEST_F(Scan, ADirectoryThatCannotBeEnteredIsLeftOutAndTheRestOfTheDriveIsScanned) {
    put("LOCKED/SECRET.TXT", {1});
    // Mode 0700 leaves the folder to its owner, so "nobody" cannot enter it.
    put("OPEN/FILE.TXT", {2});
    ::chmod((src / "LOCKED").c_str(), 0700);
    // Root ignores permission bits: the scan runs as "nobody" in a child process.
    fakes::run_in_child([&]() -> std::string {
        // A non-empty text is a reason to skip, handed back as the child's result.
        if (std::string skip = fakes::become_nobody(); !skip.empty()) return skip;
        if (::access(src.c_str(), R_OK | X_OK) != 0)
            return "SKIP: nobody cannot reach the scratch folder";
        CCFILSET_HANDLE t = nullptr;
        create_ccfilset_dirtree(&t);
        ccback_set_default_drive('C');
        fakes::ChildChecks c;
        c.check(ccback_build(t) == CCBACK_SCAN_OK, "the scan failed");
        c.check(children(t) == std::vector<std::string>{"OPEN"}, "LOCKED is in the tree");
        c.check(children(child(t, "OPEN")) == std::vector<std::string>{"FILE.TXT"},
                "OPEN lost FILE.TXT");
        // The scan must write exactly one log line, naming LOCKED.
        c.check(log == std::vector<std::string>{"C:\\LOCKED: cannot be entered (no permission, or "
                                                "a link on the way), left out"},
                "the log does not name LOCKED");
        return c.text;
    });
}

TEST_F(Scan, TheAbortFlagStopsTheScan) {
    for (int i = 0; i < 5; ++i) put("F" + std::to_string(i), {1});
    ASSERT_EQ(create_ccfilset_dirtree(&tree), 0u);
    ASSERT_EQ(ccback_set_default_drive('C'), CCBACK_SCAN_OK);
    // With the abort flag already set, the build fails at once; the flag is cleared so later steps
    // are not cancelled.
    set_abort_status(TRUE);
    EXPECT_EQ(ccback_build(tree), CCBACK_SCAN_FAILED);
    set_abort_status(FALSE);
}

TEST_F(Scan, EveryStepCalledTwiceWritesTheSameSet) {
    use_media(1);
    put("A.BIN", fakes::pattern(500000, 21));
    const fs::path b = put("D/B.TXT", {5, 6});
    ASSERT_TRUE(fakes::set_user_xattr(b, "x", fakes::pattern(900, 22)));
    ASSERT_TRUE(fakes::set_user_xattr(mkdir("D"), "d", {9}));
    put("D/E/C.TXT", {7});
    // The first read of a new file moves its access time, which the index records: read
    // everything once so that both backups meet the same times.
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (e.is_regular_file()) (void)fakes::read_file(e.path());
    }
    scan();
    auto snapshot = [&] {
        std::map<std::string, Bytes> files;
        // Disks are numbered from 1; the first missing image ends the set.
        for (ULONG disk = 1; fs::exists(disk_path(disk)); ++disk) {
            for (const std::string& f : files_on(disk)) {
                files[std::to_string(disk) + f] = file_on(disk, f);
            }
        }
        return files;
    };
    run_backup();
    const auto once = snapshot();
    ULONG items_once = 0;
    ccback_get_stats(tree, nullptr, nullptr, nullptr, nullptr, nullptr, &items_once, nullptr, 0);
    // Starts a fresh set with disk 1 formatted, so the second run writes from the same start as
    // the first.
    use_set(1, 1);
    twice = true;
    run_backup();
    ULONG items_twice = 0;
    ccback_get_stats(tree, nullptr, nullptr, nullptr, nullptr, nullptr, &items_twice, nullptr, 0);
    EXPECT_TRUE(snapshot() == once) << "a repeated step changed what was written";
    EXPECT_EQ(items_twice, items_once);
    // A.BIN, D, D\B.TXT, D\E and D\E\C.TXT make the five entries.
    EXPECT_EQ(read_set().size(), 5u);
}

}  // namespace
