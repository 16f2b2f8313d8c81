// The media check before an operation, over image files of each kind in drive A:.
#include "opctl/pmformat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../media/fdlogic_fixture.h"
#include "core/ccconfg.h"

namespace {

namespace fs = std::filesystem;
using namespace opctl;

class PmformatMedia : public fdltest::FdlogicDisks {};

TEST_F(PmformatMedia, TheCheckAlignsTheConfiguredDeviceWithTheDiskInTheDrive) {
    struct Case {
        const char* what;
        USHORT configured;
        std::optional<ULONG> disk;  // media id of the disk in A:; nullopt: no disk, 0: blank
        ULONG result;
        USHORT device_after;
    };
    const Case cases[] = {
        {"a tape device is not checked", 1, std::nullopt, PMFORMAT_MEDIA_USABLE, 1},
        {"an empty drive", 6, std::nullopt, PMFORMAT_MEDIA_ERROR, 6},
        {"a blank disk", 6, 0, PMFORMAT_MEDIA_UNFORMATTED, 6},
        {"a 720 KB disk for a 1.44 MB set", 6, 2, PMFORMAT_MEDIA_USABLE, 5},
        {"a 1.44 MB disk for a floppy of any kind", 7, 3, PMFORMAT_MEDIA_USABLE, 6},
        {"a 360 KB disk", 6, 1, PMFORMAT_MEDIA_USABLE, 3},
    };
    const fs::path image = dir / "a.img";
    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', image.string()));
    ASSERT_EQ(set_logical_backup_device('A'), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(image);
        if (c.disk == 0u) fakes::write_file(image, std::string());
        if (c.disk.value_or(0) != 0) fs::copy_file(template_of(*c.disk), image);
        ASSERT_EQ(set_physical_backup_device(c.configured), 0u);
        EXPECT_EQ(set_pmformat_media(), c.result);
        USHORT device = 0;
        get_physical_backup_device(&device);
        EXPECT_EQ(device, c.device_after);
    }
}

// Which disk of an image-set folder the check looks at: the first before a backup (made blank
// when the folder has none), the last one holding anything before a restore (never made).
TEST_F(PmformatMedia, TheFirstDiskIsProvidedForABackupAndTheLastFoundForARestore) {
    use_set(3, 2);
    fakes::write_file(disk_path(3), std::string());  // a blank disk above the set
    EXPECT_TRUE(is_pmformat_autoloader('A'));
    load_pmformat_last_disk('A');
    EXPECT_EQ(loaded_disk(), 2u);
    fs::remove(disk_path(1));
    load_pmformat_first_disk('A');
    EXPECT_EQ(loaded_disk(), 1u);
    EXPECT_EQ(fs::file_size(disk_path(1)), 0u);

    ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', (dir / "one.img").string()));
    EXPECT_FALSE(is_pmformat_autoloader('A'));
    load_pmformat_first_disk('A');
    EXPECT_FALSE(fs::exists(dir / "one.img"));
}

}  // namespace
