// The floppy logical layer on floppy image sets: where blocks and disks begin and end, the
// index on the last disk, failed disk writes and their rewrite, damaged blocks, and reads that
// load no more blocks than they need.
#include "media/fdlogic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/abort.h"
#include "fakes/files.h"
#include "fakes/forwarding_drive.h"
#include "fakes/patterns.h"
#include "fdlogic_fixture.h"
#include "fdlogic_index_bytes.h"
#include "media/cvcompr.h"
#include "media/fdlogic_pipe.h"
#include "media/lzs.h"
#include "media/reed.h"
#include "platform/doserror.h"

namespace {

namespace fs = std::filesystem;
using fakes::block_name;
using fakes::pattern;
using fdltest::blocks;
using fdltest::entry;
using fdltest::FdlogicDisks;
using fdltest::index_files;
using fdltest::TestEa;
using fdltest::TestEntry;
using fdltest::with_index;

// --- Index on the disks -------------------------------------------------------------------

TEST_F(FdlogicDisks, TheIndexOfOneEntryHoldsHeaderRecordAndNameAndFlagsItLast) {
    use_set(1, 1);
    write_set({entry("README.TXT", pattern(100, 1))}, FDLOGIC_COMPR_NONE);
    const std::vector<BYTE> index = file_on(1, "BAKINDEX.CVB");
    ASSERT_EQ(index.size(), 16u + 52 + 10);
    EXPECT_EQ(index[16], 7);
    EXPECT_EQ(index[16 + 5], 0x07 | 0x80);

    write_set({entry("A", {}), entry("B", {})}, FDLOGIC_COMPR_NONE);
    const std::vector<BYTE> two = file_on(1, "BAKINDEX.CVB");
    ASSERT_EQ(two.size(), 16u + 2 * 53);
    EXPECT_EQ(two[16 + 5], 0x07);
    EXPECT_EQ(two[16 + 53 + 5], 0x07 | 0x80);
}

// The worked example of docs/format.md, section 4, byte for byte: one file that is the whole
// root listing (the backup program's flags 0x47) and the whole index (0x80 added here).
TEST_F(FdlogicDisks, TheFormatDocumentsWorkedExampleIsWhatTheWriterWrites) {
    use_set(1, 1);
    TestEntry readme = entry("README.TXT", pattern(100, 1));
    readme.flags = 0x47;
    readme.create_time = readme.read_time = readme.write_time = 0x4A2C8E15;
    write_set({readme}, FDLOGIC_COMPR_NONE);
    const std::vector<BYTE> documented = {
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0xc7, 0x20, 0x15, 0x8e, 0x2c,
        0x4a, 0x15, 0x8e, 0x2c, 0x4a, 0x15, 0x8e, 0x2c, 0x4a, 0x64, 0x00, 0x00, 0x00,
        0x64, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a,
        0x00, 0x00, 0x00, 0x52, 0x45, 0x41, 0x44, 0x4d, 0x45, 0x2e, 0x54, 0x58, 0x54,
    };
    EXPECT_EQ(file_on(1, "BAKINDEX.CVB"), documented);
}

// Method 0 stores the stream as it is, so every position in the index follows from the sizes:
// an entry that starts at stream offset S lies in block S / 29 696 + 1 at offset S % 29 696.
TEST_F(FdlogicDisks, TheWrittenIndexEqualsTheOneBuiltByHandFromTheByteTables) {
    use_set(1, 1);
    std::vector<TestEntry> entries = {
        entry("EMPTY", {}),
        entry("A.TXT", pattern(1000, 2),
              {{"EA.ONE", pattern(10, 3), 1}, {"EA.TWO", {}, 2}, {"EA.THREE", pattern(300, 4), 3}}),
        entry("BIG.DAT", pattern(29696 * 12 + 17, 5)),
        entry("DIR", {}),
        entry("TAIL", pattern(5000, 6), {{".LONGNAME", pattern(40000, 7), 9}}),
    };
    entries[3].flags = 0x27;
    entries[3].osflags = 0x1210;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].create_time = 0x34000000 + ULONG(i);
        entries[i].read_time = 0x35000000 + ULONG(i);
        entries[i].write_time = 0x36000000 + ULONG(i);
        entries[i].filestate = ULONG(i) % 3;
    }
    write_set(entries, FDLOGIC_COMPR_NONE);

    std::vector<fdltest::IndexEntry> want;
    ULONG offset = 0;
    auto place = [&](auto& rec, ULONG size) {
        rec.blockid = offset / 29696 + 1;
        rec.blockoffset = rec.uncompressedblockoffset = offset % 29696;
        rec.diskseqid = (rec.blockid - 1) / 11 + 1;
        rec.bytecount = rec.comprcount = size;
        offset += size;
    };
    for (const TestEntry& e : entries) {
        fdltest::IndexEntry r;
        r.name = e.name;
        r.flags = e.flags;
        r.osflags = e.osflags;
        r.create_time = e.create_time;
        r.read_time = e.read_time;
        r.write_time = e.write_time;
        r.filedatalen = ULONG(e.data.size());
        r.filestate = e.filestate;
        place(r, ULONG(e.data.size()));
        for (const TestEa& ea : e.eas) {
            fdltest::IndexEa a;
            a.name = ea.name;
            a.eadatalen = ULONG(ea.value.size());
            a.eastate = ea.eastate;
            place(a, ULONG(ea.value.size()));
            r.eas.push_back(a);
        }
        want.push_back(r);
    }
    want.back().flags |= 0x80;
    const ULONG last_disk = (offset / 29696) / 11 + 1;
    ASSERT_EQ(last_disk, 2u);
    EXPECT_EQ(file_on(2, "BAKINDEX.CVB"), fdltest::build_index(1, 0, last_disk, want));
    EXPECT_TRUE(file_on(1, "BAKINDEX.CVB").empty());

    // Read back through the lists: attributes keep their low 8 bits, EAs their order.
    read_and_compare(entries);
}

