/*
 * Checks the floppy format table and its helpers. Each format's parameter block must parse as a
 * FAT12 boot sector, and its computed layout must match the standard numbers. Media descriptors
 * paired with track lengths must map to media ids, and each drive type must map to a media id and
 * a geometry.
 */
#include "platform/floppy_format.h"

#include <gtest/gtest.h>

#include "platform/doserror.h"

namespace {

using platform::FloppyDriveType;
using platform::FloppyFormat;

// Expected values: the standard FAT12 layouts of the four floppy kinds (boot sector, two FATs,
// root directory, data area), as the parameter block table of the formats gives them and the
// FAT placement table confirms (FAT 2 begins at sector 4, 5, 9 and 11 of cylinder 0, head 0).
TEST(FloppyFormat, EachFormatParsesToItsStandardLayout) {
    // Worked for mediaid 3: FAT 2 at sector 10 means 1 reserved sector plus 9 per FAT. The root
    // starts at 1 + 2 × 9 = 19 and data at 33, after 14 root sectors, giving 2880 − 33 = 2847
    // one-sector clusters. Mediaid 1 gives (720 − 12) / 2 = 354 two-sector clusters.
    struct Case {
        USHORT mediaid;
        ULONG total, fat2, root_first, data_first, clusters, cluster_bytes;
    } cases[] = {
        {1, 720, 3, 5, 12, 354, 1024},
        {2, 1440, 4, 7, 14, 713, 1024},
        {4, 2400, 8, 15, 29, 2371, 512},
        {3, 2880, 10, 19, 33, 2847, 512},
    };
    // The table must hold exactly the four formats listed here.
    ASSERT_EQ(std::size(cases), platform::FLOPPY_FORMATS.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mediaid);
        const FloppyFormat* format = platform::find_floppy_format(c.mediaid);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(format->mediaid, c.mediaid);

        std::array<BYTE, platform::FLOPPY_SECTOR_SIZE> sector{};
        platform::put_floppy_parameter_block(*format, sector);
        platform::Fat12Layout parsed;
        // Only the parse's success is checked. The expected numbers are compared against
        // floppy_format_layout instead.
        ASSERT_EQ(platform::parse_fat12_boot_sector(sector, parsed), NO_ERROR)
            << "the volume mounts every standard format";

        const platform::Fat12Layout l = platform::floppy_format_layout(*format);
        EXPECT_EQ(l.total_sectors, c.total);
        EXPECT_EQ(l.total_sectors, format->geometry.total_sectors());
        EXPECT_EQ(l.geometry.cylinders, format->geometry.cylinders);
        EXPECT_EQ(l.geometry.sectors, format->geometry.sectors);
        EXPECT_EQ(l.reserved_sectors + l.sectors_per_fat, c.fat2);
        EXPECT_EQ(l.root_first_sector, c.root_first);
        EXPECT_EQ(l.data_first_sector, c.data_first);
        EXPECT_EQ(l.cluster_count, c.clusters);
        EXPECT_EQ(l.cluster_bytes(), c.cluster_bytes);
        EXPECT_EQ(l.media, format->media_descriptor);
        // The FATs and the root directory lie within cylinder 0, where a format writes them.
        EXPECT_LE(l.data_first_sector, ULONG(format->geometry.heads) * format->geometry.sectors);
    }
    // Ids outside the table, FLOPPY_MEDIA_UNKNOWN included, find nothing.
    EXPECT_EQ(platform::find_floppy_format(0), nullptr);
    EXPECT_EQ(platform::find_floppy_format(5), nullptr);
    EXPECT_EQ(platform::find_floppy_format(platform::FLOPPY_MEDIA_UNKNOWN), nullptr);
}

// The descriptor alone does not decide: 0xF9 gives mediaid 2 with 9 sectors per track but 4 with
// 15. Every other pair listed, including 0xF0 with 36 sectors, gives 7.
TEST(FloppyFormat, DisksAreRecognisedByDescriptorAndTrackLength) {
    struct Case {
        BYTE descriptor;
        ULONG sectors;
        USHORT mediaid;
    } cases[] = {
        {0xFD, 9, 1}, {0xF9, 9, 2}, {0xF0, 18, 3}, {0xF9, 15, 4},
        {0xF0, 36, 7},  // 2.88 MB
        {0xF0, 9, 7},  {0xFD, 15, 7}, {0xF8, 18, 7}, {0xF9, 18, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::classify_floppy_media(c.descriptor, c.sectors), c.mediaid)
            << std::hex << int(c.descriptor) << std::dec << " " << c.sectors;
    }
}

// The 2.88 MB drive maps to mediaid 3, as the 1.44 MB drive does, but its geometry keeps 36
// sectors per track.
TEST(FloppyFormat, EachDriveTypeTakesItsOwnFormatAsItsLargest) {
    struct Case {
        FloppyDriveType type;
        USHORT mediaid;
        platform::FloppyGeometry geometry;
    } cases[] = {
        {FloppyDriveType::k360K, 1, {40, 2, 9}},
        {FloppyDriveType::k720K, 2, {80, 2, 9}},
        {FloppyDriveType::k1_2M, 4, {80, 2, 15}},
        {FloppyDriveType::k1_44M, 3, {80, 2, 18}},
        {FloppyDriveType::k2_88M, 3, {80, 2, 36}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::floppy_drive_type_name(c.type));
        EXPECT_EQ(platform::floppy_drive_mediaid(c.type), c.mediaid);
        const platform::FloppyGeometry g = platform::floppy_drive_geometry(c.type);
        EXPECT_EQ(g.cylinders, c.geometry.cylinders);
        EXPECT_EQ(g.heads, c.geometry.heads);
        EXPECT_EQ(g.sectors, c.geometry.sectors);
    }
}

}  // namespace
