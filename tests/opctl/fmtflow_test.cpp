// The format steps driven in-process, as the format thread runs them, against the fake floppy
// controller: a front end that answers each box from a script and records every post stands in
// for the format dialog.
#include "opctl/fmtflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/abort.h"
#include "device/fdphys.h"
#include "fakes/floppy_fake_device.h"
#include "fakes/sandbox.h"
#include "platform/drives.h"

namespace {

using namespace opctl;
using fakes::FakeFloppyController;

constexpr char kErrorAccessing[] =
    "Error accessing driveA.  Please check the drive and select Ok, or Cancel.";
constexpr char kFormatDone[] = "Media format is complete.";
constexpr ULONG kCylinders = 80;  // of a 1.44 MB disk

// The format dialog as a script: each box is checked against the next line of the script and
// answered with its answer (0 leaves the box unanswered), after the line's action has run.
class ScriptedPort final : public PmifcPort {
public:
    struct Line {
        std::string text;                 // the box's message
        USHORT answer;                    // MBID_OK, MBID_CANCEL, or 0 for none
        std::function<void()> action{};   // what the user does before answering
    };

    std::deque<Line> script;
    std::atomic<BOOL>* quit = nullptr;  // the dialog's quit flag
    // Called for every progress post (cylinders done, cylinder count) before it is recorded.
    std::function<void(ULONG, ULONG)> on_progress;

    std::vector<std::string> boxes;                      // messages shown, in order
    std::vector<std::pair<ULONG, ULONG>> progress;       // progress posts, in order
    std::vector<ULONG> messages;                         // every post's message, in order

    bool post_pmifc_message(PMIFC_POST post) override {
        messages.push_back(post.msg);
        if (post.msg == PMFORMAT_MSG_PROGRESS) {
            if (on_progress) on_progress(post.mp1, post.mp2);
            progress.emplace_back(post.mp1, post.mp2);
        } else if (post.msg == PMFORMAT_MSG_SHOWBOX) {
            EXPECT_NE(post.reply, nullptr) << "a box that expects no answer";
            const std::string text = post.request ? post.request->psz_message : "";
            boxes.push_back(text);
            if (script.empty()) {
                // Stops the flow too, so that a flow that keeps asking fails instead of hanging.
                ADD_FAILURE() << "a box the script did not expect: " << text;
                if (quit != nullptr) *quit = TRUE;
                answer_pmifc_post(post, MBID_CANCEL);
                return true;
            }
            const Line line = script.front();
            script.pop_front();
            EXPECT_EQ(text, line.text);
            if (line.action) line.action();
            if (line.answer != 0) answer_pmifc_post(post, line.answer);
        }
        return true;
    }

    // Cylinders the flow reported as formatted, the last report included.
    ULONG last_done() const { return progress.empty() ? 0 : progress.back().first; }
};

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

