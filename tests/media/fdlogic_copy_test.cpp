// The index's protected copy "BAKINDEX.CVR" through the floppy logical layer: written beside the
// index in checked pieces, read in the index's place when the index is damaged, corrected,
// salvaged when both are damaged, and told by the state query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/host_tools.h"
#include "fdlogic_fixture.h"
#include "fdlogic_index_bytes.h"
#include "media/reed.h"

namespace {

namespace fs = std::filesystem;
using fakes::pattern;
using fdltest::entry;
using fdltest::FdlogicDisks;
using fdltest::TestEntry;

constexpr ULONG kPiece = 29696;     // index bytes per piece of the copy
constexpr ULONG kBlock = 32768;     // bytes per piece on the disk
constexpr ULONG kRecord = 52 + 96;  // an entry record of many_entries()
constexpr char kEndText[] = "this is the end of the data compression buffer";

// 500 files with 96-byte names: an index of 74 016 bytes, three pieces of the copy.
std::vector<TestEntry> many_entries() {
    std::vector<TestEntry> out;
    for (int i = 0; i < 500; ++i) {
        std::string name = std::to_string(100000 + i).substr(1) + std::string(91, 'n');
        out.push_back(entry(std::move(name), pattern(1 + i % 300, i)));
    }
    return out;
}

// The complete entries an index cut after `bytes` bytes holds.
ULONG entries_before(std::size_t bytes) { return ULONG((bytes - 16) / kRecord); }

class FdlogicIndexCopy : public FdlogicDisks {
  protected:
    FDLOGIC_INDEXSTATE state() {
        FDLOGIC_INDEXSTATE s;
        EXPECT_EQ(query_fdlogic_indexstate('A', &s), FDLOGIC_RC_OK);
        return s;
    }

    struct Opened {
        ULONG rc = 0;
        ULONG entries = 0;
        bool from_copy = false;
        ULONG rows = 0;
        std::string last;  // name of the last entry
    };
    Opened open_set() {
        Opened o;
        ULONG disks = 0;
        o.rc = init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, media, &disks);
        if (o.rc != FDLOGIC_RC_OK && o.rc != FDLOGIC_RC_INDEX_DAMAGED) return o;
        for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) {
            ++o.entries;
            o.last = e->name;
        }
        o.from_copy = vol->indexcopy == TRUE;
        o.rows = vol->indexcopyrows;
        deinit_fdlogic(vol);
        vol = nullptr;
        return o;
    }

    // A 1.44 MB set of many_entries() on disk 1, with the bytes of its index and copy.
    void write_many() {
        use_set(3, 1);
        set = many_entries();
        write_set(set, FDLOGIC_COMPR_LZS);
        index = file_on(1, "BAKINDEX.CVB");
        copy = file_on(1, "BAKINDEX.CVR");
    }
    std::vector<TestEntry> set;
    std::vector<BYTE> index, copy;

    // Overwrites row `row` of piece `piece` of the copy on disk 1.
    void hit_copy(ULONG piece, ULONG row, BYTE junk = 0xA5) {
        patch_file_on(1, "BAKINDEX.CVR", piece * kBlock + row * 1024,
                      std::vector<BYTE>(1024, junk));
    }
};

// The data areas of the copy's pieces, each checked to be a valid block first.
std::vector<BYTE> pieces_of(const std::vector<BYTE>& copy) {
    std::vector<BYTE> data;
    for (std::size_t at = 0; at + kBlock <= copy.size(); at += kBlock) {
        std::vector<BYTE> piece(copy.begin() + at, copy.begin() + at + kBlock);
        EXPECT_EQ(rds_ReadCheck(piece.data(), 32), 0) << "piece at " << at;
        EXPECT_EQ(rds_Correct(piece.data(), 32, 0, 0, 0, 0), 0) << "piece at " << at;
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), copy.begin() + at))
            << "a valid piece needs no correction";
        data.insert(data.end(), piece.begin(), piece.begin() + kPiece);
    }
    return data;
}

