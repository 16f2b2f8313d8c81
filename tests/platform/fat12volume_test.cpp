/*
 * Exercises the FAT12 volume against in-memory floppy images and, where mtools and dosfstools can
 * read the result, against those tools too. Each test builds a MemoryFloppy from a formatted
 * image, mounts a Fat12Volume over it, changes files through create, write, replace, touch and
 * remove, and then checks the bytes of drive.image. Several tests mount a second volume on the
 * same drive to prove that the state on disk, not state cached in the first volume, holds the
 * result. The drive's write counter, failure step, write-protect and presence flags are set
 * between mounts to inject faults.
 */
#include "platform/fat12volume.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/damaged_boot_sectors.h"
#include "fakes/fat12_check.h"
#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "fakes/memory_floppy.h"
#include "fakes/patterns.h"
#include "fakes/scratch_dir.h"

namespace {

using fakes::FloppyMedia;
using fakes::MemoryFloppy;
using platform::Fat12Volume;

// Finds a media description by its name in fakes::kMedia; an unknown name throws, so a misspelt
// name fails the test instead of using some other layout.
const FloppyMedia& media(const char* name) {
    for (const auto& m : fakes::kMedia)
        if (std::string_view(m.name) == name) return m;
    throw std::logic_error("unknown media");
}

// Reads a whole file by sizing the buffer from the directory entry. The buffer is then cut to the
// byte count the volume reports, so a short read shows up as a shorter vector rather than trailing
// zeros.
std::vector<BYTE> read_all(Fat12Volume& vol, Fat12Volume::Slot slot) {
    std::vector<BYTE> out(vol.entry(slot).size);
    ULONG got = 0;
    EXPECT_EQ(vol.read(slot, 0, out, got), NO_ERROR);
    out.resize(got);
    return out;
}

// Writes one file the way callers do: create with the final size, write from offset 0, then touch.
// It returns the first error, and a short write counts as ERROR_DISK_FULL so that callers only
// need to test for NO_ERROR.
APIRET put_file(Fat12Volume& vol, const std::string& name, const std::vector<BYTE>& data) {
    Fat12Volume::Slot slot = 0;
    if (APIRET rc = vol.create(name, 0, ULONG(data.size()), slot)) return rc;
    ULONG written = 0;
    if (APIRET rc = vol.write(slot, 0, data, written)) return rc;
    if (written != data.size()) return ERROR_DISK_FULL;
    return vol.touch(slot);
}

// --- A full disk of every kind, on disks formatted here, by mkfs.fat and by mformat ------------

enum class Formatter { Here, MkfsFat, Mformat };

// One parameter set for the FullDisk suite: the media name, used to look up the layout, and the
// formatter that makes the empty image.
struct FullDiskCase {
    const char* media;
    Formatter formatter;
};

// Builds a test name that gtest accepts. The dot is removed because names may hold only letters,
// digits and underscores; for example {"1.44M", MkfsFat} gives "MkfsFat144M".
std::string case_name(const testing::TestParamInfo<FullDiskCase>& info) {
    // "Mformat144M": the formatter, then the media without its dot
    std::string m = info.param.media;
    m.erase(std::remove(m.begin(), m.end(), '.'), m.end());
    // The order of these names must match the order of the Formatter enumerators, because the enum
    // value is used as the index.
    const char* f[] = {"Here", "MkfsFat", "Mformat"};
    return f[int(info.param.formatter)] + m;
}

// Lets gtest print a parameter in failure messages by reusing case_name; the index 0 in the built
// TestParamInfo is never read by case_name.
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << case_name({c, 0}); }

class FullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, BlockFilesAndIndexAreReadByTheStandardTools) {
    const FloppyMedia& m = media(GetParam().media);
    const auto dir = fakes::scratch_dir();
    const auto img = dir / "disk.img";
    // The same checks run on images made by three different formatters, so the volume must mount
    // any of their layouts, not only its own.
    switch (GetParam().formatter) {
        case Formatter::Here: fakes::write_file(img, fakes::format_image(m)); break;
        case Formatter::MkfsFat:
            ASSERT_EQ(fakes::run_tool("mkfs.fat -C " + img.string() + " " + std::to_string(m.kilobytes())).status, 0);
            break;
        case Formatter::Mformat:
            ASSERT_EQ(fakes::run_tool("mformat -C -i " + img.string() + " -f " + std::to_string(m.kilobytes()) + " ::").status, 0);
            break;
    }
    // The volume works on an in-memory copy; the image file on disk is only rewritten at the end,
    // so that the external tools read the result.
    MemoryFloppy drive(fakes::read_file(img));
    drive.type = m.type;
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);

    // Fills the disk with m.blocks block files of 32768 bytes. Each file's contents are distinct
    // by number, so swapped clusters would show up in the mcopy comparison below.
    for (ULONG n = 1; n <= m.blocks; ++n)
        ASSERT_EQ(put_file(vol, fakes::block_name(n), fakes::pattern(32768, n)), NO_ERROR) << n;
    const auto index = fakes::pattern(1000, 999);
    ASSERT_EQ(put_file(vol, "BAKINDEX.CVB", index), NO_ERROR);

    // One block more does not fit: 112, and the disk is left as it was.
    const ULONG free_before = vol.free_clusters();
    // A full copy of the image is kept, so the failed create can be shown to have written nothing
    // at all, not just to have left the free count alone.
    const auto image_before = drive.image;
    Fat12Volume::Slot slot = 0;
    EXPECT_EQ(vol.create(fakes::block_name(m.blocks + 1), 0, 32768, slot), ERROR_DISK_FULL);
    EXPECT_EQ(vol.free_clusters(), free_before);
    EXPECT_EQ(drive.image, image_before);

    fakes::write_file(img, drive.image);
    // The structure check must find no faults, and fsck.fat -n (check only, no repair) must exit
    // with status 0 on the same bytes.
    EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});
    auto fsck = fakes::run_tool("fsck.fat -n " + img.string());
    EXPECT_EQ(fsck.status, 0) << fsck.output;

    auto mdir = fakes::run_tool("mdir -i " + img.string() + " ::");
    ASSERT_EQ(mdir.status, 0) << mdir.output;
    EXPECT_NE(mdir.output.find("BAKINDEX CVB      1000"), std::string::npos) << mdir.output;
    // mdir prints a file count; m.blocks block files plus the index make m.blocks + 1.
    EXPECT_NE(mdir.output.find(std::to_string(m.blocks + 1) + " files"), std::string::npos) << mdir.output;

    const auto out = dir / "out";
    std::filesystem::create_directories(out);
    // The wildcard is quoted so that the shell passes it to mcopy instead of expanding it against
    // the host folder.
    auto mcopy = fakes::run_tool("mcopy -n -i " + img.string() + " '::*.CVB' " + out.string());
    ASSERT_EQ(mcopy.status, 0) << mcopy.output;
    for (ULONG n = 1; n <= m.blocks; ++n)
        EXPECT_EQ(fakes::read_file(out / fakes::block_name(n)), fakes::pattern(32768, n)) << n;
    EXPECT_EQ(fakes::read_file(out / "BAKINDEX.CVB"), index);

    // Each block file lies in one run of clusters: mshowfat prints "::/NAME <first-last>".
    for (ULONG n : {ULONG(1), m.blocks}) {
        auto fat = fakes::run_tool("mshowfat -i " + img.string() + " ::" + fakes::block_name(n));
        // A single '<' means mshowfat printed one cluster range, so the file is contiguous. Only
        // the first and last block files are checked.
        EXPECT_EQ(std::count(fat.output.begin(), fat.output.end(), '<'), 1) << fat.output;
        EXPECT_NE(fat.output.find(fakes::block_name(n) + " <"), std::string::npos) << fat.output;
    }
}

// Every media crossed with every formatter, which gives twelve cases.
INSTANTIATE_TEST_SUITE_P(
    EachMediaAndFormatter, FullDisk,
    testing::Values(FullDiskCase{"360K", Formatter::Here}, FullDiskCase{"720K", Formatter::Here},
                    FullDiskCase{"1.2M", Formatter::Here}, FullDiskCase{"1.44M", Formatter::Here},
                    FullDiskCase{"360K", Formatter::MkfsFat}, FullDiskCase{"720K", Formatter::MkfsFat},
                    FullDiskCase{"1.2M", Formatter::MkfsFat}, FullDiskCase{"1.44M", Formatter::MkfsFat},
                    FullDiskCase{"360K", Formatter::Mformat}, FullDiskCase{"720K", Formatter::Mformat},
                    FullDiskCase{"1.2M", Formatter::Mformat}, FullDiskCase{"1.44M", Formatter::Mformat}),
    case_name);

// --- Names -------------------------------------------------------------------------------------

