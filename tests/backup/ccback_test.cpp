// Backups of folder trees through the engine steps, read back through the floppy logical layer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "backup/backup_fixture.h"
#include "platform/doserror.h"

namespace {

using namespace bktest;
using fdltest::pattern;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes typed(USHORT type, const std::string& rest) {
    Bytes v{BYTE(type), BYTE(type >> 8)};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

[[maybe_unused]] bool has_line(const std::vector<std::string>& log, const std::string& part) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

using Backup = BackupRun;

TEST_F(Backup, ATreeComesBackWithItsDataEasFlagsAndListings) {
    use_media(3);
    put("EMPTY.TXT", {});
    put("EXACT.BIN", pattern(524288, 1));
    put("OVER.BIN", pattern(524289, 2));
    const fs::path readme = put("DOCS/README.TXT", bytes_of("read me"));
    ASSERT_TRUE(fakes::set_user_xattr(readme, ".TYPE", typed(0xFFFD, "Plain Text")));
    ASSERT_TRUE(fakes::set_user_xattr(readme, "one", Bytes{0x42}));
    ASSERT_TRUE(fakes::set_user_xattr(readme, "none", Bytes{}));
    ASSERT_TRUE(fakes::set_user_xattr(mkdir("DOCS"), "dir.ea", typed(0xFFFE, "d")));
    put("DOCS/SUB/DEEP.TXT", bytes_of("deep"));
    mkdir("VOID");
    put(".hidden", bytes_of("h"));
    const fs::path ro = put("RO.TXT", bytes_of("r"));
    ::chmod(ro.c_str(), 0444);
    scan();
    run_backup();

    const std::vector<ReadEntry> set = read_set();
    // The walk's order: the root's listing, then DOCS's, then SUB's.
    std::vector<std::string> paths;
    for (const ReadEntry& r : set) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\.hidden", "\\DOCS", "\\EMPTY.TXT", "\\EXACT.BIN",
                                               "\\OVER.BIN", "\\RO.TXT", "\\VOID",
                                               "\\DOCS\\README.TXT", "\\DOCS\\SUB",
                                               "\\DOCS\\SUB\\DEEP.TXT"}));
    for (const ReadEntry& r : set) EXPECT_EQ(r.state, r.name == "VOID" ? 4u : 0u) << r.path;
    EXPECT_EQ(find(set, "\\EMPTY.TXT")->data, Bytes{});
    EXPECT_EQ(find(set, "\\EXACT.BIN")->data, pattern(524288, 1));
    EXPECT_EQ(find(set, "\\OVER.BIN")->data, pattern(524289, 2));
    EXPECT_EQ(find(set, "\\DOCS\\SUB\\DEEP.TXT")->data, bytes_of("deep"));
    // Flags: plain 0x07, hidden 0x0F, read-only 0x05, directory 0x27; 0x40 ends each listing,
    // 0x80 the index.
    EXPECT_EQ(find(set, "\\EMPTY.TXT")->flags, 0x07);
    EXPECT_EQ(find(set, "\\.hidden")->flags, 0x0F);
    EXPECT_EQ(find(set, "\\RO.TXT")->flags, 0x05);
    EXPECT_EQ(find(set, "\\DOCS")->flags, 0x27);
    EXPECT_EQ(find(set, "\\VOID")->flags, 0x27 | 0x40);
    EXPECT_EQ(find(set, "\\DOCS\\SUB")->flags, 0x27 | 0x40);
    EXPECT_EQ(find(set, "\\DOCS\\SUB\\DEEP.TXT")->flags, 0x07 | 0x40 | 0x80);
    EXPECT_EQ(find(set, "\\OVER.BIN")->filedatalen, 524289u);

    const ReadEntry* r = find(set, "\\DOCS\\README.TXT");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->eas.size(), 3u);
    std::map<std::string, Bytes> eas;
    for (const ReadEa& ea : r->eas) {
        eas[ea.name] = ea.value;
        EXPECT_EQ(ea.state, CCBACK_EASTATE_COMPLETE);
    }
    EXPECT_EQ(eas[".TYPE"], typed(0xFFFD, "Plain Text"));
    EXPECT_EQ(eas["one"], Bytes{0x42});
    EXPECT_EQ(eas["none"], Bytes{});
    const ReadEntry* docs = find(set, "\\DOCS");
    ASSERT_EQ(docs->eas.size(), 1u);
    EXPECT_EQ(docs->eas[0].value, typed(0xFFFE, "d"));

    ULONG files = 0, full = 0, part = 0, selected = 0, written = 0, items = 0;
    ccback_get_stats(tree, &files, &full, &part, &selected, &written, &items, nullptr, 0);
    EXPECT_EQ(files, 7u);
    EXPECT_EQ(written, 524288u + 524289u + 7 + 4 + 1 + 1);
    EXPECT_EQ(items, set.size());
}

TEST_F(Backup, DataAndEasCutByDiskChangesComeBackExact) {
    use_media(1);
    // 360 KB disks hold 11 blocks: the big file runs over three disks, and the EA after the data
    // of MID.BIN is cut by the end of a disk.
    put("A.BIN", pattern(700000, 3));
    const fs::path mid = put("MID.BIN", pattern(29696 * 11 - 700000 % (29696 * 11) - 1500, 4));
    ASSERT_TRUE(fakes::set_user_xattr(mid, "split", pattern(3000, 5)));
    put("Z.BIN", pattern(100000, 6));
    scan();
    run_backup();
    EXPECT_EQ(disk_requests, (std::vector<ULONG>{2, 3, 4}));
    const std::vector<ReadEntry> set = read_set();
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set[0].data, pattern(700000, 3));
    EXPECT_EQ(set[1].data.size(), fs::file_size(mid));
    ASSERT_EQ(set[1].eas.size(), 1u);
    EXPECT_EQ(set[1].eas[0].value, pattern(3000, 5));
    EXPECT_EQ(set[2].data, pattern(100000, 6));
    for (const ReadEntry& r : set) EXPECT_EQ(r.state, 0u);
}

}  // namespace
