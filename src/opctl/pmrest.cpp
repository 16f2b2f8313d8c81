/*
 * Runs the three restore steps on worker threads. build_pmrest_tree asks for the set's last disk,
 * opens a restore session into a caller-held handle and reads the index into tree slot 0.
 * start_pmrest_thread then walks the selected items of that tree with the same handle, passing
 * every engine result through the evaluation stepper. end_pmrest_thread closes the session, and
 * both bodies also call it themselves. The abort flag is cleared at the start and end of the build
 * and at the end of the restore, so no stale abort leaks into the next thread.
 */
#include "opctl/pmrest.h"

#include <string>
#include <utility>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "fileset/ccfilset.h"
#include "opctl/pmformat.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"

namespace opctl {

namespace {

bool aborted() { return get_abort_status() != FALSE; }

// The restore engine's current item as "D:\DIR\FILE".
std::string current_item(char letter) {
    // The engine fills a zeroed buffer, and c_str stops at the first zero. For example, letter 'C'
    // with name "\DIR\F" gives "C:\DIR\F".
    std::string name(CCREST_PATHSIZE, '\0');
    ccrest_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name.data(),
                     FALSE);
    return std::string(1, letter) + ":" + name.c_str();
}

// What the main window is told when the set was not opened.
void post_not_opened(PmifcPort& port) {
    post_pmifc_user(port, PMIFC_MSG_WAITWINDOW, 0);
    // Stage 5 with PMIFC_OP_NONE (1), which is the (5, 1) the header promises.
    post_pmifc_user(port, PMIFC_MSG_SETSTATE, 5, PMIFC_OP_NONE);
    post_pmifc_user(port, PMIFC_MSG_PROGRESS, 0);
    pmifc_continue_flag.store(FALSE);
}

// The last disk's question, and the check of the disk it brought. MBID_OK when the set can be
// opened.
USHORT ask_for_last_disk() {
    // Returns early on anything but OK. After OK the drive's media is classified, and unformatted
    // or unreadable media gets an OK/Cancel box that defaults to Cancel when nobody answers.
    USHORT answer = ask_pmrslt_lastdisk();
    if (answer != MBID_OK) return answer;
    UCHAR device = 'A';
    get_logical_backup_device(&device);
    load_pmformat_last_disk(static_cast<char>(device));
    switch (set_pmformat_media()) {
        case PMFORMAT_MEDIA_UNFORMATTED:
            answer = show_pmrslt_message(PMTXT_TITLE_MAIN,
                                         load_pmifc_text(PMTXT_MSG_UNFORMATTED).c_str(),
                                         MB_OKCANCEL | MB_ICONEXCLAMATION, MBID_CANCEL);
            break;
        case PMFORMAT_MEDIA_ERROR:
            answer =
                show_pmrslt_message(PMTXT_TITLE_MAIN, load_pmifc_text(PMTXT_MSG_MEDIAERROR).c_str(),
                                    MB_OKCANCEL | MB_ICONASTERISK, MBID_CANCEL);
            break;
        default:
            break;
    }
    return answer;
}

}  // namespace

void build_pmrest_tree(PMIFC_RUN& run, UCHAR drive, CCREST_HREST& handle) {
    PMIFC_TREES& trees = *run.trees;
    // A reference into the table, cleared first, so every path leaves slot 0 holding either the
    // built tree or null.
    CCFILSET_HANDLE& tree = trees.pmifc_tree[0];
    tree = nullptr;
    const PmifcEngineLog engine_log(&set_ccrest_log);
    set_abort_status(FALSE);
    post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 0);

    bool opened = false;
    if (ask_for_last_disk() == MBID_OK) {
        // fatal_pmrslt_error throws, so a failed creation ends the thread here.
        if (create_ccfilset_dirtree(&tree) != 0) {
            tree = nullptr;
            fatal_pmrslt_error(PMTXT_MSG_POSTERROR, 0x30004);
        }
        PmifcStepper step(*run.outcome, [] { return std::string(); });
        step.run([&] { return init_ccrest(drive, trees.pmifc_sz_label[0].data(), &handle, tree); });
        // The session handle must exist as well as the step going on, since the build below needs
        // it.
        if (step.fmore != FALSE && handle != nullptr) {
            FDLOGIC_HVOLENTRY position = nullptr;
            // A build that fails because the user aborted is not fatal; the tree is dropped
            // quietly below.
            if (ccrest_build(tree, handle, FALSE, &position) == CCREST_BUILD_OK && !aborted()) {
                if (!post_pmifc_user(*run.hwnd, PMIFC_MSG_SHOWTREES)) {
                    fatal_pmrslt_error(PMTXT_MSG_POSTERROR, 0x30001);
                }
                opened = true;
            } else if (!aborted()) {
                fatal_pmrslt_error(PMTXT_MSG_FATAL, 0x30002);
            }
        }
        // Anything half-opened is released, so the session and the tree are not left behind for a
        // later step.
        if (!opened) {
            end_pmrest_thread(handle);
            if (tree != nullptr && destroy_ccfilset_dirtree(tree) != 0) {
                fatal_pmrslt_error(PMTXT_MSG_FATAL, 0x30003);
            }
            tree = nullptr;
        }
    }
    if (!opened) post_not_opened(*run.hwnd);
    // The flag is set by a confirmed cancel question, so 0x1003 goes out with mp1 1 and the main
    // window does not ask again.
    if (pmrslt_cancel_message.load() != FALSE) post_pmifc_user(*run.hwnd, PMIFC_MSG_CANCEL, 1);
    run.outcome->end = opened ? PMIFC_END::kFinished : PMIFC_END::kCancelled;
    set_abort_status(FALSE);
}