TEST(Fat12Names, ShortNameRules) {
    // Each case gives an input name, the expected status and, on success, the 11-byte stored form:
    // the base padded with spaces to 8 characters and the extension to 3, upper-cased. For example
    // "X.Y" is stored as "X" plus seven spaces, then "Y" plus two spaces.
    struct Case {
        const char* name;
        APIRET rc;
        const char* stored;
    } cases[] = {
        {"blk00001.cvb", NO_ERROR, "BLK00001CVB"},
        {"BAKINDEX.CVB", NO_ERROR, "BAKINDEXCVB"},
        {"A", NO_ERROR, "A          "},
        {"README.", NO_ERROR, "README     "},
        {"X.Y", NO_ERROR, "X       Y  "},
        {"~1$_-@!.{}", NO_ERROR, "~1$_-@! {} "},
        {"", ERROR_INVALID_NAME, nullptr},
        {".", ERROR_INVALID_NAME, nullptr},
        {"..", ERROR_INVALID_NAME, nullptr},
        {".PROFILE", ERROR_INVALID_NAME, nullptr},
        {"A.B.C", ERROR_INVALID_NAME, nullptr},
        {"A*.TXT", ERROR_INVALID_NAME, nullptr},
        {"A B.TXT", ERROR_INVALID_NAME, nullptr},
        {"A\\B", ERROR_INVALID_NAME, nullptr},
        {"TAB\t", ERROR_INVALID_NAME, nullptr},
        {"NINECHARS.TXT", ERROR_FILENAME_EXCED_RANGE, nullptr},
        {"FILE.TEXT", ERROR_FILENAME_EXCED_RANGE, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, so a failed conversion cannot pass by leaving an earlier
        // case's stored name behind.
        std::array<char, 11> out{};
        EXPECT_EQ(platform::fat_short_name(c.name, out), c.rc) << c.name;
        if (c.stored) {
            EXPECT_EQ(std::string(out.data(), 11), c.stored) << c.name;
        }
    }
    std::array<char, 11> out{};
    // 0xE5 in the first byte of a directory entry marks it deleted, so a name that really begins
    // with that byte must be stored as 0x05.
    ASSERT_EQ(platform::fat_short_name("\xE5X", out), NO_ERROR);
    EXPECT_EQ(out[0], '\x05');  // a real first byte 0xE5 must not read as "deleted"
}

TEST(Fat12Names, FilesOfOtherToolsAreFoundInAnyCaseAndDeletedCleanly) {
    const auto dir = fakes::scratch_dir();
    const auto img = dir / "disk.img";
    fakes::write_file(img, fakes::format_image(media("1.44M")));
    fakes::write_file(dir / "readme.txt", fakes::pattern(700, 1));
    fakes::write_file(dir / "A long name.txt", fakes::pattern(3000, 2));
    // mcopy writes "readme.txt" as a short name and "A long name.txt" as long-name entries plus a
    // generated short alias. The volume must find both of them.
    ASSERT_EQ(fakes::run_tool("mcopy -i " + img.string() + " " + (dir / "readme.txt").string() + " '" +
                      (dir / "A long name.txt").string() + "' ::")
                  .status,
              0);

    MemoryFloppy drive(fakes::read_file(img));
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    Fat12Volume::Slot a = 0, b = 0;
    // Both spellings must resolve to the same slot, which shows that lookup upper-cases the name
    // before comparing.
    ASSERT_EQ(vol.lookup("ReadMe.TXT", a), NO_ERROR);
    ASSERT_EQ(vol.lookup("readme.txt", b), NO_ERROR);
    EXPECT_EQ(a, b);
    EXPECT_EQ(read_all(vol, a), fakes::pattern(700, 1));
    Fat12Volume::Slot lfn = 0;
    // The long-named file is reached only through its short alias, written here in lower case.
    ASSERT_EQ(vol.lookup("alongn~1.txt", lfn), NO_ERROR);
    EXPECT_EQ(read_all(vol, lfn), fakes::pattern(3000, 2));

    // Deleting a file that has a long name removes the long-name parts with it.
    ASSERT_EQ(vol.remove(lfn), NO_ERROR);
    // After remove, the alias must be gone; mdir below shows that the long-name entries went with
    // it.
    EXPECT_EQ(vol.lookup("ALONGN~1.TXT", lfn), ERROR_FILE_NOT_FOUND);
    fakes::write_file(img, drive.image);
    auto fsck = fakes::run_tool("fsck.fat -n " + img.string());
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    auto mdir = fakes::run_tool("mdir -i " + img.string() + " ::");
    // No "long" anywhere in mdir's listing means no orphaned long-name entry survives to show the
    // old name again.
    EXPECT_EQ(mdir.output.find("long"), std::string::npos) << mdir.output;
    EXPECT_NE(mdir.output.find("readme"), std::string::npos) << mdir.output;
    EXPECT_NE(mdir.output.find("1 file"), std::string::npos) << mdir.output;
}

// --- Replacing, growing, free space -----------------------------------------------------------

TEST(Fat12Volume, ReplaceOfTheSameSizeRewritesOnlyTheDirectoryEntry) {
    MemoryFloppy drive(fakes::format_image(media("720K")));
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    ASSERT_EQ(put_file(vol, "BLK00001.CVB", fakes::pattern(32768, 1)), NO_ERROR);
    ASSERT_EQ(put_file(vol, "BLK00002.CVB", fakes::pattern(32768, 2)), NO_ERROR);
    Fat12Volume::Slot slot = 0;
    ASSERT_EQ(vol.lookup("BLK00001.CVB", slot), NO_ERROR);
    const USHORT first = vol.entry(slot).first_cluster;

    // The counter is reset so that it counts only the writes made by the replace call.
    drive.writes = 0;
    ASSERT_EQ(vol.replace(slot, 0, 32768), NO_ERROR);
    // A replace with the same size needs no FAT change, so exactly one sector write, the directory
    // sector, is expected.
    EXPECT_EQ(drive.writes, 1u);
    EXPECT_EQ(vol.entry(slot).first_cluster, first);

    // Growing and shrinking keep the disk sound and the free count right.
    const ULONG free_before = vol.free_clusters();
    ASSERT_EQ(vol.replace(slot, 0, 40000), NO_ERROR);
    // The file grows from 32 clusters (32768 bytes) to 40 (40000 bytes rounded up), so 8 more are
    // taken.
    EXPECT_EQ(vol.free_clusters(), free_before - 8);  // 40 000 bytes = 40 clusters of 1 024
    ASSERT_EQ(vol.replace(slot, 0, 100), NO_ERROR);
    // 100 bytes need one cluster, so 31 of the original 32 clusters become free; at size 0 all 32
    // are free and the first cluster is 0.
    EXPECT_EQ(vol.free_clusters(), free_before + 31);
    ASSERT_EQ(vol.replace(slot, 0, 0), NO_ERROR);
    EXPECT_EQ(vol.entry(slot).first_cluster, 0);
    EXPECT_EQ(vol.free_clusters(), free_before + 32);
    EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});

    const auto dir = fakes::scratch_dir();
    fakes::write_file(dir / "disk.img", drive.image);
    auto mdir = fakes::run_tool("mdir -i " + (dir / "disk.img").string() + " ::");
    // Spaces are removed from mdir's output so the free-byte count can be matched however the tool
    // groups its digits.
    std::string digits = mdir.output;
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    EXPECT_NE(digits.find(std::to_string(vol.free_clusters() * 1024) + "bytesfree"), std::string::npos)
        << mdir.output;
}

