// The console's selection (names, date, named paths, exclusions) and the list printer, over
// trees built in memory.
#include "cli/clifilter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/clilist.h"
#include "fileset/fileset_fixture.h"
#include "media/fdlogic.h"

namespace {

using CliFilterTest = FilesetTest;

// Builds a timestamp for midnight of the given day, month and year, with the three leading fields
// of encode_cvtime_timestamp set to zero, so tests can compare whole days.
CVTIME_TIMESTAMP day(unsigned d, unsigned m, unsigned y) {
    CVTIME_TIMESTAMP stamp = 0;
    encode_cvtime_timestamp(&stamp, 0, 0, 0, UCHAR(d), UCHAR(m), USHORT(y));
    return stamp;
}

// The selected files below `dir` as paths from the root, in list order.
void selected_files(CCFILSET_HANDLE dir, const std::string& prefix, std::vector<std::string>& out) {
    // Walks each folder's linked list of children in order and recurses into any entry with
    // DirInfo, so folders never appear in `out`, only files whose Selected is CCFILSET_SELECTED;
    // for example, "docs" then "a.txt" gives "\docs\a.txt".
    for (CCFILSET_HANDLE child = dir->DirInfo->Files; child != nullptr; child = child->Next) {
        const std::string path = prefix + "\\" + child->Name;
        if (child->DirInfo != nullptr) {
            selected_files(child, path, out);
        } else if (child->Selected == CCFILSET_SELECTED) {
            out.push_back(path);
        }
    }
}

// The cases cover leap days (2000 and 1996 pass, 1997 fails), the 1970 to 2097 bounds (1900 and
// 2100 fail), impossible days and months, a one-digit month, stray characters and the empty
// string.
TEST(CliDate, TakesRealDatesFrom1970To2097Only) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"2000-02-29", true},   {"1996-02-29", true},  {"1970-01-01", true},  {"2097-12-31", true},
        {"1900-02-28", false},  {"1997-02-29", false}, {"2100-02-28", false}, {"2024-04-31", false},
        {"2024-13-01", false},  {"2024-00-10", false}, {"2024-1-10", false},  {"19a7-01-01", false},
        {"2024-01-10x", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CVTIME_TIMESTAMP stamp = 0;
        EXPECT_EQ(cli::parse_cli_date(c.text, stamp).empty(), c.ok);
    }
    CVTIME_TIMESTAMP stamp = 0;
    // An empty result means the date was accepted and `stamp` was set.
    ASSERT_EQ(cli::parse_cli_date("2000-02-29", stamp), "");
    EXPECT_EQ(stamp, day(29, 2, 2000));
}

