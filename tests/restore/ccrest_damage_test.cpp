// Sets that are damaged or crafted: hostile names, the floppy drives' own bindings under the
// target, entries the backup left incomplete, damaged blocks, entries pointing past the set, EA
// records over the limits, and a damaged index. Whatever the set holds, nothing is written
// outside the target, nothing partial is left, and what can be restored is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../media/fdlogic_index_bytes.h"
#include "fakes/scratch_dir.h"
#include "media/reed.h"
#include "restore_fixture.h"

namespace {

using namespace resttest;
using fakes::pattern;

// Every path below `root`, relative to it.
std::set<std::string> listing_of(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string());
    return out;
}

class RestoreDamage : public RestoreTest {
  protected:
    // The path of the item the steps work on ("\\DIR\\FILE").
    static std::string current_item() {
        char item[CCREST_PATHSIZE];
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, item,
                         FALSE);
        return item;
    }
};

// Names that would lead out of the target, or that the index reader had to cut, are refused
// with their item, and so is everything below a refused directory; the good entries beside them
// are restored and nothing appears outside the target.
TEST_F(RestoreDamage, HostileNamesAreRefusedAndNothingLeavesTheTarget) {
    fs::create_directories(target / "inner");
    ASSERT_TRUE(platform::DriveTable::instance().bind_drive('C', (target / "inner").string()));
    const std::string long255(255, 'n'), long256(256, 'n'), long320(320, 'm');
    std::vector<Item> root = {
        file("good", bytes_of("good")),
        file(".", bytes_of("dot")),
        file("", bytes_of("empty")),
        file("a/b", bytes_of("slash")),
        file("..\\escape", bytes_of("backslash")),
        file(std::string("nul\0inside", 10), bytes_of("nul")),
        file(long255, bytes_of("255 is allowed")),
        file(long256, bytes_of("too long")),
        file(long320, bytes_of("cut by the reader")),
        folder("..", {file("escaped", bytes_of("below a refused folder")),
                      folder("sub", {file("deeper", bytes_of("deeper"))})}),
        folder("fine", {file("inside", bytes_of("inside"))}),
    };
    write_tree(root);
    // Everything in the scratch folder outside the target.
    auto outside = [&] {
        std::set<std::string> out;
        for (const std::string& p : listing_of(dir)) {
            if (p.rfind("target", 0) != 0) out.insert(p);
        }
        return out;
    };
    const std::set<std::string> outside_before = outside();

    RestoreDriver driver = restore_all();
    EXPECT_EQ(read_file(target / "inner" / "good"), "good");
    EXPECT_EQ(read_file(target / "inner" / long255), "255 is allowed");
    EXPECT_EQ(read_file(target / "inner" / "fine" / "inside"), "inside");
    EXPECT_EQ(listing_of(target), (std::set<std::string>{"inner", "inner/good", "inner/" + long255,
                                                         "inner/fine", "inner/fine/inside"}));
    EXPECT_EQ(outside(), outside_before);

    // Refused: the seven bad files, the bad folder "..", the file and folder below it and the
    // file below that; each as an invalid name, with its path.
    const auto refused = driver.of(CCREST_RC_INVALID_NAME);
    EXPECT_EQ(refused.size(), 11u);
    EXPECT_EQ(driver.events.size(), refused.size());
    std::set<std::string> paths;
    for (const auto& e : refused) paths.insert(e.info);
    EXPECT_TRUE(paths.count("C:\\..\\escaped"));
    EXPECT_TRUE(paths.count("C:\\..\\sub\\deeper"));
    EXPECT_TRUE(paths.count("C:\\a/b"));
}