TEST_F(FdlogicDisks, AnIndexOfAnotherVersionOrNoIndexOpensNoVolume) {
    use_set(1, 1);
    write_set({entry("X", pattern(10, 1))}, FDLOGIC_COMPR_LZS);
    delete_file_on(1, "BAKINDEX.CVR");  // the index alone decides here
    ULONG disks = 0;
    const BYTE two[] = {2};
    patch_file_on(1, "BAKINDEX.CVB", 0, two);
    vol = reinterpret_cast<FDLOGIC_HVOLUME>(1);
    EXPECT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_BAD_VERSION);
    EXPECT_EQ(vol, nullptr);
    const BYTE one[] = {1};
    patch_file_on(1, "BAKINDEX.CVB", 0, one);
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
    EXPECT_EQ(disks, 1u);
    EXPECT_EQ(vol->comprid, FDLOGIC_COMPR_LZS);
    deinit_fdlogic(vol);
    delete_file_on(1, "BAKINDEX.CVB");
    vol = reinterpret_cast<FDLOGIC_HVOLUME>(1);
    EXPECT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_NOT_FOUND);
    EXPECT_EQ(vol, nullptr);
}

// A 360 KB disk has 11 slots; a small index and its copy take two. Data ending in block 9
// leaves them two; data ending in block 10 leaves one, and both go to disk 2 together.
TEST_F(FdlogicDisks, TheSpaceCheckAtBlocksNineAndTenOfA360KSet) {
    use_set(1, 1);
    const std::vector<TestEntry> nine = {entry("NINE", pattern(8 * 29696 + 100, 1))};
    write_set(nine, FDLOGIC_COMPR_NONE);
    EXPECT_EQ(index_moves, 0);
    EXPECT_EQ(files_on(1), with_index(blocks(1, 9)));
    read_and_compare(nine);

    fs::remove_all(dir / "set");
    use_set(1, 1);
    const std::vector<TestEntry> ten = {entry("TEN", pattern(9 * 29696 + 100, 2))};
    ULONG disks = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "TEN", 3, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    put(fh, ten[0].data);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    ASSERT_EQ(flush_fdlogic_mediabuffer(vol), FDLOGIC_RC_OK);
    EXPECT_EQ(vol->blockid, 10);
    EXPECT_EQ(querry_fdlogic_indexusage(vol), FDLOGIC_RC_DISK_FULL);
    EXPECT_EQ(vol->diskseqid, 2u);
    EXPECT_EQ(querry_fdlogic_indexusage(vol), FDLOGIC_RC_OK);
    ULONG rc;
    while ((rc = write_fdlogic_indexfile(vol)) != FDLOGIC_RC_OK) {
        ASSERT_EQ(settle(rc), FDLOGIC_RC_UNFORMATTED);  // disk 2 arrives blank
    }
    deinit_fdlogic(vol);
    vol = nullptr;
    EXPECT_EQ(files_on(1), blocks(1, 10));
    EXPECT_EQ(files_on(2), index_files());
    const std::vector<BYTE> index = file_on(2, "BAKINDEX.CVB");
    ASSERT_GE(index.size(), 16u);
    EXPECT_EQ(index[8], 2);
    read_and_compare(ten);
    // The copy on disk 2 carries the set alone: the index read through it.
    patch_file_on(2, "BAKINDEX.CVB", 8, std::vector<BYTE>(4, 0xEE));
    read_and_compare(ten);
}

// --- Blocks and disks ------------------------------------------------------------------------

