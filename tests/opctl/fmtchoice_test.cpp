#include <gtest/gtest.h>

#include "opctl/fmtflow.h"

namespace {

// Expected values: the format dialog's list of choices ("(Default)", "360 k", "720 k", "1.2 M",
// "1.44 M") with the drives that accept each and the media id it formats; a drive the device
// query reports as 7 (or anything else) accepts none.
TEST(FormatChoice, EachChoiceFitsTheDrivesOfTheChoiceTable) {
    const USHORT devices[] = {0, 1, 2, 3, 4, 7};
    // media id formatted, per choice and device (columns as in `devices`); 0 = does not fit
    const USHORT expected[][6] = {
        {0, 1, 2, 3, 4, 0},  // (Default): the drive's own
        {0, 1, 0, 0, 1, 0},  // 360 k: 360 KB and 1.2 MB drives
        {0, 0, 2, 2, 0, 0},  // 720 k: 720 KB and 1.44 MB drives
        {0, 0, 0, 0, 4, 0},  // 1.2 M
        {0, 0, 0, 3, 0, 0},  // 1.44 M
        {0, 0, 0, 0, 0, 0},  // no such choice
    };
    ASSERT_EQ(opctl::FORMAT_CHOICE_COUNT, 5);
    for (USHORT choice = 0; choice < 6; ++choice) {
        for (std::size_t d = 0; d < std::size(devices); ++d) {
            SCOPED_TRACE("choice " + std::to_string(choice) + ", drive " +
                         std::to_string(devices[d]));
            USHORT mediaid = 99;
            const bool fits = opctl::format_choice_fits(choice, devices[d], &mediaid);
            EXPECT_EQ(fits, expected[choice][d] != 0);
            EXPECT_EQ(mediaid, fits ? expected[choice][d] : 99) << "left alone when it does not fit";
        }
    }
}

}  // namespace