// The default A: lies in the default C: (the user's home): a set holding that folder must not
// restore into it, over the very disks being read.
TEST_F(RestoreDamage, TheFloppyDrivesOwnBindingsUnderTheTargetAreRefused) {
    write_tree({file("before", bytes_of("restored")),
                folder("sets", {folder("A", {file("DISK001.IMG", bytes_of("not a disk"))}),
                                file("note", bytes_of("beside the binding"))})});
    // The image-set folder moves under the target, where the set says its files belong.
    const fs::path binding = target / "sets" / "A";
    fs::create_directories(target / "sets");
    fs::rename(set_dir, binding);
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', binding.string()));
    const std::string disk_before = read_file(binding / "DISK001.IMG");

    RestoreDriver driver = restore_all();
    EXPECT_EQ(read_file(target / "before"), "restored");
    EXPECT_EQ(read_file(target / "sets" / "note"), "beside the binding");
    EXPECT_TRUE(read_file(binding / "DISK001.IMG") == disk_before);
    const auto refused = driver.of(CCREST_RC_INVALID_NAME);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].info, "C:\\sets\\A");
    EXPECT_EQ(refused[1].info, "C:\\sets\\A\\DISK001.IMG");
}

// An entry the backup left after its source was opened (state 3) may be incomplete: it is
// reported and neither created nor put over an existing file.
// Entries the backup recorded incomplete (state 3) and files stored as they were read while they
// changed (state 5) hold all the data the backup wrote of them: they are restored, each with a
// note that says which it is.
TEST_F(RestoreDamage, EntriesRecordedIncompleteOrChangingAreRestoredAndNoted) {
    Item partial = file("partial", bytes_of("first half only"));
    partial.state = CCREST_STATE_INCOMPLETE;
    Item changed = file("changed", bytes_of("as it was read"));
    changed.state = CCREST_STATE_CHANGED;
    write_tree({partial, changed, file("whole", bytes_of("whole"))});
    write_file(target / "partial", "the user's file");
    std::vector<std::pair<CCREST_NOTE, std::string>> notes;
    set_ccrest_note([&](CCREST_NOTE kind, const std::string& path) { notes.emplace_back(kind, path); });

    RestoreDriver driver = restore_all();
    set_ccrest_note(nullptr);
    EXPECT_EQ(driver.codes(), std::vector<ULONG>{});
    EXPECT_EQ(read_file(target / "partial"), "first half only");
    EXPECT_EQ(read_file(target / "changed"), "as it was read");
    EXPECT_EQ(read_file(target / "whole"), "whole");
    // A file that replaced one is noted when it is in place, with its batch.
    std::sort(notes.begin(), notes.end());
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].first, CCREST_NOTE::kIncomplete);
    EXPECT_EQ(notes[0].second, "C:\\partial");
    EXPECT_EQ(notes[1].first, CCREST_NOTE::kChanged);
    EXPECT_EQ(notes[1].second, "C:\\changed");
    EXPECT_TRUE(temporary_files().empty());
}

// A block damaged beyond correction in the middle of one file: that file is skipped (its old
// version stays, no partial file appears), the files before and after it are restored.
TEST_F(RestoreDamage, AnUncorrectableBlockSkipsOnlyItsEntry) {
    const std::vector<BYTE> big = pattern(100000, 3);  // blocks 1 to 4 when stored
    write_tree(
        {file("before", bytes_of("before")), file("big", big), file("after", bytes_of("after"))}, 3,
        FDLOGIC_COMPR_NONE);
    // Rows 2 and 9 of one column changed: two errors in a column are more than the check rows
    // correct (the case the format document gives).
    std::vector<BYTE> block = file_on(1, "BLK00003.CVB");
    ASSERT_EQ(block.size(), FDLOGIC_BLOCK_SIZE);
    block[2 * 1024 + 17] ^= 0x01;
    block[9 * 1024 + 17] ^= 0x07;
    put_file_on(1, "BLK00003.CVB", block);
    write_file(target / "big", "old version");

    ASSERT_EQ(open_session(), CCREST_RC_OK);
    select_all();
    RestoreDriver driver(session);
    bool checked = false;
    driver.before_step = [&](const char* step) {
        if (std::string(step) != "next" || current_item() != "\\big") return;
        // The skipped item has let go of its target: another program may open it again.
        HFILE hf = 0;
        ULONG action = 0;
        EXPECT_EQ(DosOpen("C:\\big", &hf, &action, 0, FILE_NORMAL,
                          OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                          OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr),
                  NO_ERROR);
        if (hf != 0) DosClose(hf);
        checked = true;
    };
    driver.run();
    close_session();
    EXPECT_TRUE(checked);
    EXPECT_EQ(driver.codes(), std::vector<ULONG>{CCREST_RC_CORRUPTED});
    EXPECT_EQ(read_file(target / "before"), "before");
    EXPECT_EQ(read_file(target / "after"), "after");
    EXPECT_EQ(read_file(target / "big"), "old version");
    EXPECT_TRUE(temporary_files().empty());
    ULONG bytes = 0, items = 0;
    ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, &bytes, &items, nullptr, FALSE);
    EXPECT_EQ(items, 2u);
    EXPECT_EQ(bytes, 11u);  // the skipped file's bytes left the count
}