TEST(Fat12Volume, WritesGrowTheFileAndAGapReadsAsZeros) {
    MemoryFloppy drive(fakes::format_image(media("1.44M")));
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    Fat12Volume::Slot slot = 0;
    ASSERT_EQ(vol.create("GROW.DAT", 0, 0, slot), NO_ERROR);
    const auto a = fakes::pattern(1500, 7);  // not sector-aligned: partial sectors both ends
    ULONG written = 0;
    // The first write covers bytes 0..1499 and the second overwrites 1000..2499. The third starts
    // at 5000, past the end of the file, so bytes 2500..4999 are a gap and the size becomes 5010.
    ASSERT_EQ(vol.write(slot, 0, a, written), NO_ERROR);
    ASSERT_EQ(vol.write(slot, 1000, a, written), NO_ERROR);
    ASSERT_EQ(vol.write(slot, 5000, std::span(a).first(10), written), NO_ERROR);

    std::vector<BYTE> want(5010, 0);
    std::copy(a.begin(), a.end(), want.begin());
    std::copy(a.begin(), a.end(), want.begin() + 1000);
    std::copy(a.begin(), a.begin() + 10, want.begin() + 5000);
    EXPECT_EQ(read_all(vol, slot), want);

    std::vector<BYTE> part(100);
    ULONG got = 0;
    // Reading 100 bytes from 4950 stops at the end of the file: 5010 - 4950 = 60 bytes.
    ASSERT_EQ(vol.read(slot, 4950, part, got), NO_ERROR);
    EXPECT_EQ(got, 60u);  // short at the end of the file
    EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});
}

TEST(Fat12Volume, AFullDiskTakesWhatFitsThenSays112) {
    MemoryFloppy drive(fakes::format_image(media("360K")));
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    const ULONG free = vol.free_clusters();  // 354 clusters of 1 024 bytes
    Fat12Volume::Slot slot = 0;
    ASSERT_EQ(vol.create("BIG.DAT", 0, 0, slot), NO_ERROR);
    // The data is larger than the free space by 5000 bytes, so the write must stop at a whole
    // number of clusters and report how many bytes fit.
    const auto data = fakes::pattern(free * 1024 + 5000, 3);
    ULONG written = 0;
    ASSERT_EQ(vol.write(slot, 0, data, written), NO_ERROR);
    EXPECT_EQ(written, free * 1024);
    EXPECT_EQ(vol.free_clusters(), 0u);
    // With no cluster left, a further write must fail outright and report 0 bytes written instead
    // of writing part of the data.
    EXPECT_EQ(vol.write(slot, written, data, written), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(vol.create("EMPTY.DAT", 0, 0, slot), NO_ERROR);  // needs no cluster
    // Even a 1-byte size needs one cluster, so create fails before a directory entry is made for
    // it.
    EXPECT_EQ(vol.create("ONE.DAT", 0, 1, slot), ERROR_DISK_FULL);
    EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});
}

TEST(Fat12Volume, AFullRootDirectoryIsAFullDisk) {
    MemoryFloppy drive(fakes::format_image(media("360K")));
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    Fat12Volume::Slot slot = 0;
    // Fills all 112 root directory entries of this media with empty files, which need no clusters.
    for (int i = 0; i < 112; ++i) ASSERT_EQ(vol.create("F" + std::to_string(i), 0, 0, slot), NO_ERROR);
    EXPECT_EQ(vol.create("ONEMORE", 0, 0, slot), ERROR_DISK_FULL);
    ASSERT_EQ(vol.lookup("F5", slot), NO_ERROR);
    ASSERT_EQ(vol.remove(slot), NO_ERROR);
    EXPECT_EQ(vol.create("ONEMORE", 0, 0, slot), NO_ERROR);  // the deleted slot is reused
    // A name that already exists is refused with ERROR_OPEN_FAILED, not replaced.
    EXPECT_EQ(vol.create("F6", 0, 0, slot), ERROR_OPEN_FAILED);  // exists already
}

// --- Faults of the drive ----------------------------------------------------------------------

TEST(Fat12Volume, WriteProtectedAndAbsentDisks) {
    MemoryFloppy drive(fakes::format_image(media("1.2M")));
    // Mounting only reads, so it succeeds; every change must then fail with ERROR_WRITE_PROTECT
    // and leave the image byte for byte unchanged.
    drive.write_protected = true;
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);  // reading needs no write access
    const auto before = drive.image;
    Fat12Volume::Slot slot = 0;
    EXPECT_EQ(vol.create("BLK00001.CVB", 0, 32768, slot), ERROR_WRITE_PROTECT);
    EXPECT_EQ(drive.image, before);

    // A drive with no disk must fail at mount with ERROR_NOT_READY on a volume created afterwards.
    drive.present = false;
    Fat12Volume absent(drive);
    EXPECT_EQ(absent.mount(), ERROR_NOT_READY);
}