TEST_F(FdlogicDisks, StreamsOfMethodZeroFillBlocksToTheLastByte) {
    struct Case {
        ULONG size;
        std::vector<std::string> disk1, disk2;
    };
    const Case cases[] = {
        {29696, with_index(blocks(1, 1)), {}},
        {29697, with_index(blocks(1, 2)), {}},
        // Block 13 ends exactly at the last byte: block 14 stays empty and unwritten, blocks 12
        // and 13 of the last disk are written.
        {13 * 29696, blocks(1, 11), with_index(blocks(12, 13))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        fs::remove_all(dir / "set");
        use_set(1, 1);
        const std::vector<TestEntry> set = {entry("S", pattern(c.size, 3))};
        write_set(set, FDLOGIC_COMPR_NONE);
        EXPECT_EQ(files_on(1), c.disk1);
        if (!c.disk2.empty()) {
            EXPECT_EQ(files_on(2), c.disk2);
        }
        read_and_compare(set);
    }
}

TEST_F(FdlogicDisks, TheBlockAfterTheLastSlotStartsTheNextDisk) {
    for (ULONG media : {1u, 3u}) {
        SCOPED_TRACE(media);
        fs::remove_all(dir / "set");
        use_set(media, 2);
        const ULONG m = find_fdlogic_mediatype(media)->maxblockid;
        const std::vector<BYTE> data = pattern(m * 29696 + 10, 4);
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 0, media, &disks), FDLOGIC_RC_OK);
        FDLOGIC_HFILE fh = nullptr;
        ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "F", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
        ULONG disk = 0, taken = 0;
        // The disk is written the moment its last block is complete.
        EXPECT_EQ(write_fdlogic_file(fh, data.data(), m * 29696, &disk, &taken),
                  FDLOGIC_RC_DISK_FULL);
        EXPECT_EQ(taken, m * 29696);
        EXPECT_EQ(disk, 2u);
        EXPECT_EQ(files_on(1), blocks(1, m));
        EXPECT_EQ(fh->curblockid, m + 1);
        EXPECT_EQ(fh->blockstart, vol->mediabuffer);
        EXPECT_EQ(fh->blockpos, vol->mediabuffer);
        // Nothing written changes nothing.
        const FDLOGIC_FILE before = *fh;
        EXPECT_EQ(write_fdlogic_file(fh, data.data(), 0, &disk, &taken), FDLOGIC_RC_OK);
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(std::memcmp(&before, fh, sizeof before), 0);
        EXPECT_EQ(write_fdlogic_file(fh, data.data() + m * 29696, 10, &disk, &taken),
                  FDLOGIC_RC_OK);
        ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
        finish_set();
        EXPECT_EQ(files_on(2), with_index({block_name(m + 1)}));
        read_and_compare({entry("F", data)});
    }
}

TEST_F(FdlogicDisks, AWrongMediaTypeWritesNothingAndTheRewriteWritesTheWholeDisk) {
    use_set(3);
    format_disk(1, 2);  // a 720 KB disk in the drive of a 1.44 MB set
    const std::vector<BYTE> data = pattern(44 * 29696 + 500, 5);
    ULONG disks = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 0, 3, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "F", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    ULONG disk = 0, taken = 0;
    EXPECT_EQ(write_fdlogic_file(fh, data.data(), ULONG(data.size()), &disk, &taken),
              FDLOGIC_RC_WRONG_MEDIA);
    EXPECT_EQ(taken, 44u * 29696);
    EXPECT_EQ(disk, 1u);
    EXPECT_TRUE(files_on(1).empty());
    // The right disk: everything the buffer held goes onto it.
    format_disk(1, 3);
    EXPECT_EQ(rewrite_fdlogic_file(fh, &disk), FDLOGIC_RC_OK);
    EXPECT_EQ(disk, 2u);
    EXPECT_EQ(files_on(1), blocks(1, 44));
    // A second rewrite has nothing left to write and skips no disk.
    EXPECT_EQ(rewrite_fdlogic_file(fh, &disk), FDLOGIC_RC_OK);
    EXPECT_EQ(disk, 2u);
    put(fh, std::span(data).subspan(taken));
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    finish_set();
    read_and_compare({entry("F", data)});
}

TEST_F(FdlogicDisks, AFileClosedWhileItsDiskIsUnwrittenStillGetsTheDiskWrittenFirst) {
    use_set(1);
    format_disk(1, 2);  // wrong type: the disk write fails
    const std::vector<BYTE> first = pattern(11 * 29696, 6), second = pattern(5000, 7);
    ULONG disks = 0, disk = 0, taken = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "ONE", 3, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    EXPECT_EQ(write_fdlogic_file(fh, first.data(), ULONG(first.size()), &disk, &taken),
              FDLOGIC_RC_WRONG_MEDIA);
    EXPECT_EQ(taken, first.size());
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    format_disk(1, 1);
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "TWO", 3, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    EXPECT_EQ(vol->current_entry->blockid, 12u);
    EXPECT_EQ(vol->current_entry->diskseqid, 2u);
    EXPECT_EQ(write_fdlogic_file(fh, second.data(), ULONG(second.size()), &disk, &taken),
              FDLOGIC_RC_DISK_FULL);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(files_on(1), blocks(1, 11));
    put(fh, second);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    finish_set();
    read_and_compare({entry("ONE", first), entry("TWO", second)});
}