// The final rename of a finished file fails (a folder took the target's name while the file
// was written, or while it waited in its batch to replace the file there): the file is not
// counted as restored, its bytes leave the count, and its temporary file goes. A new file's
// close step answers for it; a replacing file's failure comes when its batch is put in place,
// as a note.
TEST_F(RestoreDamage, AFailedFinalRenameRestoresNothingAndLeavesNoTemporaryFile) {
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
        fs::remove_all(target);
        fs::create_directories(target);
        if (replacing) write_file(target / "a", "old");
        ASSERT_EQ(destroy_ccfilset_dirtree(tree), CCFILSET_RC_OK);
        ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
        write_tree({file("a", bytes_of("aaa")), file("b", bytes_of("bbbb"))});
        std::vector<std::pair<CCREST_NOTE, std::string>> notes;
        set_ccrest_note(
            [&](CCREST_NOTE kind, const std::string& path) { notes.emplace_back(kind, path); });
        ASSERT_EQ(open_session(), CCREST_RC_OK);
        select_all();
        RestoreDriver driver(session);
        driver.before_step = [&](const char* step) {
            if (std::string(step) != (replacing ? "next" : "close") || current_item() != "\\a")
                return;
            if (!fs::is_directory(target / "a")) fs::remove(target / "a");
            fs::create_directories(target / "a" / "inside");
        };
        driver.run();
        ULONG bytes = 0, items = 0;
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, &bytes, &items, nullptr,
                         FALSE);
        close_session();
        set_ccrest_note(nullptr);
        EXPECT_EQ(driver.of(CCREST_RC_ACCESS_DENIED).empty(), replacing);
        using Notes = std::vector<std::pair<CCREST_NOTE, std::string>>;
        const Notes expected =
            replacing ? Notes{{CCREST_NOTE::kNotPlaced, "C:\\a"}} : Notes{};
        EXPECT_EQ(notes, expected);
        EXPECT_TRUE(fs::is_directory(target / "a" / "inside"));
        EXPECT_EQ(read_file(target / "b"), "bbbb");
        EXPECT_TRUE(temporary_files().empty());
        EXPECT_EQ(items, 1u);
        EXPECT_EQ(bytes, 4u);
    }
}

