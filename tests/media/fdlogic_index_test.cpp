// The index file: record layout against a hand-built index, the record readers on damaged and
// hostile input, the space check and the entry and EA lists.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/sandbox.h"
#include "fdlogic_index_bytes.h"
#include "media/fdlogic.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;
using fdltest::build_index;
using fdltest::IndexEa;
using fdltest::IndexEntry;

// A volume opened for writing gives the records a heap; nothing here touches a disk.
class FdlogicIndex : public testing::Test {
  protected:
    void SetUp() override {
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, FDLOGIC_COMPR_NONE, 1, &disks),
                  FDLOGIC_RC_OK);
    }
    void TearDown() override { deinit_fdlogic(vol); }

    FDLOGIC_HVOLENTRY add_entry(const IndexEntry& want) {
        FDLOGIC_HFILE fh = nullptr;
        EXPECT_EQ(openwrite_fdlogic_file(vol, &fh, want.name.data(), ULONG(want.name.size()),
                                         want.flags, want.osflags, want.create_time, want.read_time,
                                         want.write_time, want.filedatalen),
                  FDLOGIC_RC_OK);
        for (const IndexEa& ea : want.eas) {
            FDLOGIC_HEA hea = nullptr;
            EXPECT_EQ(
                openwrite_fdlogic_ea(fh, ea.name.data(), ULONG(ea.name.size()), ea.eadatalen, &hea),
                FDLOGIC_RC_OK);
            EXPECT_EQ(close_fdlogic_ea(fh, hea, ea.eastate), FDLOGIC_RC_OK);
        }
        EXPECT_EQ(close_fdlogic_file(vol, fh, want.filestate), FDLOGIC_RC_OK);
        return vol->current_entry;
    }

    FDLOGIC_HVOLUME vol = nullptr;
};

std::vector<IndexEntry> sample_entries() {
    IndexEntry a;
    a.name = "CONFIG.SYS";
    a.flags = 0x07;
    a.osflags = 0xFFFFFF21;  // only 0x21 travels
    a.create_time = 0x3A000001;
    a.read_time = 0x3A000002;
    a.write_time = 0x3A000003;
    a.filedatalen = 1234;
    a.filestate = 1;
    a.eas = {{"EA.ONE", 10, 1}, {".TYPE", 20, 2}, {"X", 30, 3}};
    IndexEntry b;
    b.name = "OS2";
    b.flags = 0x27;
    b.osflags = 0x10;
    b.filestate = 4;
    return {a, b};
}

TEST_F(FdlogicIndex, WriterMatchesTheHandBuiltIndexByteForByte) {
    std::vector<IndexEntry> entries = sample_entries();
    for (const IndexEntry& e : entries) add_entry(e);

    FDLOGIC_INDEXFILE file;
    ULONG count = 0;
    for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) ++count;
    ASSERT_EQ(write_fdlogic_indexheader(&file, 1, 0, 1, count), FDLOGIC_RC_OK);
    for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) {
        if (e->next == nullptr) e->flags |= FDLOGIC_LAST_ENTRY_FLAG;
        ASSERT_EQ(write_fdlogic_indexentry(&file, e), FDLOGIC_RC_OK);
        for (FDLOGIC_HEAENTRY ea = e->ealist; ea != nullptr; ea = ea->next) {
            ASSERT_EQ(write_fdlogic_eaentry(&file, ea), FDLOGIC_RC_OK);
        }
    }
    // Every entry starts at block 1, offset 0: nothing was written to the stream.
    for (IndexEntry& e : entries) {
        e.diskseqid = 1;
        e.blockid = 1;
        for (IndexEa& ea : e.eas) {
            ea.diskseqid = 1;
            ea.blockid = 1;
        }
    }
    entries.back().flags |= 0x80;
    const std::vector<BYTE> want = build_index(1, 0, 1, entries);
    EXPECT_EQ(file.buffer, want);
    EXPECT_EQ(calculate_fdlogic_indexusage(vol, vol->first_entry), want.size());
    EXPECT_EQ(calculate_fdlogic_eausage(vol->first_entry->ealist), 3 * 37 + 6 + 5 + 1u);
    EXPECT_EQ(calculate_fdlogic_indexusage(vol, nullptr), 16u);
    EXPECT_EQ(calculate_fdlogic_eausage(nullptr), 0u);
}