// A write that fails at any step of creating, writing and closing a file, or of replacing or
// deleting one, reports the failure and leaves a disk whose other files are intact and whose
// structure is sound once mounted again.
TEST(Fat12Volume, AWriteFailingAtEachStepLeavesASoundDisk) {
    enum Op { Create, Replace, Remove };
    // Step n makes the n-th disk write of the operation fail. The loop raises n until the whole
    // operation completes without reaching the failing write, so every write position is tried
    // once.
    for (Op op : {Create, Replace, Remove}) {
        for (ULONG step = 1;; ++step) {
            MemoryFloppy drive(fakes::format_image(media("1.44M")));
            {
                Fat12Volume vol(drive);
                ASSERT_EQ(vol.mount(), NO_ERROR);
                ASSERT_EQ(put_file(vol, "KEEP.DAT", fakes::pattern(5000, 1)), NO_ERROR);
                ASSERT_EQ(put_file(vol, "OLD.DAT", fakes::pattern(3000, 2)), NO_ERROR);
            }
            // Writes are counted again from zero, so step counts only the writes of the operation
            // under test.
            drive.writes = 0;
            drive.fail_write = step;
            Fat12Volume vol(drive);
            ASSERT_EQ(vol.mount(), NO_ERROR);
            Fat12Volume::Slot slot = 0;
            APIRET rc = NO_ERROR;
            if (op == Create) {
                rc = put_file(vol, "NEW.DAT", fakes::pattern(40000, 3));
            } else {
                ASSERT_EQ(vol.lookup("OLD.DAT", slot), NO_ERROR);
                rc = op == Replace ? vol.replace(slot, 0, 9000) : vol.remove(slot);
                ULONG written = 0;
                if (rc == NO_ERROR && op == Replace)
                    rc = vol.write(slot, 0, fakes::pattern(9000, 4), written);
            }
            // Fewer writes than step means that the failing write was never reached, so every step
            // has been covered and this operation is done.
            if (drive.writes < step) break;  // every step has failed once
            EXPECT_EQ(rc, ERROR_WRITE_FAULT) << "op " << op << " step " << step;
            // The non-strict check is used because an interrupted change may leave unequal FAT
            // copies or unowned clusters. A chain that runs into a free or foreign cluster, or
            // that is shorter than the file's size, is still a failure.
            EXPECT_EQ(fakes::fat12_problems(drive.image, false), std::vector<std::string>{})
                << "op " << op << " step " << step;

            drive.fail_write = 0;
            // A fresh mount with failures turned off proves that KEEP.DAT survives and that the
            // disk accepts new changes.
            Fat12Volume again(drive);
            ASSERT_EQ(again.mount(), NO_ERROR);
            ASSERT_EQ(again.lookup("KEEP.DAT", slot), NO_ERROR);
            EXPECT_EQ(read_all(again, slot), fakes::pattern(5000, 1));
            // The next change makes the FAT copies equal again.
            ASSERT_EQ(put_file(again, "AFTER.DAT", fakes::pattern(100, 5)), NO_ERROR);
            EXPECT_TRUE(fakes::fat12_fats_equal(drive.image));
            EXPECT_EQ(fakes::fat12_problems(drive.image, false), std::vector<std::string>{});
        }
    }
}

TEST(Fat12Volume, ReadErrorsOfTheDrivePassThrough) {
    MemoryFloppy drive(fakes::format_image(media("1.44M")));
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    ASSERT_EQ(put_file(vol, "A.DAT", fakes::pattern(2000, 1)), NO_ERROR);
    // The image is cut short, so the drive cannot supply the file's data sectors; its error must
    // reach the caller unchanged.
    drive.image.resize(34 * 512);  // the data sectors of the file are gone
    Fat12Volume::Slot slot = 0;
    ASSERT_EQ(vol.lookup("A.DAT", slot), NO_ERROR);
    std::vector<BYTE> out(2000);
    ULONG got = 0;
    EXPECT_EQ(vol.read(slot, 0, out, got), ERROR_SECTOR_NOT_FOUND);
}

// --- Damaged disks ----------------------------------------------------------------------------

TEST(Fat12Volume, ABootSectorOutOfRangeIsNotADosDisk) {
    // Each damaged boot sector is patched into a good image at its offset, so only that one field
    // is wrong.
    for (const fakes::BootDamage& c : fakes::damaged_boot_sectors()) {
        auto img = fakes::format_image(media("1.44M"));
        std::copy(c.bytes.begin(), c.bytes.end(), img.begin() + c.offset);
        MemoryFloppy drive(img);
        Fat12Volume vol(drive);
        EXPECT_EQ(vol.mount(), ERROR_NOT_DOS_DISK) << c.what;
        Fat12Volume::Slot slot = 0;
        // A volume whose mount failed refuses changes with ERROR_NOT_READY instead of writing
        // through a layout it could not parse.
        EXPECT_EQ(vol.create("A", 0, 10, slot), ERROR_NOT_READY) << c.what;
    }
}

// Sets FAT entry `c` to `v` in both copies of the FAT of a disk formatted as `m`.
void set_fat(std::vector<BYTE>& image, const FloppyMedia& m, ULONG c, ULONG v) {
    // Both copies are patched alike. FAT 1 starts at sector 1 and FAT 2 at 1 + sectors_per_fat,
    // which assumes one reserved sector.
    for (ULONG copy = 0; copy < 2; ++copy) {
        // A 12-bit entry c starts at byte c + c/2: entry 3 starts at byte 4 and entry 4 at byte 6.
        BYTE* p = &image[(1 + copy * m.sectors_per_fat) * 512 + c + c / 2];
        // An odd entry takes the high nibble of the first byte and all of the second. For v =
        // 0xFF0 that is nibble 0 in p[0] and 0xFF in p[1].
        if (c & 1) {
            p[0] = BYTE((p[0] & 0x0F) | (v << 4));
            p[1] = BYTE(v >> 4);
        } else {
            // An even entry takes all of the first byte and the low nibble of the second, and the
            // other nibble is kept. For v = 3 that gives p[0] = 3, with the low nibble of p[1]
            // cleared.
            p[0] = BYTE(v);
            p[1] = BYTE((p[1] & 0xF0) | (v >> 8));
        }
    }
}

