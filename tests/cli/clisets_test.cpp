// What a run leaves of a set, end to end through corvane-cli: a disk of a set never written over
// by a later disk of the same set, a set that holds nothing never passing a check, the last good
// set of an image-set folder kept until a new one is complete, two runs on one drive kept apart,
// and listings of what is not a set (no index, an index nested deeper than any tree).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "platform/fat12volume.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"

namespace fs = std::filesystem;
using clitest::CliRun;
using clitest::count_of;

namespace {

class CliSets : public clitest::CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        src = dir / "src";
        fs::create_directories(src);
    }

    // Files that take `disks` 1.44 MB disks and a bit of the next: incompressible data.
    void make_files(double disks) {
        fakes::write_file(src / "a.txt", std::string(2000, 'a'));
        fakes::write_file(src / "big.bin", fakes::pattern(std::size_t(disks * 1420000), 7));
    }

    // A command on the source drive C: with floppy A: bound to `floppy`.
    std::vector<std::string> command(const std::string& name, const std::string& floppy,
                                     std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {name};
        if (name == "backup" || name == "restore") {
            args.push_back("C:");
            args.push_back("--drive");
            args.push_back("C=" + src.string());
        }
        args.insert(args.end(), {"--floppy", "A=" + floppy, "--home", dir.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A formatted 1.44 MB image file at `path`.
    void formatted_image(const fs::path& path) {
        fakes::write_file(path, 0, 0);
        const CliRun f = run({"format", "A:", "--floppy", "A=" + path.string()});
        ASSERT_EQ(f.status, 0) << f.err;
    }

    // The names of the files on the FAT12 volume of an image.
    static std::vector<std::string> files_of(const fs::path& image) {
        platform::FloppyImage disk(image.string(), platform::FloppyDriveType::k1_44M);
        platform::Fat12Volume volume(disk);
        std::vector<std::string> names;
        if (volume.mount() != 0) return names;
        for (const platform::Fat12Entry& e : volume.list()) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path src;
};

// A set of more than one disk on a drive bound to one image file: when disk 2 is due, the image
// still holds disk 1. The run stops and says why, and disk 1 keeps every block it was given.
TEST_F(CliSets, ASingleImageFileIsNeverWrittenOverByTheNextDiskOfItsSet) {
    make_files(1.3);
    const fs::path image = dir / "disk.img";
    formatted_image(image);
    for (const bool unattended : {true, false}) {
        SCOPED_TRACE(unattended ? "unattended" : "attended, Enter at every question");
        const CliRun b = run(command("backup", image.string(),
                                     unattended ? std::vector<std::string>{"--unattended"}
                                                : std::vector<std::string>{}),
                             std::string(20, '\n'));
        EXPECT_EQ(b.status, 1) << b.err;
        EXPECT_NE(b.err.find("needs more than one disk"), std::string::npos) << b.err;
        EXPECT_NE(b.err.find(image.string()), std::string::npos) << b.err;
        EXPECT_EQ(b.err.find("finished"), std::string::npos) << b.err;
        const std::vector<std::string> files = files_of(image);
        // Disk 1 of a 1.44 MB set holds blocks 1 to 44, and nothing of disk 2 came over them.
        EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                [](const std::string& n) { return n.rfind("BLK", 0) == 0; }),
                  44);
        EXPECT_NE(std::find(files.begin(), files.end(), fakes::block_name(1)), files.end());
        EXPECT_EQ(std::find(files.begin(), files.end(), fakes::block_name(45)), files.end());
    }
}

}  // namespace