// Files that replace others wait, complete under their temporary names, until a batch of them
// is full; then the batch takes the old files' places together. The batch of a session that
// ends early (a cancel) is put in place too: nothing finished is lost, nothing is left behind.
TEST_F(RestoreDamage, ReplacingFilesArePutInPlaceABatchAtATimeAndWhenTheSessionEnds) {
    const std::size_t n = CCREST_BATCH_FILES + 3;
    std::vector<Item> root;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = "f" + std::to_string(1000 + i);
        root.push_back(file(name, bytes_of("new " + name)));
        write_file(target / name, "old");
    }
    write_tree(root);
    ASSERT_EQ(open_session(), CCREST_RC_OK);
    select_all();
    ULONG done = 0;
    auto content = [&](std::size_t i) { return read_file(target / root[i].name); };
    ASSERT_EQ(code_of(ccrest_find_first_selected(session)), CCREST_RC_OK);
    for (std::size_t i = 0; i + 1 < n; ++i) {  // the last file is left before its close
        ASSERT_EQ(code_of(ccrest_open_restore(session, CCREST_OVERWRITE_YES)), CCREST_RC_OK);
        ASSERT_EQ(code_of(ccrest_restore_file(session)), CCREST_RC_OK);
        ASSERT_EQ(code_of(ccrest_close_restore(session)), CCREST_RC_OK);
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &done, nullptr,
                         FALSE);
        if (i == 0) {
            EXPECT_EQ(content(0), "old") << "a replacing file waits for its batch";
            EXPECT_EQ(done, 0u) << "and counts when it is in place";
        }
        if (i + 1 == CCREST_BATCH_FILES) {
            EXPECT_EQ(content(0), "new " + root[0].name);
            EXPECT_EQ(content(i), "new " + root[i].name);
            EXPECT_EQ(done, ULONG(CCREST_BATCH_FILES));
        }
        ASSERT_EQ(code_of(ccrest_find_next_selected(session)), CCREST_RC_OK);
    }
    ASSERT_EQ(code_of(ccrest_open_restore(session, CCREST_OVERWRITE_YES)), CCREST_RC_OK);
    ASSERT_EQ(code_of(ccrest_restore_file(session)), CCREST_RC_OK);
    EXPECT_EQ(content(n - 2), "old");
    close_session();  // the run is cancelled here
    EXPECT_EQ(content(n - 2), "new " + root[n - 2].name);
    EXPECT_EQ(content(n - 1), "old") << "the file not finished leaves its target alone";
    EXPECT_TRUE(temporary_files().empty());
}