TEST_F(FdlogicDisks, ACompressedStreamOnFourThreadsSurvivesAFailedDisk) {
    use_set(1);
    format_disk(1, 2);  // wrong type: the first disk write fails
    set_fdlogic_threads(4);
    std::vector<BYTE> data = pattern(300'001, 10);
    // More than the workers may hold ahead of the layout, so that the disk fills during the
    // writes.
    const std::vector<BYTE> text = fakes::sample_data(
        "text", 4 * fdlogic_detail::kSegmentsPerThread * fdlogic_detail::kSegment + 500'003, 11);
    data.insert(data.end(), text.begin(), text.end());
    ULONG disks = 0, disk = 0, taken = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, FDLOGIC_COMPR_LZS, 1, &disks),
              FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "F", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    std::span<const BYTE> rest(data);
    ULONG rc = FDLOGIC_RC_OK;
    while (!rest.empty() && rc != FDLOGIC_RC_WRONG_MEDIA) {
        rc = write_fdlogic_file(fh, rest.data(), ULONG(std::min<std::size_t>(rest.size(), 65536)),
                                &disk, &taken);
        rest = rest.subspan(taken);
    }
    ASSERT_EQ(rc, FDLOGIC_RC_WRONG_MEDIA);
    EXPECT_TRUE(files_on(1).empty());
    // Nothing lands behind the unwritten disk until it is written.
    EXPECT_EQ(write_fdlogic_file(fh, rest.data(), ULONG(rest.size()), &disk, &taken),
              FDLOGIC_RC_WRONG_MEDIA);
    EXPECT_EQ(taken, 0u);
    format_disk(1, 1);
    EXPECT_EQ(rewrite_fdlogic_file(fh, &disk), FDLOGIC_RC_OK);
    EXPECT_EQ(disk, 2u);
    EXPECT_FALSE(files_on(1).empty());
    put(fh, rest);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    finish_set();
    EXPECT_GT(fdlogic_detail::pipe_peak_bytes(), 0u);
    set_fdlogic_threads(0);
    read_and_compare({entry("F", data)});
}

TEST_F(FdlogicDisks, ADiskFillingInsideAnEaValueLeavesTheNextDiskItsFullSlots) {
    use_set(1, 1);
    const std::vector<BYTE> data = pattern(10 * 29696 + 29000, 8), value = pattern(2000, 9);
    ULONG disks = 0, disk = 0, taken = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "F", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    put(fh, data);
    FDLOGIC_HEA hea = nullptr;
    ASSERT_EQ(openwrite_fdlogic_ea(fh, "E", 1, 2000, &hea), FDLOGIC_RC_OK);
    EXPECT_EQ(write_fdlogic_ea(hea, value.data(), 2000, &disk, &taken), FDLOGIC_RC_DISK_FULL);
    EXPECT_EQ(taken, 696u);
    EXPECT_EQ(disk, 2u);
    put(hea, std::span(value).subspan(696));
    ASSERT_EQ(close_fdlogic_ea(fh, hea, 0), FDLOGIC_RC_OK);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    // Disk 2 takes exactly 11 blocks more: 1 304 bytes of the EA are in block 12 already.
    const std::vector<BYTE> fill = pattern(11 * 29696 - 1304, 10), tail = pattern(3, 11);
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "G", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    EXPECT_EQ(write_fdlogic_file(fh, fill.data(), ULONG(fill.size()), &disk, &taken),
              FDLOGIC_RC_UNFORMATTED);  // disk 2 arrives blank
    format_disk(2, 1);
    EXPECT_EQ(rewrite_fdlogic_file(fh, &disk), FDLOGIC_RC_OK);
    EXPECT_EQ(disk, 3u);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "H", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    put(fh, tail);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    finish_set();
    EXPECT_EQ(files_on(2), blocks(12, 22));
    EXPECT_EQ(files_on(3), with_index({block_name(23)}));
    read_and_compare({entry("F", data, {{"E", value, 0}}), entry("G", fill), entry("H", tail)});
}

TEST_F(FdlogicDisks, LzsBlocksTakeInNoMoreThanTheMediaBufferHolds) {
    use_set(1, 1);
    std::vector<BYTE> zeros(2 * 1024 * 1024 + 10, 0);
    write_set({entry("ZEROS", zeros)}, FDLOGIC_COMPR_LZS);
    // 2 097 162 bytes at most 368 640 per block: six blocks, however well zeros compress.
    EXPECT_EQ(files_on(1), with_index(blocks(1, 6)));
    read_and_compare({entry("ZEROS", zeros)});
}

// --- Failures while writing -------------------------------------------------------------------

// The drive of A: as the file calls see it, with write faults switched on by the test. The
// media query and the disk selection still reach the real image set.
class FaultyDrive : public fakes::ForwardingDrive {
  public:
    FaultyDrive(std::unique_ptr<platform::FloppyDrive> inner, const APIRET& error,
                const ULONG& from)
        : ForwardingDrive(std::move(inner)), error_(error), from_(from) {}
    APIRET write_sectors(const platform::FloppyGeometry& g, ULONG f,
                         std::span<const BYTE> d) override {
        if (error_ != 0 && f >= from_) return error_;
        return ForwardingDrive::write_sectors(g, f, d);
    }

  private:
    const APIRET& error_;
    const ULONG& from_;
};

class FdlogicFaults : public FdlogicDisks {
  protected:
    void SetUp() override {
        FdlogicDisks::SetUp();
        platform::set_floppy_opener([this](char letter) -> std::unique_ptr<platform::FloppyDrive> {
            auto inner = platform::open_floppy_drive(letter);
            if (!inner) return nullptr;
            return std::make_unique<FaultyDrive>(std::move(inner), error, from);
        });
    }
    APIRET error = 0;  // error of the failing writes, 0 = none fail
    ULONG from = 0;    // first sector whose writes fail
};

// A 360 KB disk: boot sector, two FATs of 2 sectors, 7 root directory sectors; data from 12.
constexpr ULONG k360DataSector = 12;

TEST_F(FdlogicFaults, BlockFileWriteFailuresMapToTheirStatuses) {
    use_set(1, 1);
    const std::vector<BYTE> block = pattern(32768, 12);
    struct Case {
        APIRET error;
        ULONG from;
        ULONG rc;
        bool file_left;
    };
    const Case cases[] = {
        // The data refused as write protected: 18, and the half-written file is deleted.
        {ERROR_WRITE_PROTECT, k360DataSector, FDLOGIC_RC_WRITE_PROTECTED, false},
        {ERROR_WRITE_FAULT, k360DataSector, FDLOGIC_RC_WRITE_ERROR, false},
        // The file cannot even be created: 18 on a write-protected disk, else 14.
        {ERROR_WRITE_PROTECT, 0, FDLOGIC_RC_WRITE_PROTECTED, false},
        {ERROR_DISK_FULL, 0, FDLOGIC_RC_WRITE_ERROR, false},
        {0, 0, FDLOGIC_RC_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        error = c.error;
        from = c.from;
        EXPECT_EQ(write_fdlogic_mediabuf('A', block.data(), 1, 1, 1), c.rc);
        error = 0;
        const std::vector<std::string> files = files_on(1);
        EXPECT_EQ(std::count(files.begin(), files.end(), "BLK00001.CVB"), c.file_left ? 1 : 0);
    }
    EXPECT_EQ(file_on(1, "BLK00001.CVB"), block);
}

TEST_F(FdlogicFaults, DiskChecksBeforeWriting) {
    use_set(1);
    const std::vector<BYTE> block = pattern(32768, 13);
    // Disk 1 is blank (never formatted), disk 2 formatted for another type, disk 3 absent from a
    // drive that holds one image that does not exist.
    EXPECT_EQ(write_fdlogic_mediabuf('A', block.data(), 1, 1, 1), FDLOGIC_RC_UNFORMATTED);
    format_disk(2, 3);
    EXPECT_EQ(write_fdlogic_mediabuf('A', block.data(), 12, 12, 1), FDLOGIC_RC_WRONG_MEDIA);
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', (dir / "none.img").string()));
    EXPECT_EQ(write_fdlogic_mediabuf('A', block.data(), 1, 1, 1), FDLOGIC_RC_NOT_READY);
}

TEST_F(FdlogicFaults, TheAbortFlagStopsAfterTheBlockFileBeingWritten) {
    use_set(1, 1);
    const std::vector<BYTE> blocks3 = pattern(3 * 32768, 14);
    set_abort_status(TRUE);
    EXPECT_EQ(write_fdlogic_mediabuf('A', blocks3.data(), 1, 3, 1), FDLOGIC_RC_ABORTED);
    set_abort_status(FALSE);
    EXPECT_EQ(files_on(1), blocks(1, 1));
    EXPECT_EQ(write_fdlogic_mediabuf('A', blocks3.data(), 1, 3, 1), FDLOGIC_RC_OK);
    EXPECT_EQ(files_on(1), blocks(1, 3));
}

TEST_F(FdlogicFaults, AFailedIndexWriteLeavesNoIndexAndCanBeRepeated) {
    use_set(1, 1);
    ULONG disks = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "F", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
    put(fh, pattern(100, 15));
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    ASSERT_EQ(flush_fdlogic_mediabuffer(vol), FDLOGIC_RC_OK);
    ASSERT_EQ(querry_fdlogic_indexusage(vol), FDLOGIC_RC_OK);
    // The index's writes fail, then only the copy's (after block 1's 64 sectors and the index's
    // cluster of two): neither leaves a file behind.
    for (const ULONG failing : {k360DataSector, k360DataSector + 66}) {
        SCOPED_TRACE(failing);
        error = ERROR_WRITE_FAULT;
        from = failing;
        EXPECT_EQ(write_fdlogic_indexfile(vol), FDLOGIC_RC_WRITE_ERROR);
        error = 0;
        EXPECT_EQ(files_on(1), blocks(1, 1));
    }
    EXPECT_EQ(write_fdlogic_indexfile(vol), FDLOGIC_RC_OK);
    EXPECT_EQ(files_on(1), with_index(blocks(1, 1)));
    EXPECT_EQ(file_on(1, "BAKINDEX.CVB").size(), 16u + 53);
}

// The last block's unit is ended once, however often the flush is repeated after a failure.
TEST_F(FdlogicDisks, ARepeatedFlushEndsTheLastUnitOnlyOnce) {
    std::string text;
    while (text.size() < 50000)
        text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size());
    const std::vector<BYTE> data(text.begin(), text.end());
    for (ULONG method : {FDLOGIC_COMPR_LZS, FDLOGIC_COMPR_NONE}) {
        SCOPED_TRACE(method);
        fs::remove_all(dir / "set");
        use_set(1);
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, method, 1, &disks), FDLOGIC_RC_OK);
        FDLOGIC_HFILE fh = nullptr;
        ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "T", 1, 7, 0x20, 0, 0, 0, 0), FDLOGIC_RC_OK);
        ULONG disk = 0, taken = 0;
        ASSERT_EQ(write_fdlogic_file(fh, data.data(), ULONG(data.size()), &disk, &taken),
                  FDLOGIC_RC_OK);
        ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
        EXPECT_EQ(flush_fdlogic_mediabuffer(vol), FDLOGIC_RC_UNFORMATTED);
        EXPECT_EQ(flush_fdlogic_mediabuffer(vol), FDLOGIC_RC_UNFORMATTED);
        format_disk(1, 1);
        finish_set();
        read_and_compare({entry("T", data)});
    }
}