// The set of the format description's example: one stored file of 100 bytes. Its index is the
// 78 bytes the description shows, byte for byte as without a copy, and the copy is one piece:
// those bytes, the end text, zeros, and check rows that hold.
TEST_F(FdlogicIndexCopy, TheIndexStaysByteForByteAndItsCopyHoldsTheSameBytesInCheckedPieces) {
    use_set(3, 1);
    TestEntry readme = entry("README.TXT", pattern(100, 1));
    readme.flags = 0x07 | 0x40;
    readme.create_time = readme.read_time = readme.write_time = 0x4A2C8E15;
    write_set({readme}, FDLOGIC_COMPR_NONE);

    fdltest::IndexEntry want;
    want.name = "README.TXT";
    want.flags = 0xC7;
    want.osflags = 0x20;
    want.create_time = want.read_time = want.write_time = 0x4A2C8E15;
    want.diskseqid = 1;
    want.bytecount = want.comprcount = want.filedatalen = 100;
    want.blockid = 1;
    const std::vector<BYTE> small = fdltest::build_index(1, 0, 1, {want});
    ASSERT_EQ(small.size(), 78u);
    EXPECT_EQ(file_on(1, "BAKINDEX.CVB"), small);

    const std::vector<BYTE> small_copy = file_on(1, "BAKINDEX.CVR");
    ASSERT_EQ(small_copy.size(), kBlock);
    std::vector<BYTE> stream(kPiece, 0);
    std::copy(small.begin(), small.end(), stream.begin());
    std::memcpy(stream.data() + small.size(), kEndText, sizeof kEndText - 1);
    EXPECT_EQ(pieces_of(small_copy), stream);
    EXPECT_EQ(files_on(1), fdltest::with_index(fdltest::blocks(1, 1)));

    // Three pieces: the index fills the first two and part of the third.
    fs::remove_all(dir / "set");
    write_many();
    ASSERT_EQ(index.size(), 16u + 500 * kRecord);
    ASSERT_EQ(copy.size(), 3 * kBlock);
    const std::vector<BYTE> data = pieces_of(copy);
    EXPECT_TRUE(std::equal(index.begin(), index.end(), data.begin()));
    EXPECT_EQ(std::memcmp(data.data() + index.size(), kEndText, sizeof kEndText - 1), 0);
    EXPECT_TRUE(
        std::all_of(data.begin() + index.size() + 46, data.end(), [](BYTE b) { return b == 0; }));

    const FDLOGIC_INDEXSTATE s = state();
    EXPECT_EQ(s.index.state, FDLOGIC_INDEX_CLEAN);
    EXPECT_EQ(s.index.entries, 500u);
    EXPECT_EQ(s.copy.state, FDLOGIC_INDEX_CLEAN);
    EXPECT_EQ(s.copy.entries, 500u);
    EXPECT_EQ(s.copy.rows, 0u);
    const Opened o = open_set();
    EXPECT_EQ(o.rc, FDLOGIC_RC_OK);
    EXPECT_FALSE(o.from_copy);
}

