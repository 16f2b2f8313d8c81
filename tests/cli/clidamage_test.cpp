// corvane-cli restore and verify run as processes over small sets of 360 KB disks in an
// image-set folder, written with the floppy logical layer's own write calls and then changed
// where a case needs it: every damaged or hostile set ends in a clear result, the damaged entry
// named and status 3, and one bad entry never keeps the others from being restored.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../media/fdlogic_index_bytes.h"
#include "../restore/restore_fixture.h"
#include "fakes/host_tools.h"
#include "fakes/patterns.h"
#include "fakes/xattr_dir.h"
#include "media/cvcompr.h"
#include "media/fdlogic_private.h"
#include "media/reed.h"

namespace {

namespace fs = std::filesystem;
using fakes::pattern;
using fdltest::IndexEa;
using fdltest::IndexEntry;
using resttest::file;
using resttest::folder;
using resttest::Item;

// An index file parsed by its byte tables (docs/format.md), to be changed and written again.
struct Index {
    ULONG version = 0, method = 0, disks = 0;
    std::vector<IndexEntry> entries;
};

ULONG get32(const std::vector<BYTE>& b, std::size_t at) {
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

Index parse_index(const std::vector<BYTE>& b) {
    Index x;
    if (b.size() < 16) return x;
    x.version = get32(b, 0);
    x.method = get32(b, 4);
    x.disks = get32(b, 8);
    std::size_t at = 16;
    for (ULONG n = get32(b, 12); n > 0; --n) {
        IndexEntry e;
        e.diskseqid = get32(b, at + 1);
        e.flags = b[at + 5];
        e.osflags = b[at + 6];
        e.create_time = get32(b, at + 7);
        e.read_time = get32(b, at + 11);
        e.write_time = get32(b, at + 15);
        e.bytecount = get32(b, at + 19);
        e.comprcount = get32(b, at + 23);
        const ULONG eas = b[at + 27];
        e.blockid = get32(b, at + 28);
        e.blockoffset = get32(b, at + 32);
        e.uncompressedblockoffset = get32(b, at + 36);
        e.filedatalen = get32(b, at + 40);
        e.filestate = get32(b, at + 44);
        const ULONG length = get32(b, at + 48);
        e.name.assign(b.begin() + std::ptrdiff_t(at + 52), b.begin() + std::ptrdiff_t(at + 52 + length));
        at += 52 + length;
        for (ULONG k = 0; k < eas; ++k) {
            IndexEa a;
            a.diskseqid = get32(b, at + 1);
            a.bytecount = get32(b, at + 5);
            a.comprcount = get32(b, at + 9);
            a.blockid = get32(b, at + 13);
            a.blockoffset = get32(b, at + 17);
            a.uncompressedblockoffset = get32(b, at + 21);
            a.eadatalen = get32(b, at + 25);
            a.eastate = get32(b, at + 29);
            const ULONG namelength = get32(b, at + 33);
            a.name.assign(b.begin() + std::ptrdiff_t(at + 37),
                          b.begin() + std::ptrdiff_t(at + 37 + namelength));
            at += 37 + namelength;
            e.eas.push_back(a);
        }
        x.entries.push_back(e);
    }
    return x;
}

// A block file whose data area is one LZS unit of `stream`, made without the writer's bound on
// the bytes a unit takes in: what another writer may put on a disk.
std::vector<BYTE> lzs_block(const std::vector<BYTE>& stream) {
    std::vector<BYTE> work(CVCOMPR_WORKSIZE);
    init_cvcompr(CVCOMPR_METHOD_LZS, work.data());
    std::vector<BYTE> block(FDLOGIC_BLOCK_SIZE, 0);
    const UCHAR* src = stream.data();
    PUCHAR dst = block.data();
    ULONG left = ULONG(stream.size()), room = FDLOGIC_DATA_AREA;
    const ULONG bits = compress_cvcompr(CVCOMPR_METHOD_LZS, &src, &dst, &left, &room, work.data());
    EXPECT_EQ(bits & CVCOMPR_DEST_FULL, 0u) << "the unit fits one data area";
    flush_cvcompr(CVCOMPR_METHOD_LZS, &src, &dst, &left, &room, work.data());
    rds_InitReed(USHORT(FDLOGIC_ROW_SIZE));
    rds_MakeCRC(block.data(), FDLOGIC_BLOCK_ROWS);
    return block;
}

class CliDamage : public fdltest::FdlogicDisks {
  protected:
    void SetUp() override {
        fdltest::FdlogicDisks::SetUp();
        target = dir / "target";
        home = dir / "home";
        fs::create_directories(target);
        fs::create_directories(home);
    }

    // A: holds a set of 360 KB disks written from `root`.
    void make_set(const std::vector<Item>& root, ULONG comprid = FDLOGIC_COMPR_NONE) {
        use_set(1);
        write_set(resttest::set_of(root), comprid);
    }

    ULONG last_disk() const {
        ULONG n = 1;
        while (fs::exists(disk_path(n + 1))) ++n;
        return n;
    }

    Index index() { return parse_index(file_on(last_disk(), FDLOGIC_INDEX_NAME)); }

    // Writes `x` as the set's index, and its copy made of the same bytes.
    void put_index(const Index& x) {
        const std::vector<BYTE> bytes = fdltest::build_index(x.version, x.method, x.disks, x.entries);
        put_file_on(last_disk(), FDLOGIC_INDEX_NAME, bytes);
        put_file_on(last_disk(), FDLOGIC_INDEX_COPY_NAME, fdlogic_detail::make_index_copy(bytes));
    }

    // corvane-cli `args` as a process, unattended, on the set in A:; `before` runs first in the
    // same shell (a limit).
    fakes::ToolRun cli(const std::string& args, const std::string& before = "") const {
        return fakes::run_tool(before + "env -u CORVANE_DRIVES XDG_DATA_HOME='" + home.string() +
                               "' CORVANE_HOME='" + home.string() + "' '" CORVANE_CLI_PATH "' " +
                               args + " --floppy 'A=" + set_dir.string() +
                               "/' --drive-type A=360K --unattended < /dev/null");
    }
    fakes::ToolRun restore(const std::string& before = "") const {
        return cli("restore C: --drive 'C=" + target.string() + "' --overwrite yes", before);
    }
    fakes::ToolRun verify() const { return cli("verify"); }

    std::vector<BYTE> restored(const std::string& name) const {
        return fakes::read_file(target / name);
    }

    fs::path target, home;
};

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// ---- Wrong or missing data reported as success ---------------------------------------------

TEST_F(CliDamage, AnEaWithAnEmptyValueIsRestoredAsOne) {
    target = fakes::xattr_scratch_dir();
    if (target.empty()) GTEST_SKIP() << "no file system here keeps user xattrs";
    make_set({file("a", resttest::bytes_of("data"), {{"empty", {}}, {"full", {1, 2}}})});
    const fakes::ToolRun r = restore();
    EXPECT_EQ(r.status, 0) << r.output;
    char value[8];
    EXPECT_EQ(::getxattr((target / "a").c_str(), "user.empty", value, sizeof value), 0)
        << "the empty value is an EA of its own, not the removal of one";
    EXPECT_EQ(::getxattr((target / "a").c_str(), "user.full", value, sizeof value), 2);
    fs::remove_all(target);
}

// "a" is 400 000 zero bytes: the writer ends block 1 at the media buffer's 368 640 bytes and puts
// the rest, and "b", in block 2. Block 1 replaced by one unit of all 400 000 bytes (no writer of
// a set makes one) and block 2 by "b" alone: read into the media buffer, block 1 would lose its
// tail and "a" would take its last 31 360 bytes from "b".
TEST_F(CliDamage, ABlockThatDecodesToMoreThanTheMediaBufferIsDamageOfItsEntry) {
    const std::vector<BYTE> zeros(400000, 0);
    const std::vector<BYTE> text = fakes::sample_data("text", 40000, 1);
    make_set({file("a", zeros), file("b", text)}, FDLOGIC_COMPR_LZS);
    Index x = index();
    ASSERT_EQ(x.entries.size(), 2u);
    ASSERT_EQ(x.entries[1].blockid, 2u);
    ASSERT_EQ(x.entries[1].uncompressedblockoffset, 400000u - 368640u);
    put_file_on(1, "BLK00001.CVB", lzs_block(zeros));
    put_file_on(1, "BLK00002.CVB", lzs_block(text));
    x.entries[1].uncompressedblockoffset = 0;
    put_index(x);

    fakes::ToolRun r = restore();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "1 entry was skipped after errors:\n  C:\\a\n")) << r.output;
    EXPECT_FALSE(fs::exists(target / "a"));
    EXPECT_TRUE(restored("b") == text);