ULONG fat_entry(const std::vector<BYTE>& image, ULONG c) {
    // Reads FAT 1 only, at sector 1, with the same packing as set_fat. Odd entries are shifted
    // down 4 bits; even entries are masked to 12 bits.
    const ULONG v = ULONG(image[512 + c + c / 2] | image[512 + c + c / 2 + 1] << 8);
    return (c & 1) ? v >> 4 : v & 0xFFF;
}

TEST(Fat12Volume, BrokenChainsEndWithAnErrorNeverALoop) {
    MemoryFloppy drive(fakes::format_image(media("1.44M")));
    {
        Fat12Volume vol(drive);
        ASSERT_EQ(vol.mount(), NO_ERROR);
        ASSERT_EQ(put_file(vol, "LOOP.DAT", fakes::pattern(4 * 512, 1)), NO_ERROR);   // 2..5
        ASSERT_EQ(put_file(vol, "FREE.DAT", fakes::pattern(3 * 512, 2)), NO_ERROR);   // 6..8
        ASSERT_EQ(put_file(vol, "RANGE.DAT", fakes::pattern(2 * 512, 3)), NO_ERROR);  // 9..10
    }
    set_fat(drive.image, media("1.44M"), 4, 3);      // LOOP.DAT: 2 → 3 → 4 → 3 ...
    set_fat(drive.image, media("1.44M"), 7, 0);      // FREE.DAT: 6 → 7 → free
    set_fat(drive.image, media("1.44M"), 9, 0xFF0);  // RANGE.DAT: 9 → reserved value
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    struct Case {
        const char* name;
        ULONG readable;
    } cases[] = {{"LOOP.DAT", 3 * 512}, {"FREE.DAT", 2 * 512}, {"RANGE.DAT", 512}};
    for (const auto& c : cases) {
        Fat12Volume::Slot slot = 0;
        ASSERT_EQ(vol.lookup(c.name, slot), NO_ERROR);
        std::vector<BYTE> out(8192);
        ULONG got = 0;
        EXPECT_EQ(vol.read(slot, 0, out, got), ERROR_SECTOR_NOT_FOUND) << c.name;
        EXPECT_EQ(got, c.readable) << c.name;
        // Deleting and replacing such files free only what their chains really hold.
        EXPECT_EQ(vol.replace(slot, 0, 100), NO_ERROR) << c.name;
        EXPECT_EQ(vol.remove(slot), NO_ERROR) << c.name;
    }
    EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});
}

// A chain that breaks before its end mark leaves the FAT unable to say which clusters are free:
// its last cluster may read as free and be handed out again, which made a grown file shorter than
// its size, reported as written. Every write that would take the file along such a chain fails
// and changes nothing.
TEST(Fat12Volume, AWriteOnADamagedChainIsAnErrorAndChangesNothing) {
    const FloppyMedia& m = media("1.44M");  // clusters of 512 bytes
    struct Damage {
        const char* what;
        // X.DAT occupies clusters 2, 3 and 4, so the entry of cluster 3 is where its chain breaks.
        ULONG value;  // new FAT entry of the file's second cluster (3)
    } damages[] = {
        {"a free link", 0},       {"a loop", 2},          {"cluster 1", 1},
        {"out of range", 0xF00},  {"a reserved value", 0xFF0}, {"a bad-cluster mark", 0xFF7},
    };
    enum Op { Rewrite, GrowFromStart, Append, ReplaceLarger };
    const char* op_names[] = {"rewrite of the first bytes", "write of three clusters",
                              "append", "replace with a larger size"};
    const auto x = fakes::pattern(3 * 512, 1);
    const auto y = fakes::pattern(2 * 512, 2);
    for (const Damage& d : damages) {
        for (Op op : {Rewrite, GrowFromStart, Append, ReplaceLarger}) {
            SCOPED_TRACE(std::string(d.what) + ", " + op_names[op]);
            MemoryFloppy drive(fakes::format_image(m));
            {
                Fat12Volume vol(drive);
                ASSERT_EQ(vol.mount(), NO_ERROR);
                ASSERT_EQ(put_file(vol, "X.DAT", x), NO_ERROR);  // clusters 2, 3, 4
                ASSERT_EQ(put_file(vol, "Y.DAT", y), NO_ERROR);  // clusters 5, 6
            }
            set_fat(drive.image, m, 3, d.value);
            const auto before = drive.image;
            Fat12Volume vol(drive);
            ASSERT_EQ(vol.mount(), NO_ERROR);
            const ULONG free_before = vol.free_clusters();
            Fat12Volume::Slot slot = 0;
            ASSERT_EQ(vol.lookup("X.DAT", slot), NO_ERROR);
            const auto data = fakes::pattern(3 * 512, 3);
            // written starts at a non-zero value, so the check for 0 shows that the failing call
            // really resets it.
            ULONG written = 99;
            APIRET rc = NO_ERROR;
            switch (op) {
                case Rewrite: rc = vol.write(slot, 0, std::span(data).first(100), written); break;
                case GrowFromStart: rc = vol.write(slot, 0, data, written); break;
                case Append: rc = vol.write(slot, 3 * 512, data, written); break;
                case ReplaceLarger: rc = vol.replace(slot, 0, 6 * 512); break;
            }
            // Even a 100-byte rewrite inside cluster 2 must fail, so the test requires the chain
            // to be refused as a whole before any sector is written.
            EXPECT_EQ(rc, ERROR_SECTOR_NOT_FOUND);
            if (op != ReplaceLarger) {
                EXPECT_EQ(written, 0u);
            }
            EXPECT_TRUE(drive.image == before) << "the disk was changed";
            EXPECT_EQ(vol.free_clusters(), free_before);
            // The size in the directory entry stays 1536, so the refused write did not grow the
            // file in memory either.
            EXPECT_EQ(vol.entry(slot).size, 3u * 512);

            // The volume goes on serving the sound files.
            Fat12Volume::Slot other = 0;
            ASSERT_EQ(vol.lookup("Y.DAT", other), NO_ERROR);
            EXPECT_EQ(read_all(vol, other), y);
            // A new file must still find free clusters after the refused write, so the free map
            // held by the volume is still usable.
            EXPECT_EQ(put_file(vol, "Z.DAT", fakes::pattern(700, 4)), NO_ERROR);
        }
    }
}

