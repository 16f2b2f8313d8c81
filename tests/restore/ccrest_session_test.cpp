// Restoring sets written with the floppy logical layer: whole trees compared byte for byte with
// their times, attributes and EAs; the overwrite policies; links at the target; the statistics.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "restore_fixture.h"

namespace {

using namespace resttest;
using fakes::pattern;

// A time at the two-second resolution of the packed words (what a restored file can carry).
CVTIME_TIMESTAMP at_two_seconds(CVTIME_TIMESTAMP t) {
    FDATE date{};
    FTIME time{};
    cvtime_to_fdatetime(t, &date, &time);
    return cvtime_from_fdatetime(date, time);
}

class RestoreSession : public RestoreTest {
  protected:
    // Every item below `items` is at `dospath` with its bytes, last-write time and EAs, and a
    // file recorded read-only has no write permission.
    void expect_restored(const std::vector<Item>& items, const std::string& dospath,
                         const fs::path& host) {
        for (const Item& i : items) {
            const std::string path = dospath + "\\" + i.name;
            const fs::path place = host / i.name;
            SCOPED_TRACE(path);
            ASSERT_TRUE(i.dir ? fs::is_directory(place) : fs::is_regular_file(place));
            if (!i.dir) {
                EXPECT_TRUE(read_file(place) == std::string(i.data.begin(), i.data.end()));
                EXPECT_EQ(
                    (fs::status(place).permissions() & fs::perms::owner_write) == fs::perms::none,
                    i.readonly);
            }
            EXPECT_EQ(written_at(path), at_two_seconds(i.written));
            for (const TestEa& ea : i.eas) {
                EXPECT_TRUE(xattr(place, ea.name) == std::string(ea.value.begin(), ea.value.end()))
                    << ea.name;
            }
            EXPECT_EQ(xattr_names(place).size(), i.eas.size());
            if (i.dir) expect_restored(i.children, path, place);
        }
    }

