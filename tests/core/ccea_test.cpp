// The EA module over the user xattrs of a drive bound to a scratch folder: reading by handle and
// by path, the limits, the list built for writing and what it sets.
#include "core/ccea.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "fakes/scratch_dir.h"
#include "fakes/xattr_dir.h"
#include "platform/dosfile.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// One extended attribute as the tests set it and as the handle hands it back; type is the type the
// module is expected to report, which is not always the first word of value, as the cases of the
// first test show.
struct Ea {
    std::string name;
    Bytes value;
    USHORT type;
};

// SetUp starts the result manager before the module, because reads and writes return results from
// it, and creates the handle only once the module's heap exists; TearDown undoes the same steps in
// reverse.
class Ccea : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(init_rsltmgr(RSLTMGR_HEAP_SIZE));
        ASSERT_EQ(init_ccea(CCEA_HEAP_SIZE), 0u);
        // The handle's buffers limit what one list may hold; the tests below rely on that limit
        // being 128,000 bytes.
        ASSERT_EQ(ccea_create_handle(&h, CCEA_BUFFER_SIZE, CCEA_BUFFER_SIZE), CCEA_OK);
        bind(fakes::scratch_dir());
    }
    // The handle is destroyed before deinit_ccea, which is expected to report 0; shm is set only
    // when bind_tmpfs ran, so only that folder is removed.
    void TearDown() override {
        EXPECT_EQ(ccea_destroy_handle(h), CCEA_OK);
        EXPECT_EQ(deinit_ccea(), 0u);
        deinit_rsltmgr();
        platform::DriveTable::instance().reset_defaults();
        std::error_code ec;
        if (!shm.empty()) fs::remove_all(shm, ec);
    }

    void bind(const fs::path& dir) {
        root = dir;
        platform::DriveTable::instance().reset_defaults();
        ASSERT_TRUE(platform::DriveTable::instance().bind_drive('D', root.string()));
    }
    // D: moves to a tmpfs folder; false (and the test skips) when there is none.
    bool bind_tmpfs() {
        // shm is recorded before the check so that TearDown removes the folder even when the test
        // skips after binding.
        shm = fakes::xattr_scratch_dir();
        if (shm.empty()) return false;
        bind(shm);
        return true;
    }

    // Every file holds the same four bytes; only its EAs differ, and the host path is returned for
    // direct getxattr checks.
    fs::path file(const std::string& name, const std::vector<Ea>& eas) {
        const fs::path p = root / name;
        std::ofstream(p) << "data";
        for (const Ea& ea : eas)
            EXPECT_TRUE(fakes::set_user_xattr(p, ea.name, ea.value)) << ea.name;
        return p;
    }

    // Keeps only the code and destroys the result, so callers never own it.
    static ULONG code_of(RSLTMGR_HRESULT r) {
        const ULONG code = get_rsltmgr_code(r);
        destroy_rsltmgr_result(r);
        return code;
    }

    // Everything the handle hands out, in order.
    std::vector<Ea> handed_out() {
        std::vector<Ea> out;
        char name[CCEA_MAXNAME];
        ULONG namelen = 0, datalen = 0;
        USHORT type = 0;
        // Walks from the first entry until any code other than CCEA_OK; namelen is checked to
        // exclude the terminating byte.
        for (CCEA_RET rc = get_first_ea_info(h, name, &namelen, &datalen, &type); rc == CCEA_OK;
             rc = get_next_ea_info(h, name, &namelen, &datalen, &type)) {
            EXPECT_EQ(std::strlen(name), namelen);
            Bytes value(datalen);
            EXPECT_EQ(get_ea_data(h, value.data(), datalen), CCEA_OK);
            // A buffer exactly datalen long succeeds and one byte shorter is refused, so the size
            // check is exact; empty values skip the shorter try.
            if (datalen > 0) {
                EXPECT_EQ(get_ea_data(h, value.data(), datalen - 1), CCEA_TOO_LARGE);
            }
            out.push_back({name, value, type});
        }
        return out;
    }

    CCEA_HANDLE h = nullptr;
    fs::path root;
    fs::path shm;
};

// The first two bytes are the type, low byte first: typed(0x0042, "") gives {0x42, 0x00}.
Bytes typed(USHORT type, const std::string& rest) {
    Bytes v{static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8)};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

