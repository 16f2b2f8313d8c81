#include <gtest/gtest.h>

#include "core/ccconfg.h"

namespace {

// Expected values: the physical device codes of the configuration record (3 360 KB, 4 1.2 MB,
// 5 720 KB, 6 1.44 MB, 7 a floppy of no kind; 1, 2, 8, 9 tape) and the media ids the engines
// and the media check map them to and from (1 360 KB, 2 720 KB, 3 1.44 MB, 4 1.2 MB).
TEST(CcconfgDevice, FloppyDeviceCodesMapToMediaIdsAndBack) {
    struct Case {
        USHORT device;
        bool floppy;
        USHORT mediaid;  // 0: none
    } cases[] = {
        {0, false, 0}, {1, false, 0}, {2, false, 0}, {3, true, 1}, {4, true, 4},
        {5, true, 2},  {6, true, 3},  {7, true, 0},  {8, false, 0}, {9, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(is_ccconfg_floppy_device(c.device), c.floppy);
        EXPECT_EQ(map_ccconfg_device_to_mediaid(c.device), c.mediaid);
        if (c.mediaid != 0) {
            EXPECT_EQ(map_ccconfg_mediaid_to_device(c.mediaid), c.device);
            // The media check stores the code it maps to: the setter takes it.
            EXPECT_EQ(set_physical_backup_device(map_ccconfg_mediaid_to_device(c.mediaid)), 0u);
        }
    }
    for (USHORT mediaid : {0, 5, 6, 7}) {
        EXPECT_EQ(map_ccconfg_mediaid_to_device(mediaid), 0) << "media id " << mediaid;
    }
    reset_ccconfg();
}

}  // namespace
