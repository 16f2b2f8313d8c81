// The format steps driven in-process, as the format thread runs them, against the fake floppy
// controller: the scripted front end stands in for the format dialog, answering each box from
// its script and recording every post.
#include "opctl/fmtflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/abort.h"
#include "device/fdphys.h"
#include "fakes/floppy_fake_device.h"
#include "fakes/sandbox.h"
#include "fakes/script_port.h"
#include "platform/drives.h"

namespace {

using namespace opctl;
using fakes::FakeFloppyController;
using fakes::ScriptPort;
using fakes::Seen;
using Texts = std::vector<std::string>;

constexpr char kErrorAccessing[] =
    "Error accessing driveA.  Please check the drive and select Ok, or Cancel.";
constexpr char kFormatDone[] = "Media format is complete.";
constexpr ULONG kCylinders = 80;  // of a 1.44 MB disk

// What a progress post says: cylinders done, cylinder count.
using Progress = std::pair<ULONG, ULONG>;

class FormatFlow : public fakes::Sandbox {
  protected:
    void SetUp() override {
        fakes::Sandbox::SetUp();
        fake.insert_disk(2880, false);
        platform::set_floppy_device_system(&fake);
        ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', FakeFloppyController::kPath));
        ASSERT_TRUE(platform::DriveTable::instance().set_drive_type(
            'A', platform::FloppyDriveType::k1_44M));
    }

    // Formats A: as 1.44 MB through `port`; `at_progress` sees each progress post as it comes.
    bool run(ScriptPort& port, const std::function<void(ULONG, ULONG)>& at_progress = {}) {
        port.on_post = [at_progress](const Seen& s) {
            if (s.msg == PMFORMAT_MSG_PROGRESS && at_progress) at_progress(s.mp1, s.mp2);
        };
        port.on_unscripted = [this] { quit = TRUE; };  // a flow that keeps asking fails, not hangs
        return run_format_flow('A', 4, port, quit);
    }

    static std::vector<Progress> progress(ScriptPort& port) {
        std::vector<Progress> out;
        for (const Seen& s : port.seen(PMFORMAT_MSG_PROGRESS)) out.emplace_back(s.mp1, s.mp2);
        return out;
    }

    // Cylinders the flow reported as formatted, the last report included.
    static ULONG last_done(ScriptPort& port) {
        const std::vector<Progress> all = progress(port);
        return all.empty() ? 0 : all.back().first;
    }

    // Cylinder-head pairs the controller formatted, in the order of the calls.
    std::vector<std::string> formatted_tracks() const {
        std::vector<std::string> tracks;
        for (const std::string& line : fake.log) {
            if (line.rfind("FDFMTTRK ", 0) == 0 && line != "FDFMTTRK failed") {
                tracks.push_back(line.substr(9));
            }
        }
        return tracks;
    }

    // What the media query makes of the disk now.
    USHORT media() {
        USHORT id = 0;
        const APIRET rc = query_fdphys_media('A', &id);
        return rc == FDPHYS_RC_OK || rc == FDPHYS_RC_NOT_DOS_DISK ? id : 0;
    }

    // The flow's last post is its end message, posted once; every scripted box came; the drive
    // is released.
    void expect_ended_and_released(ScriptPort& port) {
        const std::vector<Seen> all = port.seen();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().msg, PMFORMAT_MSG_ENDED);
        EXPECT_EQ(port.seen(PMFORMAT_MSG_ENDED).size(), 1u);
        EXPECT_TRUE(port.script_used()) << "scripted boxes never came";
        EXPECT_EQ(fake.open_descriptors(), 0);
    }

    FakeFloppyController fake;
    std::atomic<BOOL> quit{FALSE};
};

TEST_F(FormatFlow, FormatsEveryCylinderWritesTheFileSystemAndReportsTheEnd) {
    ScriptPort port;
    port.script({MBID_OK});
    EXPECT_TRUE(run(port));
    expect_ended_and_released(port);
    EXPECT_EQ(port.boxes(), Texts{kFormatDone});
    EXPECT_EQ(formatted_tracks().size(), 2 * kCylinders);
    const std::vector<Progress> reports = progress(port);
    ASSERT_EQ(reports.size(), kCylinders + 1);
    EXPECT_EQ(reports.front(), Progress(0, kCylinders));
    EXPECT_EQ(reports.back(), Progress(kCylinders, kCylinders));
    EXPECT_TRUE(std::equal(boot144.begin(), boot144.end(), fake.disk().begin()));
    EXPECT_EQ(media(), FDPHYS_MEDIA_144M);
}

