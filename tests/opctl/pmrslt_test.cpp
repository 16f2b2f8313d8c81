// The result evaluation and the message services, driven through a scripted front end: every
// post is recorded, and every request is answered from a script (or held unanswered, for the
// cases where an abort or a late answer matters). Texts are the floppy variants of the current
// operation with the backup device in drive A:.
#include "opctl/pmrslt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "fakes/sandbox.h"
#include "fakes/script_port.h"
#include "opctl/pmtxt.h"
#include "platform/drives.h"

namespace {

using namespace opctl;
using namespace std::chrono_literals;
using fakes::kHold;
using fakes::ScriptPort;
using fakes::Seen;

using Texts = std::vector<std::string>;

struct Eval {
    BOOL repeat;
    ULONG skip;
    BOOL more;
};

class Pmrslt : public fakes::Sandbox {
  protected:
    void SetUp() override {
        fakes::Sandbox::SetUp();
        ASSERT_EQ(init_rsltmgr(RSLTMGR_HEAP_SIZE), TRUE);
        ASSERT_EQ(set_ccconfg_errors(0, TRUE, TRUE), 0u);  // logging on
        ASSERT_EQ(set_logical_backup_device('A'), 0u);
        ASSERT_EQ(set_physical_backup_device(6), 0u);
        ASSERT_EQ(set_ccconfg_overwrite(2), 0u);
        // A drive someone puts the disks in (an image-set folder would insert them itself).
        ASSERT_TRUE(platform::DriveTable::instance().bind_floppy('A', (dir / "a.img").string()));
        pmifc_operation = PMIFC_OP_BACKUP;
        set_pmtxt_variant_source(&query_pmtxt_variant);
        set_pmrslt_port(&port_);
        set_pmrslt_retry_pause(0ms);
        set_pmrslt_blank_test(nullptr);
        reset_pmrslt();
        pmifc_delayon = FALSE;
        pmifc_cancelwindow = FALSE;
        pmifc_continue_flag = TRUE;
    }
    void TearDown() override {
        EXPECT_TRUE(port_.script_used()) << "scripted answers left over";
        set_pmrslt_port(nullptr);
        set_pmrslt_retry_pause(PMRSLT_RETRY_PAUSE);
        set_pmrslt_blank_test(nullptr);
        set_pmtxt_variant_source(nullptr);
        pmifc_operation = PMIFC_OP_NONE;
        pmifc_delayon = FALSE;
        pmifc_cancelwindow = FALSE;
        EXPECT_EQ(deinit_rsltmgr(), TRUE);
        fakes::Sandbox::TearDown();
    }

    // A record as the engines make it: the information with its terminating zero, except the
    // backup engine's disk number.
    static RSLTMGR_HRESULT result(ULONG code, const std::string& info = "") {
        if (info.empty()) return create_rsltmgr_result(code, 0, nullptr);
        const bool zero = code != CCBACK_RC_INSERT_DISK;
        return create_rsltmgr_result(code, static_cast<ULONG>(info.size() + (zero ? 1 : 0)),
                                     info.c_str());
    }
    static Eval eval(ULONG code, const std::string& info = "", BOOL more = TRUE) {
        Eval e{FALSE, 99, more};
        e.repeat = eval_pmrslt(result(code, info), &e.skip, &e.more);
        return e;
    }
    // Evaluates the same result until the evaluation stops repeating; the number of runs.
    static int runs_until_done(ULONG code, const std::string& info, Eval& last) {
        int runs = 0;
        do {
            last = eval(code, info);
            ++runs;
        } while (last.repeat != FALSE && runs < 100);
        return runs;
    }

