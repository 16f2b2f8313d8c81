// Compression on several threads, end to end through corvane-cli: the set written is the same,
// disk image for disk image, whatever the number of threads, and it restores to the same files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "fakes/tree_compare.h"
#include "platform/floppy_imageset.h"

namespace fs = std::filesystem;

namespace {

std::uint16_t get16(const std::vector<BYTE>& b, std::size_t at) { return b[at] | b[at + 1] << 8; }

// A disk image with the times of its root directory entries cleared: the FAT file system dates
// every file with the clock, the only bytes of a set that the data does not decide.
std::vector<BYTE> image_without_clock(const fs::path& path) {
    std::vector<BYTE> b = fakes::read_file(path);
    if (b.size() < 512) return b;
    const std::size_t root = (get16(b, 0x0E) + std::size_t(b[0x10]) * get16(b, 0x16)) * 512;
    const std::size_t entries = get16(b, 0x11);
    for (std::size_t e = root; e < root + entries * 32 && e + 32 <= b.size(); e += 32) {
        for (std::size_t k : {13, 14, 15, 16, 17, 18, 19, 22, 23, 24, 25}) b[e + k] = 0;
    }
    return b;
}

class CliThreads : public clitest::CliTest, protected clitest::RoundTripFolders {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        make(dir / "work");
        // Files that compress well, files that do not, runs of zeros, sizes that are no multiple
        // of anything, so that files begin and end inside blocks and blocks end inside files.
        fakes::write_file(src / "a.txt", fakes::sample_data("text", 300'001, 1));
        fakes::write_file(src / "b.bin", fakes::pattern(420'003, 2));
        fakes::write_file(src / "c.bin", fakes::sample_data("binary", 250'017, 3));
        fakes::write_file(src / "d.zero", fakes::sample_data("zeros", 140'000, 4));
        fakes::write_file(src / "e.txt", fakes::sample_data("text", 5, 5));
        fs::create_directories(src / "sub");
        fakes::write_file(src / "sub" / "f.bin", fakes::sample_data("period300", 99'999, 6));
        fakes::write_file(src / "sub" / "g.bin", fakes::pattern(31'000, 7));
        // Fixed times: the access time later than now, so that reading the files leaves it.
        for (const auto& entry : fs::recursive_directory_iterator(src)) {
            const timespec times[2] = {{1'900'000'000, 0}, {1'600'000'000, 0}};
            ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
        }
    }

    std::vector<std::string> backup(const fs::path& to, const std::string& threads) const {
        return clitest::operation_args("backup", "C:", src, to, home,
                                       {"--unattended", "--drive-type", "A=360K", "--threads", threads});
    }
};

TEST_F(CliThreads, EveryThreadCountWritesTheSameSetDiskForDisk) {
    const fs::path reference = root / "set1";
    const clitest::CliRun first = run(backup(reference, "1"));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    std::size_t disks = 0;
    while (fs::exists(reference / platform::floppy_imageset_name(disks + 1))) ++disks;
    ASSERT_GE(disks, 3u) << "the corpus must span several disks";

    for (const char* threads : {"2", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const fs::path other = root / (std::string("set") + threads);
        const clitest::CliRun r = run(backup(other, threads));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(fs::exists(other / platform::floppy_imageset_name(disks + 1)));
        for (std::size_t n = 1; n <= disks; ++n) {
            const std::string name = platform::floppy_imageset_name(ULONG(n));
            EXPECT_TRUE(image_without_clock(reference / name) == image_without_clock(other / name))
                << name;
        }
    }

    const clitest::CliRun back =
        run(clitest::operation_args("restore", "D:", dst, root / "set4", home, {"--unattended"}));
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    fakes::expect_same_tree(src, dst);
}

}  // namespace