    r = verify();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "  \\a  (disk 1)  its data cannot be read: block BLK00001.CVB is "
                              "damaged beyond correction\n"))
        << r.output;
}

// "x" (walked first, in name order) placed at block 0 (block ids start at 1): read from block 1
// it would be "y"'s bytes.
TEST_F(CliDamage, AnEntryAtBlockZeroIsDamageOfItsEntry) {
    // The damaged entry comes first, before any block was loaded for another.
    make_set({file("x", pattern(1000, 2)), file("y", pattern(1000, 1))});
    Index x = index();
    ASSERT_EQ(x.entries.size(), 2u);
    ASSERT_EQ(x.entries[0].name, "x");
    x.entries[0].blockid = 0;
    put_index(x);

    fakes::ToolRun r = restore();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "1 entry was skipped after errors:\n  C:\\x\n")) << r.output;
    EXPECT_FALSE(fs::exists(target / "x"));
    EXPECT_TRUE(restored("y") == pattern(1000, 1));

    r = verify();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "  \\x  (disk 1)  its data cannot be read")) << r.output;
}

// A name a listing holds twice, a file's and a folder's: the first entry of the name is
// restored, the second named as damage; a folder is not merged with the second one's listing.
TEST_F(CliDamage, ANameListedTwiceInAFolderIsDamageAndTheFirstIsRestored) {
    struct Case {
        const char* what;
        std::vector<Item> root;
        std::string twice;  // the name the second entry is given
        ULONG second;       // index of that entry
    } cases[] = {
        {"files", {file("a", pattern(100, 1)), file("b", pattern(100, 2))}, "a", 1},
        {"folders",
         {folder("D", {file("x", pattern(100, 3))}), folder("E", {file("y", pattern(100, 4))})},
         "D",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "set");
        fs::remove_all(target);
        fs::create_directories(target);
        make_set(c.root);
        Index x = index();
        x.entries[c.second].name = c.twice;
        put_index(x);

        fakes::ToolRun r = restore();
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_TRUE(has(r.output, "The index of the set lists C:\\" + c.twice +
                                      " twice in its folder"))
            << r.output;
        EXPECT_TRUE(has(r.output, "1 entry was skipped after errors:\n  C:\\" + c.twice + "\n"))
            << r.output;
        if (c.twice == "a") {
            EXPECT_TRUE(restored("a") == pattern(100, 1));
        } else {
            EXPECT_TRUE(restored("D/x") == pattern(100, 3));
            EXPECT_FALSE(fs::exists(target / "D" / "y")) << "the second folder is not merged";
        }
        r = verify();
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_TRUE(has(r.output, "  \\" + c.twice + "  (disk 1)  its folder's listing names it "
                                                     "a second time"))
            << r.output;
    }
}