// --- Reading ----------------------------------------------------------------------------------

// Text of words in no fixed order: compresses, but not into one block.
std::vector<BYTE> text_bytes(std::size_t size) { return fakes::sample_data("text", size); }

TEST_F(FdlogicDisks, OneOverwrittenRowIsCorrectedSilently) {
    for (UCHAR row : {0, 13, 28, 29, 31}) {
        SCOPED_TRACE(int(row));
        fs::remove_all(dir / "set");
        use_set(1, 1);
        const std::vector<TestEntry> set = {entry("T", text_bytes(300000))};
        write_set(set, FDLOGIC_COMPR_LZS);
        const std::vector<BYTE> junk(1024, 0xA5);
        patch_file_on(1, "BLK00002.CVB", row * 1024u, junk);
        read_and_compare(set);

        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
        FDLOGIC_HFILE fh = nullptr;
        ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
        fh->blockid = 2;
        EXPECT_EQ(read_fdlogic_mediabuffer(fh), FDLOGIC_RC_CORRECTED);
        EXPECT_EQ(fh->curblockid, 2u);
        deinit_fdlogic(vol);
        vol = nullptr;
    }
}

// The blocks after the first are decoded ahead on other threads: their outcome (corrected,
// beyond correction) is the one noted and reported when the reader comes to them, and the
// bytes before a block that cannot be read all arrive.
TEST_F(FdlogicDisks, BlocksDecodedAheadKeepTheirOutcome) {
    use_set(1, 1);
    const std::vector<BYTE> data = text_bytes(400000);
    write_set({entry("T", data)}, FDLOGIC_COMPR_LZS);
    ASSERT_GE(files_on(1).size(), 7u);  // six blocks or more and the index
    patch_file_on(1, "BLK00003.CVB", 4 * 1024u, std::vector<BYTE>(1024, 0xA5));
    const std::vector<BYTE> block5 = file_on(1, "BLK00005.CVB");
    const BYTE a[] = {BYTE(block5[2 * 1024 + 77] ^ 0x01)};
    const BYTE b[] = {BYTE(block5[9 * 1024 + 77] ^ 0x07)};
    patch_file_on(1, "BLK00005.CVB", 2 * 1024 + 77, a);
    patch_file_on(1, "BLK00005.CVB", 9 * 1024 + 77, b);

    ULONG disks = 0, disk = 0, got = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
    std::vector<BYTE> buf(data.size()), piece(5000);
    std::size_t have = 0;
    ULONG rc = FDLOGIC_RC_OK;
    while (have < data.size() && rc == FDLOGIC_RC_OK) {
        rc = read_fdlogic_file(fh, piece.data(), ULONG(piece.size()), &disk, &got);
        std::copy_n(piece.begin(), got, buf.begin() + std::ptrdiff_t(have));
        have += got;
    }
    EXPECT_EQ(rc, FDLOGIC_RC_BAD_MEDIA);
    EXPECT_EQ(fh->blockid, 5u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + std::ptrdiff_t(have), data.begin()));
    const FDLOGIC_READCHECK& check = query_fdlogic_readcheck();
    ASSERT_EQ(check.blocks.size(), 5u);
    for (ULONG id : {1u, 2u, 4u}) EXPECT_EQ(check.blocks.at(id).status, FDLOGIC_RC_OK) << id;
    EXPECT_EQ(check.blocks.at(3).status, FDLOGIC_RC_CORRECTED);
    EXPECT_EQ(check.blocks.at(3).rowscorrected, 1u);
    EXPECT_EQ(check.blocks.at(5).status, FDLOGIC_RC_UNCORRECTABLE);
    EXPECT_EQ(check.failures, 1u);
    deinit_fdlogic(vol);
    vol = nullptr;
}