// A set that lies on a hard drive (D:), with an index crafted by hand: an entry whose data the
// index places on a disk the set does not have, or outside its block, is damage of that entry.
class RestoreCraftedIndex : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        set_folder = dir / "d";
        fs::create_directories(set_folder);
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('D', set_folder.string()));
        ASSERT_EQ(set_logical_backup_device('D'), 0u);
        ASSERT_EQ(set_physical_backup_device(6), 0u);
    }
    void put_index(const std::vector<BYTE>& bytes) {
        std::ofstream(set_folder / "BAKINDEX.CVB", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Block `id` holding `data` stored (method 0), with its check rows.
    void put_block(ULONG id, const std::string& data) {
        std::vector<BYTE> block(FDLOGIC_BLOCK_SIZE, 0);
        std::copy(data.begin(), data.end(), block.begin());
        rds_InitReed(FDLOGIC_ROW_SIZE);
        rds_MakeCRC(block.data(), FDLOGIC_BLOCK_ROWS);
        std::ofstream(set_folder / fakes::block_name(id), std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
    fs::path set_folder;
};

TEST_F(RestoreCraftedIndex, DataPlacedOutsideTheSetIsDamageOfItsEntry) {
    auto entry = [](std::string name, ULONG blockid, ULONG offset, ULONG size, UCHAR flags) {
        fdltest::IndexEntry e;
        e.name = std::move(name);
        e.flags = flags;
        e.blockid = blockid;
        e.uncompressedblockoffset = offset;
        e.bytecount = e.filedatalen = size;
        e.diskseqid = 1;
        return e;
    };
    put_block(1, "hello world");
    put_index(fdltest::build_index(
        1, FDLOGIC_COMPR_NONE, 1,
        {entry("ok", 1, 0, 5, 0x07),
         entry("far disk", 1000, 0, 5, 0x07),     // disk 23 of a 1-disk set
         entry("past block", 1, 40000, 5, 0x07),  // beyond the block's bytes
         entry("block zero", 0, 0, 5, 0x07), entry("also ok", 1, 6, 5, 0x47)}));
    RestoreDriver driver = restore_all();
    EXPECT_EQ(driver.codes(),
              (std::vector<ULONG>{CCREST_RC_CORRUPTED, CCREST_RC_CORRUPTED, CCREST_RC_CORRUPTED}));
    EXPECT_EQ(read_file(target / "ok"), "hello");
    EXPECT_EQ(read_file(target / "also ok"), "world");
    EXPECT_FALSE(fs::exists(target / "far disk"));
    EXPECT_FALSE(fs::exists(target / "past block"));
    EXPECT_TRUE(temporary_files().empty());
}

// EA records over the format's limits make their item's EAs unreadable: the data is restored,
// none of its EAs is written, and the other items keep theirs.
TEST_F(RestoreDamage, EARecordsOverTheLimitsAreUnreadableEAsOfTheirItem) {
    use_set(3);
    ASSERT_EQ(set_physical_backup_device(map_ccconfg_mediaid_to_device(3)), 0u);
    struct Ea {
        std::string name;
        ULONG declared;           // the length the EA record gives
        std::vector<BYTE> value;  // the bytes written for it
        ULONG eastate;
    };
    struct File {
        std::string name;
        std::vector<Ea> eas;
    };
    const std::vector<BYTE> v10(10, 'v');
    const std::vector<File> files = {
        {"good", {{"one", 10, v10, 1}, {"two", 10, v10, 1}}},
        {"long name", {{"ok", 10, v10, 1}, {std::string(256, 'x'), 10, v10, 1}}},
        {"longer than held", {{"short", 100, v10, 1}}},
        {"not complete", {{"cut", 10, v10, 3}}},
        {"value too long", {{"huge", 70000, std::vector<BYTE>(70000, 'h'), 1}}},
        {"list too long",
         {{"a", 60000, std::vector<BYTE>(60000, 'a'), 1},
          {"b", 60000, std::vector<BYTE>(60000, 'b'), 1},
          {"c", 60000, std::vector<BYTE>(60000, 'c'), 1}}},
        {"after", {{"fine", 10, v10, 1}}},
    };
    ULONG disks = 0;
    ASSERT_EQ(init_fdlogic('A', &vol, FDLOGIC_CMD_WRITE, FDLOGIC_COMPR_LZS, 3, &disks),
              FDLOGIC_RC_OK);
    for (std::size_t n = 0; n < files.size(); ++n) {
        const File& f = files[n];
        const std::vector<BYTE> data = bytes_of("data of " + f.name);
        FDLOGIC_HFILE fh = nullptr;
        ASSERT_EQ(openwrite_fdlogic_file(vol, &fh, f.name.c_str(), ULONG(f.name.size()),
                                         n + 1 == files.size() ? 0x47 : 0x07, 0x20, 0, 0, 0,
                                         ULONG(data.size())),
                  FDLOGIC_RC_OK);
        put(fh, data);
        for (const Ea& ea : f.eas) {
            FDLOGIC_HEA hea = nullptr;
            ASSERT_EQ(
                openwrite_fdlogic_ea(fh, ea.name.c_str(), ULONG(ea.name.size()), ea.declared, &hea),
                FDLOGIC_RC_OK);
            put(hea, ea.value);
            ASSERT_EQ(close_fdlogic_ea(fh, hea, ea.eastate), FDLOGIC_RC_OK);
        }
        ASSERT_EQ(close_fdlogic_file(vol, fh, 0), FDLOGIC_RC_OK);
    }
    finish_set();

    RestoreDriver driver = restore_all();
    std::vector<std::string> failed;
    for (const auto& e : driver.of(CCREST_RC_EA_FAILED)) failed.push_back(e.info);
    EXPECT_EQ(failed,
              (std::vector<std::string>{"C:\\long name", "C:\\longer than held", "C:\\not complete",
                                        "C:\\value too long", "C:\\list too long"}));
    EXPECT_EQ(driver.events.size(), failed.size());
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(read_file(target / f.name), "data of " + f.name);
    }
    EXPECT_EQ(xattr_names(target / "good"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(xattr_names(target / "after"), std::vector<std::string>{"fine"});
    EXPECT_TRUE(xattr_names(target / "long name").empty());
    EXPECT_TRUE(xattr_names(target / "list too long").empty());
}

// An index cut short on the last disk. With its copy intact (or damaged in one row of each
// piece) the set opens whole through the copy and the log says so; with the copy damaged beyond
// correction too, the set still opens, says it is damaged, and the complete entries before the
// cut are restored: the ones after it are not guessed. An index whose header is lost beside a
// copy that counts one entry too many: the copy yields more, and the log says both are damaged.
TEST_F(RestoreDamage, ADamagedIndexIsReadThroughItsCopyOrOffersTheEntriesBeforeTheDamage) {
    struct Case {
        const char* what;
        int copy_rows_hit;   // rows of the copy's piece overwritten
        bool header_lost;    // the index's header overwritten (else the index is cut short)
        bool count_too_big;  // the copy's header counts one entry more (check rows made anew)
        ULONG code;
        const char* line;  // the log line, or null for none
        bool three;        // the last entry is restored
    };
    const Case cases[] = {
        {"copy intact", 0, false, false, CCREST_RC_OK,
         "The index BAKINDEX.CVB of the set is damaged; it was read from its copy BAKINDEX.CVR "
         "(0 rows corrected).",
         true},
        {"copy with one damaged row", 1, false, false, CCREST_RC_OK,
         "The index BAKINDEX.CVB of the set is damaged; it was read from its copy BAKINDEX.CVR "
         "(1 row corrected).",
         true},
        {"copy beyond correction", 2, false, false, CCREST_RC_SET_DAMAGED, nullptr, false},
        {"header lost, copy miscounted", 0, true, true, CCREST_RC_SET_DAMAGED,
         "The index BAKINDEX.CVB of the set and its copy BAKINDEX.CVR are both damaged; the "
         "entries before the damage are read from the copy (0 rows corrected).",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        fs::create_directories(target);
        fs::remove_all(dir / "set");
        write_tree({file("one", bytes_of("1")),
                    folder("dir", {file("two", bytes_of("2")), file("three", bytes_of("3"))})});
        std::vector<BYTE> index = file_on(1, "BAKINDEX.CVB");
        ASSERT_FALSE(index.empty());
        if (c.header_lost) {
            std::fill_n(index.begin(), 16, BYTE(0));
        } else {
            index.resize(index.size() - 4);  // inside the last entry ("three")
        }
        put_file_on(1, "BAKINDEX.CVB", index);
        if (c.count_too_big) {
            std::vector<BYTE> copy = file_on(1, "BAKINDEX.CVR");
            ASSERT_EQ(copy.size(), 32768u);
            copy[12] += 1;
            rds_MakeCRC(copy.data(), 32);
            put_file_on(1, "BAKINDEX.CVR", copy);
        }
        for (int row = 0; row < c.copy_rows_hit; ++row) {
            patch_file_on(1, "BAKINDEX.CVR", ULONG(row * 1024), std::vector<BYTE>(1024, 0xA5));
        }
        std::vector<std::string> log;
        set_ccrest_log([&log](const std::string& line) { log.push_back(line); });
        ASSERT_EQ(open_session(), c.code);
        set_ccrest_log(nullptr);
        EXPECT_EQ(ccrest_set_damaged(session), c.code == CCREST_RC_SET_DAMAGED ? TRUE : FALSE);
        EXPECT_EQ(log, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        select_all();
        RestoreDriver driver(session);
        driver.run();
        close_session();
        destroy_ccfilset_dirtree(tree);
        ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
        EXPECT_TRUE(driver.events.empty());
        EXPECT_EQ(read_file(target / "one"), "1");
        EXPECT_EQ(read_file(target / "dir" / "two"), "2");
        EXPECT_EQ(fs::exists(target / "dir" / "three"), c.three);
    }
}

}  // namespace