TEST_F(FdlogicIndex, ReaderTakesBackWhatTheHandBuiltIndexSays) {
    std::vector<IndexEntry> entries = sample_entries();
    entries[0].diskseqid = 2;
    entries[0].bytecount = 70000;
    entries[0].comprcount = 40000;
    entries[0].blockid = 13;
    entries[0].blockoffset = 777;
    entries[0].uncompressedblockoffset = 9999;
    entries[0].eas[1].blockid = 15;
    entries[0].eas[1].uncompressedblockoffset = 5;
    entries[1].flags |= 0x80;
    FDLOGIC_INDEXFILE file;
    file.buffer = build_index(1, 2, 3, entries);
    file.pos = 16;
    FDLOGIC_HVOLENTRY list = nullptr;
    ASSERT_EQ(read_fdlogic_indexentry(&file, &list, 2), FDLOGIC_RC_OK);
    EXPECT_FALSE(file.damaged);
    ASSERT_NE(list, nullptr);
    const FDLOGIC_VOLENTRY& a = *list;
    EXPECT_STREQ(a.name, "CONFIG.SYS");
    EXPECT_EQ(a.namesize, 10u);
    EXPECT_EQ(a.osflags, 0x21u);
    EXPECT_EQ(a.diskseqid, 2u);
    EXPECT_EQ(a.bytecount, 70000u);
    EXPECT_EQ(a.comprcount, 40000u);
    EXPECT_EQ(a.blockid, 13u);
    EXPECT_EQ(a.blockoffset, 777u);
    EXPECT_EQ(a.uncompressedblockoffset, 9999u);
    EXPECT_EQ(a.filedatalen, 1234u);
    EXPECT_EQ(a.filestate, 1u);
    EXPECT_EQ(a.create_time, 0x3A000001u);
    EXPECT_EQ(a.read_time, 0x3A000002u);
    EXPECT_EQ(a.write_time, 0x3A000003u);
    ASSERT_EQ(a.xattrcount, 3);
    std::vector<std::string> names;
    for (FDLOGIC_HEAENTRY ea = a.ealist; ea != nullptr; ea = ea->next) names.push_back(ea->name);
    EXPECT_EQ(names, (std::vector<std::string>{"EA.ONE", ".TYPE", "X"}));
    EXPECT_EQ(a.ealist->next->blockid, 15u);
    EXPECT_EQ(a.ealist->next->uncompressedblockoffset, 5u);
    EXPECT_EQ(a.ealist->next->eadatalen, 20u);
    EXPECT_EQ(a.ealist->next->eastate, 2u);
    ASSERT_NE(a.next, nullptr);
    EXPECT_STREQ(a.next->name, "OS2");
    EXPECT_EQ(a.next->flags, 0x27 | 0x80);
    EXPECT_EQ(a.next->next, nullptr);
}

TEST_F(FdlogicIndex, EntryAndEaListsAnswerInWriteOrderAndEndWithTheirStatus) {
    for (const IndexEntry& e : sample_entries()) add_entry(e);
    char name[64];
    UCHAR flags = 0;
    ULONG osflags = 0, size = 0, compr = 0, neas = 0, disk = 0, state = 0;
    CVTIME_TIMESTAMP ct = 0, rt = 0, wt = 0;
    FDLOGIC_HVOLENTRY e = nullptr;
    ASSERT_EQ(get_fdlogic_first(vol, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt, &size,
                                &compr, &neas, &disk, &state),
              FDLOGIC_RC_OK);
    EXPECT_STREQ(name, "CONFIG.SYS");
    EXPECT_EQ(neas, 3u);
    EXPECT_EQ(state, 1u);

    // The EA chain of an entry is reached through a handle on it.
    FDLOGIC_FILE probe;
    probe.ealist = e->ealist;
    FDLOGIC_HEAENTRY ea = nullptr;
    ULONG ealen = 0, eastate = 0;
    std::vector<std::pair<std::string, ULONG>> seen;
    ULONG rc = get_fdlogic_firstea(&probe, &ea, name, sizeof name, &ealen, &eastate);
    while (rc == FDLOGIC_RC_OK) {
        seen.emplace_back(name, ealen);
        rc = get_fdlogic_nextea(ea, &ea, name, sizeof name, &ealen, &eastate);
    }
    EXPECT_EQ(rc, FDLOGIC_RC_NO_MORE_EAS);
    EXPECT_EQ(ea, nullptr);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, ULONG>>{
                        {"EA.ONE", 10}, {".TYPE", 20}, {"X", 30}}));

    ASSERT_EQ(get_fdlogic_next(e, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt, &size,
                               &compr, &neas, &disk, &state),
              FDLOGIC_RC_OK);
    EXPECT_STREQ(name, "OS2");
    probe.ealist = e->ealist;
    EXPECT_EQ(get_fdlogic_firstea(&probe, &ea, name, sizeof name, &ealen, &eastate),
              FDLOGIC_RC_NO_MORE_EAS);
    EXPECT_EQ(ea, nullptr);
    // The end of the list leaves the outputs alone.
    strcpy(name, "unchanged");
    EXPECT_EQ(get_fdlogic_next(e, &e, name, sizeof name, &flags, &osflags, &ct, &rt, &wt, &size,
                               &compr, &neas, &disk, &state),
              FDLOGIC_RC_END_OF_LIST);
    EXPECT_STREQ(name, "unchanged");
}