// An EA name of 252 bytes is valid in the format, but an attribute name here holds "user." and
// 250 bytes: a restore here loses the entry's EAs, and the check of the set says so.
TEST_F(CliDamage, VerifyReportsTheEasARestoreHereWouldLose) {
    make_set({file("long", pattern(10, 1), {{std::string(252, 'e'), {1, 2}}})});
    fakes::ToolRun r = verify();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "  \\long  (disk 1)  its EA records cannot be restored\n"))
        << r.output;
    r = restore();
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "1 entry lost its extended attributes (its data was restored):\n"
                              "  C:\\long\n"))
        << r.output;
    EXPECT_TRUE(restored("long") == pattern(10, 1));
}

// A target whose file system takes no user EAs (ramfs, in a mount namespace of the run's own):
// the data is restored, the EAs are lost, and the run says so and ends with status 3.
TEST_F(CliDamage, EasTheTargetCannotTakeAreNamedAndTheRestoreEndsWith3) {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    make_set({file("tagged", pattern(10, 1), {{"colour", {1, 2}}}), file("plain", pattern(5, 2))});
    const std::string ramfs = "unshare -m --propagation private sh -c 'mount -t ramfs ramfs \"" +
                              target.string() + "\" && exec \"$@\"' sh ";
    const fakes::ToolRun r = restore(ramfs);
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "1 entry lost its extended attributes (its data was restored):\n"
                              "  C:\\tagged\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "skipped")) << r.output;
}