    ScriptPort port_;
};

// Every known code: what is logged, which box appears with which title and buttons, and the
// three answers. Scripted answers stand for the user's.
TEST_F(Pmrslt, EachCodeLogsAsksAndAnswersAsTabled) {
    struct Case {
        ULONG code;
        std::string info;
        SHORT operation;
        std::vector<ULONG> answers;
        Texts logs;
        Texts boxes;
        ULONG title, buttons;  // of the first box
        BOOL repeat;
        ULONG skip;
        BOOL more, abort;
        ULONG error_skips;
    };
    const std::string drivefull =
        "The hard drive that you are backing up from is full.  Would you like to cancel the "
        "backup?";
    const std::string cancelwarn =
        "Canceling this operation now may result in the loss of the current file selections. Are "
        "you sure you want to cancel this operation?";
    const ULONG ok_excl = MB_OK | MB_ICONEXCLAMATION;
    const ULONG okcancel_excl = MB_OKCANCEL | MB_ICONEXCLAMATION;
    const SHORT backup = PMIFC_OP_BACKUP;
    const SHORT restore = PMIFC_OP_RESTORE;
    // clang-format off
    const Case cases[] = {
        {CCBACK_RC_OK, "", backup, {}, {}, {}, 0, 0, FALSE, 0, TRUE, FALSE, 0},
        {CCREST_RC_OK, "", restore, {}, {}, {}, 0, 0, FALSE, 0, TRUE, FALSE, 0},
        {CCBACK_RC_NO_MORE_FILES, "", backup, {}, {}, {}, 0, 0, FALSE, 0, FALSE, FALSE, 0},
        {CCREST_RC_NO_MORE_FILES, "", restore, {}, {}, {}, 0, 0, FALSE, 0, FALSE, FALSE, 0},
        {CCBACK_RC_DRIVE_FULL, "", backup, {MBID_NO}, {drivefull}, {drivefull}, 0,
         MB_YESNO | MB_ICONEXCLAMATION, TRUE, 0, TRUE, FALSE, 0},
        {CCBACK_RC_DRIVE_FULL, "", backup, {MBID_YES, MBID_YES}, {drivefull},
         {drivefull, cancelwarn}, 0, MB_YESNO | MB_ICONEXCLAMATION, FALSE, 0, FALSE, TRUE, 0},
        {CCREST_RC_UNFORMATTED, "", restore, {MBID_OK}, {"The current floppy disk is unformatted."},
         {"The current floppy disk is unformatted."}, 0, okcancel_excl, TRUE, 0, TRUE, FALSE, 0},
        {CCBACK_RC_NO_MEDIA, "", backup, {MBID_CANCEL, MBID_YES},
         {"Floppy disk not found.  Please insert disk and select Ok."},
         {"Floppy disk not found.  Please insert disk and select Ok.", cancelwarn}, 0,
         okcancel_excl, FALSE, 0, FALSE, TRUE, 0},
        {CCREST_RC_DEFECTIVE, "", restore, {MBID_OK},
         {"The current floppy disk is defective.  Unable to read data."},
         {"The current floppy disk is defective.  Unable to read data."}, 0, okcancel_excl, TRUE, 0,
         TRUE, FALSE, 0},
        {CCBACK_RC_WRITE_PROTECTED, "", backup, {MBID_OK},
         {"Floppy disk is write protected.  Please correct this and select OK."},
         {"Floppy disk is write protected.  Please correct this and select OK."}, 0,
         okcancel_excl, TRUE, 0, TRUE, FALSE, 0},
        {CCBACK_RC_WRONG_FORMAT, "", backup, {MBID_OK},
         {"The floppy disk is formatted incorrectly.  Please insert a floppy disk with the correct "
          "format and select Ok."},
         {"The floppy disk is formatted incorrectly.  Please insert a floppy disk with the correct "
          "format and select Ok."},
         0, okcancel_excl, TRUE, 0, TRUE, FALSE, 0},
        // Disk requests are not logged.
        {CCBACK_RC_INSERT_DISK, "3", backup, {MBID_OK}, {},
         {"Please insert floppy disk number 3 in drive A:."}, 0, okcancel_excl, TRUE, 0, TRUE,
         FALSE, 0},
        {CCREST_RC_INSERT_DISK, "0", restore, {MBID_OK}, {},
         {"Please insert the last floppy disk of the backup set"}, 0, okcancel_excl, TRUE, 0, TRUE,
         FALSE, 0},
        {CCREST_RC_INVALID_NAME, "D:\\A?B", restore, {MBID_OK},
         {"The filename \"D:\\A?B\" is invalid for the hard drive being restored to."},
         {"The filename \"D:\\A?B\" is invalid for the hard drive being restored to."}, 0, ok_excl,
         FALSE, 1, TRUE, FALSE, 1},
        {CCREST_RC_EA_FAILED, "D:\\X", restore, {MBID_OK},
         {"The extended attributes for this file could not be restored  D:\\X."},
         {"The extended attributes for this file could not be restored  D:\\X."}, 0, ok_excl,
         FALSE, 0, TRUE, FALSE, 0},
        {CCBACK_RC_NOTHING_SELECTED, "", backup, {MBID_OK},
         {"No files are selected for backup.", "Backup to floppy disk canceled."},
         {"No files are selected for backup."}, 0, ok_excl, FALSE, 0, FALSE, TRUE, 0},
        {CCREST_RC_NOTHING_SELECTED_ALT, "", restore, {MBID_OK},
         {"No files are selected for restore.", "Restore from floppy disk canceled."},
         {"No files are selected for restore."}, 0, ok_excl, FALSE, 0, FALSE, TRUE, 0},
        {CCREST_RC_DISK_FULL, "", restore, {MBID_OK}, {"Floppy disk is full."},
         {"Floppy disk is full."}, 0, ok_excl, FALSE, 0, FALSE, TRUE, 0},
        {CCBACK_RC_SYSTEM_ERROR, "C:\\F", backup, {MBID_OK},
         {"Return codes from the system indicate abnormal operating conditions.",
          "Backup to floppy disk canceled."},
         {"Return codes from the system indicate abnormal operating conditions."}, 1,
         MB_OK | MB_ICONHAND, FALSE, 0, FALSE, TRUE, 0},
        {CCREST_RC_UNREADABLE, "", restore, {MBID_OK},
         {"Current floppy disk is unreadable, unable to continue.",
          "Restore from floppy disk canceled."},
         {"Current floppy disk is unreadable, unable to continue."}, 1, MB_OK | MB_ICONHAND, FALSE,
         0, FALSE, TRUE, 0},
        {CCREST_RC_CORRUPTED, "", restore, {MBID_OK}, {"File is corrupted, unable to restore."},
         {"File is corrupted, unable to restore."}, 0, ok_excl, FALSE, 1, TRUE, FALSE, 1},
        // An error about an entry names it.
        {CCBACK_RC_PATH_NOT_FOUND, "C:\\D", backup, {MBID_OK}, {"Path not found.  C:\\D"},
         {"Path not found.  C:\\D"}, 0, ok_excl, FALSE, 1, TRUE, FALSE, 1},
        // No permission, or something in the way that is no file: skipped at once, no retry.
        {CCBACK_RC_ACCESS_DENIED, "C:\\F", backup, {MBID_OK}, {"Access denied.  C:\\F"},
         {"Access denied.  C:\\F"}, 0, ok_excl, FALSE, 1, TRUE, FALSE, 1},
        {CCREST_RC_ACCESS_DENIED, "D:\\F", restore, {MBID_OK}, {"Access denied.  D:\\F"},
         {"Access denied.  D:\\F"}, 0, ok_excl, FALSE, 1, TRUE, FALSE, 1},
        // The overwrite policy's choice is neither a box nor an error.
        {CCREST_RC_NOT_OVERWRITTEN, "", restore, {}, {"File not overwritten."}, {}, 0, 0, FALSE, 1,
         TRUE, FALSE, 0},
        // A retryable failure with no retry configured: skipped at once, named.
        {CCBACK_RC_SHARING, "C:\\F", backup, {}, {"Sharing violation.  C:\\F"}, {}, 0, 0, FALSE, 1,
         TRUE, FALSE, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        reset_pmrslt();
        set_abort_status(FALSE);
        port_.clear();
        pmifc_operation = c.operation;
        for (ULONG answer : c.answers) port_.script({answer});
        const Eval e = eval(c.code, c.info);
        EXPECT_EQ(port_.logs(), c.logs);
        EXPECT_EQ(port_.boxes(), c.boxes);
        const auto boxes = port_.seen(PMIFC_MSG_SHOWMESSAGE);
        if (!boxes.empty()) {
            EXPECT_EQ(boxes[0].title, c.title);
            EXPECT_EQ(boxes[0].buttons, c.buttons | MB_MOVEABLE);
        }
        EXPECT_EQ(e.repeat, c.repeat);
        EXPECT_EQ(e.skip, c.skip);
        EXPECT_EQ(e.more, c.more);
        EXPECT_EQ(get_abort_status(), c.abort);
        EXPECT_EQ(pmrslt_error_skips.load(), c.error_skips);
        EXPECT_EQ(pmifc_holdprogresstime.load(), FALSE);
        EXPECT_TRUE(port_.script_used());
    }
}

TEST_F(Pmrslt, RetriesFollowTheConfiguredCountsThenSkip) {
    struct Case {
        ULONG code;
        ULONG locked_retries, error_retries;
        BOOL locked_prompt, error_prompt;
        int runs;
        const char* text;
        bool box;
    } cases[] = {
        // A count of R repeats the step R times: R + 1 runs in all, 0 no retry.
        {CCBACK_RC_SHARING, 2, 0, TRUE, FALSE, 3, "Sharing violation.", true},
        {CCREST_RC_SHARING, 1, 5, FALSE, TRUE, 2, "Sharing violation.", false},
        {CCREST_RC_OPEN_FAILED, 5, 3, FALSE, TRUE, 4, "Open file failed.", true},
        {CCBACK_RC_FILE_NOT_FOUND, 9, 0, TRUE, FALSE, 1, "File not found.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        reset_pmrslt();
        port_.clear();
        ASSERT_EQ(set_ccconfg_locked_files(c.locked_retries, FALSE, c.locked_prompt), 0u);
        ASSERT_EQ(set_ccconfg_errors(c.error_retries, c.error_prompt, TRUE), 0u);
        if (c.box) port_.script({MBID_OK});
        Eval last{};
        EXPECT_EQ(runs_until_done(c.code, "C:\\LOCKED.DAT", last), c.runs);
        EXPECT_EQ(last.skip, PMRSLT_SKIP_FILE);
        EXPECT_EQ(last.more, TRUE);
        // A line per retry that names the file, then the error with the file.
        const std::string final_text = std::string(c.text) + "  C:\\LOCKED.DAT";
        const Texts logs = port_.logs();
        ASSERT_EQ(logs.size(), std::size_t(c.runs));
        for (std::size_t i = 0; i + 1 < logs.size(); ++i) {
            EXPECT_EQ(logs[i].rfind(final_text + " - trying again", 0), 0u) << logs[i];
        }
        EXPECT_EQ(logs.back(), final_text);
        EXPECT_EQ(port_.boxes(), c.box ? Texts{final_text} : Texts{});
        EXPECT_EQ(pmrslt_error_skips.load(), 1u);
    }
}

TEST_F(Pmrslt, RetryCountCarriesOverUntilAnotherCodeComes) {
    ASSERT_EQ(set_ccconfg_errors(1, FALSE, TRUE), 0u);
    Eval last{};
    EXPECT_EQ(runs_until_done(CCBACK_RC_FILE_NOT_FOUND, "C:\\A", last), 2);
    // The next file fails the same way with nothing in between: skipped at once.
    EXPECT_EQ(runs_until_done(CCBACK_RC_FILE_NOT_FOUND, "C:\\B", last), 1);
    EXPECT_EQ(eval(CCBACK_RC_OK).repeat, FALSE);
    EXPECT_EQ(runs_until_done(CCBACK_RC_FILE_NOT_FOUND, "C:\\C", last), 2);
    EXPECT_EQ(pmrslt_error_skips.load(), 3u);
}

TEST_F(Pmrslt, RetryPauseIsTakenWhereTabledAndEndsAtOnceOnAbort) {
    ASSERT_EQ(set_ccconfg_locked_files(3, FALSE, FALSE), 0u);
    ASSERT_EQ(set_ccconfg_errors(3, FALSE, TRUE), 0u);
    set_pmrslt_retry_pause(10s);
    // File not found is retried at once.
    auto at_once =
        std::async(std::launch::async, [] { return eval(CCREST_RC_FILE_NOT_FOUND, "D:\\F"); });
    ASSERT_EQ(at_once.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(at_once.get().repeat, TRUE);

    // A locked file waits before its retry; an abort ends the pause and the repeats.
    auto paused =
        std::async(std::launch::async, [] { return eval(CCREST_RC_SHARING, "D:\\F"); });
    EXPECT_EQ(paused.wait_for(100ms), std::future_status::timeout);
    set_abort_status(TRUE);
    ASSERT_EQ(paused.wait_for(5s), std::future_status::ready);
    const Eval e = paused.get();
    EXPECT_EQ(e.repeat, FALSE);
    EXPECT_EQ(e.more, FALSE);
}

TEST_F(Pmrslt, DeclinedCancelGoesOnAndRepeats) {
    port_.script({MBID_CANCEL, MBID_NO});
    const Eval e = eval(CCREST_RC_NO_MEDIA, "", /*more=*/FALSE);
    EXPECT_EQ(e.repeat, TRUE);
    EXPECT_EQ(e.more, TRUE);
    EXPECT_EQ(get_abort_status(), FALSE);
    EXPECT_EQ(pmrslt_cancel_message.load(), FALSE);
    const auto boxes = port_.seen(PMIFC_MSG_SHOWMESSAGE);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, PMTXT_TITLE_MAIN);
    EXPECT_EQ(boxes[1].buttons, MB_YESNO | MB_ICONEXCLAMATION | MB_MOVEABLE);
}

TEST_F(Pmrslt, CancelQuestionCancelsOnYesAndWhenNobodyAnswers) {
    port_.script({MBID_YES});
    EXPECT_EQ(cancel_pmrslt_dlg(), TRUE);
    EXPECT_EQ(get_abort_status(), TRUE);
    EXPECT_EQ(pmrslt_cancel_message.load(), TRUE);

    reset_pmrslt();
    set_abort_status(FALSE);
    port_.script({MBID_NO});
    EXPECT_EQ(cancel_pmrslt_dlg(), FALSE);
    EXPECT_EQ(get_abort_status(), FALSE);

    // Unattended the question takes Yes without a box: a cancel request always cancels.
    pmifc_delayon = TRUE;
    EXPECT_EQ(cancel_pmrslt_dlg(), TRUE);
    EXPECT_EQ(pmrslt_cancel_message.load(), TRUE);
    EXPECT_EQ(port_.awaited(), 2u);
}

// Unattended, every request takes its default; one that keeps coming back unchanged is answered
// Cancel after a bounded number of tries, whose confirmation is Yes: the operation stops.
TEST_F(Pmrslt, UnattendedRequestsWithoutProgressAreCancelled) {
    pmifc_delayon = TRUE;
    struct Case {
        ULONG code;
        const char* info;
    } cases[] = {
        {CCREST_RC_INSERT_DISK, "2"}, {CCBACK_RC_INSERT_DISK, "0"}, {CCBACK_RC_DRIVE_FULL, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        reset_pmrslt();
        set_abort_status(FALSE);
        port_.clear();
        Eval last{};
        EXPECT_EQ(runs_until_done(c.code, c.info, last), int(PMRSLT_UNATTENDED_TRIES) + 1);
        EXPECT_EQ(last.more, FALSE);
        EXPECT_EQ(get_abort_status(), TRUE);
        EXPECT_EQ(pmrslt_cancel_message.load(), TRUE);
        EXPECT_EQ(port_.awaited(), 0u);
        // The boxes reach the front end as notices carrying the answer taken.
        const auto notices = port_.seen(PMIFC_MSG_SHOWMESSAGE);
        ASSERT_FALSE(notices.empty());
        EXPECT_FALSE(notices[0].awaited);
    }
}

TEST_F(Pmrslt, UnattendedRequestsThatProgressGoOn) {
    pmifc_delayon = TRUE;
    // A large file asks for disk after disk: each request is new.
    for (const char* disk : {"2", "2", "3", "3", "3", "4"}) {
        EXPECT_EQ(eval(CCBACK_RC_INSERT_DISK, disk).repeat, TRUE) << disk;
    }
    EXPECT_EQ(get_abort_status(), FALSE);
    EXPECT_EQ(port_.notices().back(), "Please insert floppy disk number 4 in drive A:.");
    EXPECT_EQ(port_.seen(PMIFC_MSG_SHOWMESSAGE).back().mp1, MBID_OK);
}

TEST_F(Pmrslt, UnattendedMissingFloppyCancelsAtOnce) {
    pmifc_delayon = TRUE;
    pmifc_operation = PMIFC_OP_RESTORE;
    const Eval e = eval(CCREST_RC_NO_MEDIA);
    EXPECT_EQ(e.repeat, FALSE);
    EXPECT_EQ(e.more, FALSE);
    EXPECT_EQ(get_abort_status(), TRUE);
    EXPECT_EQ(port_.notices(),
              (Texts{"Floppy disk not found.  Please insert disk and select Ok.",
                     "Canceling this operation now may result in the loss of the current file "
                     "selections. Are you sure you want to cancel this operation?"}));
}

TEST_F(Pmrslt, LastDiskQuestionIsAnsweredOkUnattended) {
    pmifc_operation = PMIFC_OP_RESTORE;
    const std::string text = "Please insert the last floppy disk of the backup set in drive A:.";
    pmifc_delayon = TRUE;
    EXPECT_EQ(ask_pmrslt_lastdisk(), MBID_OK);
    EXPECT_EQ(port_.logs(), Texts{text});
    EXPECT_EQ(port_.notices(), Texts{text});
    EXPECT_EQ(port_.awaited(), 0u);

    // Attended the user answers; with no answer (an abort) the default is Cancel.
    pmifc_delayon = FALSE;
    port_.script({MBID_OK});
    EXPECT_EQ(ask_pmrslt_lastdisk(), MBID_OK);
    const auto boxes = port_.seen(PMIFC_MSG_SHOWMESSAGE);
    EXPECT_EQ(boxes.back().buttons, MB_OKCANCEL | MB_ICONASTERISK | MB_MOVEABLE);
    set_abort_status(TRUE);
    EXPECT_EQ(ask_pmrslt_lastdisk(), MBID_CANCEL);
}

TEST_F(Pmrslt, AbortStopsEveryRepeatableResult) {
    // Raised before: nothing is asked.
    set_abort_status(TRUE);
    for (ULONG code : {CCREST_RC_INSERT_DISK, CCBACK_RC_DRIVE_FULL, CCBACK_RC_UNFORMATTED,
                       CCREST_RC_ACCESS_DENIED, CCREST_RC_FILE_EXISTS, CCBACK_RC_INTERNAL}) {
        const Eval e = eval(code, "3");
        EXPECT_EQ(e.repeat, FALSE) << code;
        EXPECT_EQ(e.more, FALSE) << code;
    }
    EXPECT_EQ(port_.seen(PMIFC_MSG_SHOWMESSAGE).size(), 0u);

    // Raised while the disk request is open: the default OK is not taken as a repeat.
    set_abort_status(FALSE);
    port_.script({kHold});
    auto waiting = std::async(std::launch::async, [] { return eval(CCREST_RC_INSERT_DISK, "2"); });
    while (port_.held() == 0) std::this_thread::sleep_for(1ms);
    set_abort_status(TRUE);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const Eval e = waiting.get();
    EXPECT_EQ(e.repeat, FALSE);
    EXPECT_EQ(e.more, FALSE);
}

TEST_F(Pmrslt, LateAnswerToAnAbandonedBoxIsNotTakenForTheNext) {
    port_.script({kHold});
    auto first = std::async(std::launch::async, [] { return eval(CCBACK_RC_INSERT_DISK, "2"); });
    while (port_.held() == 0) std::this_thread::sleep_for(1ms);
    set_abort_status(TRUE);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get().more, FALSE);
    set_abort_status(FALSE);

    // The first box is answered Cancel only now, while the next request waits for its OK.
    port_.script({MBID_OK});
    port_.on_request = [&](const Seen&) { port_.answer_held(MBID_CANCEL); };
    const Eval second = eval(CCBACK_RC_INSERT_DISK, "2");
    EXPECT_EQ(second.repeat, TRUE);
    EXPECT_EQ(second.more, TRUE);
    EXPECT_EQ(get_abort_status(), FALSE);
    EXPECT_EQ(port_.boxes().size(), 2u);  // no cancel question
}

TEST_F(Pmrslt, OverwriteDialogAnswers) {
    pmifc_operation = PMIFC_OP_RESTORE;
    const std::string path = "D:\\DOCS\\REPORT.TXT";
    struct Case {
        ULONG answer;
        Texts logs;
        BOOL repeat;
        ULONG skip;
        BOOL more;
    } cases[] = {
        {PMRSLT_DID_YES, {"File overwritten."}, TRUE, PMRSLT_SKIP_OVERWRITE, TRUE},
        {PMRSLT_DID_NO, {"File not overwritten."}, FALSE, PMRSLT_SKIP_FILE, TRUE},
        // A dialog that could not run keeps the file.
        {MBID_ERROR, {"File not overwritten."}, FALSE, PMRSLT_SKIP_FILE, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        reset_pmrslt();
        port_.clear();
        port_.script({c.answer});
        const Eval e = eval(CCREST_RC_FILE_EXISTS, path);
        const auto dialogs = port_.seen(PMIFC_MSG_DIALOG);
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].mp1, PMRSLT_DLG_OVERWRITE);
        EXPECT_EQ(dialogs[0].text, path);
        EXPECT_EQ(port_.logs(), c.logs);
        EXPECT_EQ(e.repeat, c.repeat);
        EXPECT_EQ(e.skip, c.skip);
        EXPECT_EQ(e.more, c.more);
        EXPECT_EQ(pmrslt_error_skips.load(), 0u);  // the user's choice, not an error
    }

    // Cancel asks whether to cancel the restore.
    port_.script({PMRSLT_DID_CANCEL, MBID_YES});
    const Eval cancelled = eval(CCREST_RC_FILE_EXISTS, path);
    EXPECT_EQ(cancelled.more, FALSE);
    EXPECT_EQ(pmrslt_cancel_message.load(), TRUE);
}

TEST_F(Pmrslt, OverwriteSettingsDecideOrAskABoundedNumberOfTimes) {
    pmifc_operation = PMIFC_OP_RESTORE;
    const std::string path = "D:\\A.TXT";

    // The settings dialog sets the policy to Yes: the file is overwritten.
    port_.on_request = [](const Seen& s) {
        if (s.msg == PMIFC_MSG_SETTINGS) set_ccconfg_overwrite(0);
    };
    port_.script({PMRSLT_DID_SETTINGS, 1});
    Eval e = eval(CCREST_RC_FILE_EXISTS, path);
    EXPECT_EQ(e.repeat, TRUE);
    EXPECT_EQ(e.skip, PMRSLT_SKIP_OVERWRITE);
    EXPECT_EQ(port_.logs(), Texts{"File overwritten."});

    // Settings that change nothing ask again, but the question ends with the file kept.
    reset_pmrslt();
    port_.clear();
    ASSERT_EQ(set_ccconfg_overwrite(2), 0u);
    port_.on_request = nullptr;
    for (ULONG round = 0; round < PMRSLT_SETTINGS_ROUNDS; ++round)
        port_.script({PMRSLT_DID_SETTINGS, 1});
    Eval last{};
    EXPECT_EQ(runs_until_done(CCREST_RC_FILE_EXISTS, path, last), int(PMRSLT_SETTINGS_ROUNDS));
    EXPECT_EQ(last.skip, PMRSLT_SKIP_FILE);
    EXPECT_EQ(port_.seen(PMIFC_MSG_DIALOG).size(), PMRSLT_SETTINGS_ROUNDS);
    EXPECT_EQ(port_.seen(PMIFC_MSG_SETTINGS).size(), PMRSLT_SETTINGS_ROUNDS);
    EXPECT_EQ(port_.logs(), Texts{"File not overwritten."});
}

TEST_F(Pmrslt, OverwriteUnattendedKeepsTheFileWithoutADialog) {
    pmifc_operation = PMIFC_OP_RESTORE;
    pmifc_delayon = TRUE;
    const Eval e = eval(CCREST_RC_FILE_EXISTS, "D:\\A.TXT");
    EXPECT_EQ(e.repeat, FALSE);
    EXPECT_EQ(e.skip, PMRSLT_SKIP_FILE);
    EXPECT_EQ(port_.seen(PMIFC_MSG_DIALOG).size(), 0u);
    EXPECT_EQ(port_.logs(), Texts{"File not overwritten."});
    EXPECT_EQ(pmrslt_error_skips.load(), 0u);
}

TEST_F(Pmrslt, FormatOfferedWithTheSetsKind) {
    ASSERT_EQ(set_physical_backup_device(5), 0u);  // a 720 KB set
    bool window_held = false;
    port_.on_request = [&](const Seen& s) {
        if (s.msg == PMIFC_MSG_FORMAT) window_held = pmifc_cancelwindow.load() != FALSE;
        if (s.msg == PMIFC_MSG_SHOWMESSAGE) {
            EXPECT_EQ(pmifc_holdprogresstime.load(), TRUE);
        }
    };
    port_.script({MBID_YES, 1});
    const Eval e = eval(CCBACK_RC_UNFORMATTED);
    EXPECT_EQ(e.repeat, TRUE);
    EXPECT_EQ(port_.boxes(),
              Texts{"The current floppy disk is unformatted, would you like to format it?"});
    EXPECT_EQ(port_.seen(PMIFC_MSG_SHOWMESSAGE)[0].buttons,
              MB_YESNOCANCEL | MB_ICONQUESTION | MB_MOVEABLE);
    const auto formats = port_.seen(PMIFC_MSG_FORMAT);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].mp1, 5u);
    EXPECT_EQ(formats[0].mp2, PMIFC_FORMAT_OFFER);
    EXPECT_TRUE(window_held);
    EXPECT_EQ(pmifc_cancelwindow.load(), FALSE);