TEST_F(FdlogicDisks, TwoBadBytesInOneColumnMakeTheBlockUnreadable) {
    use_set(1, 1);
    const std::vector<BYTE> data = text_bytes(300000);
    write_set({entry("T", data)}, FDLOGIC_COMPR_LZS);
    std::vector<BYTE> block = file_on(1, "BLK00002.CVB");
    ASSERT_EQ(block.size(), 32768u);
    const ULONG column = 321;
    const BYTE a[] = {BYTE(block[2 * 1024 + column] ^ 0x01)};
    const BYTE b[] = {BYTE(block[9 * 1024 + column] ^ 0x07)};
    patch_file_on(1, "BLK00002.CVB", 2 * 1024 + column, a);
    patch_file_on(1, "BLK00002.CVB", 9 * 1024 + column, b);

    ULONG disks = 0, disk = 0, got = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
    std::vector<BYTE> buf(data.size());
    EXPECT_EQ(read_fdlogic_file(fh, buf.data(), ULONG(buf.size()), &disk, &got),
              FDLOGIC_RC_BAD_MEDIA);
    // What block 1 held was delivered and counted; the position waits at block 2.
    EXPECT_GT(got, 0u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, data.begin()));
    EXPECT_EQ(fh->blockid, 2u);
    EXPECT_EQ(fh->curblockid, 1u);
    EXPECT_EQ(read_fdlogic_mediabuffer(fh), FDLOGIC_RC_UNCORRECTABLE);
    EXPECT_EQ(fh->curblockid, 1u);
}