    bool run(USHORT uformat = 4) {
        port.quit = &quit;
        return run_format_flow('A', uformat, port, quit);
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

    // The flow's last post is its end message, posted once; the drive is released.
    void expect_ended_and_released() {
        ASSERT_FALSE(port.messages.empty());
        EXPECT_EQ(port.messages.back(), PMFORMAT_MSG_ENDED);
        EXPECT_EQ(std::count(port.messages.begin(), port.messages.end(), PMFORMAT_MSG_ENDED), 1);
        EXPECT_EQ(fake.open_descriptors(), 0);
        EXPECT_TRUE(port.script.empty()) << port.script.size() << " boxes never came";
    }

    FakeFloppyController fake;
    ScriptedPort port;
    std::atomic<BOOL> quit{FALSE};
};

TEST_F(FormatFlow, FormatsEveryCylinderWritesTheFileSystemAndReportsTheEnd) {
    port.script = {{kFormatDone, MBID_OK}};
    EXPECT_TRUE(run());
    expect_ended_and_released();
    EXPECT_EQ(formatted_tracks().size(), 2 * kCylinders);
    ASSERT_EQ(port.progress.size(), kCylinders + 1);
    EXPECT_EQ(port.progress.front(), std::make_pair(ULONG{0}, kCylinders));
    EXPECT_EQ(port.progress.back(), std::make_pair(kCylinders, kCylinders));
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
        std::deque<ScriptedPort::Line> script;
    } cases[] = {
        {"Cancel at once", 2, {{kErrorAccessing, MBID_CANCEL}}},
        {"Ok, fails again, Cancel", 4, {{kErrorAccessing, MBID_OK}, {kErrorAccessing, MBID_CANCEL}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.log.clear();
        fake.insert_disk(2880, false);
        port = ScriptedPort{};
        port.script = c.script;
        port.on_progress = [&](ULONG done, ULONG) {
            if (done == 4) fake.fail_format_calls = c.failing_calls;
        };
        EXPECT_FALSE(run());
        expect_ended_and_released();
        EXPECT_EQ(port.boxes.size(), c.script.size());
        const std::vector<std::string> tracks = formatted_tracks();
        ASSERT_EQ(tracks.size(), 10u) << "cylinders 0 to 4, two heads each";
        EXPECT_EQ(tracks.back(), "4/1");
        EXPECT_EQ(port.last_done(), 5u) << "the failed cylinder is the last one reported";
        EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "FDFMTTRK failed"),
                  c.failing_calls);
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
        port = ScriptedPort{};
        port.on_progress = [&](ULONG done, ULONG) {
            if (done == 10) c.stop();
        };
        EXPECT_FALSE(run());
        expect_ended_and_released();
        EXPECT_TRUE(port.boxes.empty());
        EXPECT_EQ(formatted_tracks().size(), 2 * 11u) << "cylinders 0 to 10";
        EXPECT_EQ(port.last_done(), 10u);
        EXPECT_EQ(media(), FDPHYS_MEDIA_UNKNOWN);
    }
}

// A stop while an error box is open ends the wait for its answer at once: the box counts as
// Cancel, and the format ends without trying the cylinder again.
TEST_F(FormatFlow, StopWhileABoxIsOpenEndsTheWaitAsCancel) {
    port.on_progress = [&](ULONG done, ULONG) {
        if (done == 2) fake.fail_format_calls = 2;
    };
    port.script = {{kErrorAccessing, 0, [&] { quit = TRUE; }}};
    EXPECT_FALSE(run());
    expect_ended_and_released();
    EXPECT_EQ(formatted_tracks().size(), 2 * 3u);
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "FDFMTTRK failed"), 2);
    EXPECT_EQ(media(), FDPHYS_MEDIA_UNKNOWN);
}

// Writing the file system fails (the disk was write-protected after its last cylinder). Ok
// repeats the end step: the drive is opened and locked afresh and the file system written over
// the formatted cylinders, which are not formatted again. Cancel gives up with the drive free.
TEST_F(FormatFlow, RepeatedEndStepWritesTheFileSystemOverTheFormattedCylinders) {
    port.on_progress = [&](ULONG done, ULONG count) {
        if (done + 1 == count) fake.write_protected = true;
    };
    port.script = {
        {kErrorAccessing, MBID_OK},  // still protected: the repeated end step fails as well
        {kErrorAccessing, MBID_OK, [&] { fake.write_protected = false; }},
        {kFormatDone, MBID_OK},
    };
    EXPECT_TRUE(run());
    expect_ended_and_released();
    EXPECT_EQ(formatted_tracks().size(), 2 * kCylinders);
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "FDFMTBEG"), 1);
    EXPECT_EQ(port.progress.back(), std::make_pair(kCylinders, kCylinders));
    EXPECT_TRUE(std::equal(boot144.begin(), boot144.end(), fake.disk().begin()));
    EXPECT_EQ(media(), FDPHYS_MEDIA_144M);
}

TEST_F(FormatFlow, CancelOfTheRepeatedEndStepLeavesTheDriveFreeAndReportsNoEnd) {
    port.on_progress = [&](ULONG done, ULONG count) {
        if (done + 1 == count) fake.write_protected = true;
    };
    port.script = {{kErrorAccessing, MBID_OK}, {kErrorAccessing, MBID_CANCEL}};
    EXPECT_FALSE(run());
    expect_ended_and_released();
    EXPECT_EQ(port.last_done(), kCylinders - 1) << "the end is never reported";
    fake.write_protected = false;
    EXPECT_EQ(media(), FDPHYS_MEDIA_UNKNOWN);
}

}  // namespace