void start_pmrest_thread(PMIFC_RUN& run, CCREST_HREST& handle) {
    PMIFC_TREES& trees = *run.trees;
    const PmifcEngineLog engine_log(&set_ccrest_log);
    const PmifcEngineNotes notes(*run.outcome);
    if (handle != nullptr) {
        post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 0);
        post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 1, 0);
        post_pmrslt_message(load_pmifc_text(PMTXT_MSG_STARTED).c_str());
        const char letter = static_cast<char>(trees.pmifc_drive[0]);
        PmifcStepper step(*run.outcome, [letter] { return current_item(letter); });
        step.run([&] { return ccrest_find_first_selected(handle); });
        const std::string processing = load_pmifc_text(PMTXT_MSG_PROCESSING);
        while (step.fmore != FALSE) {
            post_pmrslt_message((processing + "  " + current_item(letter)).c_str());
            // The policy is read again for each item because the overwrite dialog's Settings
            // choice can change it during the run.
            UCHAR policy = CCREST_OVERWRITE_PROMPT;
            get_ccconfg_overwrite(&policy);
            // Reset per item, so one item's skip or overwrite decision does not carry over to the
            // next.
            step.fskip = PMRSLT_SKIP_NONE;
            BOOL repeat = TRUE;
            while (repeat != FALSE) {
                // The evaluation sets PMRSLT_SKIP_OVERWRITE after the user agreed to overwrite, so
                // the repeated open forces the overwrite instead of asking again.
                if (step.fskip == PMRSLT_SKIP_OVERWRITE) policy = CCREST_OVERWRITE_YES;
                repeat = step.eval(ccrest_open_restore(handle, policy));
            }
            // A file the evaluation marked as skipped is not restored, but it is still closed and
            // the walk moves on.
            if (step.fmore != FALSE && step.fskip == PMRSLT_SKIP_NONE) {
                step.run([&] { return ccrest_restore_file(handle); });
            }
            if (step.fmore != FALSE) step.run([&] { return ccrest_close_restore(handle); });
            if (step.fmore != FALSE) step.run([&] { return ccrest_find_next_selected(handle); });
        }
        run.outcome->set_damaged = ccrest_set_damaged(handle) != FALSE;
    } else {
        // No set was read: nothing was restored, which is no finished restore.
        set_abort_status(TRUE);
    }
    end_pmrest_thread(handle);
    end_pmifc_operation(run);
    post_pmifc_user(*run.hwnd, PMIFC_MSG_OPDONE);
    if (pmrslt_cancel_message.load() != FALSE) post_pmifc_user(*run.hwnd, PMIFC_MSG_CANCEL, 1);
    set_abort_status(FALSE);
}

void end_pmrest_thread(CCREST_HREST& handle) {
    if (handle == nullptr) return;
    ULONG fskip = PMRSLT_SKIP_NONE;
    BOOL fmore = TRUE;
    // The close ends the session whatever it answers: it is never called twice.
    CCREST_HREST closing = std::exchange(handle, nullptr);
    // The close's result still goes through the evaluation for its messages, and its skip and
    // repeat answers are discarded.
    eval_pmrslt(deinit_ccrest(closing), &fskip, &fmore);
}

}  // namespace opctl