    // No repeats the step without a format.
    port_.clear();
    port_.script({MBID_NO});
    EXPECT_EQ(eval(CCBACK_RC_UNFORMATTED).repeat, TRUE);
    EXPECT_EQ(port_.seen(PMIFC_MSG_FORMAT).size(), 0u);
}

bool blank_disk(char) { return true; }
bool disk_with_data(char) { return false; }

TEST_F(Pmrslt, UnattendedFormatsOnlyABlankDiskAndOnlyABoundedNumberOfTimes) {
    pmifc_delayon = TRUE;
    set_pmrslt_blank_test(&disk_with_data);
    // A disk that holds something is never formatted without a Yes: the default cancels.
    Eval e = eval(CCBACK_RC_UNFORMATTED);
    EXPECT_EQ(e.more, FALSE);
    EXPECT_EQ(port_.seen(PMIFC_MSG_FORMAT).size(), 0u);

    reset_pmrslt();
    set_abort_status(FALSE);
    port_.clear();
    set_pmrslt_blank_test(&blank_disk);
    port_.script({1});
    e = eval(CCBACK_RC_UNFORMATTED);
    EXPECT_EQ(e.repeat, TRUE);
    auto formats = port_.seen(PMIFC_MSG_FORMAT);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].mp1, 6u);
    EXPECT_EQ(formats[0].mp2, PMIFC_FORMAT_AT_ONCE);
    EXPECT_EQ(port_.notices().size(), 0u);  // nothing was asked

    // A format that never gives a usable disk is not run for ever.
    port_.script({1, 1});
    Eval last{};
    EXPECT_EQ(runs_until_done(CCBACK_RC_UNFORMATTED, "", last), int(PMRSLT_UNATTENDED_TRIES));
    EXPECT_EQ(last.more, FALSE);
    EXPECT_EQ(port_.seen(PMIFC_MSG_FORMAT).size(), PMRSLT_UNATTENDED_TRIES);

    // The operation thread's own question before a backup follows the same rule.
    reset_pmrslt();
    set_abort_status(FALSE);
    port_.script({1});
    EXPECT_EQ(
        offer_pmrslt_format(PMTXT_MSG_UNFORMATTED, MB_YESNOCANCEL | MB_INFORMATION, MBID_CANCEL),
        MBID_YES);
    set_pmrslt_blank_test(&disk_with_data);
    EXPECT_EQ(
        offer_pmrslt_format(PMTXT_MSG_UNFORMATTED, MB_YESNOCANCEL | MB_INFORMATION, MBID_CANCEL),
        MBID_CANCEL);
}

