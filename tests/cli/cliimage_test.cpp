// Sets on block-device floppy drives (a loop device stands in for a USB floppy drive): image and
// write carry a multi-disk set between the drive and an image-set folder unchanged; a backup
// across several disks restores and verifies; a sector that fails with EIO takes the damaged-
// sector path. The disk in the drive is changed at each disk request by rewriting the file
// behind the loop device, as a user changes floppies. Needs root and losetup; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "device/fdphys.h"
#include "fakes/files.h"
#include "fakes/floppy_fake_device.h"
#include "fakes/loop_device.h"
#include "fakes/patterns.h"
#include "fakes/tree_compare.h"
#include "platform/floppy_device.h"
#include "platform/floppy_image.h"
#include "platform/floppy_imageset.h"

namespace fs = std::filesystem;
using clitest::CliRun;
using fakes::LoopDevice;

namespace {

constexpr std::size_t kDiskBytes = 1474560;
using Disk = std::vector<BYTE>;

// Runs whose disk requests a test answers by changing the disk in the drive.
class DiskRequests : public clitest::CliTest {
  protected:
    // Runs corvane-cli with A: bound to `device`, taking the default answer of every question
    // (Ok, Yes); `on_request` is called with the disk number when a disk is asked for (0: the
    // set's last disk; FLOPPY_IMAGESET_PARITY + p: parity disk p), before the answer is read.
    CliRun answering(std::vector<std::string> args, const std::string& device,
                     const std::function<void(ULONG)>& on_request, std::string answers = {}) {
        args.insert(args.end(), {"--floppy", "A=" + device, "--home", dir.string()});
        clitest::WatchedErr err;
        std::size_t seen = 0;
        err.on_text = [&](const std::string& text) {
            const auto prompt = text.find("? [", seen);
            if (prompt == std::string::npos) return;
            // The request is what was written since the last prompt.
            const std::string number = "Please insert floppy disk number ";
            const auto ask = text.find(number, seen);
            const auto last = text.find("Please insert the last floppy disk", seen);
            const std::string parity = "Please insert parity disk ";
            const auto parity_ask = text.find(parity, seen);
            seen = prompt + 3;
            if (ask < prompt) on_request(ULONG(std::stoul(text.substr(ask + number.size()))));
            if (last < prompt) on_request(0);
            if (parity_ask < prompt) {
                on_request(platform::FLOPPY_IMAGESET_PARITY +
                           ULONG(std::stoul(text.substr(parity_ask + parity.size()))));
            }
        };
        std::ostream err_stream(&err);
        for (int i = 0; i < 40; ++i) answers += "\n";  // each box's default: Ok, Yes
        CliRun r = run_with(args, err_stream, answers);
        r.err = err.text;
        return r;
    }

    std::size_t disks_in(const fs::path& set) const {
        std::size_t n = 0;
        while (fs::exists(set / platform::floppy_imageset_name(ULONG(n + 1)))) ++n;
        return n;
    }

};

class CliDisks : public DiskRequests {
  protected:
    void SetUp() override {
        DiskRequests::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        if (fakes::find_tool("losetup").empty()) GTEST_SKIP() << "losetup is not installed";
        slot = dir / "drive.img";
        fakes::write_file(slot, kDiskBytes, 0);
        loop = std::make_unique<LoopDevice>(slot, false);
        if (loop->path().empty()) GTEST_SKIP() << "no loop device could be attached here";
        src = dir / "src";
        fs::create_directories(src / "big");
        fakes::write_file(src / "a.txt", fakes::sample_data("text", 3000, 1));
        fakes::write_file(src / "big" / "big.bin", fakes::pattern(3000000, 3));
    }
    void TearDown() override {
        loop.reset();
        DiskRequests::TearDown();
    }

    static Disk blank() { return Disk(kDiskBytes, 0); }
    Disk in_drive() const { return fakes::read_file(slot); }
    void put_in(const Disk& disk) const { LoopDevice::put_disk(slot, disk); }
    CliRun run_disks(const std::vector<std::string>& args,
                     const std::function<void(ULONG)>& on_request, std::string answers = {}) {
        return answering(args, loop->path(), on_request, std::move(answers));
    }