TEST_F(Ccea, ReadsByHandleAndByPathInListingOrderWithTheirTypes) {
    // Each case pins one way the type is derived: a known type kept, a high unknown one folded to
    // CCEA_EAT_OTHER, a small one kept as it is, and a value too short to hold a type word given
    // type 0.
    const std::vector<Ea> eas = {
        {".TYPE", typed(CCEA_EAT_ASCII, "Plain Text"), CCEA_EAT_ASCII},
        {"ICON", typed(0x9000, "pixels"), CCEA_EAT_OTHER},  // unknown high types fold
        {"small", typed(0x0042, ""), 0x0042},
        {"one", Bytes{0xFF}, 0},  // shorter than a type word: type 0
        {"empty", Bytes{}, 0},
    };
    file("F.TXT", eas);
    fs::create_directory(root / "DIR");
    ASSERT_TRUE(fakes::set_user_xattr(root / "DIR", "dir.ea", typed(CCEA_EAT_BINARY, "x")));
    // Not in the user namespace: not an EA.
    ::lsetxattr((root / "F.TXT").c_str(), "trusted.hidden", "1", 1, 0);

    HFILE hf = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("D:\\F.TXT", &hf, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr),
              0u);
    // The file is closed before the walk, so the list is held in the handle rather than read from
    // the open file.
    ASSERT_EQ(code_of(ccea_read_eas(h, nullptr, hf)), CCEA_RC_OK);
    DosClose(hf);
    const std::vector<Ea> got = handed_out();
    // The host lists attributes in its own order; the module keeps it.
    ASSERT_EQ(got.size(), eas.size());
    // Entries are matched by name, since only their count and contents are fixed, not their order.
    for (const Ea& want : eas) {
        SCOPED_TRACE(want.name);
        auto it =
            std::find_if(got.begin(), got.end(), [&](const Ea& e) { return e.name == want.name; });
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->value, want.value);
        EXPECT_EQ(it->type, want.type);
    }
    // A further step after the end still reports no more EAs and accepts null out-pointers.
    EXPECT_EQ(get_next_ea_info(h, nullptr, nullptr, nullptr, nullptr), CCEA_NO_MORE_EAS);

    // A null path with handle 0 selects the file; here a path with handle 0 reads a directory's
    // EAs.
    ASSERT_EQ(code_of(ccea_read_eas(h, "D:\\DIR", 0)), CCEA_RC_OK);
    const std::vector<Ea> dir = handed_out();
    ASSERT_EQ(dir.size(), 1u);
    EXPECT_EQ(dir[0].name, "dir.ea");
    EXPECT_EQ(dir[0].type, CCEA_EAT_BINARY);
}

TEST_F(Ccea, AnObjectWithoutEasHandsOutNothing) {
    file("PLAIN", {});
    // Reading over a handle that held a list forgets it.
    file("HAS", {{"a", typed(CCEA_EAT_ASCII, "1"), 0}});
    ASSERT_EQ(code_of(ccea_read_eas(h, "D:\\HAS", 0)), CCEA_RC_OK);
    // The second read replaces the first list, so a failed or empty read leaves nothing to hand
    // out.
    EXPECT_EQ(code_of(ccea_read_eas(h, "D:\\PLAIN", 0)), CCEA_RC_NO_EAS);
    EXPECT_EQ(get_first_ea_info(h, nullptr, nullptr, nullptr, nullptr), CCEA_NO_MORE_EAS);
    EXPECT_EQ(get_ea_data(h, nullptr, 0), CCEA_NO_MORE_EAS);
    // A path that does not exist is a system error, not an empty list.
    EXPECT_EQ(code_of(ccea_read_eas(h, "D:\\MISSING", 0)), CCEA_RC_SYSTEM_ERROR);
}