// A blank disk is one the image-set autoloader created and nobody formatted: not even its first
// sector exists. Anything else (a disk with bytes on it, an image file, a device) is not.
TEST_F(Pmrslt, BlankDiskIsAnEmptyDiskOfAnImageSet) {
    auto& table = platform::DriveTable::instance();
    const auto set = dir / "set";
    std::filesystem::create_directories(set);
    std::ofstream(set / "DISK001.IMG").close();
    ASSERT_TRUE(table.bind_floppy('A', set.string()));
    EXPECT_TRUE(is_pmrslt_disk_blank('A'));

    std::ofstream(set / "DISK001.IMG", std::ios::binary) << std::string(1024, '\xF6');
    EXPECT_FALSE(is_pmrslt_disk_blank('A'));

    std::ofstream(dir / "one.img").close();
    ASSERT_TRUE(table.bind_floppy('A', (dir / "one.img").string()));
    EXPECT_FALSE(is_pmrslt_disk_blank('A'));
    EXPECT_FALSE(is_pmrslt_disk_blank('B'));
}

TEST_F(Pmrslt, CancelWindowHoldsTheEvaluationBack) {
    pmifc_cancelwindow = TRUE;
    auto held = std::async(std::launch::async, [] { return eval(CCBACK_RC_INSERT_DISK, "2"); });
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(port_.seen(PMIFC_MSG_SHOWMESSAGE).size(), 0u);
    // The user confirmed the cancel on the main window.
    set_abort_status(TRUE);
    pmifc_cancelwindow = FALSE;
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    const Eval e = held.get();
    EXPECT_EQ(e.repeat, FALSE);
    EXPECT_EQ(e.more, FALSE);
    EXPECT_EQ(port_.seen(PMIFC_MSG_SHOWMESSAGE).size(), 0u);
}

