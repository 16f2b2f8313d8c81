// corvane-cli verify over sets of 360 KB disks in an image-set folder (stored, so that every
// block carries 29 696 bytes of the stream and the blocks of each file are known): a clean set,
// rows damaged and corrected, a block past correction, a missing disk, the comparison with a
// drive, and the JSON report read by jq.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../restore/restore_fixture.h"
#include "cli_fixture.h"
#include "fakes/host_tools.h"
#include "fakes/xattr_dir.h"

namespace {

namespace fs = std::filesystem;
using fakes::pattern;
using resttest::file;
using resttest::folder;
using resttest::Item;

// Stream order of the tree below (index order: the root's listing, then D's):
// a 100 000 bytes (blocks 1-4), e 400 000 (4-17), D\b 200 000 (17-24), D\c 50 000 with an EA
// (24-26): 26 blocks, disks of 11, 11 and 4 blocks, the index on disk 3.
std::vector<Item> tree() {
    return {file("a", pattern(100000, 1)),
            folder("D", {file("b", pattern(200000, 2)),
                         file("c", pattern(50000, 3), {{"colour", {0xFD, 0xFF, 2, 0, 'o', 'k'}}})}),
            file("e", pattern(400000, 4))};
}

// The fields of the report's line for disk n ("1", "11/11", "0", "0", "0").
std::vector<std::string> disk_line(const std::string& out, ULONG n) {
    std::istringstream lines(out);
    std::string line;
    bool table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("Disk ", 0) == 0) table = true;
        if (!table) continue;
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (!fields.empty() && fields[0] == std::to_string(n)) return fields;
    }
    return {};
}

// Every file of `root` with its bytes.
std::map<std::string, std::vector<BYTE>> contents(const fs::path& root) {
    std::map<std::string, std::vector<BYTE>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = fakes::read_file(e);
    }
    return out;
}

class Verify : public fdltest::FdlogicDisks {
  protected:
    void SetUp() override {
        fdltest::FdlogicDisks::SetUp();
        use_set(1);
        write_set(resttest::set_of(tree()), FDLOGIC_COMPR_NONE);
        ASSERT_TRUE(fs::exists(disk_path(3)));
        ASSERT_FALSE(fs::exists(disk_path(4)));
    }

    clitest::CliRun verify(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"verify",       "--floppy", "A=" + set_dir.string(),
                                         "--drive-type", "A=360K",   "--unattended"};
        args.insert(args.end(), more.begin(), more.end());
        return clitest::run_cli(args);
    }

    // Changes row `row` of block `id` on disk n (every byte of it); block 0 stands for the
    // first piece of the index's copy.
    void damage_row(ULONG n, ULONG id, ULONG row) {
        const std::string name =
            id == 0 ? std::string(FDLOGIC_INDEX_COPY_NAME) : fakes::block_name(id);
        std::vector<BYTE> block = file_on(n, name);
        ASSERT_EQ(block.size(), FDLOGIC_BLOCK_SIZE);
        for (ULONG i = 0; i < FDLOGIC_ROW_SIZE; ++i) block[row * FDLOGIC_ROW_SIZE + i] ^= 0x5A;
        put_file_on(n, name, block);
    }
};

