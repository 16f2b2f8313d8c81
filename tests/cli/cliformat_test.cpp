// corvane-cli format, run in-process with string streams for the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "device/fdphys.h"
#include "fakes/files.h"
#include "fakes/host_tools.h"
#include "platform/fat12volume.h"

namespace fs = std::filesystem;
using clitest::CliRun;
using clitest::count_of;

namespace {

// The line that ends standard error whenever a format is refused, canceled or interrupted; several
// tests compare the tail of `r.err` against it.
const std::string kCanceled = "Operation canceled.\n";

class CliFormat : public clitest::CliTest {
  protected:
    // Media id the media query finds in an image (7: none it knows, 0: not even that).
    static USHORT media_of(const fs::path& image) {
        // The drive table is a single instance shared by every in-process run, so B: is bound to
        // the image only for the query and then put back as it was (or unbound) so later runs see
        // an unchanged table.
        auto& table = platform::DriveTable::instance();
        const auto before = table.floppy('B');
        EXPECT_TRUE(table.bind_floppy('B', image.string()));
        USHORT id = 0;
        // The status of the query is ignored: `id` starts at 0, so a query that stores nothing
        // reads as 0.
        query_fdphys_media('B', &id);
        if (before) {
            table.bind_floppy('B', before->path);
        } else {
            table.unbind('B');
        }
        return id;
    }

    // Puts a file onto the formatted disk in `letter`.
    static void put_file(char letter, const char* name) {
        auto drive = platform::open_floppy_drive(letter);
        // An ASSERT in a helper returns only from the helper, not from the test that called it.
        ASSERT_TRUE(drive);
        platform::Fat12Volume volume(*drive);
        ASSERT_EQ(volume.mount(), 0u);
        platform::Fat12Volume::Slot slot = 0;
        // The size given to `create` is 5, the length of the bytes written into that slot next.
        ASSERT_EQ(volume.create(name, platform::FAT_ATTR_ARCHIVE, 5, slot), 0u);
        const BYTE data[5] = {'h', 'e', 'l', 'l', 'o'};
        ULONG written = 0;
        ASSERT_EQ(volume.write(slot, 0, data, written), 0u);
    }

    // Files on the disk in `letter`; -1 when it holds no file system.
    static int files_on(char letter) {
        auto drive = platform::open_floppy_drive(letter);
        // -1 covers both a drive that cannot be opened and one that does not mount, so callers
        // cannot tell these apart; 0 means a formatted disk with no files.
        if (!drive) return -1;
        platform::Fat12Volume volume(*drive);
        if (volume.mount() != 0) return -1;
        return static_cast<int>(volume.list().size());
    }

    fs::path blank_image(const char* name = "disk.img") const {
        const fs::path image = dir / name;
        // The image starts with zero bytes, so a size still 0 after a run shows that the format
        // wrote nothing.
        fakes::write_file(image, 0, 0);
        return image;
    }
};

// Each expected size is cylinders x 2 heads x sectors x 512: 40x2x9x512 = 368640, 80x2x9x512 =
// 737280, 80x2x15x512 = 1228800, 80x2x18x512 = 1474560.
TEST_F(CliFormat, FormatsImagesOfEachSize) {
    const std::string fsck = fakes::find_tool("fsck.fat");
    struct Case {
        const char* drive_type;
        const char* media;
        std::uintmax_t size;
        USHORT mediaid;
    } cases[] = {
        {"360K", "default", 368640, FDPHYS_MEDIA_360K},
        {"1.2M", "360K", 368640, FDPHYS_MEDIA_360K},  // 40 cylinders of 9 sectors
        {"1.44M", "720K", 737280, FDPHYS_MEDIA_720K},
        {"1.2M", "default", 1228800, FDPHYS_MEDIA_12M},
        {"1.2M", "1.2m", 1228800, FDPHYS_MEDIA_12M},
        {"2.88M", "1.44M", 1474560, FDPHYS_MEDIA_144M},
        {"1.44M", "(Default)", 1474560, FDPHYS_MEDIA_144M},
    };
    // The images are kept so fsck can check them all after the loop; because the skip comes after
    // the loop, a missing fsck still leaves the format checks run.
    std::vector<fs::path> images;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drive_type) + " drive, " + c.media);
        // Each case gets its own file name, so every image written survives for the fsck pass.
        const std::string name = "disk" + std::to_string(images.size()) + ".img";
        const fs::path image = blank_image(name.c_str());
        images.push_back(image);
        const CliRun r = run({"format", "--floppy", "A=" + image.string(), "--drive-type",
                              std::string("A=") + c.drive_type, "--media", c.media});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Media format is complete.\n"), std::string::npos) << r.err;
        // ASSERT stops the case on a wrong size before `media_of` reads the image.
        ASSERT_EQ(fs::file_size(image), c.size);
        EXPECT_EQ(media_of(image), c.mediaid);
    }
    // An independent reader checks each file system written.
    if (fsck.empty()) {
        GTEST_SKIP() << "fsck.fat (dosfstools) is not installed: the formatted images were not "
                        "checked by an independent reader";
    }
    for (const fs::path& image : images) {
        // `-n` makes fsck.fat check only and never repair. The path is single-quoted because the
        // line goes through a shell.
        const fakes::ToolRun check = fakes::run_tool(fsck + " -n '" + image.string() + "'");
        EXPECT_EQ(check.status, 0) << image << "\n" << check.output;
    }
}