// Shrinking a file puts the end mark on its new last cluster before the clusters after it are
// freed; without it the file's chain would run on into whatever file gets those clusters next.
TEST(Fat12Volume, AShrunkFileEndsItsChainAndTheFreedClustersGoToTheNextFile) {
    const FloppyMedia& m = media("1.44M");  // clusters of 512 bytes
    for (ULONG keep : {0u, 1u, 4u, 9u, 10u}) {
        SCOPED_TRACE("keeps " + std::to_string(keep) + " of 10 clusters");
        MemoryFloppy drive(fakes::format_image(m));
        Fat12Volume vol(drive);
        ASSERT_EQ(vol.mount(), NO_ERROR);
        ASSERT_EQ(put_file(vol, "A.DAT", fakes::pattern(10 * 512, 1)), NO_ERROR);  // 2..11
        ASSERT_EQ(put_file(vol, "B.DAT", fakes::pattern(2 * 512, 2)), NO_ERROR);   // 12, 13

        Fat12Volume::Slot a = 0;
        ASSERT_EQ(vol.lookup("A.DAT", a), NO_ERROR);
        // The size ends 100 bytes into the kept clusters: keep 4 gives 1948 bytes, so clusters
        // 2..5 remain, cluster 5 gets the end mark and 6..11 become free.
        const ULONG size = keep == 0 ? 0 : keep * 512 - 100;
        ASSERT_EQ(vol.replace(a, 0, size), NO_ERROR);
        const auto a_data = fakes::pattern(size, 3);
        ULONG written = 0;
        ASSERT_EQ(vol.write(a, 0, a_data, written), NO_ERROR);
        if (keep > 0) {
            // For a kept count k, the last kept cluster is 1 + k, because the file starts at
            // cluster 2.
            EXPECT_GE(fat_entry(drive.image, 1 + keep), 0xFF8u) << "end mark on cluster " << 1 + keep;
        } else {
            EXPECT_EQ(vol.entry(a).first_cluster, 0);
        }
        for (ULONG c = 2 + keep; c <= 11; ++c) EXPECT_EQ(fat_entry(drive.image, c), 0u) << c;

        // The next file takes the freed run.
        const auto c_data = fakes::pattern((10 - keep) * 512, 4);
        ASSERT_EQ(put_file(vol, "C.DAT", c_data), NO_ERROR);
        Fat12Volume::Slot c = 0;
        ASSERT_EQ(vol.lookup("C.DAT", c), NO_ERROR);
        // With keep 10 nothing was freed and C.DAT is empty, so it has no first cluster to
        // compare.
        if (keep < 10) {
            EXPECT_EQ(vol.entry(c).first_cluster, 2 + keep);
        }

        EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});
        Fat12Volume again(drive);
        ASSERT_EQ(again.mount(), NO_ERROR);
        ASSERT_EQ(again.lookup("A.DAT", a), NO_ERROR);
        EXPECT_EQ(read_all(again, a), a_data);
        ASSERT_EQ(again.lookup("C.DAT", c), NO_ERROR);
        EXPECT_EQ(read_all(again, c), c_data);
        // Growing the shrunk file again never reaches into the next file's clusters.
        ASSERT_EQ(again.write(a, size, fakes::pattern(1500, 5), written), NO_ERROR);
        EXPECT_EQ(read_all(again, c), c_data);
        EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});
    }
}