TEST_F(Pmrslt, FatalResultsEndTheThreadAfterTellingTheFrontEnd) {
    // The result manager's null record.
    ULONG skip = 0;
    BOOL more = TRUE;
    try {
        eval_pmrslt(nullptr, &skip, &more);
        ADD_FAILURE() << "the thread was not ended";
    } catch (const PMRSLT_THREAD_END& end) {
        EXPECT_EQ(end.pmt_string, PMTXT_MSG_FATAL);
        EXPECT_EQ(end.error_num, 0x40017u);
    }
    EXPECT_EQ(port_.logs(), Texts{"A fatal internal error has occurred in module RESULT MANAGER."});
    auto fatal = port_.seen(PMIFC_MSG_FATAL);
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].mp1, PMTXT_MSG_FATAL);
    EXPECT_EQ(fatal[0].mp2, 0x40017u);
    EXPECT_EQ(get_abort_status(), TRUE);

    struct Case {
        ULONG code;
        std::string info;
        std::string text;
    } cases[] = {
        {CCBACK_RC_INTERNAL, "10010012", "Internal error code = CV0.8.007 - 10010012"},
        {CCREST_RC_INTERNAL, "10000005", "Internal error code = CV0.8.007 - 10000005"},
        // A code of the EA module never reaches the evaluation; if one does, it is unknown.
        {CCEA_RC_OK, "", "Internal error code = CV0.8.007 - 30000003."},
        {CCREST_RC_NO_EAS, "", "Internal error code = CV0.8.007 - 20330010."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        reset_pmrslt();
        set_abort_status(FALSE);
        pmifc_continue_flag = TRUE;
        port_.clear();
        port_.script({MBID_OK});
        EXPECT_THROW(eval(c.code, c.info), PMRSLT_THREAD_END);
        EXPECT_EQ(port_.logs(), Texts{c.text});
        EXPECT_EQ(port_.boxes(), Texts{c.text});
        const auto boxes = port_.seen(PMIFC_MSG_SHOWMESSAGE);
        EXPECT_EQ(boxes[0].title, PMTXT_TITLE_ERROR);
        EXPECT_EQ(boxes[0].buttons, MB_OK | MB_ICONHAND | MB_MOVEABLE);
        EXPECT_EQ(port_.seen(WM_QUIT).size(), 1u);
        EXPECT_EQ(get_abort_status(), TRUE);
    }
    EXPECT_EQ(pmifc_continue_flag.load(), TRUE);  // cleared by internal errors only

    reset_pmrslt();
    port_.clear();
    EXPECT_THROW(fatal_pmrslt_error(PMTXT_MSG_POSTERROR, 0x30001), PMRSLT_THREAD_END);
    fatal = port_.seen(PMIFC_MSG_FATAL);
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].mp1, PMTXT_MSG_POSTERROR);
    EXPECT_EQ(fatal[0].mp2, 0x30001u);
}