// ---- Hostile or damaged sets: one bad entry never stops the rest ----------------------------

// Stream order: a 100 000 bytes (blocks 1-4), e 400 000 (4-17), D\b 200 000 (17-24), D\c 50 000
// (24-26, then its EA): disks of 11, 11 and 4 blocks.
std::vector<Item> three_disks() {
    return {file("a", pattern(100000, 1)),
            folder("D", {file("b", pattern(200000, 2)),
                         file("c", pattern(50000, 3), {{"colour", {0xFD, 0xFF, 2, 0, 'o', 'k'}}})}),
            file("e", pattern(400000, 4))};
}

TEST_F(CliDamage, ABlockMissingFromTheDiskInTheDriveIsDamageOfTheEntriesThatNeedIt) {
    struct Case {
        const char* what;
        std::string damaged;  // the entry named
    } cases[] = {
        {"block 20 deleted from disk 2", "D\\b"},
        {"c's data run past the last block", "D\\c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "set");
        fs::remove_all(target);
        fs::create_directories(target);
        make_set(three_disks());
        if (c.damaged == "D\\b") {
            delete_file_on(2, "BLK00020.CVB");
        } else {
            Index x = index();
            ASSERT_EQ(x.entries[4].name, "c");
            x.entries[4].bytecount += 40000;  // block 27 would be on disk 3, which ends at 26
            put_index(x);
        }
        const fakes::ToolRun r = restore();
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_TRUE(has(r.output, "1 entry was skipped after errors:\n  C:\\" + c.damaged + "\n"))
            << r.output;
        // Each disk is named once, as the autoloader loads it; the disk in the drive is not
        // asked for again.
        for (const char* disk : {"number 2 ", "number 3 "}) {
            const std::string request = std::string("Please insert floppy disk ") + disk;
            std::size_t n = 0;
            for (auto at = r.output.find(request); at != std::string::npos;
                 at = r.output.find(request, at + 1)) {
                ++n;
            }
            EXPECT_LE(n, 1u) << r.output;
        }
        EXPECT_TRUE(restored("a") == pattern(100000, 1));
        EXPECT_TRUE(restored("e") == pattern(400000, 4));
        const bool b_damaged = c.damaged == "D\\b";
        EXPECT_TRUE(restored(b_damaged ? "D/c" : "D/b") ==
                    (b_damaged ? pattern(50000, 3) : pattern(200000, 2)));
    }
}

// An entry claiming 4 GiB in a set of a few kilobytes: nothing is reserved for it, so a target
// that cannot take 4 GiB (here a file-size limit of 10 MB) still gets the entries after it.
TEST_F(CliDamage, AnEntrySizeOf4GiBReservesNothingAndTheRestIsRestored) {
    make_set({file("huge", pattern(1000, 1)), file("after", pattern(1000, 2))});
    Index x = index();
    x.entries[0].bytecount = 0xFFFFFFFF;
    put_index(x);
    const fakes::ToolRun r = restore("ulimit -f 20000 && ");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r.output, "1 entry was skipped after errors:\n  C:\\huge\n")) << r.output;
    EXPECT_FALSE(fs::exists(target / "huge"));
    EXPECT_TRUE(restored("after") == pattern(1000, 2));
}

TEST_F(CliDamage, AHeaderDiskCountNoSetHasIsDamageReportedInOneLine) {
    for (const ULONG count : {0u, 65535u}) {
        SCOPED_TRACE(count);
        fs::remove_all(dir / "set");
        fs::remove_all(target);
        fs::create_directories(target);
        make_set({file("a", pattern(1000, 1))});
        Index x = index();
        x.disks = count;
        put_index(x);
        const std::string line =
            "gives its number of disks as " + std::to_string(count) + ", which no set";

        fakes::ToolRun r = restore();
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_TRUE(has(r.output, "The index of the set " + line)) << r.output;
        EXPECT_TRUE(restored("a") == pattern(1000, 1));

        r = verify();
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_TRUE(has(r.output, "The index gives the set's number of disks as " +
                                      std::to_string(count) + ", which no set"))
            << r.output;
        EXPECT_LT(std::count(r.output.begin(), r.output.end(), '\n'), 20) << r.output.substr(0, 2000);
    }
}