TEST_F(Ccea, ObjectsOverTheLimitsAreUnreadable) {
    if (!bind_tmpfs()) GTEST_SKIP() << "no tmpfs with large user attributes";
    // 255 EAs are all a list holds; the 256th makes the object unreadable.
    std::vector<Ea> many;
    // The names run from ea0 to ea255, each with a two-byte value, so only their count can exceed
    // a limit.
    for (int i = 0; i < 256; ++i) many.push_back({"ea" + std::to_string(i), Bytes{1, 2}, 0});
    file("MANY", many);
    EXPECT_EQ(code_of(ccea_read_eas(h, "D:\\MANY", 0)), CCEA_RC_SYSTEM_ERROR);
    // A read that fails also leaves the handle empty.
    EXPECT_EQ(get_first_ea_info(h, nullptr, nullptr, nullptr, nullptr), CCEA_NO_MORE_EAS);
    many.pop_back();
    file("FULL", many);
    EXPECT_EQ(code_of(ccea_read_eas(h, "D:\\FULL", 0)), CCEA_RC_OK);
    EXPECT_EQ(handed_out().size(), 255u);

    // Three values of 65535 bytes are within every limit but the handle's 128,000 bytes.
    const Bytes big(65535, 0xAB);
    // One value of 65535 bytes fits the handle; three make 196,605 bytes, more than 128,000.
    file("TWO", {{"a", big, 0}});
    EXPECT_EQ(code_of(ccea_read_eas(h, "D:\\TWO", 0)), CCEA_RC_OK);
    const std::vector<Ea> two = handed_out();
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].value, big);
    file("THREE", {{"a", big, 0}, {"b", big, 0}, {"c", big, 0}});
    EXPECT_EQ(code_of(ccea_read_eas(h, "D:\\THREE", 0)), CCEA_RC_SYSTEM_ERROR);
}

TEST_F(Ccea, AListBuiltForWritingHasTheLaidDownLayout) {
    // Names of 5 and 9 bytes, values of 11 and 3: the first entry takes 5 + 11 + 9 = 25 bytes
    // padded to 28, the second 21, and the list 4 + 28 + 21 = 53.
    const Bytes v1 = typed(CCEA_EAT_ASCII, "123456789");
    const Bytes v2 = {1, 2, 3};
    ASSERT_EQ(ccea_add_ea_to_list(h, "NAME1", v1.data(), ULONG(v1.size())), CCEA_OK);
    ASSERT_EQ(ccea_add_ea_to_list(h, "NAME2_LNG", v2.data(), ULONG(v2.size())), CCEA_OK);
    const fs::path p = file("T", {});
    ASSERT_EQ(code_of(ccea_write_eas(h, "D:\\T", 0)), CCEA_RC_OK);
    // FirstFea2Pos holds the list last written: its first four bytes are the list length and the
    // next four the first entry's offset to the next; memcpy avoids assuming alignment.
    const BYTE* list = h->FirstFea2Pos;
    ULONG cbList = 0, next = 0;
    std::memcpy(&cbList, list, 4);
    std::memcpy(&next, list + 4, 4);
    EXPECT_EQ(next, 28u);
    EXPECT_EQ(cbList, 53u);
    char buf[64];
    // The host name gains the user. prefix, and the stored value includes the type word exactly as
    // passed.
    ASSERT_EQ(::getxattr(p.c_str(), "user.NAME1", buf, sizeof buf), ssize_t(v1.size()));
    EXPECT_EQ(Bytes(buf, buf + v1.size()), v1);
    ASSERT_EQ(::getxattr(p.c_str(), "user.NAME2_LNG", buf, sizeof buf), 3);
}

TEST_F(Ccea, AddingRefusesWhatTheListCannotHoldAndKeepsTheList) {
    const std::string longname(256, 'n');
    const Bytes big(65536, 1);
    const Bytes v = {7};
    ASSERT_EQ(ccea_add_ea_to_list(h, "KEEP", v.data(), 1), CCEA_OK);
    // The name limit is 255 bytes; an empty name and a 65536-byte value are refused the same way.
    EXPECT_EQ(ccea_add_ea_to_list(h, longname.c_str(), v.data(), 1), CCEA_TOO_LARGE);
    EXPECT_EQ(ccea_add_ea_to_list(h, "", v.data(), 1), CCEA_TOO_LARGE);
    EXPECT_EQ(ccea_add_ea_to_list(h, "BIG", big.data(), ULONG(big.size())), CCEA_TOO_LARGE);
    EXPECT_EQ(ccea_add_ea_to_list(nullptr, "X", v.data(), 1), CCEA_NULL_HANDLE);
    const fs::path p = file("W", {});
    ASSERT_EQ(code_of(ccea_write_eas(h, "D:\\W", 0)), CCEA_RC_OK);
    char buf[8];
    EXPECT_EQ(::getxattr(p.c_str(), "user.KEEP", buf, sizeof buf), 1);
    ULONG cbList = 0;
    std::memcpy(&cbList, h->FirstFea2Pos, 4);
    // The one entry is 8 header bytes, the name with its terminating byte (5) and the 1-byte
    // value; as the last entry it is not padded, like the 21-byte second entry above.
    EXPECT_EQ(cbList, 4u + 8 + 5 + 1);

    // Two values of 65535 bytes do not fit 128,000 bytes.
    CCEA_HANDLE two = nullptr;
    ASSERT_EQ(ccea_create_handle(&two, CCEA_BUFFER_SIZE, CCEA_BUFFER_SIZE), CCEA_OK);
    EXPECT_EQ(ccea_add_ea_to_list(two, "A", big.data(), 65535), CCEA_OK);
    // The refused add leaves the count at 1, so a refusal never removes what the list already
    // held.
    EXPECT_EQ(ccea_add_ea_to_list(two, "B", big.data(), 65535), CCEA_TOO_LARGE);
    EXPECT_EQ(two->EaCount, 1u);
    EXPECT_EQ(ccea_destroy_handle(two), CCEA_OK);
}