TEST_F(Pmrslt, InternalErrorCodeClearsTheContinueFlag) {
    port_.script({MBID_OK});
    EXPECT_THROW(eval(CCBACK_RC_INTERNAL, "10010000"), PMRSLT_THREAD_END);
    EXPECT_EQ(pmifc_continue_flag.load(), FALSE);
}

TEST_F(Pmrslt, MessagesLoadLogAndShow) {
    // An id the table does not have: a placeholder and a box naming the id.
    port_.script({MBID_OK});
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    load_pmrslt_message(60, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "undefined message");
    const auto boxes = port_.seen(PMIFC_MSG_SHOWMESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error loading message string from resource file. 60.");
    EXPECT_EQ(boxes[0].title, PMTXT_TITLE_ERROR);
    EXPECT_EQ(boxes[0].buttons, MB_OK | MB_ICONHAND | MB_MOVEABLE);

    // The log takes lines only while logging is on.
    post_pmrslt_message("one");
    ASSERT_EQ(set_ccconfg_errors(0, TRUE, FALSE), 0u);
    post_pmrslt_message("two");
    send_pmrslt_cancelmsg();
    EXPECT_EQ(port_.logs(), Texts{"one"});
    ASSERT_EQ(set_ccconfg_errors(0, TRUE, TRUE), 0u);
    send_pmrslt_cancelmsg();
    EXPECT_EQ(port_.logs(), (Texts{"one", "Backup to floppy disk canceled."}));

    // Without an answer the box's default is taken; without a port nothing can be asked.
    set_pmrslt_port(nullptr);
    EXPECT_EQ(show_pmrslt_message(PMTXT_TITLE_MAIN, "x", MB_OKCANCEL, MBID_CANCEL), MBID_CANCEL);
    EXPECT_EQ(display_pmrslt_window(PMTXT_TITLE_MAIN, "x", MB_OKCANCEL), MBID_ERROR);
}

}  // namespace