TEST_F(CliDamage, ControlCharactersOfANameAreEscapedInTheLog) {
    const std::string name = "evil\r\nFinished.\x1b[2J";
    make_set({file(name, pattern(10, 1))});
    const fakes::ToolRun r = restore();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(restored(name) == pattern(10, 1));
    const std::string log = fakes::read_text(home / "Corvane.log");
    EXPECT_TRUE(has(log, "C:\\evil\\x0D\\x0AFinished.\\x1B[2J\r\n")) << log;
    EXPECT_FALSE(has(log, "\x1b"));
    EXPECT_FALSE(has(log, "\r\nFinished.\x1b"));
}

// A crafted index of 10,000 folders each inside the one before (deeper than a walk by recursion
// can go on the stack of a process): nothing walks it by recursion, so listing and checking it
// end with a result, never with an overflowed stack.
TEST_F(CliDamage, AnIndexOfFoldersNestedTenThousandDeepIsListedAndChecked) {
    constexpr int kDepth = 10000;
    std::vector<resttest::TestEntry> entries;
    entries.reserve(kDepth);
    const Item inner = folder("d", {file("x", {})});  // a folder with something in it
    for (int level = 0; level < kDepth; ++level) {
        entries.push_back(resttest::entry_of(level + 1 < kDepth ? inner : folder("d"), true));
    }
    use_set(3);
    write_set(entries, FDLOGIC_COMPR_NONE);
    const auto run = [&](const std::string& args) {
        return fakes::run_tool("env -u CORVANE_DRIVES CORVANE_HOME='" + home.string() + "' '" +
                               CORVANE_CLI_PATH + "' " + args + " --floppy 'A=" +
                               set_dir.string() + "/' --unattended < /dev/null");
    };
    const fakes::ToolRun l = run("list");
    EXPECT_EQ(l.status, 0) << l.output.substr(0, 2000);
    EXPECT_NE(l.output.find("[" + std::to_string(kDepth - 1) + "] d\\\n"), std::string::npos)
        << "the deepest folder is listed with its level";
    const fakes::ToolRun v = run("verify");
    EXPECT_TRUE(v.status == 0 || v.status == 3) << v.status << v.output.substr(0, 2000);
    // A restore's selection with a pattern to leave out goes down the whole tree too.
    const fakes::ToolRun r = run("restore C: --drive 'C=" + target.string() +
                                 "' --exclude x --dry-run");
    EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
}

// ---- An index whose damage the restore must report -------------------------------------------

TEST_F(CliDamage, DamagedIndexesEndInStatus3) {
    struct Case {
        const char* what;
        bool both_files_damaged;  // else: a record after the last listing
    } cases[] = {{"the index cut short and its copy past correction", true},
                 {"a record after the last listing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "set");
        fs::remove_all(target);
        fs::create_directories(target);
        make_set({file("a", pattern(100, 1)), file("b", pattern(100, 2)), file("c", pattern(100, 3))});
        if (c.both_files_damaged) {
            std::vector<BYTE> bytes = file_on(1, FDLOGIC_INDEX_NAME);
            bytes.resize(bytes.size() - 10);
            put_file_on(1, FDLOGIC_INDEX_NAME, bytes);
            std::vector<BYTE> copy = file_on(1, FDLOGIC_INDEX_COPY_NAME);
            ASSERT_EQ(copy.size(), FDLOGIC_BLOCK_SIZE);
            copy[2 * FDLOGIC_ROW_SIZE + 100] ^= 0x01;  // two rows of one column: past correction
            copy[9 * FDLOGIC_ROW_SIZE + 100] ^= 0x07;
            put_file_on(1, FDLOGIC_INDEX_COPY_NAME, copy);
        } else {
            Index x = index();
            x.entries.back().flags &= UCHAR(~FDLOGIC_LAST_ENTRY_FLAG);
            IndexEntry late = x.entries.back();
            late.name = "late";
            late.flags |= FDLOGIC_LAST_ENTRY_FLAG;
            x.entries.push_back(late);
            put_index(x);
        }
        const fakes::ToolRun r = restore();
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_TRUE(has(r.output, "The index of the set is damaged")) << r.output;
        EXPECT_TRUE(restored("a") == pattern(100, 1));
    }
}

}  // namespace