TEST_F(FdlogicIndex, NamesAreCopiedBoundedAndAlwaysTerminated) {
    IndexEntry e;
    e.name = "LONGNAME.TXT";
    add_entry(e);
    std::array<char, 8> name;
    name.fill('#');
    ASSERT_EQ(get_fdlogic_first(vol, nullptr, name.data(), 5, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              FDLOGIC_RC_OK);
    EXPECT_STREQ(name.data(), "LONG");
    EXPECT_EQ(name[5], '#');
}

TEST_F(FdlogicIndex, AnEntryTakesAtMost255EasAndItsRecordCountsThem) {
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "F", 1, 0, 0, 0, 0, 0, 0), FDLOGIC_RC_OK);
    for (int i = 0; i < 255; ++i) {
        FDLOGIC_HEA hea = nullptr;
        const std::string n = "EA" + std::to_string(i);
        ASSERT_EQ(openwrite_fdlogic_ea(fh, n.c_str(), ULONG(n.size()), 0, &hea), FDLOGIC_RC_OK);
        ASSERT_EQ(close_fdlogic_ea(fh, hea, 0), FDLOGIC_RC_OK);
    }
    FDLOGIC_HEA hea = nullptr;
    EXPECT_EQ(openwrite_fdlogic_ea(fh, "ONEMORE", 7, 0, &hea), FDLOGIC_RC_NO_MEMORY);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);

    FDLOGIC_INDEXFILE file;
    ASSERT_EQ(write_fdlogic_indexentry(&file, vol->first_entry), FDLOGIC_RC_OK);
    EXPECT_EQ(file.buffer[27], 255);
}

TEST_F(FdlogicIndex, AnEaLeftOpenStillCountsAmongTheRecordsThatFollow) {
    FDLOGIC_HFILE fh = nullptr;
    ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, "F", 1, 0, 0, 0, 0, 0, 0), FDLOGIC_RC_OK);
    FDLOGIC_HEA hea = nullptr;
    ASSERT_EQ(openwrite_fdlogic_ea(fh, "E", 1, 5, &hea), FDLOGIC_RC_OK);
    ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);  // the EA was never closed
    EXPECT_EQ(vol->first_entry->xattrcount, 0);
    FDLOGIC_INDEXFILE file;
    ASSERT_EQ(write_fdlogic_indexentry(&file, vol->first_entry), FDLOGIC_RC_OK);
    EXPECT_EQ(file.buffer[27], 1);
}