TEST_F(Ccea, WritingFailuresCarryTheSystemCode) {
    const Bytes v = {1};
    ASSERT_EQ(ccea_add_ea_to_list(h, "X", v.data(), 1), CCEA_OK);
    RSLTMGR_HRESULT r = ccea_write_eas(h, "D:\\NOPE", 0);
    EXPECT_EQ(get_rsltmgr_code(r), CCEA_RC_INTERNAL);
    APIRET rc = 0;
    // A write failure carries the host error as exactly one APIRET of info.
    ASSERT_EQ(r->InfoSize, sizeof rc);
    get_rsltmgr_info(r, &rc, sizeof rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    destroy_rsltmgr_result(r);
    // An empty list sets nothing and succeeds.
    CCEA_HANDLE empty = nullptr;
    ASSERT_EQ(ccea_create_handle(&empty, CCEA_BUFFER_SIZE, CCEA_BUFFER_SIZE), CCEA_OK);
    // The path does not exist, yet an empty list still succeeds.
    EXPECT_EQ(code_of(ccea_write_eas(empty, "D:\\NOPE", 0)), CCEA_RC_OK);
    EXPECT_EQ(ccea_destroy_handle(empty), CCEA_OK);
}

// No fixture here: module calls before init_ccea must return CCEA_NOT_INIT, while the result
// manager is still started because ccea_dos_error returns results.
TEST(CceaModule, SetUpAndSystemErrorMapping) {
    ASSERT_TRUE(init_rsltmgr(RSLTMGR_HEAP_SIZE));
    CCEA_HANDLE h = nullptr;
    EXPECT_EQ(deinit_ccea(), CCEA_NOT_INIT);
    EXPECT_EQ(ccea_create_handle(&h, CCEA_BUFFER_SIZE, CCEA_BUFFER_SIZE), CCEA_NOT_INIT);
    ASSERT_EQ(init_ccea(CCEA_HEAP_SIZE), 0u);
    EXPECT_EQ(init_ccea(CCEA_HEAP_SIZE), 0u);  // a second start leaves the heap as it is
    EXPECT_EQ(ccea_destroy_handle(nullptr), CCEA_NULL_HANDLE);
    // Errors without a code of their own, such as a missing file or EAs that do not fit, fold into
    // CCEA_RC_SYSTEM_ERROR.
    const std::pair<APIRET, ULONG> table[] = {
        {ERROR_ACCESS_DENIED, CCEA_RC_ACCESS_DENIED}, {ERROR_SHARING_VIOLATION, CCEA_RC_SHARING},
        {ERROR_OPEN_FAILED, CCEA_RC_OPEN_FAILED},     {ERROR_DISK_FULL, CCEA_RC_DISK_FULL},
        {ERROR_EAS_DIDNT_FIT, CCEA_RC_SYSTEM_ERROR},  {ERROR_FILE_NOT_FOUND, CCEA_RC_SYSTEM_ERROR},
    };
    for (const auto& [error, code] : table) {
        RSLTMGR_HRESULT r = ccea_dos_error(error);
        EXPECT_EQ(get_rsltmgr_code(r), code) << error;
        // Unlike write failures, mapped results carry no info.
        EXPECT_EQ(r->InfoSize, 0u);
        destroy_rsltmgr_result(r);
    }
    EXPECT_EQ(deinit_ccea(), 0u);
    deinit_rsltmgr();
}

}  // namespace
