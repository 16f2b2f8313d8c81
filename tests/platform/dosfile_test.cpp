/*
 * Exercises the DOS-style file calls on two kinds of drive: a floppy A: backed by an in-memory
 * disk, and a hard drive C: bound to a host folder in the sandbox. The calls covered are DosOpen,
 * DosWrite, DosRead, DosSetFilePtr, DosClose, DosForceDelete, DosQueryFSInfo and dos_fopen. The
 * DosFile fixture binds both letters in the shared DriveTable singleton and installs a floppy
 * opener. That opener hands each open a ForwardingDrive over the fixture's one MemoryFloppy, so
 * every call sees the same image, and the test can flip that image's faults between calls. Floppy
 * results are also checked from outside: the image is written to a file and fsck.fat and the
 * mtools commands are run on it. DosFileImage instead binds A: to an image file and runs once for
 * each floppy medium in fakes::kMedia.
 */
#include "platform/dosfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "fakes/fat12_check.h"
#include "fakes/files.h"
#include "fakes/forwarding_drive.h"
#include "fakes/host_tools.h"
#include "fakes/memory_floppy.h"
#include "fakes/patterns.h"
#include "fakes/sandbox.h"
#include "platform/doserror.h"
#include "platform/drives.h"

namespace {

namespace fs = std::filesystem;
using platform::DriveTable;

// Replace-or-create: a block file's first write reports FILE_CREATED and a rewrite reports
// FILE_TRUNCATED, as the first test checks.
const ULONG kBlockOpenFlags = OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
// Write-only access that denies other writers; a second opener that also denies writing is still
// let in, as the sharing tests show.
const ULONG kBlockOpenMode = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE;
// Opens only a file that already exists; a missing file fails with ERROR_FILE_NOT_FOUND instead of
// being created.
const ULONG kReadFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
// Every read in these tests uses this mode, so readers deny writers while they hold a file open.
const ULONG kReadMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;

// A: opens as a drive that forwards to a disk the test keeps, so that the disk outlives every
// open and the test can flip its faults between calls.
class DosFile : public fakes::Sandbox {
protected:
    // The path bound to A: is where tests dump disk.image for the host tools; opens of A: go
    // through the opener installed below.
    void SetUp() override {
        fakes::Sandbox::SetUp();
        fs::create_directories(dir / "c");
        auto& t = DriveTable::instance();
        ASSERT_TRUE(t.bind_drive('C', (dir / "c").string()));
        ASSERT_TRUE(t.bind_floppy('A', (dir / "a.img").string()));
        // The drive type is set to the same size as the formatted medium, so that the drive and
        // the disk agree.
        disk.image = fakes::format_image(fakes::kMedia[0]);  // 360 KB
        disk.type = platform::FloppyDriveType::k360K;
        // The lambda captures this, so every open of A: wraps the fixture's single disk; any other
        // letter gets nullptr, meaning no floppy there.
        platform::set_floppy_opener([this](char letter) -> std::unique_ptr<platform::FloppyDrive> {
            if (letter != 'A') return nullptr;
            return std::make_unique<fakes::ForwardingDrive>(disk);
        });
    }

    // Writes block file n the way the floppy layer does: create or replace with its final size,
    // one write, close. Returns the first error, the DosOpen action in `action`.
    APIRET write_block(ULONG n, ULONG* action = nullptr) {
        HFILE h = 0;
        ULONG act = 0, put = 0;
        const std::string name = "A:\\" + fakes::block_name(n);
        // Passes 32768 as the initial size so the file is created at its final length; if the open
        // fails there is no handle to close, so it returns at once.
        if (APIRET rc = DosOpen(name.c_str(), &h, &act, 32768, FILE_NORMAL, kBlockOpenFlags, kBlockOpenMode, nullptr))
            return rc;
        if (action) *action = act;
        const auto data = fakes::pattern(32768, n);
        // The close runs even after a failed write, so no handle is left open whatever the write
        // returns.
        APIRET rc = DosWrite(h, data.data(), ULONG(data.size()), &put);
        APIRET rc_close = DosClose(h);
        // A write that reports no error but puts fewer bytes than asked is treated as a full disk.
        if (rc == NO_ERROR && put != data.size()) rc = ERROR_DISK_FULL;
        // The write's error wins over the close's; for example, a write fault followed by a clean
        // close returns the write fault.
        return rc != NO_ERROR ? rc : rc_close;
    }

    // Reads a whole file in 1000-byte chunks through the buffered stream. A file that cannot be
    // opened gives an empty vector, which is how tests check for absence; a file that exists but
    // is empty looks the same.
    std::vector<BYTE> read_file(const char* dospath) {
        std::FILE* f = platform::dos_fopen(dospath, "rb");
        if (f == nullptr) return {};
        std::vector<BYTE> out;
        BYTE buf[1000];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
        return out;
    }