// Appending to the entry and EA chains: the new record goes to the tail of the chain that starts
// at the given record, however long it is and wherever in it the given record stands, and a
// record that brings a chain of its own brings it along. The list getters walk the result.
TEST(FdlogicLists, InsertAppendsAtTheTailOfTheChain) {
    char names[5][3] = {"R1", "R2", "R3", "R4", "R5"};
    FDLOGIC_VOLENTRY e[5];
    FDLOGIC_EAENTRY ea[5];
    for (int i = 0; i < 5; ++i) {
        e[i].name = ea[i].name = names[i];
        e[i].namesize = ea[i].namesize = 2;
    }
    e[0].next = &e[1];
    ea[0].next = &ea[1];
    e[3].next = &e[4];
    ea[3].next = &ea[4];
    EXPECT_EQ(insert_fdlogic_volentry(&e[0], &e[2]), FDLOGIC_RC_OK);
    EXPECT_EQ(insert_fdlogic_volentry(&e[1], &e[3]), FDLOGIC_RC_OK);
    EXPECT_EQ(insert_fdlogic_eaentry(&ea[0], &ea[2]), FDLOGIC_RC_OK);
    EXPECT_EQ(insert_fdlogic_eaentry(&ea[1], &ea[3]), FDLOGIC_RC_OK);
    // Nothing to append to, or nothing to append: 2, and the chains stay as they are.
    EXPECT_EQ(insert_fdlogic_volentry(nullptr, &e[0]), FDLOGIC_RC_OK);
    EXPECT_EQ(insert_fdlogic_volentry(&e[0], nullptr), FDLOGIC_RC_OK);
    EXPECT_EQ(insert_fdlogic_eaentry(nullptr, &ea[0]), FDLOGIC_RC_OK);
    EXPECT_EQ(insert_fdlogic_eaentry(&ea[0], nullptr), FDLOGIC_RC_OK);

    const std::vector<std::string> all = {"R1", "R2", "R3", "R4", "R5"};
    FDLOGIC_VOLUME vol;
    vol.first_entry = &e[0];
    std::vector<std::string> seen;
    char name[8];
    FDLOGIC_HVOLENTRY entry = nullptr;
    ULONG rc = get_fdlogic_first(&vol, &entry, name, sizeof name, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    while (rc == FDLOGIC_RC_OK && seen.size() < 10) {
        seen.emplace_back(name);
        rc = get_fdlogic_next(entry, &entry, name, sizeof name, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(rc, FDLOGIC_RC_END_OF_LIST);
    EXPECT_EQ(seen, all);

    FDLOGIC_FILE probe;
    probe.ealist = &ea[0];
    seen.clear();
    FDLOGIC_HEAENTRY cur = nullptr;
    ULONG ealen = 0, eastate = 0;
    rc = get_fdlogic_firstea(&probe, &cur, name, sizeof name, &ealen, &eastate);
    while (rc == FDLOGIC_RC_OK && seen.size() < 10) {
        seen.emplace_back(name);
        rc = get_fdlogic_nextea(cur, &cur, name, sizeof name, &ealen, &eastate);
    }
    EXPECT_EQ(rc, FDLOGIC_RC_NO_MORE_EAS);
    EXPECT_EQ(seen, all);
}

// The space check: the index and its copy must fit into the slots the data left on its disk;
// the two move to the next disk once when they fit only on an empty one; an index too large to
// have its copy beside it on any disk is checked alone; one larger than a disk fits nowhere.
TEST(FdlogicIndexSpace, CheckAnswersByTheRoomTheIndexNeeds) {
    struct Case {
        int entries;
        ULONG namesize;
        ULONG first, second;  // statuses of two checks in a row
        ULONG disk;           // disk the index goes to
        ULONG lastnamesize = 0;  // of the last entry, when it differs
    };
    // A fresh 360 KB volume has its data in block 1: slots 2 to 11 are free (327 680 bytes).
    const Case cases[] = {
        {0, 0, FDLOGIC_RC_OK, FDLOGIC_RC_OK, 1},
        // 148 516 bytes and a copy of 6 pieces, 196 608: 345 124 bytes, more than 10 slots.
        {5, 29700 - 52, FDLOGIC_RC_DISK_FULL, FDLOGIC_RC_OK, 2},
        // 118 816 bytes and a copy of 5 pieces, 163 840: 282 656 bytes.
        {4, 29700 - 52, FDLOGIC_RC_OK, FDLOGIC_RC_OK, 1},
        {9, 32768 - 52, FDLOGIC_RC_OK, FDLOGIC_RC_OK, 1},                // 294 928 bytes
        {10, 32768 - 52, FDLOGIC_RC_DISK_FULL, FDLOGIC_RC_OK, 2},        // 327 696 bytes
        {11, 32768 - 52 - 2, FDLOGIC_RC_DISK_FULL, FDLOGIC_RC_OK, 2},    // 360 442: a whole disk
        {400, 1000, FDLOGIC_RC_WRITE_ERROR, FDLOGIC_RC_WRITE_ERROR, 1},  // 420 816: none
        // 360 448 bytes: the index alone fills a whole disk to the byte, and fits there.
        {11, 32768 - 52, FDLOGIC_RC_DISK_FULL, FDLOGIC_RC_OK, 2, 32700},
        // 163 840 bytes and a copy of 6 pieces, 196 608: the two fill a whole disk to the byte,
        // so the copy stays beside the index (which moves to a disk of its own for it).
        {5, 32768 - 52, FDLOGIC_RC_DISK_FULL, FDLOGIC_RC_OK, 2, 32700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries");
        FDLOGIC_HVOLUME vol = nullptr;
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 0, 1, &disks), FDLOGIC_RC_OK);
        for (int i = 0; i < c.entries; ++i) {
            const ULONG size =
                i + 1 == c.entries && c.lastnamesize != 0 ? c.lastnamesize : c.namesize;
            const std::string name(size, 'N');
            FDLOGIC_HFILE fh = nullptr;
            ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, name.data(), size, 0, 0, 0, 0, 0, 0),
                      FDLOGIC_RC_OK);
            ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
        }
        ASSERT_EQ(flush_fdlogic_mediabuffer(vol), FDLOGIC_RC_OK);  // no data: no disk needed
        EXPECT_EQ(querry_fdlogic_indexusage(vol), c.first);
        EXPECT_EQ(querry_fdlogic_indexusage(vol), c.second);
        EXPECT_EQ(vol->diskseqid, c.disk);
        deinit_fdlogic(vol);
    }
}