    fs::path slot, src;
    std::unique_ptr<LoopDevice> loop;
};

TEST_F(CliDisks, ImageAndWriteCarryAMultiDiskSetBetweenDrivesAndImageSetsUnchanged) {
    const fs::path set = dir / "set", copy = dir / "copy", dst = dir / "dst";
    ASSERT_EQ(run(clitest::operation_args("backup", "C:", src, set, dir,
                                          {"--unattended", "--quiet"}))
                  .status,
              0);
    const std::size_t count = disks_in(set);
    ASSERT_GE(count, 3u);

    // write: onto blank disks; when disk 2 is asked for the first time, disk 1 stays in.
    std::map<ULONG, Disk> written;
    bool left_in = false;
    put_in(blank());
    CliRun r = run_disks({"write", set.string() + "/", "A:"}, [&](ULONG n) {
        if (n == 2 && !left_in) {
            left_in = true;
            return;
        }
        written[n - 1] = in_drive();
        put_in(blank());
    });
    written[ULONG(count)] = in_drive();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("The disk in drive A: is still disk 1, which was just written."),
              std::string::npos)
        << r.err;
    ASSERT_EQ(written.size(), count);
    for (const auto& [n, disk] : written) {
        EXPECT_TRUE(disk == fakes::read_file(set / platform::floppy_imageset_name(n)))
            << "disk " << n;
    }

    // image: from those disks back to a new image set; disk 3 is put in when 2 is asked for.
    bool wrong_one = false;
    put_in(written[1]);
    r = run_disks({"image", "A:", copy.string()}, [&](ULONG n) {
        if (n == 2 && !wrong_one) {
            wrong_one = true;
            put_in(written[3]);
            return;
        }
        put_in(written[n]);
    });
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("The disk in drive A: is disk 3 of a set, not disk 2."),
              std::string::npos)
        << r.err;
    ASSERT_EQ(disks_in(copy), count);
    for (ULONG n = 1; n <= count; ++n) {
        const fs::path image = copy / platform::floppy_imageset_name(n);
        EXPECT_TRUE(fakes::read_file(image) == fakes::read_file(set / platform::floppy_imageset_name(n)))
            << "disk " << n;
        EXPECT_FALSE(fs::exists(platform::floppy_bad_sector_list(image.string())));
    }
    // What image made is a set every command reads.
    fs::create_directories(dst);
    ASSERT_EQ(run(clitest::operation_args("restore", "D:", dst, copy, dir,
                                          {"--unattended", "--quiet"}))
                  .status,
              0);
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});
}

TEST_F(CliDisks, ABackupAcrossSeveralDisksRestoresAndVerifies) {
    std::map<ULONG, Disk> disks;
    put_in(blank());
    CliRun r = run_disks({"backup", "C:", "--drive", "C=" + src.string(), "--quiet"},
                         [&](ULONG n) {
                             disks[n - 1] = in_drive();
                             put_in(blank());
                         });
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const ULONG last = ULONG(disks.size() + 1);
    disks[last] = in_drive();
    ASSERT_GE(last, 3u);

    // The restore starts with the last disk in the drive and asks for the others.
    const auto put_asked = [&](ULONG n) { put_in(disks[n == 0 ? last : n]); };
    const fs::path dst = dir / "dst";
    fs::create_directories(dst);
    put_in(disks[last]);
    r = run_disks({"restore", "D:", "--drive", "D=" + dst.string(), "--quiet"}, put_asked);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});

    put_in(disks[last]);
    r = run_disks({"verify"}, put_asked);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("entries read exactly"), std::string::npos) << r.out;
}