    // Tests change image, write_protected, present, writes and fail_write on this object directly,
    // and the next open or write sees the change.
    fakes::MemoryFloppy disk;
};

// ---- Floppy drives -----------------------------------------------------------------------------

TEST_F(DosFile, TheFloppyLayersCallsFillADiskThatOtherToolsRead) {
    ULONG action = 0;
    // Eleven 32 KB block files are written before the index; each first write must create its
    // file.
    for (ULONG n = 1; n <= 11; ++n) {
        ASSERT_EQ(write_block(n, &action), NO_ERROR) << n;
        EXPECT_EQ(action, FILE_CREATED);
    }
    // A rewrite of the disk replaces every block file in place.
    for (ULONG n = 1; n <= 11; ++n) {
        ASSERT_EQ(write_block(n, &action), NO_ERROR) << n;
        EXPECT_EQ(action, FILE_TRUNCATED);
    }
    // The index goes through a buffered stream, written in pieces.
    std::FILE* index = platform::dos_fopen("A:BAKINDEX.CVB", "wb");
    ASSERT_NE(index, nullptr);
    const auto bytes = fakes::pattern(1900, 77);
    // 1900 bytes in 52-byte pieces make 36 full pieces and a last piece of 28; the min keeps that
    // last piece inside the buffer.
    for (std::size_t at = 0; at < bytes.size(); at += 52) {
        std::size_t n = std::min<std::size_t>(52, bytes.size() - at);
        ASSERT_EQ(std::fwrite(bytes.data() + at, 1, n, index), n);
    }
    ASSERT_EQ(std::fclose(index), 0);

    // Each 32768-byte block takes 32 clusters of 1024 bytes, so eleven blocks take 352 clusters
    // and the 1900-byte index takes 2 more. That fills all 354, leaving no room for a twelfth
    // block.
    EXPECT_EQ(write_block(12), ERROR_DISK_FULL);
    FSALLOCATE info{};
    ASSERT_EQ(DosQueryFSInfo(1, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
    EXPECT_EQ(info.cSectorUnit, 2u);
    EXPECT_EQ(info.cUnit, 354u);
    EXPECT_EQ(info.cUnitAvail, 0u);  // 352 clusters of blocks, 2 of index
    EXPECT_EQ(info.cbSector, 512u);

    // The name has no backslash and, in the next check, is in lower case; both still find the
    // files on the floppy.
    EXPECT_EQ(read_file("A:BLK00007.CVB"), fakes::pattern(32768, 7));
    EXPECT_EQ(read_file("a:\\bakindex.cvb"), bytes);
    const auto img = dir / "a.img";
    // Writes the in-memory disk out to the bound image path so the host tools can check it;
    // fsck.fat -n checks without changing anything.
    fakes::write_file(img, disk.image);
    auto fsck = fakes::run_tool("fsck.fat -n " + img.string());
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    auto mdir = fakes::run_tool("mdir -i " + img.string() + " ::");
    // Eleven blocks plus the index make twelve files in mdir's listing.
    EXPECT_NE(mdir.output.find("12 files"), std::string::npos) << mdir.output;
}

// Files opened one after another read the disk's FAT afresh each time (a disk may have been
// changed between them), unless a hold keeps one mount for a run of them; once the hold ends,
// the next open sees the disk as it is then.
TEST_F(DosFile, AHoldKeepsOneMountForFilesInARow) {
    // Counts each call of the opener, that is, each fresh mount of A:.
    int mounts = 0;
    platform::set_floppy_opener([&](char letter) -> std::unique_ptr<platform::FloppyDrive> {
        if (letter != 'A') return nullptr;
        ++mounts;
        return std::make_unique<fakes::ForwardingDrive>(disk);
    });
    ASSERT_EQ(write_block(1), NO_ERROR);
    ASSERT_EQ(write_block(2), NO_ERROR);
    // Without a hold, each of the two write_block calls mounts the disk once.
    EXPECT_EQ(mounts, 2);
    {
        const platform::FloppyMountHold hold('A');
        const platform::FloppyMountHold other('C');  // not a floppy drive: nothing held
        for (ULONG n = 3; n <= 6; ++n) ASSERT_EQ(write_block(n), NO_ERROR) << n;
        EXPECT_EQ(read_file("A:BLK00004.CVB"), fakes::pattern(32768, 4));
        // Four writes and one read under the hold share a single mount, so the count rises by one
        // only.
        EXPECT_EQ(mounts, 3);
    }
    const std::vector<BYTE> before = disk.image;
    // Formatting a new image stands for swapping the disk once the hold has ended.
    disk.image = fakes::format_image(fakes::kMedia[0]);  // another disk put in
    // The next open mounts again, reads the fresh FAT and finds no block file; read_file reports
    // that as an empty vector.
    EXPECT_TRUE(read_file("A:BLK00004.CVB").empty());
    EXPECT_EQ(mounts, 4);
    disk.image = before;
    // With the first image restored, another fresh mount reads its files again.
    EXPECT_EQ(read_file("A:BLK00006.CVB"), fakes::pattern(32768, 6));
}

TEST_F(DosFile, FloppyFaultsReachTheCaller) {
    disk.write_protected = true;
    // The protection may show at the open or at the write; write_block returns whichever error
    // comes first.
    EXPECT_EQ(write_block(1), ERROR_WRITE_PROTECT);
    disk.write_protected = false;

    // Disk write 4 is the block's data (1 and 2 are the FAT copies, 3 the directory): the
    // write reports the failure, and the floppy layer's delete leaves no trace of the file.
    disk.writes = 0;
    disk.fail_write = 4;
    HFILE h = 0;
    ULONG action = 0, put = 0;
    ASSERT_EQ(DosOpen("A:\\BLK00001.CVB", &h, &action, 32768, FILE_NORMAL, kBlockOpenFlags, kBlockOpenMode, nullptr),
              NO_ERROR);
    const auto data = fakes::pattern(32768, 1);
    EXPECT_EQ(DosWrite(h, data.data(), 32768, &put), ERROR_WRITE_FAULT);
    // A failed write reports zero bytes written even though it was asked for 32768.
    EXPECT_EQ(put, 0u);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(DosForceDelete("A:\\BLK00001.CVB"), NO_ERROR);
    // Opening for read proves the delete removed the directory entry, and fat12_problems finds
    // nothing left over in the FAT.
    EXPECT_EQ(DosOpen("A:BLK00001.CVB", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(fakes::fat12_problems(disk.image), std::vector<std::string>{});

    // A disk write-protected between the open and the write (the floppy layer's status 18).
    ASSERT_EQ(DosOpen("A:\\BLK00002.CVB", &h, &action, 32768, FILE_NORMAL, kBlockOpenFlags, kBlockOpenMode, nullptr),
              NO_ERROR);
    // Protection is turned on after a successful open, so the error comes from the write itself.
    disk.write_protected = true;
    EXPECT_EQ(DosWrite(h, data.data(), 32768, &put), ERROR_WRITE_PROTECT);
    DosClose(h);
    disk.write_protected = false;

    // With no disk present, both the file calls and the space query report the drive not ready.
    disk.present = false;
    EXPECT_EQ(write_block(3), ERROR_NOT_READY);
    FSALLOCATE info{};
    EXPECT_EQ(DosQueryFSInfo(1, FSIL_ALLOC, &info, sizeof info), ERROR_NOT_READY);
    disk.present = true;

    disk.image.assign(disk.image.size(), 0xF6);  // unformatted
    // The same drive with an unformatted image is reported as not a DOS disk rather than not
    // ready.
    EXPECT_EQ(write_block(3), ERROR_NOT_DOS_DISK);
    // The fixture never binds B:, so its letter is invalid.
    EXPECT_EQ(DosOpen("B:\\X", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_INVALID_DRIVE);
}

TEST_F(DosFile, FloppyNamesSharingAndAttributes) {
    // One path and its open flags, with the error DosOpen must return for it.
    struct Case {
        const char* path;
        ULONG flags;
        APIRET rc;
    } cases[] = {
        {"A:\\SUB\\FILE.DAT", kBlockOpenFlags, ERROR_PATH_NOT_FOUND},
        {"A:\\", kBlockOpenFlags, ERROR_ACCESS_DENIED},
        {"A:\\A*B", kBlockOpenFlags, ERROR_INVALID_NAME},
        {"A:\\LONGFILENAME.DAT", kBlockOpenFlags, ERROR_FILENAME_EXCED_RANGE},
        {"A:\\ABSENT.DAT", kReadFlags, ERROR_FILE_NOT_FOUND},
    };
    // Each case opens with a size of 10, attribute 0 and the block mode; only the path and the
    // flags differ.
    for (const auto& c : cases) {
        HFILE h = 0;
        ULONG action = 0;
        EXPECT_EQ(DosOpen(c.path, &h, &action, 10, 0, c.flags, kBlockOpenMode, nullptr), c.rc) << c.path;
    }

    ASSERT_EQ(write_block(1), NO_ERROR);
    HFILE reader = 0, other = 0;
    ULONG action = 0, n = 0;
    ASSERT_EQ(DosOpen("A:\\BLK00001.CVB", &reader, &action, 0, 0, kReadFlags, kReadMode, nullptr), NO_ERROR);
    EXPECT_EQ(action, FILE_EXISTED);
    // The reader denies writing, so both a replacing writer and a delete are refused while it
    // stays open.
    EXPECT_EQ(write_block(1), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(DosForceDelete("A:\\BLK00001.CVB"), ERROR_SHARING_VIOLATION);
    // A second reader that also denies only writing is let in, because neither handle writes.
    EXPECT_EQ(DosOpen("A:\\BLK00001.CVB", &other, &action, 0, 0, kReadFlags, kReadMode, nullptr), NO_ERROR);
    EXPECT_EQ(DosClose(other), NO_ERROR);
    BYTE b = 0;
    // The reader's handle was opened read-only, so a write through it is refused.
    EXPECT_EQ(DosWrite(reader, &b, 1, &n), ERROR_ACCESS_DENIED);
    // Reading at an offset after a seek.
    ASSERT_EQ(DosSetFilePtr(reader, -100, FILE_END, &n), NO_ERROR);
    // 100 back from the end of a 32768-byte file leaves the pointer at 32668.
    EXPECT_EQ(n, 32668u);
    std::vector<BYTE> tail(500);
    ASSERT_EQ(DosRead(reader, tail.data(), 500, &n), NO_ERROR);
    // Asking for 500 bytes with 100 left returns 100 and no error.
    EXPECT_EQ(n, 100u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 100, fakes::pattern(32768, 1).end() - 100));
    EXPECT_EQ(DosSetFilePtr(reader, -1, FILE_BEGIN, &n), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(DosClose(reader), NO_ERROR);
    // Once a handle is closed it is invalid, so closing it again fails.
    EXPECT_EQ(DosClose(reader), ERROR_INVALID_HANDLE);
    // Fail-if-exists on a file that is there gives ERROR_OPEN_FAILED, not a sharing or access
    // error.
    EXPECT_EQ(DosOpen("A:\\BLK00001.CVB", &other, &action, 0, 0, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                      kBlockOpenMode, nullptr),
              ERROR_OPEN_FAILED);

    HFILE ro = 0;
    // The create sets FILE_READONLY, yet this write-only handle is still granted; only later opens
    // for writing and deletes are refused.
    ASSERT_EQ(DosOpen("A:\\RO.DAT", &ro, &action, 5, FILE_READONLY, kBlockOpenFlags, kBlockOpenMode, nullptr), NO_ERROR);
    EXPECT_EQ(DosClose(ro), NO_ERROR);
    EXPECT_EQ(DosOpen("A:\\RO.DAT", &ro, &action, 5, 0, kBlockOpenFlags, kBlockOpenMode, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosForceDelete("A:\\RO.DAT"), ERROR_ACCESS_DENIED);
    // The image is dumped so mattrib can read the attribute bits that the create stored on the
    // disk.
    fakes::write_file(dir / "a.img", disk.image);
    auto attrib = fakes::run_tool("mattrib -i " + (dir / "a.img").string() + " ::RO.DAT");
    std::istringstream words(attrib.output);  // "A  R  ::/RO.DAT": archived, read-only
    std::string a, r;
    // The first two words of mattrib's line are the attribute letters.
    words >> a >> r;
    EXPECT_EQ(a + r, "AR") << attrib.output;
}

// ---- Hard drives -------------------------------------------------------------------------------

TEST_F(DosFile, HostFilesAreCreatedWithTheirSizeReadAndDeleted) {
    HFILE h = 0;
    ULONG action = 0, n = 0;
    // Asking for 5000 bytes sizes the host file at the open. FILE_READONLY takes every write bit
    // off the host file's mode, yet this handle may still write.
    ASSERT_EQ(DosOpen("C:\\NEW.DAT", &h, &action, 5000, FILE_READONLY, kBlockOpenFlags,
                      OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE, nullptr),
              NO_ERROR);
    EXPECT_EQ(action, FILE_CREATED);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "c/NEW.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_EQ(st.st_mode & 0222, 0u);  // read-only: no write permission
    const auto data = fakes::pattern(3000, 5);
    ASSERT_EQ(DosWrite(h, data.data(), 3000, &n), NO_ERROR);
    EXPECT_EQ(n, 3000u);
    ASSERT_EQ(DosClose(h), NO_ERROR);

    // Spelled in lower case, the path does not find NEW.DAT on the host drive.
    ASSERT_EQ(DosOpen("c:\\new.dat", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_FILE_NOT_FOUND);
    // A drive letter followed by a name with no backslash resolves from the drive's current
    // directory.
    ASSERT_EQ(DosOpen("C:NEW.DAT", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), NO_ERROR);
    std::vector<BYTE> back(6000);
    ASSERT_EQ(DosRead(h, back.data(), 6000, &n), NO_ERROR);
    // Only 3000 bytes were written, but the file keeps the 5000 set at creation, so the read stops
    // at 5000.
    EXPECT_EQ(n, 5000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // At end of file a read returns zero bytes and no error.
    EXPECT_EQ(DosRead(h, back.data(), 6000, &n), NO_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(DosWrite(h, data.data(), 1, &n), ERROR_ACCESS_DENIED);
    // After seeking to offset 10, a 5-byte read returns data[10] through data[14].
    ASSERT_EQ(DosSetFilePtr(h, 10, FILE_BEGIN, &n), NO_ERROR);
    ASSERT_EQ(DosRead(h, back.data(), 5, &n), NO_ERROR);
    EXPECT_TRUE(std::equal(data.begin() + 10, data.begin() + 15, back.begin()));
    ASSERT_EQ(DosClose(h), NO_ERROR);

    EXPECT_EQ(DosOpen("C:\\NEW.DAT", &h, &action, 0, 0, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                      kBlockOpenMode, nullptr),
              ERROR_OPEN_FAILED);
    // A missing folder gives path-not-found whether the open would only open the file or also
    // create it.
    EXPECT_EQ(DosOpen("C:\\NOFOLDER\\X", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosOpen("C:\\NOFOLDER\\X", &h, &action, 0, 0, kBlockOpenFlags, kBlockOpenMode, nullptr),
              ERROR_PATH_NOT_FOUND);
    fs::create_directories(dir / "c/SUB");
    // A folder is not a file: opening or deleting it is refused with access denied, not reported
    // missing.
    EXPECT_EQ(DosOpen("C:\\SUB", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosForceDelete("C:\\SUB"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosForceDelete("C:\\NEW.DAT"), NO_ERROR);
    EXPECT_FALSE(fs::exists(dir / "c/NEW.DAT"));
    // The second delete of the same file reports it missing.
    EXPECT_EQ(DosForceDelete("C:\\NEW.DAT"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DosForceDelete("C:\\NOFOLDER\\NEW.DAT"), ERROR_PATH_NOT_FOUND);
    // D: is never bound in this fixture.
    EXPECT_EQ(DosOpen("D:\\X", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_INVALID_DRIVE);
}

// A file created with FILE_SPARSE leaves every whole block of zeros at a block boundary as a
// hole, however the writes cut the bytes, and has its size also when it ends in zeros: the same
// bytes as a file written plainly, fewer blocks.
TEST_F(DosFile, SparseHostFilesLeaveBlocksOfZerosAsHoles) {
    struct stat probe {};
    ASSERT_EQ(::stat((dir / "c").c_str(), &probe), 0);
    // The block size is taken from the folder's file system, so the layout below lines up with
    // that file system's real block boundaries.
    const std::size_t block = std::size_t(probe.st_blksize);
    std::vector<BYTE> bytes(8 * block, 0);  // blocks 6 and 7 of zeros end it
    const auto data = fakes::pattern(300, 3);
    std::copy(data.begin(), data.begin() + 100, bytes.begin());  // block 0
    // The 300 bytes start 150 before the end of block 4, so 150 land in block 4 and 150 in block
    // 5.
    std::copy(data.begin(), data.end(), bytes.begin() + std::ptrdiff_t(5 * block - 150));  // 4 and 5
    // The whole buffer in one write, 1000-byte pieces, and block+7 pieces that straddle every
    // block boundary.
    for (std::size_t piece : {bytes.size(), std::size_t(1000), block + 7}) {
        SCOPED_TRACE(piece);
        for (ULONG attr : {ULONG(FILE_NORMAL), ULONG(FILE_SPARSE)}) {
            HFILE h = 0;
            ULONG action = 0, n = 0;
            ASSERT_EQ(DosOpen("C:\\S.DAT", &h, &action, 0, attr, kBlockOpenFlags,
                              OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE, nullptr),
                      NO_ERROR);
            // The last piece is cut short by the min so the writes stop exactly at the end of the
            // buffer.
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                const ULONG len = ULONG(std::min(piece, bytes.size() - at));
                ASSERT_EQ(DosWrite(h, bytes.data() + at, len, &n), NO_ERROR);
                ASSERT_EQ(n, len);
            }
            ASSERT_EQ(DosClose(h), NO_ERROR);
            // Whatever the cut, both kinds of file hold the same bytes, including the two zero
            // blocks at the end.
            EXPECT_TRUE(fakes::read_file(dir / "c/S.DAT") == bytes);
            struct stat st {};
            ASSERT_EQ(::stat((dir / "c/S.DAT").c_str(), &st), 0);
            // st_blocks counts 512-byte units whatever the file system's block size.
            const std::size_t allocated = std::size_t(st.st_blocks) * 512;
            if (attr == FILE_SPARSE) {
                EXPECT_LE(allocated, 3 * block);  // blocks 0, 4 and 5
            } else {
                // A plain file has at least as much allocated as its length.
                EXPECT_GE(allocated, bytes.size());
            }
            // Deleting after each round makes every open create a new file, so each allocation
            // count starts fresh.
            ASSERT_EQ(DosForceDelete("C:\\S.DAT"), NO_ERROR);
        }
    }
}

TEST_F(DosFile, HostSharingIsAnOpenFileLock) {
    fakes::write_file(dir / "c/LOCKED.DAT", fakes::pattern(100, 1));
    HFILE reader = 0, h = 0;
    ULONG action = 0;
    // This reader denies writing and stays open through the checks that follow.
    ASSERT_EQ(DosOpen("C:\\LOCKED.DAT", &reader, &action, 0, 0, kReadFlags, kReadMode, nullptr), NO_ERROR);
    // Another reader that denies writing is welcome; a writer that denies everything is not,
    // and its replace leaves the file untouched.
    ASSERT_EQ(DosOpen("C:\\LOCKED.DAT", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(DosOpen("C:\\LOCKED.DAT", &h, &action, 0, 0, kBlockOpenFlags,
                      OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE, nullptr),
              ERROR_SHARING_VIOLATION);
    // The refused replace did not truncate the file first.
    EXPECT_EQ(fakes::read_file(dir / "c/LOCKED.DAT"), fakes::pattern(100, 1));
    // Deny-none opens take no lock (the second try for programs and profiles).
    ASSERT_EQ(DosOpen("C:\\LOCKED.DAT", &h, &action, 0, 0, kReadFlags, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE,
                      nullptr),
              NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    // Once both readers are closed, the replacing writer gets in and the file takes its size of 7.
    EXPECT_EQ(DosClose(reader), NO_ERROR);
    ASSERT_EQ(DosOpen("C:\\LOCKED.DAT", &h, &action, 7, 0, kBlockOpenFlags,
                      OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE, nullptr),
              NO_ERROR);
    EXPECT_EQ(action, FILE_TRUNCATED);
    EXPECT_EQ(fs::file_size(dir / "c/LOCKED.DAT"), 7u);
    // While the writer holds it, even a plain reader that denies writing is refused.
    HFILE r2 = 0;
    EXPECT_EQ(DosOpen("C:\\LOCKED.DAT", &r2, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(DosClose(h), NO_ERROR);
}

// Links and special files are refused for reading. A replace removes the link itself, makes a new
// file and leaves the link's target as it was.
TEST_F(DosFile, HostLinksAndSpecialFilesAreNeverFollowed) {
    fakes::write_file(dir / "outside.txt", fakes::pattern(50, 2));
    fs::create_symlink(dir / "outside.txt", dir / "c/LINK.TXT");
    HFILE h = 0;
    ULONG action = 0, n = 0;
    // Opening an existing file through a symbolic link is refused with access denied.
    EXPECT_EQ(DosOpen("C:\\LINK.TXT", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_ACCESS_DENIED);
    // Fail-if-exists counts the link as an existing name.
    EXPECT_EQ(DosOpen("C:\\LINK.TXT", &h, &action, 0, 0, OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                      kBlockOpenMode, nullptr),
              ERROR_OPEN_FAILED);
    ASSERT_EQ(DosOpen("C:\\LINK.TXT", &h, &action, 0, 0, kBlockOpenFlags, kBlockOpenMode, nullptr), NO_ERROR);
    EXPECT_EQ(action, FILE_TRUNCATED);
    BYTE b = 'x';
    EXPECT_EQ(DosWrite(h, &b, 1, &n), NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    // The replace made a plain one-byte file where the link was.
    EXPECT_FALSE(fs::is_symlink(dir / "c/LINK.TXT"));
    EXPECT_EQ(fs::file_size(dir / "c/LINK.TXT"), 1u);
    EXPECT_EQ(fakes::read_file(dir / "outside.txt"), fakes::pattern(50, 2));

    // A FIFO is refused for both read and write access.
    ASSERT_EQ(::mkfifo((dir / "c/FIFO").c_str(), 0600), 0);
    EXPECT_EQ(DosOpen("C:\\FIFO", &h, &action, 0, 0, kReadFlags, kReadMode, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosOpen("C:\\FIFO", &h, &action, 0, 0, kReadFlags, kBlockOpenMode, nullptr), ERROR_ACCESS_DENIED);
}

// ---- Calls of every drive ----------------------------------------------------------------------

TEST_F(DosFile, ParametersOutOfRangeAreRefused) {
    // Open flags and mode, with the error DosOpen must return for them.
    struct Case {
        ULONG flags, mode;
        APIRET rc;
    } cases[] = {
        {OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, kReadMode, ERROR_INVALID_PARAMETER},
        {0x0003, kReadMode, ERROR_INVALID_PARAMETER},
        {0x0021, kReadMode, ERROR_INVALID_PARAMETER},
        {0x0101, kReadMode, ERROR_INVALID_PARAMETER},
        {kReadFlags, OPEN_FLAGS_DASD | kReadMode, ERROR_INVALID_PARAMETER},
        {kReadFlags, 0x00800000 | kReadMode, ERROR_INVALID_PARAMETER},
        {kReadFlags, OPEN_SHARE_DENYWRITE | 0x0003, ERROR_INVALID_ACCESS},
        {kReadFlags, OPEN_ACCESS_READONLY, ERROR_INVALID_ACCESS},  // no sharing mode
    };
    // C:\X exists and A:\X does not. An open-existing call on the missing file would fail as not
    // found, so these results show that the flags and mode are checked before the name is looked
    // up.
    fakes::write_file(dir / "c/X", std::vector<BYTE>{1, 2, 3});
    for (const char* path : {"C:\\X", "A:\\X"}) {
        for (const auto& c : cases) {
            HFILE h = 0;
            ULONG action = 0;
            EXPECT_EQ(DosOpen(path, &h, &action, 0, 0, c.flags, c.mode, nullptr), c.rc)
                << path << " " << std::hex << c.flags << " " << c.mode;
        }
    }
    FSALLOCATE info{};
    // Only the FSIL_ALLOC level is answered; level 2 is refused.
    EXPECT_EQ(DosQueryFSInfo(3, 2, &info, sizeof info), ERROR_INVALID_LEVEL);
    // A buffer one byte short of FSALLOCATE is refused before any drive is asked.
    EXPECT_EQ(DosQueryFSInfo(3, FSIL_ALLOC, &info, sizeof info - 1), ERROR_BUFFER_OVERFLOW);
    // Drive numbers run from 1 for A: to 26 for Z:, so 27 names no drive.
    EXPECT_EQ(DosQueryFSInfo(27, FSIL_ALLOC, &info, sizeof info), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosQueryFSInfo(4, FSIL_ALLOC, &info, sizeof info), ERROR_INVALID_DRIVE);  // D: unbound
    ULONG n = 0;
    // 12345 was never returned by an open, so it is not a valid handle.
    EXPECT_EQ(DosRead(12345, &info, 1, &n), ERROR_INVALID_HANDLE);
}

TEST_F(DosFile, HostFreeSpaceComesFromTheFolderFileSystem) {
    FSALLOCATE info{};
    ASSERT_EQ(DosQueryFSInfo(0, FSIL_ALLOC, &info, sizeof info), NO_ERROR);  // default drive C:
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs((dir / "c").c_str(), &vfs), 0);
    EXPECT_EQ(info.cbSector, 512u);
    // The cluster size is the file system's fragment size, at least 512, expressed as a count of
    // 512-byte sectors.
    EXPECT_EQ(std::uint64_t(info.cSectorUnit) * 512, std::max<std::uint64_t>(vfs.f_frsize, 512));
    // The block count is capped so that it fits the 32-bit cUnit field.
    EXPECT_EQ(info.cUnit, std::min<std::uint64_t>(vfs.f_blocks, 0xFFFFFFFFu));
    ASSERT_TRUE(DriveTable::instance().bind_drive('E', (dir / "missing").string()));
    // A drive bound to a folder that does not exist reports not ready.
    EXPECT_EQ(DosQueryFSInfo(5, FSIL_ALLOC, &info, sizeof info), ERROR_NOT_READY);
}

TEST_F(DosFile, StreamsOverHostFiles) {
    std::FILE* out = platform::dos_fopen("C:\\STREAM.TXT", "w");
    ASSERT_NE(out, nullptr);
    std::fputs("first line\nsecond line\n", out);
    ASSERT_EQ(std::fclose(out), 0);
    // Text mode "w" wrote the newlines as single bytes, with nothing added.
    EXPECT_EQ(read_file("C:\\STREAM.TXT"), std::vector<BYTE>(
        {'f', 'i', 'r', 's', 't', ' ', 'l', 'i', 'n', 'e', '\n', 's', 'e', 'c', 'o', 'n', 'd', ' ', 'l', 'i', 'n', 'e', '\n'}));
    std::FILE* in = platform::dos_fopen("C:\\STREAM.TXT", "rb");
    ASSERT_NE(in, nullptr);
    // Skipping the six bytes of "first " leaves the stream at "line".
    ASSERT_EQ(std::fseek(in, 6, SEEK_SET), 0);
    char word[5] = {};
    ASSERT_EQ(std::fread(word, 1, 4, in), 4u);
    EXPECT_STREQ(word, "line");
    std::fclose(in);

    APIRET rc = 0;
    // errno is cleared first, so ENOENT can only have come from this dos_fopen.
    errno = 0;
    EXPECT_EQ(platform::dos_fopen("C:\\ABSENT.TXT", "rb", &rc), nullptr);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
    // Append mode is refused: the call returns nullptr and sets rc to ERROR_INVALID_PARAMETER.
    EXPECT_EQ(platform::dos_fopen("C:\\STREAM.TXT", "a", &rc), nullptr);
    EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
}

}  // namespace

// ---- Through the image-file backend ------------------------------------------------------------

class DosFileImage : public fakes::Sandbox,
                     public testing::WithParamInterface<fakes::FloppyMedia> {
protected:
    void SetUp() override {
        fakes::Sandbox::SetUp();
        // The image file does not exist yet, so the first calls in the test find no disk in the
        // drive.
        img = dir / "disk.img";
        auto& t = DriveTable::instance();
        ASSERT_TRUE(t.bind_floppy('A', img.string()));
        // A disk in the largest drive: the boot sector tells the volume the disk's own geometry.
        ASSERT_TRUE(t.set_drive_type('A', platform::FloppyDriveType::k1_44M));
    }

    fs::path img;
};

// For each medium, block files are written until the disk is full. The result is then checked with
// fsck.fat and mcopy, and a read-only image must act as a write-protected disk.
TEST_P(DosFileImage, AFullDiskOfBlockFiles) {
    const fakes::FloppyMedia& m = GetParam();
    HFILE h = 0;
    ULONG action = 0, put = 0;
    EXPECT_EQ(DosOpen("A:\\BLK00001.CVB", &h, &action, 32768, 0, kBlockOpenFlags, kBlockOpenMode, nullptr),
              ERROR_NOT_READY);  // no image: no disk
    FSALLOCATE info{};
    EXPECT_EQ(DosQueryFSInfo(1, FSIL_ALLOC, &info, sizeof info), ERROR_NOT_READY);

    // mformat -C creates the image file at the medium's size before formatting it.
    ASSERT_EQ(fakes::run_tool("mformat -C -i " + img.string() + " -f " + std::to_string(m.kilobytes()) + " ::").status, 0);
    // The loop runs one past the blocks that fit. Because that open asks for 32768 bytes up front,
    // the open itself reports the full disk.
    for (ULONG n = 1; n <= m.blocks + 1; ++n) {
        const std::string name = "A:\\" + fakes::block_name(n);
        APIRET rc = DosOpen(name.c_str(), &h, &action, 32768, 0, kBlockOpenFlags, kBlockOpenMode, nullptr);
        if (n > m.blocks) {
            EXPECT_EQ(rc, ERROR_DISK_FULL);
            break;
        }
        ASSERT_EQ(rc, NO_ERROR) << n;
        const auto data = fakes::pattern(32768, n);
        ASSERT_EQ(DosWrite(h, data.data(), 32768, &put), NO_ERROR);
        ASSERT_EQ(DosClose(h), NO_ERROR);
    }
    ASSERT_EQ(DosQueryFSInfo(1, FSIL_ALLOC, &info, sizeof info), NO_ERROR);
    // Used clusters times the cluster size in bytes must equal exactly the bytes of the block
    // files.
    EXPECT_EQ(std::uint64_t(info.cUnit - info.cUnitAvail) * info.cSectorUnit * 512, m.blocks * 32768ull);

    auto fsck = fakes::run_tool("fsck.fat -n " + img.string());
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const auto out = dir / ("last.cvb");
    // Copies the last block out with mcopy, which reads the FAT and directory without this code.
    ASSERT_EQ(fakes::run_tool("mcopy -n -i " + img.string() + " ::" + fakes::block_name(m.blocks) + " " + out.string()).status, 0);
    EXPECT_EQ(fakes::read_file(out), fakes::pattern(32768, m.blocks));

    // A read-only image is a write-protected disk: it reads, and refuses every change.
    fs::permissions(img, fs::perms::owner_read | fs::perms::group_read);
    // The image has no write permission, yet reads through the buffered stream still work.
    std::FILE* f = platform::dos_fopen("A:BLK00002.CVB", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<BYTE> back(32768);
    EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
    std::fclose(f);
    EXPECT_EQ(back, fakes::pattern(32768, 2));
    EXPECT_EQ(DosOpen("A:\\BLK00001.CVB", &h, &action, 32768, 0, kBlockOpenFlags, kBlockOpenMode, nullptr),
              ERROR_WRITE_PROTECT);
    EXPECT_EQ(DosForceDelete("A:\\BLK00001.CVB"), ERROR_WRITE_PROTECT);
}

// Each instance is named from its medium's name with the dots removed, because gtest test names
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachMedia, DosFileImage, testing::ValuesIn(fakes::kMedia),
                         [](const testing::TestParamInfo<fakes::FloppyMedia>& info) {
                             std::string n = info.param.name;
                             n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                             return "Media" + n;
                         });
