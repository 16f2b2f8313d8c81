// The kind of disk in the drive as the floppy logical layer sees it before writing: the media
// query, the FAT12 volume and the writing of a disk judge a disk by the same boot-sector check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/fdphys.h"
#include "fakes/damaged_boot_sectors.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "media/fdlogic.h"
#include "platform/doserror.h"
#include "platform/dosfile.h"
#include "platform/fat12volume.h"

#include "fdlogic_fixture.h"

namespace {

using fakes::pattern;
using fdltest::FdlogicDisks;

// A disk whose parameter block the FAT12 volume refuses is no disk of any kind to the media
// query either: writing a set on it answers "unformatted" (so the user is offered a format),
// never a write error after the disk was taken for a good one.
TEST_F(FdlogicDisks, ADiskTheVolumeRefusesIsUnformattedToTheMediaQueryAndTheWriter) {
    // The disk as formatted, then each damaged parameter block.
    std::vector<fakes::BootDamage> cases = {{"the disk as formatted", 0, {}}};
    for (const fakes::BootDamage& c : fakes::damaged_boot_sectors()) cases.push_back(c);
    use_set(FDPHYS_MEDIA_144M);
    const std::vector<BYTE> block = pattern(32768, 21);
    for (const fakes::BootDamage& c : cases) {
        SCOPED_TRACE(c.what);
        const bool sound = c.bytes.empty();
        format_disk(1, FDPHYS_MEDIA_144M);
        {
            std::fstream f(disk_path(1), std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(std::streamoff(c.offset));
            f.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        }
        const std::vector<BYTE> before = fakes::read_file(disk_path(1));
        select_fdlogic_disk('A', 1);

        USHORT id = 0;
        EXPECT_EQ(query_fdphys_media('A', &id), sound ? FDPHYS_RC_OK : FDPHYS_RC_NOT_DOS_DISK);
        EXPECT_EQ(id, sound ? FDPHYS_MEDIA_144M : FDPHYS_MEDIA_UNKNOWN);

        std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive('A');
        ASSERT_NE(drive, nullptr);
        platform::Fat12Volume volume(*drive);
        EXPECT_EQ(volume.mount(), sound ? NO_ERROR : ERROR_NOT_DOS_DISK);

        HFILE hf = 0;
        ULONG action = 0;
        const APIRET opened = DosOpen("A:\\PROBE.DAT", &hf, &action, 0, FILE_NORMAL,
                                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                                      OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE, nullptr);
        EXPECT_EQ(opened, sound ? NO_ERROR : ERROR_NOT_DOS_DISK);
        if (opened == NO_ERROR) {
            DosClose(hf);
            ASSERT_EQ(DosForceDelete("A:\\PROBE.DAT"), NO_ERROR);
        }

        EXPECT_EQ(write_fdlogic_mediabuf('A', block.data(), 1, 1, FDPHYS_MEDIA_144M),
                  sound ? FDLOGIC_RC_OK : FDLOGIC_RC_UNFORMATTED);
        if (sound) {
            EXPECT_EQ(file_on(1, "BLK00001.CVB"), block);
        } else {
            EXPECT_TRUE(fakes::read_file(disk_path(1)) == before) << "a refused disk was written";
        }
    }
}

}  // namespace