// Opening a set whose index is damaged or hostile: a clear status, never a crash or a read
// beyond the file. The index lies on a hard drive here, so no floppy is involved.
class FdlogicHostileIndex : public fakes::Sandbox {
  protected:
    void SetUp() override {
        fakes::Sandbox::SetUp();
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('D', dir.string()));
    }

    // Opens the index `bytes`; the status, and the entries and EAs of the list on success.
    ULONG open(const std::vector<BYTE>& bytes, int& entries, int& eas, ULONG& disks) {
        std::ofstream(dir / "BAKINDEX.CVB", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        FDLOGIC_HVOLUME vol = reinterpret_cast<FDLOGIC_HVOLUME>(1);
        const ULONG rc = init_fdlogic('D', &vol, FDLOGIC_CMD_READ, 0, 3, &disks);
        entries = eas = 0;
        if (rc != FDLOGIC_RC_OK && rc != FDLOGIC_RC_INDEX_DAMAGED) {
            EXPECT_EQ(vol, nullptr);
            return rc;
        }
        EXPECT_EQ(vol->indexdamaged, rc == FDLOGIC_RC_INDEX_DAMAGED ? TRUE : FALSE);
        for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) {
            ++entries;
            for (FDLOGIC_HEAENTRY ea = e->ealist; ea != nullptr; ea = ea->next) ++eas;
        }
        deinit_fdlogic(vol);
        return rc;
    }
};

std::vector<IndexEntry> two_entries() {
    IndexEntry a;
    a.name = "FIRST";
    a.eas = {{"E1", 1}, {"E2", 2}};
    IndexEntry b;
    b.name = "SECOND";
    b.flags = 0x80;
    return {a, b};
}

// A damaged index offers the complete entries before the damage, under a status that says so;
// an index without one complete entry leaves nothing to offer and the set is unreadable.
TEST_F(FdlogicHostileIndex, DamageOffersTheCompleteEntriesBeforeIt) {
    const std::vector<BYTE> good = build_index(1, 2, 3, two_entries());
    const std::size_t first_len = 52 + 5 + 2 * (37 + 2);
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        ULONG rc;
        int entries, eas;
    };
    auto with = [&](auto change) {
        std::vector<BYTE> b = good;
        change(b);
        return b;
    };
    constexpr ULONG kDamaged = FDLOGIC_RC_INDEX_DAMAGED;
    const Case cases[] = {
        {"intact", good, FDLOGIC_RC_OK, 2, 2},
        {"cut inside the second entry", std::vector<BYTE>(good.begin(), good.end() - 3), kDamaged,
         1, 2},
        {"cut inside an EA record", std::vector<BYTE>(good.begin(), good.begin() + 16 + 57 + 20),
         FDLOGIC_RC_BAD_MEDIA, 0, 0},
        {"cut inside the header", std::vector<BYTE>(good.begin(), good.begin() + 10),
         FDLOGIC_RC_BAD_MEDIA, 0, 0},
        {"second record of type 9", with([&](auto& b) { b[16 + first_len] = 9; }), kDamaged, 1, 2},
        {"EA record of type 7", with([&](auto& b) { b[16 + 57] = 7; }), FDLOGIC_RC_BAD_MEDIA, 0, 0},
        {"name size past the end", with([&](auto& b) { fdltest::put_at(b, 16 + 48, 0xFFFFFFF0); }),
         FDLOGIC_RC_BAD_MEDIA, 0, 0},
        {"EA name size past the end",
         with([&](auto& b) { fdltest::put_at(b, 16 + 57 + 33, 0x7FFFFFFF); }), FDLOGIC_RC_BAD_MEDIA,
         0, 0},
        {"more EAs counted than present", with([&](auto& b) { b[16 + 27] = 200; }),
         FDLOGIC_RC_BAD_MEDIA, 0, 0},
        {"second entry's name size past the end",
         with([&](auto& b) { fdltest::put_at(b, 16 + first_len + 48, 0xFFFFFFF0); }), kDamaged, 1,
         2},
        {"entry count far beyond the records",
         with([&](auto& b) { fdltest::put_at(b, 12, 0xFFFFFFFF); }), kDamaged, 2, 2},
        {"entry count below the records", with([&](auto& b) { fdltest::put_at(b, 12, 1); }),
         kDamaged, 1, 2},
        {"method 1", with([&](auto& b) { fdltest::put_at(b, 4, 1); }), FDLOGIC_RC_BAD_MEDIA, 0, 0},
        {"method 3", with([&](auto& b) { fdltest::put_at(b, 4, 3); }), FDLOGIC_RC_BAD_MEDIA, 0, 0},
        {"version 2", with([&](auto& b) { fdltest::put_at(b, 0, 2); }), FDLOGIC_RC_BAD_VERSION, 0,
         0},
        {"empty file", {}, FDLOGIC_RC_BAD_VERSION, 0, 0},
        {"three bytes", {1, 0, 0}, FDLOGIC_RC_BAD_VERSION, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int entries = -1, eas = -1;
        ULONG disks = 0;
        EXPECT_EQ(open(c.bytes, entries, eas, disks), c.rc);
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(eas, c.eas);
    }
}