TEST_F(FdlogicDisks, BlockFilesOfTheWrongSizeOrUndecodableContentAreUnreadable) {
    use_set(1, 1);
    const std::vector<BYTE> data = text_bytes(100);
    write_set({entry("T", data)}, FDLOGIC_COMPR_LZS);
    // A block whose check rows agree with a data area that no encoder wrote: a string that
    // reaches before the start of the unit (long-form offset 2 047 at the first byte).
    std::vector<BYTE> forged(32768, 0);
    forged[0] = 0x80 | 0x3F;  // 1 (string), 0 (long offset), first bits of 2 047
    forged[1] = 0xFF;
    forged[2] = 0x00;
    rds_InitReed(1024);
    rds_MakeCRC(forged.data(), 32);
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        ULONG load;
    };
    const Case cases[] = {
        {"empty", {}, FDLOGIC_RC_READ_ERROR},
        {"one byte short", std::vector<BYTE>(32767, 0), FDLOGIC_RC_READ_ERROR},
        {"one byte long", std::vector<BYTE>(32769, 0), FDLOGIC_RC_READ_ERROR},
        {"undecodable", forged, FDLOGIC_RC_UNCORRECTABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file_on(1, "BLK00001.CVB", c.bytes);
        ULONG disks = 0, disk = 0, got = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
        FDLOGIC_HFILE fh = nullptr;
        ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
        std::vector<BYTE> buf(100);
        EXPECT_EQ(read_fdlogic_file(fh, buf.data(), 100, &disk, &got), FDLOGIC_RC_BAD_MEDIA);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(read_fdlogic_mediabuffer(fh), c.load);
        deinit_fdlogic(vol);
        vol = nullptr;
    }
}