    static std::size_t count_items(const std::vector<Item>& items) {
        std::size_t n = 0;
        for (const Item& i : items) n += 1 + count_items(i.children);
        return n;
    }
    static std::size_t count_bytes(const std::vector<Item>& items) {
        std::size_t n = 0;
        for (const Item& i : items) n += i.data.size() + count_bytes(i.children);
        return n;
    }
};

std::vector<Item> sample_tree() {
    Item text = file(
        "read me.txt", bytes_of("a text file with a space in its name\n"),
        {{"type", bytes_of(std::string("\xFD\xFF\x05\x00plain", 9))}, {"note", bytes_of("n")}});
    text.written = stamp(2021, 6, 15, 12, 34, 56);
    Item dot = file(".profile", bytes_of("export X=1\n"));
    dot.hidden = true;
    Item ro = file("ro.txt", bytes_of("read only"), {{"kept", bytes_of("with its EA")}});
    ro.readonly = true;
    Item deeper = folder("deeper", {file("z.txt", bytes_of("zzz"))});
    deeper.written = stamp(2019, 3, 4, 5, 6, 8);
    Item docs = folder(
        "docs", {file("a.txt", bytes_of("aaa")), folder("deep", {deeper}), folder("empty dir")});
    docs.written = stamp(2018, 7, 8, 9, 10, 12);
    docs.eas = {{"folder", bytes_of("ea of a folder"), CCREST_EASTATE_COMPLETE}};
    return {
        text,
        dot,
        file("empty.bin", {}),
        file("Gr\xC3\xBC\xC3\x9F"
             "e \xE2\x82\xAC.txt",
             bytes_of("utf-8 name")),
        file("big.bin", pattern(700000, 7), {{"after", pattern(1500, 8)}}),
        ro,
        docs,
        folder("emptytop"),
    };
}

// A tree across three 360 KB disks (stored), restored byte for byte with its times (folders
// too: their contents do not leave them with the time of the restore), attributes and EAs.
TEST_F(RestoreSession, RestoresATreeByteForByteWithTimesAttributesAndEAs) {
    const std::vector<Item> root = sample_tree();
    write_tree(root, 1, FDLOGIC_COMPR_NONE);
    EXPECT_TRUE(fs::exists(disk_path(3)));  // the big file spans disks
    RestoreDriver driver = restore_all();
    EXPECT_TRUE(driver.events.empty()) << std::hex << driver.events.front().code;
    expect_restored(root, "C:", target);
    EXPECT_TRUE(temporary_files().empty());

    ULONG files = 0, full = 0, part = 0, selected = 0, bytes = 0, items = 0;
    ccrest_get_stats(tree, &files, &full, &part, &selected, &bytes, &items, nullptr, FALSE);
    EXPECT_EQ(items, count_items(root));
    EXPECT_EQ(bytes, count_bytes(root));
    EXPECT_EQ(selected, count_bytes(root));

    // The time as the host keeps it is the local time that was backed up.
    struct stat st {};
    ASSERT_EQ(::stat((target / "read me.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, host_seconds(2021, 6, 15, 12, 34, 56));
}

TEST_F(RestoreSession, LzsSetsAndOnlyTheSelectionAreRestored) {
    const std::vector<Item> root = sample_tree();
    write_tree(root, 3, FDLOGIC_COMPR_LZS);
    ASSERT_EQ(open_session(), CCREST_RC_OK);
    ASSERT_EQ(select_ccfilset_file(node_at("\\docs\\deep\\deeper\\z.txt"), nullptr, 0, 1),
              CCFILSET_RC_OK);
    ASSERT_EQ(select_ccfilset_file(node_at("\\big.bin"), nullptr, 0, 1), CCFILSET_RC_OK);
    RestoreDriver driver(session);
    driver.run();
    close_session();
    EXPECT_TRUE(driver.events.empty());
    EXPECT_TRUE(read_file(target / "big.bin") ==
                std::string(root[4].data.begin(), root[4].data.end()));
    EXPECT_EQ(read_file(target / "docs" / "deep" / "deeper" / "z.txt"), "zzz");
    EXPECT_FALSE(fs::exists(target / "read me.txt"));
    EXPECT_FALSE(fs::exists(target / "docs" / "a.txt"));
    EXPECT_FALSE(fs::exists(target / "emptytop"));
}

TEST_F(RestoreSession, NothingSelectedIsSaid) {
    write_tree({file("a", bytes_of("a"))});
    ASSERT_EQ(open_session(), CCREST_RC_OK);
    RestoreDriver driver(session);
    driver.run();
    EXPECT_EQ(driver.codes(), std::vector<ULONG>{CCREST_RC_NOTHING_SELECTED});
}

// The three policies (and Prompt) on an existing file older, newer and of the same time as the
// backup copy. If Newer replaces only a file older than the backup copy.
TEST_F(RestoreSession, OverwritePoliciesOnOlderNewerAndEqualFiles) {
    Item f = file("f.txt", bytes_of("from the backup"));
    f.written = stamp(2022, 2, 1, 10, 0, 0);
    write_tree({f});
    struct Case {
        const char* what;
        ULONG policy;
        std::time_t existing_time;
        bool prompt_yes;
        bool replaced;
        std::vector<ULONG> codes;
    };
    const std::time_t older = host_seconds(2022, 1, 1, 10, 0, 0);
    const std::time_t newer = host_seconds(2022, 3, 1, 10, 0, 0);
    const std::time_t equal = host_seconds(2022, 2, 1, 10, 0, 1);  // same two-second slot
    const Case cases[] = {
        {"Yes, older", CCREST_OVERWRITE_YES, older, false, true, {}},
        {"Yes, newer", CCREST_OVERWRITE_YES, newer, false, true, {}},
        {"No, older", CCREST_OVERWRITE_NO, older, false, false, {CCREST_RC_NOT_OVERWRITTEN}},
        {"If Newer, older", CCREST_OVERWRITE_IFNEWER, older, false, true, {}},
        {"If Newer, newer",
         CCREST_OVERWRITE_IFNEWER,
         newer,
         false,
         false,
         {CCREST_RC_NOT_OVERWRITTEN}},
        {"If Newer, equal",
         CCREST_OVERWRITE_IFNEWER,
         equal,
         false,
         false,
         {CCREST_RC_NOT_OVERWRITTEN}},
        {"Prompt, answered No",
         CCREST_OVERWRITE_PROMPT,
         newer,
         false,
         false,
         {CCREST_RC_FILE_EXISTS}},
        {"Prompt, answered Yes",
         CCREST_OVERWRITE_PROMPT,
         newer,
         true,
         true,
         {CCREST_RC_FILE_EXISTS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(target / "f.txt", "kept");
        const timespec times[2] = {{c.existing_time, 0}, {c.existing_time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (target / "f.txt").c_str(), times, 0), 0);
        ASSERT_EQ(open_session(), CCREST_RC_OK);
        select_all();
        RestoreDriver driver(session);
        driver.policy = c.policy;
        std::string asked;
        driver.overwrite = [&](const std::string& path) {
            asked = path;
            return c.prompt_yes;
        };
        driver.run();
        ULONG items = 0;
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &items, nullptr,
                         FALSE);
        close_session();
        EXPECT_EQ(driver.codes(), c.codes);
        EXPECT_EQ(read_file(target / "f.txt"), c.replaced ? "from the backup" : "kept");
        EXPECT_EQ(items, c.replaced ? 1u : 0u);
        EXPECT_EQ(asked, c.policy == CCREST_OVERWRITE_PROMPT ? "C:\\f.txt" : "");
        EXPECT_TRUE(temporary_files().empty());
        ASSERT_EQ(destroy_ccfilset_dirtree(tree), CCFILSET_RC_OK);
        ASSERT_EQ(create_ccfilset_dirtree(&tree), CCFILSET_RC_OK);
    }
}

// A symbolic link at the target is replaced, never followed; a hard link at the target is
// replaced as a name, so its other name keeps the old content.
TEST_F(RestoreSession, LinksAtTheTargetAreReplacedNotWrittenThrough) {
    write_tree({file("linked", bytes_of("new")), file("hard", bytes_of("new too")),
                folder("sub", {file("x", bytes_of("x"))})});
    write_file(dir / "outside", "outside");
    fs::create_symlink(dir / "outside", target / "linked");
    write_file(target / "hard", "old");
    ASSERT_EQ(::link((target / "hard").c_str(), (dir / "other-name").c_str()), 0);
    // A folder on the way that is a link to a folder outside: nothing goes through it.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", target / "sub");

    RestoreDriver driver = restore_all();
    EXPECT_FALSE(fs::is_symlink(target / "linked"));
    EXPECT_EQ(read_file(target / "linked"), "new");
    EXPECT_EQ(read_file(dir / "outside"), "outside");
    EXPECT_EQ(read_file(target / "hard"), "new too");
    EXPECT_EQ(read_file(dir / "other-name"), "old");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(target / "sub"));
    EXPECT_FALSE(driver.events.empty());
    EXPECT_TRUE(temporary_files().empty());
}

// A read-only file gets its EAs and times before it becomes read-only: as a user who is not
// root, EAs cannot be set on a read-only file.
TEST_F(RestoreSession, AReadOnlyFileKeepsItsEAsForAUserWhoIsNotRoot) {
    Item ro = file("ro.txt", bytes_of("read only"), {{"kept", bytes_of("value")}});
    ro.readonly = true;
    ro.written = stamp(2020, 4, 5, 6, 7, 8);
    write_tree({ro});
    run_as_nobody([&] {
        RestoreDriver driver = restore_all();
        std::string failures;
        if (!driver.events.empty()) failures += "events\n";
        if (xattr(target / "ro.txt", "kept") != "value") failures += "EA lost\n";
        if (written_at("C:\\ro.txt") != at_two_seconds(ro.written)) failures += "time lost\n";
        if (::access((target / "ro.txt").c_str(), W_OK) == 0) failures += "writable\n";
        return failures;
    });
}

// Read-only mode (a check of the set): every item is read as a restore reads it and handed to
// the reader (data in order, each EA whole), with the answers a restore gives for a name that
// cannot be created (an entry recorded incomplete is read as far as it was written), and
// nothing appears on any drive.
TEST_F(RestoreSession, ReadOnlyModeReadsEveryItemAndCreatesNothing) {
    struct Recorder final : CCREST_READER {
        void ccrest_data(const BYTE* data, ULONG length) override {
            read.back().second.append(reinterpret_cast<const char*>(data), length);
        }
        void ccrest_ea(PCSZ name, const BYTE* value, ULONG length) override {
            read.back().second += std::string("|") + name + "=" +
                                  std::string(reinterpret_cast<const char*>(value), length);
        }
        std::vector<std::pair<std::string, std::string>> read;  // item, what it handed out
    } recorder;
    const std::vector<BYTE> big = pattern(1500000, 9);  // across blocks and transfer buffers
    Item partial = file("partial", bytes_of("incomplete"));
    partial.state = CCREST_STATE_INCOMPLETE;
    Item folder_with_ea = folder("D", {file("big", big), file("a/b", bytes_of("bad name"))});
    folder_with_ea.eas = {{"dir", bytes_of("folder EA"), CCREST_EASTATE_COMPLETE}};
    write_tree({file("small", bytes_of("small"), {{"k", bytes_of("v")}}), partial, folder_with_ea});
    write_file(target / "small", "the user's file");

    ASSERT_EQ(open_session(), CCREST_RC_OK);
    select_all();
    ccrest_set_readonly(session, &recorder);
    RestoreDriver driver(session);
    driver.before_step = [&](const char* step) {
        if (std::string(step) != "open") return;
        char name[CCREST_PATHSIZE];
        ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name,
                         FALSE);
        if (recorder.read.empty() || recorder.read.back().first != name) {
            recorder.read.emplace_back(name, "");
        }
    };
    driver.run();
    EXPECT_EQ(driver.codes(), (std::vector<ULONG>{CCREST_RC_INVALID_NAME}));
    ULONG bytes = 0, items = 0;
    ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, &bytes, &items, nullptr, FALSE);
    close_session();

    EXPECT_EQ(recorder.read, (std::vector<std::pair<std::string, std::string>>{
                                 {"\\small", "small|k=v"},
                                 {"\\partial", "incomplete"},
                                 {"\\D", "|dir=folder EA"},
                                 {"\\D\\big", std::string(big.begin(), big.end())},
                                 {"\\D\\a/b", ""}}));
    EXPECT_EQ(items, 4u);  // small, partial, D and big
    EXPECT_EQ(bytes, 5u + 10u + big.size());
    // The target holds what it held: no file replaced, nothing created, nothing left over.
    EXPECT_EQ(read_file(target / "small"), "the user's file");
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

}  // namespace