// A backup with --parity 1 to a drive asks for the parity disk after the last data disk and
// writes it to a blank disk: put beside the data disks as an image set, it rebuilds any one of
// them that is lost, and a data disk left in the drive is never written over.
TEST_F(CliDisks, ABackupToADriveAsksForItsParityDiskAndTheParityRebuildsALostDisk) {
    std::map<ULONG, Disk> disks;
    ULONG current = 1;
    bool left_in = false;
    put_in(blank());
    CliRun r = run_disks({"backup", "C:", "--drive", "C=" + src.string(), "--quiet", "--parity",
                          "1"},
                         [&](ULONG n) {
                             // The last data disk stays in the drive when the parity disk is
                             // first asked for.
                             if (n > platform::FLOPPY_IMAGESET_PARITY && !left_in) {
                                 left_in = true;
                                 return;
                             }
                             disks[current] = in_drive();
                             current = n;
                             put_in(blank());
                         });
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    disks[current] = in_drive();
    EXPECT_NE(r.err.find("Please insert parity disk 1 of 1 in drive A:."), std::string::npos)
        << r.err;
    // The last data disk is not taken for the parity disk unless the user says so.
    EXPECT_NE(r.err.find("files of a backup set, which the new set replaces.  Use this disk?"),
              std::string::npos)
        << r.err;
    const ULONG parity = platform::FLOPPY_IMAGESET_PARITY + 1;
    ASSERT_EQ(current, parity);
    const ULONG last = ULONG(disks.size() - 1);
    ASSERT_GE(last, 3u);
    for (ULONG n = 1; n <= last; ++n) ASSERT_TRUE(disks.contains(n)) << "disk " << n;

    const fs::path set = dir / "set";
    fs::create_directories(set);
    for (const auto& [n, disk] : disks) fakes::write_file(set / platform::floppy_imageset_name(n), disk);
    for (const ULONG lost : {ULONG(1), last}) {
        const fs::path dst = dir / ("dst" + std::to_string(lost));
        fs::create_directories(dst);
        const fs::path gone = set / platform::floppy_imageset_name(lost);
        fs::remove(gone);
        const CliRun restored = run(clitest::operation_args("restore", "D:", dst, set, dir,
                                                            {"--unattended", "--quiet"}));
        EXPECT_EQ(restored.status, 0) << restored.err << restored.out;
        EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{}) << "disk " << lost;
        fakes::write_file(gone, disks[lost]);
    }

    // image carries the parity disk too (Ok to the question whether the set has one), and write
    // puts it on a floppy again after the data disks.
    const fs::path copy = dir / "copy";
    put_in(disks[1]);
    r = run_disks({"image", "A:", copy.string()}, [&](ULONG n) { put_in(disks[n]); },
                  std::string(last - 1, '\n') + "o\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("Please insert parity disk 1 in drive A:, or answer Cancel if the set "
                         "has none."),
              std::string::npos)
        << r.err;
    for (const auto& [n, disk] : disks) {
        EXPECT_TRUE(fakes::read_file(copy / platform::floppy_imageset_name(n)) == disk) << n;
    }
    put_in(blank());
    std::map<ULONG, Disk> written;
    ULONG now = 1;
    r = run_disks({"write", copy.string() + "/", "A:"}, [&](ULONG n) {
        written[now] = in_drive();
        now = n;
        put_in(blank());
    });
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    written[now] = in_drive();
    EXPECT_NE(r.out.find("Parity disk 1 written from"), std::string::npos) << r.out;
    EXPECT_TRUE(written == disks);

    // A lost floppy: image leaves it out, and repair makes it from the others and the parity.
    const fs::path rest = dir / "rest", dst = dir / "dst-repaired";
    put_in(disks[1]);
    std::vector<ULONG> asked;
    r = run_disks({"image", "A:", rest.string(), "--lost", "2"},
                  [&](ULONG n) {
                      asked.push_back(n);
                      put_in(disks[n]);
                  },
                  std::string(last - 2, '\n') + "o\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 2u), 0) << "the lost disk is not asked for";
    EXPECT_FALSE(fs::exists(rest / platform::floppy_imageset_name(2)));
    EXPECT_TRUE(fs::exists(rest / platform::floppy_imageset_name(parity)));
    const CliRun repaired = run({"repair", rest.string() + "/", "--home", dir.string()});
    ASSERT_EQ(repaired.status, 0) << repaired.err << repaired.out;
    ASSERT_TRUE(fs::exists(rest / platform::floppy_imageset_name(2)));
    fs::remove(rest / platform::floppy_imageset_name(parity));  // the repaired disk alone serves
    fs::create_directories(dst);
    r = run(clitest::operation_args("restore", "D:", dst, rest, dir, {"--unattended", "--quiet"}));
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});

    // More disks lost than parity disks: image says so and fails.
    put_in(disks[3]);
    r = run_disks({"image", "A:", (dir / "short").string(), "--lost", "1,2"},
                  [&](ULONG n) { put_in(disks[n]); }, std::string(last - 2, '\n') + "o\n");
    EXPECT_EQ(r.status, 1) << r.err << r.out;
    EXPECT_NE(r.err.find("2 disks of the set were left out as lost, and it has 1 parity disks"),
              std::string::npos)
        << r.err;

    // restore, verify and list straight from the drive with disk 2 lost: the other disks and the
    // parity disk are asked for (never disk 2) and read into a private folder in $TMPDIR, where
    // the parity rebuilds disk 2; the folder is gone afterwards, also after a failure.
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const char* const old_tmp = std::getenv("TMPDIR");
    const std::string kept_tmp = old_tmp != nullptr ? old_tmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string parity_answer = std::string(last - 2, '\n') + "o\n";
    const auto from_drive = [&](std::vector<std::string> args) {
        asked.clear();
        put_in(disks[1]);
        return run_disks(args, [&](ULONG n) {
            asked.push_back(n);
            put_in(disks[n]);
        }, parity_answer);
    };
    std::vector<ULONG> wanted;
    for (ULONG n = 3; n <= last; ++n) wanted.push_back(n);
    wanted.push_back(parity);
    const fs::path dst_lost = dir / "dst-lost";
    fs::create_directories(dst_lost);
    r = from_drive({"restore", "D:", "--drive", "D=" + dst_lost.string(), "--lost", "2"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(asked, wanted);
    EXPECT_NE(r.out.find("Disk 2 of the set is missing: it was rebuilt from the other disks and "
                         "the parity disks."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fakes::tree_differences(src, dst_lost), std::vector<std::string>{});
    r = from_drive({"verify", "--lost", "2"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(asked, wanted);
    r = from_drive({"list", "--lost", "2"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("big.bin"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("read into"), std::string::npos) << "standard output holds the list alone";
    // Two disks lost and one parity disk: nothing is restored, and the run fails saying why.
    const fs::path dst_short = dir / "dst-short";
    fs::create_directories(dst_short);
    r = from_drive({"restore", "D:", "--drive", "D=" + dst_short.string(), "--lost", "1,2"});
    EXPECT_EQ(r.status, 1) << r.err << r.out;
    EXPECT_NE(r.err.find("2 disks of the set were left out as lost, and it has 1 parity disks: "
                         "they cannot be rebuilt."),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(dst_short));
    EXPECT_TRUE(fs::is_empty(tmp)) << "the private folders are removed";
    if (old_tmp != nullptr) {
        ::setenv("TMPDIR", kept_tmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }

    // An image set rebuilds its missing images without --lost: the option is refused there.
    r = run(clitest::operation_args("restore", "D:", dst_short, set, dir, {"--lost", "2"}));
    EXPECT_EQ(r.status, 2) << r.err << r.out;
    EXPECT_NE(r.err.find("is an image-set folder, whose missing images are rebuilt"),
              std::string::npos)
        << r.err;
}

// The host's system calls, but reading sector `bad` of the device fails with EIO, as a damaged
// floppy does. (The device-mapper error target would do the same; this kernel may lack it.)
class FailingSector final : public platform::FloppyDeviceSystem {
  public:
    explicit FailingSector(off_t bad) : bad_(bad * 512) {}
    int open(const char* path, int flags) override { return host().open(path, flags); }
    int close(int fd) override { return host().close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return host().ioctl(fd, request, arg);
    }
    ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) override {
        if (offset <= bad_ && bad_ < offset + off_t(size)) return -EIO;
        return host().pread(fd, buf, size, offset);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) override {
        return host().pwrite(fd, buf, size, offset);
    }
    int fsync(int fd) override { return host().fsync(fd); }

  private:
    static platform::FloppyDeviceSystem& host() { return platform::host_floppy_device_system(); }
    off_t bad_;
};

TEST_F(CliDisks, ASectorFailingWithAnIoErrorIsADamagedSectorNeverAMissingDrive) {
    fs::remove_all(src / "big");
    fakes::write_file(src / "b.bin", fakes::pattern(200000, 5));
    put_in(blank());
    ASSERT_EQ(run_disks({"backup", "C:", "--drive", "C=" + src.string(), "--quiet", "--store"},
                        [](ULONG) {})
                  .status,
              0);
    // Sector 40 lies in the first block file (the data area begins at sector 33).
    FailingSector failing(40);
    platform::set_floppy_device_system(&failing);

    const fs::path dst = dir / "dst";
    fs::create_directories(dst);
    CliRun r = run_disks({"restore", "D:", "--drive", "D=" + dst.string(), "--unattended"},
                         [](ULONG) {});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});

    // image keeps the sector's number beside the disk's image, and the set reader corrects it.
    const fs::path copy = dir / "copy";
    r = run_disks({"image", "A:", copy.string()}, [](ULONG) {});
    EXPECT_EQ(r.status, 3) << r.err << r.out;
    const fs::path list = platform::floppy_bad_sector_list((copy / "DISK001.IMG").string());
    const std::vector<BYTE> listed = fakes::read_file(list);
    const std::string text(listed.begin(), listed.end());
    EXPECT_NE(text.find("\n40\n"), std::string::npos) << text;
    EXPECT_NE(r.out.find("1 sectors stayed unreadable"), std::string::npos) << r.out;
    platform::set_floppy_device_system(nullptr);

    fs::remove_all(dst);
    fs::create_directories(dst);
    r = run(clitest::operation_args("restore", "D:", dst, copy, dir, {"--unattended"}));
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(fakes::tree_differences(src, dst), std::vector<std::string>{});
}

}  // namespace

namespace {

// A drive on the floppy controller (/dev/fd0; a fake controller here): write formats the blank
// disks through the controller's format calls, and image reads them back into the same set.
using CliControllerDrive = DiskRequests;

TEST_F(CliControllerDrive, ImageAndWriteWorkOnAFloppyControllerDrive) {
    const fs::path src = dir / "src", set = dir / "set", copy = dir / "copy";
    fs::create_directories(src);
    fakes::write_file(src / "big.bin", fakes::pattern(2000000, 7));
    ASSERT_EQ(run(clitest::operation_args("backup", "C:", src, set, dir, {"--unattended", "--quiet"}))
                  .status,
              0);
    const std::size_t count = disks_in(set);
    ASSERT_GE(count, 2u);
    const auto image_of = [&](ULONG n) { return fakes::read_file(set / platform::floppy_imageset_name(n)); };

    fakes::FakeFloppyController fake;
    platform::set_floppy_device_system(&fake);
    std::map<ULONG, std::vector<unsigned char>> written;
    fake.insert_disk(2880, false);
    CliRun r = answering({"write", set.string(), "A:"}, fakes::FakeFloppyController::kPath,
                         [&](ULONG n) {
                             written[n - 1] = fake.disk();
                             fake.insert_disk(2880, false);
                         });
    written[ULONG(count)] = fake.disk();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "FDFMTTRK 79/1"), std::ptrdiff_t(count))
        << "every blank disk formatted whole";
    for (ULONG n = 1; n <= count; ++n) EXPECT_TRUE(written[n] == image_of(n)) << "disk " << n;

    fake.load_disk(written[1]);
    r = answering({"image", "A:", copy.string()}, fakes::FakeFloppyController::kPath,
                  [&](ULONG n) { fake.load_disk(written[n]); });
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_EQ(disks_in(copy), count);
    for (ULONG n = 1; n <= count; ++n) {
        EXPECT_TRUE(fakes::read_file(copy / platform::floppy_imageset_name(n)) == image_of(n))
            << "disk " << n;
    }
}

}  // namespace

namespace {

// What image and write refuse is refused before any disk is asked for or anything written.
TEST_F(DiskRequests, RefusalsComeBeforeAnyDiskIsAskedFor) {
    const fs::path full = dir / "full", empty = dir / "empty", gap = dir / "gap";
    for (const fs::path& p : {full, empty, gap}) fs::create_directories(p);
    fakes::write_file(full / "DISK001.IMG", 10, 0);
    fakes::write_file(gap / "DISK002.IMG", kDiskBytes, 0);
    const std::string drive = "A=" + (dir / "floppy.img").string();
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"image", "A:"}, "setdir"},
        {{"image", "C:", (dir / "new").string()}, "is not a floppy drive"},
        {{"image", "A:", full.string()}, "holds disks of a set already"},
        {{"write", empty.string(), "A:"}, "holds no disk images"},
        {{"write", gap.string(), "A:"}, "DISK001.IMG is missing"},
        {{"write", full.string(), "A:"}, "DISK001.IMG is no whole floppy image"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--floppy", drive, "--home", dir.string()});
        const CliRun r = run(args, "\n\n");
        EXPECT_EQ(r.status, 2) << c.said << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Please insert"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(fs::file_size(full / "DISK001.IMG"), 10u);

    // An image-set folder as the drive would be written over by a copy of another folder.
    const fs::path good = dir / "good";
    fs::create_directories(good);
    std::vector<BYTE> disk(kDiskBytes, 0);
    std::copy(boot144.begin(), boot144.end(), disk.begin());
    fakes::write_file(good / "DISK001.IMG", disk);
    const CliRun r = run({"write", good.string(), "A:", "--floppy", "A=" + (dir / "other").string() + "/",
                          "--home", dir.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is an image-set folder itself"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "other" / "DISK001.IMG"));
}

}  // namespace