// The index damaged the ways a disk damages a file: every entry reads back exactly through the
// copy, also when the copy itself lost one row of each of its pieces.
TEST_F(FdlogicIndexCopy, TheSetReadsBackThroughTheCopyWhenTheIndexIsDamaged) {
    write_many();
    struct Case {
        const char* what;
        std::size_t keep;    // bytes of the index left (the rest cut off)
        ULONG at, size;      // bytes of the index overwritten with 0xEE
        bool hit_copy_rows;  // one row of each piece of the copy overwritten too
    };
    const Case cases[] = {
        {"one sector overwritten", index.size(), 40 * 512, 512, false},
        {"the header's sector overwritten", index.size(), 0, 512, false},
        {"the last sector overwritten", index.size(), ULONG(index.size() - 512), 512, false},
        {"cut short by a sector", index.size() - 512, 0, 0, false},
        {"one sector overwritten, one row of each piece of the copy too", index.size(), 40 * 512,
         512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> damaged(index.begin(), index.begin() + c.keep);
        std::fill_n(damaged.begin() + c.at, c.size, BYTE(0xEE));
        put_file_on(1, "BAKINDEX.CVB", damaged);
        put_file_on(1, "BAKINDEX.CVR", copy);
        if (c.hit_copy_rows) {
            for (ULONG piece = 0; piece < 3; ++piece) hit_copy(piece, piece * 7 + 3);
        }
        const ULONG rows = c.hit_copy_rows ? 3 : 0;

        const FDLOGIC_INDEXSTATE s = state();
        EXPECT_EQ(s.index.state, FDLOGIC_INDEX_UNREADABLE);
        EXPECT_EQ(s.copy.state, rows != 0 ? FDLOGIC_INDEX_CORRECTED : FDLOGIC_INDEX_CLEAN);
        EXPECT_EQ(s.copy.rows, rows);
        EXPECT_EQ(s.copy.entries, 500u);
        const Opened o = open_set();
        EXPECT_EQ(o.rc, FDLOGIC_RC_OK);
        EXPECT_TRUE(o.from_copy);
        EXPECT_EQ(o.rows, rows);
        read_and_compare(set);
    }
}

// Both damaged: the one that yields more complete entries is taken, with the damaged index's
// status; the index on a tie, and nothing when neither yields an entry.
TEST_F(FdlogicIndexCopy, WhenBothAreDamagedTheOneWithMoreCompleteEntriesIsSalvaged) {
    write_many();
    const ULONG in_first_piece = entries_before(kPiece);  // 200
    struct Case {
        const char* what;
        std::size_t keep;  // bytes of the index left
        ULONG bad_piece;   // piece of the copy beyond correction (two rows hit)
        ULONG rc;
        ULONG entries;
        bool from_copy;
    };
    const Case cases[] = {
        {"index cut early", 10000, 1, FDLOGIC_RC_INDEX_DAMAGED, in_first_piece, true},
        {"index cut late", 60000, 1, FDLOGIC_RC_INDEX_DAMAGED, entries_before(60000), false},
        {"the same entries from both", kPiece, 1, FDLOGIC_RC_INDEX_DAMAGED, in_first_piece, false},
        {"index cut inside its header, copy's first piece lost", 10, 0, FDLOGIC_RC_BAD_MEDIA, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file_on(1, "BAKINDEX.CVB", std::vector<BYTE>(index.begin(), index.begin() + c.keep));
        put_file_on(1, "BAKINDEX.CVR", copy);
        hit_copy(c.bad_piece, 4);
        hit_copy(c.bad_piece, 9, 0x3C);

        const FDLOGIC_INDEXSTATE s = state();
        EXPECT_EQ(s.index.state, FDLOGIC_INDEX_UNREADABLE);
        EXPECT_EQ(s.copy.state, FDLOGIC_INDEX_UNREADABLE);
        EXPECT_EQ(s.copy.entries, c.bad_piece == 0 ? 0 : in_first_piece);
        const Opened o = open_set();
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.entries, c.entries);
        EXPECT_EQ(o.from_copy, c.from_copy);
        if (c.entries != 0) {
            EXPECT_EQ(o.last, set[c.entries - 1].name);
        }
    }
}

// What the query and the opening make of absent files: a set without a copy (as written before
// the copy existed) reads as before; a copy without its index opens nothing; the query answers
// with a volume open too.
TEST_F(FdlogicIndexCopy, AbsentFilesAreToldAndACopyAloneOpensNothing) {
    use_set(1, 1);
    const std::vector<TestEntry> set = {entry("A", pattern(5000, 1)), entry("B", pattern(9, 2))};
    write_set(set, FDLOGIC_COMPR_LZS);
    ULONG disks = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, media, &disks), FDLOGIC_RC_OK);
    FDLOGIC_INDEXSTATE s = state();
    EXPECT_EQ(s.index.state, FDLOGIC_INDEX_CLEAN);
    EXPECT_EQ(s.copy.state, FDLOGIC_INDEX_CLEAN);
    EXPECT_EQ(vol->first_entry->next->name, std::string("B")) << "the volume's list is untouched";
    deinit_fdlogic(vol);
    vol = nullptr;

    delete_file_on(1, "BAKINDEX.CVR");
    s = state();
    EXPECT_EQ(s.index.state, FDLOGIC_INDEX_CLEAN);
    EXPECT_EQ(s.copy.state, FDLOGIC_INDEX_ABSENT);
    read_and_compare(set);

    put_file_on(1, "BAKINDEX.CVR", std::vector<BYTE>{});  // an empty copy: unreadable
    const std::vector<BYTE> index = file_on(1, "BAKINDEX.CVB");
    put_file_on(1, "BAKINDEX.CVB", std::vector<BYTE>(index.begin(), index.end() - 1));
    s = state();
    EXPECT_EQ(s.copy.state, FDLOGIC_INDEX_UNREADABLE);
    EXPECT_EQ(open_set().rc, FDLOGIC_RC_INDEX_DAMAGED);

    delete_file_on(1, "BAKINDEX.CVB");
    write_set(set, FDLOGIC_COMPR_LZS);
    delete_file_on(1, "BAKINDEX.CVB");
    s = state();
    EXPECT_EQ(s.index.state, FDLOGIC_INDEX_ABSENT);
    EXPECT_EQ(s.copy.state, FDLOGIC_INDEX_CLEAN);
    EXPECT_EQ(open_set().rc, FDLOGIC_RC_NOT_FOUND);
}

// An outside FAT reader lists both files of the index disk and copies them out unchanged.
TEST_F(FdlogicIndexCopy, MtoolsSeesTheIndexAndItsCopy) {
    const std::string mcopy = fakes::find_tool("mcopy");
    if (mcopy.empty()) GTEST_SKIP() << "mcopy (mtools) is not installed";
    write_many();
    const fs::path image = disk_path(1);
    for (const char* name : {"BAKINDEX.CVB", "BAKINDEX.CVR"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / name;
        const fakes::ToolRun r =
            fakes::run_tool("MTOOLS_SKIP_CHECK=1 " + mcopy + " -n -i '" + image.string() +
                            "' ::" + name + " '" + out.string() + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(fakes::read_file(out), file_on(1, name));
    }
}

}  // namespace