TEST_F(Verify, ACleanSetReadsExactlyAndNothingIsWritten) {
    const auto before = contents(dir);
    const clitest::CliRun r = verify();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(disk_line(r.out, 1), (std::vector<std::string>{"1", "11/11", "0", "0", "0"}));
    EXPECT_EQ(disk_line(r.out, 2), (std::vector<std::string>{"2", "11/11", "0", "0", "0"}));
    EXPECT_EQ(disk_line(r.out, 3), (std::vector<std::string>{"3", "4/4", "0", "0", "0"}));
    EXPECT_NE(r.out.find("Summary: 5 of 5 entries read exactly, 0 cannot be restored exactly"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Entries that cannot"), std::string::npos);
    EXPECT_NE(r.out.find("Index files: BAKINDEX.CVB clean (5 entries), BAKINDEX.CVR clean (5 "
                         "entries)\n"),
              std::string::npos)
        << r.out;
    // Not a byte changed, no file added (no disk, no log).
    EXPECT_EQ(contents(dir), before);
}

// The index overwritten in its first record and one row of its copy changed: the set is read
// through the corrected copy, and the report tells both.
TEST_F(Verify, OneDamagedRowPerBlockIsCorrectedAndCountedOnItsDiskOnly) {
    for (ULONG id = 12; id <= 22; ++id) damage_row(2, id, id % FDLOGIC_BLOCK_ROWS);
    const std::vector<BYTE> garbage(40, 0xEE);
    patch_file_on(3, "BAKINDEX.CVB", 16, garbage);
    damage_row(3, 0, 3);
    const clitest::CliRun r = verify();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Index files: BAKINDEX.CVB unreadable (0 entries), BAKINDEX.CVR corrected "
                         "(1 rows corrected, 5 entries); the entries were read from the copy\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(disk_line(r.out, 1), (std::vector<std::string>{"1", "11/11", "0", "0", "0"}));
    EXPECT_EQ(disk_line(r.out, 2), (std::vector<std::string>{"2", "11/11", "11", "0", "0"}));
    EXPECT_EQ(disk_line(r.out, 3), (std::vector<std::string>{"3", "4/4", "0", "0", "0"}));
    EXPECT_NE(r.out.find("5 of 5 entries read exactly"), std::string::npos) << r.out;
}

// Block 5 lies wholly inside "e": two bytes of one column changed are past correction. "e" is
// named with its disk and the block, the other entries read exactly; the JSON form says the same
// to jq.
TEST_F(Verify, ABlockPastCorrectionNamesOnlyTheEntriesInIt) {
    std::vector<BYTE> block = file_on(1, "BLK00005.CVB");
    block[2 * 1024 + 17] ^= 0x01;
    block[9 * 1024 + 17] ^= 0x07;
    put_file_on(1, "BLK00005.CVB", block);

    clitest::CliRun r = verify();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(disk_line(r.out, 1), (std::vector<std::string>{"1", "11/11", "0", "1", "400000"}));
    EXPECT_EQ(disk_line(r.out, 2), (std::vector<std::string>{"2", "11/11", "0", "0", "0"}));
    EXPECT_NE(r.out.find("Entries that cannot be restored exactly:\n  \\e  (disk 1)  its data "
                         "cannot be read: block BLK00005.CVB is damaged beyond correction\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("4 of 5 entries read exactly, 1 cannot be restored exactly"),
              std::string::npos)
        << r.out;

    const std::string jq = fakes::find_tool("jq");
    if (jq.empty()) GTEST_SKIP() << "jq is not installed";
    r = verify({"--json"});
    EXPECT_EQ(r.status, 3);
    const fs::path json = dir / "report.json";
    fakes::write_file(json, r.out);
    const fakes::ToolRun parsed = fakes::run_tool(
        "'" + jq +
        "' -e -c '[.summary.exit_status, .summary.entries_read_exactly, "
        "(.damaged_entries | map([.path, .disk])), (.disk_reports | map([.disk, "
        ".block_files_present, .block_files_expected, .blocks_unreadable, .bytes_affected])), "
        "(.index_files | map(.state))]' '" +
        json.string() + "'");
    EXPECT_EQ(parsed.status, 0) << parsed.output << r.out;
    EXPECT_EQ(parsed.output,
              "[3,4,[[\"\\\\e\",1]],[[1,11,11,1,400000],[2,11,11,0,0],[3,4,4,0,0]],"
              "[\"clean\",\"clean\"]]\n")
        << r.out;
}

// A block file missing from a disk that is in the drive (its other block files are there) is
// damage of the entry in it, not a request for the disk.
TEST_F(Verify, ABlockFileMissingOnItsDiskIsDamageNotADiskRequest) {
    delete_file_on(2, "BLK00020.CVB");  // inside D\b (blocks 17-24)
    const clitest::CliRun r = verify();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.err.find("Please insert"), std::string::npos) << r.err;
    EXPECT_EQ(disk_line(r.out, 2), (std::vector<std::string>{"2", "10/11", "0", "0", "200000"}));
    EXPECT_NE(r.out.find("  \\D\\b  (disk 2)  its data cannot be read: block file BLK00020.CVB "
                         "is missing\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("4 of 5 entries read exactly"), std::string::npos) << r.out;
}

TEST_F(Verify, AMissingDiskUnattendedEndsTheCheckAsUnreadable) {
    fs::remove(disk_path(2));
    const clitest::CliRun r = verify();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Please insert floppy disk number 2 in drive A:."), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("The check was cancelled before its end."), std::string::npos) << r.out;
    // What was read before the stop is reported; the missing disk's block files are not known.
    EXPECT_EQ(disk_line(r.out, 1), (std::vector<std::string>{"1", "11/11", "0", "0", "0"}));
    EXPECT_EQ(disk_line(r.out, 2), (std::vector<std::string>{"2", "?/11", "0", "0", "0"}));
    EXPECT_FALSE(fs::exists(disk_path(2)));  // never created while it was looked for
}

// The set compared with the folder it was made from, after one file was changed (same size and
// time), one removed and one added.
TEST_F(Verify, AgainstADriveNamesChangedRemovedAndAddedEntries) {
    const fs::path source = dir / "source";
    fs::create_directories(source);
    const auto put = [&](const fs::path& p, const Item& i) {
        if (i.dir) {
            fs::create_directories(p);
        } else {
            fakes::write_file(p, i.data);
            for (const fdltest::TestEa& ea : i.eas)
                ASSERT_TRUE(fakes::set_user_xattr(p, ea.name, ea.value));
        }
    };
    const auto stamp_of = [&](const fs::path& p) {
        const std::time_t t = resttest::host_seconds(2022, 9, 10, 11, 12, 14);
        const struct utimbuf times { t, t };
        ASSERT_EQ(::utime(p.c_str(), &times), 0);
    };
    for (const Item& i : tree()) {
        put(source / i.name, i);
        for (const Item& c : i.children) {
            put(source / i.name / c.name, c);
            stamp_of(source / i.name / c.name);
        }
        stamp_of(source / i.name);
    }
    ASSERT_TRUE(platform::DriveTable::instance().bind_drive('D', dir.string()));

    clitest::CliRun r = verify({"--drive", "D=" + dir.string(), "--against", "D:\\source"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Differences from D:\\source: none\n"), std::string::npos) << r.out;

    // A file the user made read-only differs in its attributes only.
    const auto write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(source / "a", write_bits, fs::perm_options::remove);
    r = verify({"--drive", "D=" + dir.string(), "--against", "D:\\source"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("Differences from D:\\source:\n  \\a  attributes\n\n"),
              std::string::npos)
        << r.out;
    fs::permissions(source / "a", fs::perms::owner_write, fs::perm_options::add);

    std::vector<BYTE> changed = pattern(100000, 1);
    changed[77777] ^= 1;
    fakes::write_file(source / "a", changed);
    stamp_of(source / "a");
    fs::remove(source / "D" / "b");
    stamp_of(source / "D");
    fakes::write_file(source / "new", "added");
    r = verify({"--drive", "D=" + dir.string(), "--against", "D:/source/"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("Differences from D:\\source:\n"
                         "  \\a  content\n"
                         "  \\D\\b  missing on the drive\n"
                         "  \\new  not in the set\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("5 of 5 entries read exactly"), std::string::npos) << r.out;

    r = verify({"--against", "A:\\"});
    EXPECT_EQ(r.status, 2) << r.err;
}

}  // namespace