// Other FAT writers may end a chain with any of the end marks 0xFF8 to 0xFFF; each ends the file
// whole, and the file grows on from its last cluster.
TEST(Fat12Volume, ChainsEndingInAnyEndMarkAreWholeFiles) {
    const FloppyMedia& m = media("720K");  // clusters of 1 024 bytes
    // 3062 bytes fill three clusters of 1024 bytes (2, 3 and 4), leaving the last one 10 bytes
    // short of full.
    const auto data = fakes::pattern(3 * 1024 - 10, 1);
    const auto more = fakes::pattern(2000, 2);
    for (ULONG mark = 0xFF8; mark <= 0xFFF; ++mark) {
        SCOPED_TRACE(mark);
        MemoryFloppy drive(fakes::format_image(m));
        {
            Fat12Volume vol(drive);
            ASSERT_EQ(vol.mount(), NO_ERROR);
            ASSERT_EQ(put_file(vol, "OTHER.DAT", data), NO_ERROR);  // clusters 2, 3, 4
        }
        // Cluster 4's entry is rewritten with each end mark in turn, replacing the one the volume
        // wrote.
        set_fat(drive.image, m, 4, mark);
        Fat12Volume vol(drive);
        ASSERT_EQ(vol.mount(), NO_ERROR);
        Fat12Volume::Slot slot = 0;
        ASSERT_EQ(vol.lookup("OTHER.DAT", slot), NO_ERROR);
        std::vector<BYTE> out(8192);
        ULONG got = 0;
        EXPECT_EQ(vol.read(slot, 0, out, got), NO_ERROR);
        EXPECT_EQ(got, data.size());
        out.resize(got);
        EXPECT_EQ(out, data);

        ULONG written = 0;
        ASSERT_EQ(vol.write(slot, ULONG(data.size()), more, written), NO_ERROR);
        EXPECT_EQ(written, more.size());
        std::vector<BYTE> both = data;
        both.insert(both.end(), more.begin(), more.end());
        EXPECT_EQ(read_all(vol, slot), both);
        // The appended 2000 bytes raise the size to 5062, or 5 clusters. The old end cluster 4
        // must now link to cluster 5, the next free cluster on this fresh disk.
        EXPECT_EQ(fat_entry(drive.image, 4), 5u) << "the chain goes on from its last cluster";
        EXPECT_EQ(fakes::fat12_problems(drive.image), std::vector<std::string>{});
        const ULONG free_before = vol.free_clusters();
        ASSERT_EQ(vol.remove(slot), NO_ERROR);
        // remove frees all 5 clusters, which shows that the chain is followed across the new link.
        EXPECT_EQ(vol.free_clusters(), free_before + 5);
    }
}

TEST(Fat12Volume, UnequalFatCopiesAreMadeEqualByTheNextChange) {
    auto img = fakes::format_image(media("720K"));
    // Byte 2*512 + 100 lies in FAT 1 only, since FAT 1 starts at sector 1 and FAT 2 does not start
    // before sector 4.
    img[2 * 512 + 100] = 0x5A;  // a stray byte in the second sector of FAT 1 only
    MemoryFloppy drive(img);
    Fat12Volume vol(drive);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    ASSERT_EQ(put_file(vol, "A.DAT", fakes::pattern(10, 1)), NO_ERROR);
    // Compares sectors 1..3 with 4..6, which are the two FAT copies of this 720K layout, after the
    // first change.
    EXPECT_TRUE(std::equal(drive.image.begin() + 512, drive.image.begin() + 4 * 512,
                           drive.image.begin() + 4 * 512));
}

// --- Times ------------------------------------------------------------------------------------

class Fat12Times : public testing::Test {
protected:
    // The test sets TZ to UTC, so local time equals UTC and the expected FAT stamps do not depend
    // on the host. tzset makes the C library read the new value.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // Restores TZ exactly: it is put back if it was set, otherwise removed, so later tests see the
    // host's own zone.
    void TearDown() override {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(Fat12Times, LocalTimeIsClampedToTheFatRange) {
    // A FAT date packs (year - 1980) << 9 | month << 5 | day, and a FAT time packs hour << 11 |
    // minute << 5 | second / 2. 0x576E decodes to year 43 (2023), month 11, day 14; 0xB1AA decodes
    // to 22, 13 and 10 two-second units (20 seconds).
    struct Case {
        std::time_t t;
        USHORT date, time;
    } cases[] = {
        {0, 0x0021, 0x0000},                       // 1970 → 1 Jan 1980 00:00:00
        {315532799, 0x0021, 0x0000},               // 31 Dec 1979 23:59:59
        {315532800, 0x0021, 0x0000},               // 1 Jan 1980 00:00:00 itself
        {1700000000, 0x576E, 0xB1AA},              // 14 Nov 2023 22:13:20
        {4354819199, 0xFF9F, 0xBF7D},              // 31 Dec 2107 23:59:59 → :58
        {4354819200, 0xFF9F, 0xBF7D},              // 2108 → the last representable second
        {-1000000, 0x0021, 0x0000},
    };
    // Times before 1980, including negative ones, clamp to 0x0021 (1 January 1980, 00:00:00).
    // Times after 2107 clamp to 0xFF9F and 0xBF7D (31 December 2107, 23:59:58), because the
    // seconds field counts in steps of two.
    for (const auto& c : cases) {
        USHORT d = 0, t = 0;
        platform::fat_date_time(c.t, d, t);
        EXPECT_EQ(d, c.date) << c.t;
        EXPECT_EQ(t, c.time) << c.t;
    }
}

// A fixed clock, passed to the volume, makes every stamp the 2023 value already decoded in the
// previous test.
std::time_t fixed_clock() { return 1700000000; }

TEST_F(Fat12Times, EntriesCarryTheTimeOfCreationAndOfTheLastWrite) {
    MemoryFloppy drive(fakes::format_image(media("1.44M")));
    Fat12Volume vol(drive, &fixed_clock);
    ASSERT_EQ(vol.mount(), NO_ERROR);
    ASSERT_EQ(put_file(vol, "T.DAT", fakes::pattern(10, 1)), NO_ERROR);
    Fat12Volume::Slot slot = 0;
    ASSERT_EQ(vol.lookup("t.dat", slot), NO_ERROR);
    // Creation, last write and access must all carry the clock's time. The access stamp holds a
    // date only, and attr 0 means no attribute bits are set.
    const auto e = vol.entry(slot);
    EXPECT_EQ(e.create_date, 0x576E);
    EXPECT_EQ(e.create_time, 0xB1AA);
    EXPECT_EQ(e.write_date, 0x576E);
    EXPECT_EQ(e.write_time, 0xB1AA);
    EXPECT_EQ(e.access_date, 0x576E);
    EXPECT_EQ(e.attr, 0);
}

}  // namespace