TEST_F(CliFormat, DriveBindingsComeFromTheProfileThenTheEnvironmentThenTheOptions) {
    const fs::path home = dir / "home";
    fs::create_directories(home);
    const fs::path image = blank_image("profile.img");
    const fs::path other = blank_image("env.img");
    // The profile binds A: to `image` as a 720 KB drive, so a plain format writes 80x2x9x512 =
    // 737280 bytes.
    clitest::write_profile(home, {{"PMIFCdrives", "A=" + image.string() + ";A:type=720K"}});

    CliRun r = run({"format", "--home", home.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(image), 737280u);  // the profile's 720 KB drive, its own format

    // Bindings from the previous in-process run stay in the shared table unless reset, which would
    // hide what this run's sources bind.
    platform::DriveTable::instance().reset_defaults();
    ::setenv(CCINIT_DRIVES_ENV, ("A:type=360K;A=" + other.string()).c_str(), 1);
    r = run({"format", "--home", home.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(other), 368640u);

    platform::DriveTable::instance().reset_defaults();
    ::unsetenv(CCINIT_DRIVES_ENV);
    // The profile still binds A: to `image`; the option overrides the profile's 720K type, so the
    // same image is formatted again at 1474560 bytes.
    r = run({"format", "A:", "--drive-type", "A=1.44M", "--home", home.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(image), 1474560u);
}

TEST_F(CliFormat, ProgressOnATerminalIsOneLineRewrittenInPlace) {
    const fs::path image = blank_image();
    // The third argument makes the run take the terminal form of progress named in the test.
    const CliRun r = run({"format", "--floppy=A=" + image.string()}, "", true);
    ASSERT_EQ(r.status, 0) << r.err;
    // The percent shown is (cylinder - 1) x 100 / 80, truncated: cylinder 1 gives 0, cylinder 80
    // gives 7900/80 = 98.
    const auto first = r.err.find("\rProgress: 0 %  (cylinder 1 of 80)");
    const auto last = r.err.find("\rProgress: 98 %  (cylinder 80 of 80)");
    const auto full =
        r.err.find("\rProgress: 100 %                    \n");  // wipes the longer text
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_LT(first, last);
    EXPECT_LT(last, full);
    // 80 cylinder updates plus the final 100 % make 81.
    EXPECT_EQ(count_of(r.err, "\rProgress: "), 81u);
    // One newline ends the progress line and the other ends the completion message.
    EXPECT_EQ(count_of(r.err, "\n"), 2u) << "one line, ended before the completion message";
    EXPECT_LT(full, r.err.find("Media format is complete.\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(media_of(image), FDPHYS_MEDIA_144M) << "default in a 1.44 MB drive";
}

// Without a terminal, a line is written only when the truncated percent reaches a new tenth:
// cylinder 9 gives 8x100/80 = 10 and cylinder 17 gives 16x100/80 = 20. A 720K disk also has 80
// cylinders.
TEST_F(CliFormat, ProgressElsewhereIsALinePerTenth) {
    const fs::path image = blank_image();
    const CliRun r = run({"format", "--floppy", "A=" + image.string(), "--drive-type", "A=720K"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "Progress: 0 %  (cylinder 1 of 80)\n"
              "Progress: 10 %  (cylinder 9 of 80)\n"
              "Progress: 20 %  (cylinder 17 of 80)\n"
              "Progress: 30 %  (cylinder 25 of 80)\n"
              "Progress: 40 %  (cylinder 33 of 80)\n"
              "Progress: 50 %  (cylinder 41 of 80)\n"
              "Progress: 60 %  (cylinder 49 of 80)\n"
              "Progress: 70 %  (cylinder 57 of 80)\n"
              "Progress: 80 %  (cylinder 65 of 80)\n"
              "Progress: 90 %  (cylinder 73 of 80)\n"
              "Progress: 100 %\n"
              "Media format is complete.\n");
}

TEST_F(CliFormat, RefusesAFormatTheDriveDoesNotTake) {
    const fs::path image = blank_image();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--drive-type", "A=720K", "--media", "1.44M"},
          {"--drive-type", "A=1.44M", "--media", "1.2M"},
          {"--media", "360K"},  // a 1.44 MB drive does not take 360 KB
          {"--drive-type", "A=360K", "--media", "720K"}}) {
        // `args[1]` is the drive type or the media named, which labels each failing case.
        SCOPED_TRACE(args[1]);
        std::vector<std::string> all = {"format", "--floppy", "A=" + image.string()};
        all.insert(all.end(), args.begin(), args.end());
        const CliRun r = run(all);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The selected format is not supported for this drive type.\n" + kCanceled);
        // The refusal comes before anything is written: the image keeps its zero length.
        EXPECT_EQ(fs::file_size(image), 0u);
    }
}

TEST_F(CliFormat, EmptyDriveAsksAndOkTriesAgain) {
    // The image is never created, so the drive reads as having no media.
    const fs::path absent = dir / "absent.img";
    const std::string message =
        "Error accessing drive A.  The device is not ready.  Please make sure the media is "
        "present and select Ok, or Cancel.\n"
        "Cause: " +
        absent.string() +
        ": No such file or directory\n"
        "Ok or Cancel? [O/c] ";
    const std::vector<std::string> args = {"format", "A:", "--floppy", "A=" + absent.string()};

    CliRun r = run(args, "c\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message + kCanceled);

    // Ok (an empty answer, then "ok") tries the start again; the end of input then gives up.
    r = run(args, "\nok\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message + message + message + "\n" + kCanceled);
    // Trying again does not create the missing image.
    EXPECT_FALSE(fs::exists(absent));

    // An answer it does not know is asked again.
    r = run(args, "maybe\nC\n");
    // After an unknown answer only the question line is repeated, not the whole message; the
    // uppercase "C" cancels.
    EXPECT_EQ(r.err, message + "Ok or Cancel? [O/c] " + kCanceled);
}

TEST_F(CliFormat, AFailureKeepsItsTextAndAddsItsCause) {
    // A read-only image (its owner's write bit is the write-protect tab, for root too).
    const fs::path readonly = dir / "readonly.img";
    fakes::write_file(readonly, 0, 0);
    ::chmod(readonly.c_str(), 0444);
    CliRun r = run({"format", "A:", "--floppy", "A=" + readonly.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "Error accessing driveA.  Please check the drive and select Ok, or Cancel.\n"
        "Cause: " +
            readonly.string() +
            ": write protected (no write permission on the "
            "image)\n"
            "Ok or Cancel? [O/c] \n"
            "Progress: 0 %  (cylinder 1 of 80)\n" +  // the steps count the cylinder they gave up
            kCanceled);
    EXPECT_EQ(fs::file_size(readonly), 0u);

    // An image set whose disk cannot be made: its folder is a file.
    const fs::path notafolder = dir / "file";
    fakes::write_file(notafolder, 1, 'x');
    // The trailing slash binds A: to an image set; its first disk, DISK001.IMG, cannot be made
    // because the folder's parent is a regular file, and the cause names that disk.
    r = run({"format", "A:", "--floppy", "A=" + (notafolder / "set").string() + "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cause: " + (notafolder / "set" / "DISK001.IMG").string() + ": "),
              std::string::npos)
        << r.err;
}

TEST_F(CliFormat, AnImageSetFolderComesFromAnExistingFolderOrATrailingSlash) {
    const fs::path env_set = dir / "envset";
    ::setenv(CCINIT_DRIVES_ENV, ("A=" + env_set.string() + "/;A:type=720K").c_str(), 1);
    CliRun r = run({"format"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(env_set / "DISK001.IMG"), 737280u) << "the set's first disk";
    EXPECT_EQ(media_of(env_set / "DISK001.IMG"), FDPHYS_MEDIA_720K);

    ::unsetenv(CCINIT_DRIVES_ENV);
    const fs::path option_set = dir / "optionset";
    r = run({"format", "B:", "--floppy", "B=" + option_set.string() + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    // B: has no drive type given here, and the size shows a 1.44 MB format.
    EXPECT_EQ(fs::file_size(option_set / "DISK001.IMG"), 1474560u);

    // An existing folder needs no slash.
    r = run({"format", "B:", "--floppy", "B=" + option_set.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // An existing folder bound without a slash is used as a set, and no image file is made beside
    // it.
    EXPECT_FALSE(fs::exists(dir / "optionset.img"));
}

TEST_F(CliFormat, ADiskHoldingFilesIsFormattedOnlyWhenTheUserSaysYes) {
    // The default drive A: is the image set under the data folder; its first format asks
    // nothing (there is nothing on the disk yet).
    CliRun r = run({"format"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path disk = default_set() / "DISK001.IMG";
    ASSERT_EQ(fs::file_size(disk), 1474560u);
    put_file('A', "BAKINDEX.CVB");
    put_file('A', "BLK00001.CVB");

    const std::string question = "The disk in drive A: (" + disk.string() +
                                 ") holds 2 files.  Formatting erases them.  Format it anyway?\n"
                                 "Yes or No? [y/N] ";
    struct Case {
        const char* input;
        bool formatted;
    } cases[] = {
        {"", false},    // end of input: No
        {"\n", false},  // Enter: the default, No
        {"n\n", false}, {"what\nNO\n", false}, {"yes\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("answer ") + c.input);
        // Only a Yes answer empties the disk, so the two files are put back before the next case
        // whenever one was.
        if (files_on('A') == 0) {
            put_file('A', "BAKINDEX.CVB");
            put_file('A', "BLK00001.CVB");
        }
        r = run({"format"}, c.input);
        // `rfind(question, 0) == 0` checks that standard error begins with the question.
        EXPECT_EQ(r.err.rfind(question, 0), 0u) << r.err;
        EXPECT_EQ(r.status, c.formatted ? 0 : 1);
        EXPECT_EQ(files_on('A'), c.formatted ? 0 : 2);
        if (!c.formatted) {
            EXPECT_EQ(r.err.substr(r.err.size() - kCanceled.size()), kCanceled);
        }
    }

    // Naming the drive is the user's word already.
    put_file('A', "DATA.TXT");
    // The drive is named in lowercase, and naming any drive skips the question.
    r = run({"format", "a:"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Format it anyway?"), std::string::npos);
    EXPECT_EQ(files_on('A'), 0);
}

TEST_F(CliFormat, WithoutADriveNamedTheFloppyBoundLastIsFormatted) {
    const fs::path a = blank_image("a.img");
    const fs::path b = blank_image("b.img");
    // Blank images have zero length, so any nonzero size means that run formatted the image.
    auto formatted = [&](const fs::path& image) { return fs::file_size(image) != 0; };

    // CORVANE_DRIVES binding only B: formats B:, not the default image set of A:.
    ::setenv(CCINIT_DRIVES_ENV, ("B=" + b.string()).c_str(), 1);
    CliRun r = run({"format"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(formatted(b));
    // The default image set of A: is never created when only B: is bound.
    EXPECT_FALSE(fs::exists(default_set()));

    // The options bind after the environment.
    fakes::write_file(b, 0, 0);
    platform::DriveTable::instance().reset_defaults();
    r = run({"format", "--floppy", "A=" + a.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(formatted(a));
    EXPECT_FALSE(formatted(b));

    // Bound in the profile only: the profile's backup drive decides.
    ::unsetenv(CCINIT_DRIVES_ENV);
    fakes::write_file(b, 0, 0);
    platform::DriveTable::instance().reset_defaults();
    // The profile names B as its device and binds B: to `b`; with no drive given, that decides
    // which drive is formatted.
    clitest::write_profile(dir, {{"PMIFCdevice", "B"}, {"PMIFCdrives", "B=" + b.string()}});
    r = run({"format"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(formatted(b));
    EXPECT_FALSE(fs::exists(default_set()));
}

// Standard error that presses Ctrl-C once the progress reaches a given text.
class InterruptingStream : public std::ostream {
  public:
    explicit InterruptingStream(std::string trigger)
        : std::ostream(&buf_), buf_(std::move(trigger)) {}
    std::string text() const { return buf_.str(); }

  private:
    class Buf : public std::stringbuf {
      public:
        explicit Buf(std::string trigger) : trigger_(std::move(trigger)) {}

      protected:
        // `sync` runs when the program flushes the stream. `raised_` limits the stream to a single
        // SIGINT, although later flushes still contain the trigger text.
        int sync() override {
            if (!raised_ && str().find(trigger_) != std::string::npos) {
                raised_ = true;
                ::raise(SIGINT);
            }
            return 0;
        }

      private:
        std::string trigger_;
        bool raised_ = false;
    };
    Buf buf_;
};

TEST_F(CliFormat, AnInterruptStopsAfterTheCylinderInHandAndSaysSo) {
    const fs::path image = blank_image();
    // "Progress: 10 %" is written for cylinder 9, since 8x100/80 = 10.
    InterruptingStream err("Progress: 10 %");
    const CliRun r = run_with({"format", "A:", "--floppy", "A=" + image.string()}, err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string text = err.text();
    EXPECT_EQ(text.substr(text.size() - kCanceled.size()), kCanceled) << text;
    EXPECT_EQ(text.find("Progress: 20 %"), std::string::npos) << text;
    // Stopped after cylinder 9 of 80: those tracks are there, no file system on them.
    EXPECT_EQ(fs::file_size(image), 9u * 2 * 18 * 512);
    EXPECT_EQ(media_of(image), FDPHYS_MEDIA_UNKNOWN);
}

}  // namespace