TEST_F(FdlogicHostileIndex, OpeningHandsOutTheDiskCountAndAMissingIndexLeavesNoVolume) {
    int entries = 0, eas = 0;
    ULONG disks = 0;
    ASSERT_EQ(open(build_index(1, 0, 3, two_entries()), entries, eas, disks), FDLOGIC_RC_OK);
    EXPECT_EQ(disks, 3u);
    fs::remove(dir / "BAKINDEX.CVB");
    // Twice: a failed opening must not keep the module heap from the next one.
    for (int i = 0; i < 2; ++i) {
        FDLOGIC_HVOLUME vol = reinterpret_cast<FDLOGIC_HVOLUME>(1);
        EXPECT_EQ(init_fdlogic('D', &vol, FDLOGIC_CMD_READ, 0, 3, &disks), FDLOGIC_RC_NOT_FOUND);
        EXPECT_EQ(vol, nullptr);
    }
}

TEST(FdlogicMedia, OnlyMediaIdsOneToFourOpenAVolume) {
    for (ULONG cmd : {FDLOGIC_CMD_WRITE, FDLOGIC_CMD_READ}) {
        for (ULONG media : {0u, 5u, 6u, 7u, 8u}) {
            FDLOGIC_HVOLUME vol = reinterpret_cast<FDLOGIC_HVOLUME>(1);
            ULONG disks = 0;
            EXPECT_EQ(init_fdlogic('A', &vol, cmd, 0, media, &disks), FDLOGIC_RC_BAD_MEDIA)
                << "cmd " << cmd << " media " << media;
            EXPECT_EQ(vol, nullptr);
        }
    }
    const ULONG sizes[] = {368640, 737280, 1474560, 1228800};
    const ULONG blocks[] = {11, 22, 44, 37};
    for (ULONG media = 1; media <= 4; ++media) {
        FDLOGIC_HVOLUME vol = nullptr;
        ULONG disks = 0;
        ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 2, media, &disks), FDLOGIC_RC_OK);
        EXPECT_EQ(vol->mediabuffsize, sizes[media - 1]);
        EXPECT_EQ(vol->maxblockid, blocks[media - 1]);
        EXPECT_EQ(vol->endblockid, blocks[media - 1]);
        EXPECT_EQ(vol->blockend - vol->blockstart, 29696);
        deinit_fdlogic(vol);
    }
    // A writing method other than 0 and 2, and a command that opens nothing.
    FDLOGIC_HVOLUME vol = nullptr;
    ULONG disks = 0;
    EXPECT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, 1, 3, &disks), FDLOGIC_RC_BAD_MEDIA);
    EXPECT_EQ(init_fdlogic('A', &vol, 3, 0, 3, &disks), FDLOGIC_RC_OK);
    EXPECT_EQ(vol, nullptr);
    EXPECT_EQ(init_fdlogic('A', &vol, 3, 0, 7, &disks), FDLOGIC_RC_BAD_MEDIA);
}

}  // namespace