// The "patterns" case shows that "*.CPP" matches main.cpp, so names match regardless of case; in
// the "exclusions" case, "cache" drops the whole folder with its file.
TEST_F(CliFilterTest, SelectsByNameDateAndPathAndLeavesOutExclusions) {
    const CVTIME_TIMESTAMP old_day = day(1, 1, 1999), new_day = day(1, 6, 2020);
    CCFILSET_HANDLE docs = Dir(root, "docs");
    File(docs, "a.txt", 1, new_day);
    File(docs, "b.doc", 1, new_day);
    File(docs, "old.txt", 1, old_day);
    CCFILSET_HANDLE cache = Dir(docs, "cache");
    File(cache, "c.txt", 1, new_day);
    CCFILSET_HANDLE src = Dir(root, "src");
    File(src, "main.cpp", 1, new_day);
    File(src, "main.o", 1, new_day);
    File(root, "top.txt", 1, new_day);

    struct Case {
        const char* what;
        cli::CliFilter filter;
        std::vector<std::string> want;
    } cases[] = {
        {"everything",
         {},
         {"\\docs\\a.txt", "\\docs\\b.doc", "\\docs\\old.txt", "\\docs\\cache\\c.txt",
          "\\src\\main.cpp", "\\src\\main.o", "\\top.txt"}},
        {"patterns",
         {{"*.txt", "*.CPP"}, {}, 0, {}, {}},
         {"\\docs\\a.txt", "\\docs\\old.txt", "\\docs\\cache\\c.txt", "\\src\\main.cpp",
          "\\top.txt"}},
        {"date",
         {{"*.txt"}, {}, day(1, 1, 2020), {}, {}},
         {"\\docs\\a.txt", "\\docs\\cache\\c.txt", "\\top.txt"}},
        {"named paths",
         {{}, {}, 0, {"C:\\docs\\cache", "src/main.o"}, {}},
         {"\\docs\\cache\\c.txt", "\\src\\main.o"}},
        {"exclusions",
         {{}, {"cache", "*.o", "top.*"}, 0, {}, {}},
         {"\\docs\\a.txt", "\\docs\\b.doc", "\\docs\\old.txt", "\\src\\main.cpp"}},
        // the set's own folder, a file, and places that are not in the tree or are the root
        {"left out",
         {{}, {}, 0, {}, {"C:\\docs\\cache", "src/main.o", "C:\\absent", "C:\\"}},
         {"\\docs\\a.txt", "\\docs\\b.doc", "\\docs\\old.txt", "\\src\\main.cpp",
          "\\top.txt"}},
        {"a named file the date leaves out", {{}, {}, day(1, 1, 2000), {"docs/old.txt"}, {}}, {}},
    };
    // All cases run in order on one tree, so each expected list holds only if apply_cli_filter
    // sets every file's selection afresh rather than narrowing the previous case's selection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cli::apply_cli_filter(root, c.filter), "");
        std::vector<std::string> got;
        selected_files(root, "", got);
        EXPECT_EQ(got, c.want);
        ExpectSelectionConsistent(root);
    }
    // A named path that is not in the tree, or one that goes below a file, gives a non-empty
    // error.
    EXPECT_NE(cli::apply_cli_filter(root, {{}, {}, 0, {"docs/absent"}, {}}), "");
    EXPECT_NE(cli::apply_cli_filter(root, {{}, {}, 0, {"top.txt/below"}, {}}), "");
    // "\" resolves to the root itself.
    EXPECT_EQ(cli::find_cli_path(root, "\\"), root);
}

TEST_F(CliFilterTest, TheListShowsEachEntryOnceWithItsIndexFiguresAndEscapesControls) {
    FDLOGIC_VOLENTRY on_disk_two;
    on_disk_two.diskseqid = 2;
    on_disk_two.xattrcount = 3;
    on_disk_two.osflags = 0x21;  // the index's attributes are shown, not the tree's
    CCFILSET_HANDLE docs = Dir(root, "docs", day(2, 3, 2021));
    CCFILSET_HANDLE file = nullptr;
    // The name carries an escape byte and a terminal control sequence, so the list must print it
    // escaped and not raw.
    ASSERT_EQ(insert_ccfilset_file(docs, "bad\x1b[2Jname", 0, 0, 0, day(4, 5, 2022), 12345, 12345,
                                   0, &on_disk_two, 0, &file),
              CCFILSET_RC_OK);
    File(root, "empty", 0, day(1, 1, 1980));

    std::ostringstream out;
    // The returned count is the number of entries printed: the folder, the file inside it and the
    // empty file at the root.
    EXPECT_EQ(cli::print_cli_list(root, nullptr, out), 3u);
    // No restore session: no mode or owner is known.
    const std::string unknown = "-          -                 ";
    // A folder's name ends in a backslash, and an entry inside it is indented two spaces. DISK 2
    // and EAS 3 come from the index entry, which also supplies the -R--A attributes, and the
    // escape byte prints as \x1B.
    EXPECT_EQ(out.str(),
              "DISK         SIZE  LAST WRITTEN         ATTR   EAS  MODE       OWNER             "
              "NAME\n"
              "   0        <DIR>  2021-03-02 00:00:00  D----    0  " + unknown + "docs\\\n" +
              "   2        12345  2022-05-04 00:00:00  -R--A    3  " + unknown +
              "  bad\\x1B[2Jname\n" +
              "   0            0  1980-01-01 00:00:00  ----A    0  " + unknown + "empty\n");
}

}  // namespace