// Loading the block where an EA value begins through the EA handle: the value stands in the
// media buffer at the handle's offset after 2 (intact) and 11 (corrected); 9, 10 and 15 leave
// the buffer's block number as it was, so the next read loads the block again.
TEST_F(FdlogicDisks, AnEaHandleLoadsItsBlockWithTheStatusOfTheBlock) {
    const TestEntry file = entry("F", pattern(29696 + 100, 30), {{"E", pattern(200, 31), 0}});
    const std::string block2 = "BLK00002.CVB";
    struct Case {
        const char* what;
        ULONG status;
        std::function<void()> damage;
    } cases[] = {
        {"intact", FDLOGIC_RC_OK, [] {}},
        {"one row overwritten", FDLOGIC_RC_CORRECTED,
         [&] { patch_file_on(1, block2, 7 * 1024u, std::vector<BYTE>(1024, 0xA5)); }},
        {"two bad bytes in one column", FDLOGIC_RC_UNCORRECTABLE,
         [&] {
             // Unequal errors: two equal ones in a column pass the quick check unseen.
             const std::vector<BYTE> block = file_on(1, block2);
             const BYTE a[] = {BYTE(block[2 * 1024 + 50] ^ 0x01)};
             const BYTE b[] = {BYTE(block[9 * 1024 + 50] ^ 0x07)};
             patch_file_on(1, block2, 2 * 1024 + 50, a);
             patch_file_on(1, block2, 9 * 1024 + 50, b);
         }},
        {"absent", FDLOGIC_RC_NOT_FOUND, [&] { delete_file_on(1, block2); }},
        {"cut short", FDLOGIC_RC_READ_ERROR,
         [&] { put_file_on(1, block2, std::vector<BYTE>(100, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "set");
        use_set(1, 1);
        write_set({file}, FDLOGIC_COMPR_NONE);
        c.damage();

        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
        FDLOGIC_HFILE fh = nullptr;
        ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
        FDLOGIC_HEA hea = nullptr;
        ASSERT_EQ(openread_fdlogic_ea(fh, &hea, vol->first_entry->ealist), FDLOGIC_RC_OK);
        ASSERT_EQ(hea->blockid, 2u);
        ASSERT_EQ(hea->uncompressedblockoffset, 100u);
        const ULONG before = hea->curblockid;
        ASSERT_NE(before, 2u);

        EXPECT_EQ(read_fdlogic_eamediabuffer(hea), c.status);
        if (c.status == FDLOGIC_RC_OK || c.status == FDLOGIC_RC_CORRECTED) {
            EXPECT_EQ(hea->curblockid, 2u);
            ASSERT_GE(hea->mediabuffuncompressedcount, 300u);
            const std::vector<BYTE>& value = file.eas[0].value;
            EXPECT_TRUE(std::equal(value.begin(), value.end(), hea->mediabuffer + 100));
        } else {
            EXPECT_EQ(hea->curblockid, before);
        }
        deinit_fdlogic(vol);
        vol = nullptr;
    }
}

TEST_F(FdlogicDisks, AReadEndingAtTheEndOfABlockOpensNoFurtherBlockFile) {
    use_set(1, 1);
    const std::vector<BYTE> data = pattern(2 * 29696, 16);
    write_set({entry("F", data)}, FDLOGIC_COMPR_NONE);
    delete_file_on(1, "BLK00002.CVB");
    ULONG disks = 0, disk = 0, got = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
    std::vector<BYTE> buf(29696);
    EXPECT_EQ(read_fdlogic_file(fh, buf.data(), 29696, &disk, &got), FDLOGIC_RC_OK);
    EXPECT_EQ(got, 29696u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
    // Only the next byte needs block 2, which is missing from its disk, the disk in the drive:
    // damage, not a request for the disk.
    EXPECT_EQ(read_fdlogic_file(fh, buf.data(), 1, &disk, &got), FDLOGIC_RC_BAD_MEDIA);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(disk, 1u);
}

TEST_F(FdlogicDisks, AnEntryInTheBlockAlreadyLoadedOpensNoFile) {
    use_set(1, 1);
    const std::vector<TestEntry> set = {entry("A", pattern(100, 17), {{"EA", pattern(20, 18), 0}}),
                                        entry("B", pattern(100, 19))};
    write_set(set, FDLOGIC_COMPR_LZS);
    ULONG disks = 0, disk = 0, got = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry), FDLOGIC_RC_OK);
    std::vector<BYTE> buf(100);
    ASSERT_EQ(read_fdlogic_file(fh, buf.data(), 100, &disk, &got), FDLOGIC_RC_OK);
    EXPECT_EQ(buf, set[0].data);
    delete_file_on(1, "BLK00001.CVB");
    // The EA and the next entry come from the media buffer.
    FDLOGIC_HEA hea = nullptr;
    ASSERT_EQ(openread_fdlogic_ea(fh, &hea, vol->first_entry->ealist), FDLOGIC_RC_OK);
    std::vector<BYTE> value(20);
    EXPECT_EQ(read_fdlogic_ea(hea, value.data(), 20, &disk, &got), FDLOGIC_RC_OK);
    EXPECT_EQ(value, set[0].eas[0].value);
    ASSERT_EQ(close_fdlogic_ea(fh, hea, 0), FDLOGIC_RC_OK);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry->next), FDLOGIC_RC_OK);
    EXPECT_EQ(read_fdlogic_file(fh, buf.data(), 100, &disk, &got), FDLOGIC_RC_OK);
    EXPECT_EQ(buf, set[1].data);
}

// With a drive that holds one disk, the layer names the disk it needs.
TEST_F(FdlogicDisks, ABlockOnAnotherDiskAsksForThatDisk) {
    use_set(1, 1);
    const std::vector<BYTE> head = pattern(24 * 29696 + 5, 20), data = pattern(1000, 21);
    write_set({entry("HEAD", head), entry("F", data)}, FDLOGIC_COMPR_NONE);
    auto& table = platform::DriveTable::instance();
    ASSERT_TRUE(table.bind_floppy('A', disk_path(3).string()));
    ULONG disks = 0, disk = 0, got = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_READ, 0, 1, &disks), FDLOGIC_RC_OK);
    EXPECT_EQ(disks, 3u);
    ASSERT_TRUE(table.bind_floppy('A', disk_path(1).string()));
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openread_fdlogic_file(vol, &fh, vol->first_entry->next), FDLOGIC_RC_OK);
    EXPECT_EQ(fh->blockid, 25u);
    std::vector<BYTE> buf(1000);
    EXPECT_EQ(read_fdlogic_file(fh, buf.data(), 1000, &disk, &got), FDLOGIC_RC_NOT_FOUND);
    EXPECT_EQ(disk, 3u);
    ASSERT_TRUE(table.bind_floppy('A', disk_path(3).string()));
    EXPECT_EQ(read_fdlogic_file(fh, buf.data(), 1000, &disk, &got), FDLOGIC_RC_OK);
    EXPECT_EQ(buf, data);
}

}  // namespace