// A cylinder fails (both tries of head 0); Ok tries it again, Cancel gives up. The format then
// ends without a file system and without the completion message, and no later cylinder is
// touched.
TEST_F(FormatFlow, CancelAfterATrackErrorStopsAtThatCylinderWithoutAFileSystem) {
    struct Case {
        const char* what;
        int failing_calls;  // format calls that fail from cylinder 5 on
        std::vector<ULONG> answers;
    } cases[] = {
        {"Cancel at once", 2, {MBID_CANCEL}},
        {"Ok, fails again, Cancel", 4, {MBID_OK, MBID_CANCEL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.log.clear();
        fake.insert_disk(2880, false);
        ScriptPort port;
        for (ULONG answer : c.answers) port.script({answer});
        EXPECT_FALSE(run(port, [&](ULONG done, ULONG) {
            if (done == 4) fake.fail_format_calls = c.failing_calls;
        }));
        expect_ended_and_released(port);
        EXPECT_EQ(port.boxes(), Texts(c.answers.size(), kErrorAccessing));
        const std::vector<std::string> tracks = formatted_tracks();
        ASSERT_EQ(tracks.size(), 10u) << "cylinders 0 to 4, two heads each";
        EXPECT_EQ(tracks.back(), "4/1");
        EXPECT_EQ(last_done(port), 5u) << "the failed cylinder is the last one reported";
        EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "FDFMTTRK failed"), c.failing_calls);
        EXPECT_EQ(fake.log.back(), "FDFLUSH") << "the drive detects the disk afresh";
        EXPECT_EQ(media(), FDPHYS_MEDIA_UNKNOWN) << "no boot sector was written";
    }
}

// A stop (the dialog's quit flag, or the abort flag of a Ctrl-C) raised in the middle of the
// cylinders ends the format at its next check: no further cylinder, no file system, no box.
TEST_F(FormatFlow, StopInTheMiddleEndsAtTheNextCheckWithoutABox) {
    struct Case {
        const char* what;
        std::function<void()> stop;
    } cases[] = {
        {"quit flag", [&] { quit = TRUE; }},
        {"abort flag", [] { set_abort_status(TRUE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.log.clear();
        fake.insert_disk(2880, false);
        quit = FALSE;
        set_abort_status(FALSE);
        ScriptPort port;
        EXPECT_FALSE(run(port, [&](ULONG done, ULONG) {
            if (done == 10) c.stop();
        }));
        expect_ended_and_released(port);
        EXPECT_TRUE(port.boxes().empty());
        EXPECT_EQ(formatted_tracks().size(), 2 * 11u) << "cylinders 0 to 10";
        EXPECT_EQ(last_done(port), 10u);
        EXPECT_EQ(media(), FDPHYS_MEDIA_UNKNOWN);
    }
}

// A stop while an error box is open ends the wait for its answer at once: the box counts as
// Cancel, and the format ends without trying the cylinder again.
TEST_F(FormatFlow, StopWhileABoxIsOpenEndsTheWaitAsCancel) {
    ScriptPort port;
    port.script({fakes::kHold});
    port.on_request = [&](const Seen&) { quit = TRUE; };
    EXPECT_FALSE(run(port, [&](ULONG done, ULONG) {
        if (done == 2) fake.fail_format_calls = 2;
    }));
    expect_ended_and_released(port);
    EXPECT_EQ(port.boxes(), Texts{kErrorAccessing});
    EXPECT_EQ(formatted_tracks().size(), 2 * 3u);
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "FDFMTTRK failed"), 2);
    EXPECT_EQ(media(), FDPHYS_MEDIA_UNKNOWN);
}

// Writing the file system fails (the disk was write-protected after its last cylinder). Ok
// repeats the end step: the drive is opened and locked afresh and the file system written over
// the formatted cylinders, which are not formatted again. Cancel gives up with the drive free.
TEST_F(FormatFlow, RepeatedEndStepWritesTheFileSystemOverTheFormattedCylinders) {
    ScriptPort port;
    // The first Ok finds the disk still protected; the user clears the tab before the second.
    port.script({MBID_OK, MBID_OK, MBID_OK});
    int boxes = 0;
    port.on_request = [&](const Seen&) {
        if (++boxes == 2) fake.write_protected = false;
    };
    EXPECT_TRUE(run(port, [&](ULONG done, ULONG count) {
        if (done + 1 == count) fake.write_protected = true;
    }));
    expect_ended_and_released(port);
    EXPECT_EQ(port.boxes(), (Texts{kErrorAccessing, kErrorAccessing, kFormatDone}));
    EXPECT_EQ(formatted_tracks().size(), 2 * kCylinders);
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "FDFMTBEG"), 1);
    EXPECT_EQ(progress(port).back(), Progress(kCylinders, kCylinders));
    EXPECT_TRUE(std::equal(boot144.begin(), boot144.end(), fake.disk().begin()));
    EXPECT_EQ(media(), FDPHYS_MEDIA_144M);
}

TEST_F(FormatFlow, CancelOfTheRepeatedEndStepLeavesTheDriveFreeAndReportsNoEnd) {
    ScriptPort port;
    port.script({MBID_OK, MBID_CANCEL});
    EXPECT_FALSE(run(port, [&](ULONG done, ULONG count) {
        if (done + 1 == count) fake.write_protected = true;
    }));
    expect_ended_and_released(port);
    EXPECT_EQ(port.boxes(), (Texts{kErrorAccessing, kErrorAccessing}));
    EXPECT_EQ(last_done(port), kCylinders - 1) << "the end is never reported";
    fake.write_protected = false;
    EXPECT_EQ(media(), FDPHYS_MEDIA_UNKNOWN);
}

}  // namespace
