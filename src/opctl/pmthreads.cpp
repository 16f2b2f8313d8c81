/*
 * Runs each scan, backup, restore, check or session close on a worker thread, one at a time,
 * guarded by the global pmifc_thread_active flag, and gathers what the engines report into a
 * PMIFC_OUTCOME. start clears the shared evaluation state, points the result port at the front
 * end's port and launches the body. When the body ends, it clears the flag, wakes the abort
 * waiters and calls on_thread_end. PmifcStepper, PmifcEngineLog and PmifcEngineNotes feed the
 * outcome while the body runs. The front end must join through wait_pmifc_thread before reading
 * the outcome, because the worker writes it until it ends.
 */
#include "opctl/pmthreads.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "backup/ccback.h"
#include "core/abort.h"
#include "opctl/pmback.h"
#include "opctl/pmrest.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"
#include "opctl/pmverify.h"
#include "platform/threads.h"

namespace opctl {

namespace {

// How long the end of an operation waits before its box (the desktop only).
constexpr std::chrono::milliseconds kEndPause{2000};

// Returned by start and start_pmverify when the flag shows a thread is still active.
const std::string kThreadRunning =
    "A backup, restore or directory scan is still running: wait until it has ended.";

}  // namespace

// Fills one PMIFC_POST with the message and its two words and moves it into the port; the result
// is whatever the port's post returns.
bool post_pmifc_user(PmifcPort& port, ULONG msg, ULONG mp1, ULONG mp2) {
    PMIFC_POST post;
    post.msg = msg;
    post.mp1 = mp1;
    post.mp2 = mp2;
    return port.post_pmifc_message(std::move(post));
}

// The text is loaded into a 256-byte stack buffer and copied into the returned string up to its
// first NUL.
std::string load_pmifc_text(ULONG id) {
    char buffer[256];
    load_pmrslt_message(id, buffer, sizeof buffer);
    return buffer;
}

PmifcStepper::PmifcStepper(PMIFC_OUTCOME& outcome, std::function<std::string()> current)
    : outcome_(outcome), current_(std::move(current)) {}

// The skip and EA counters are globals that eval_pmrslt raises. Comparing them before and after
// this one evaluation attributes a rise to the entry current_ names now. Each evaluation adds at
// most one path per list, even if a counter rose by more than one.
BOOL PmifcStepper::eval(RSLTMGR_HRESULT result) {
    const ULONG skips = pmrslt_error_skips.load();
    const ULONG ea_failures = pmrslt_ea_failures.load();
    const BOOL repeat = eval_pmrslt(result, &fskip, &fmore);
    if (pmrslt_error_skips.load() > skips) outcome_.skipped.push_back(current_());
    if (pmrslt_ea_failures.load() > ea_failures) outcome_.ea_lost.push_back(current_());
    return repeat;
}

// The setter replaces the engine's sink, so the last object constructed wins. The destructor
// passes null, which removes whatever sink is installed at that time.
PmifcEngineLog::PmifcEngineLog(SetLog set_log) : set_log_(set_log) {
    set_log_([](const std::string& line) { post_pmrslt_message(line.c_str()); });
}

PmifcEngineLog::~PmifcEngineLog() { set_log_(nullptr); }

PmifcEngineNotes::PmifcEngineNotes(PMIFC_OUTCOME& outcome) {
    // The lambdas hold the outcome by reference, so the destructor must remove them before the
    // outcome goes away. kChanged goes to changed; every other backup note goes to left_out.
    set_ccback_note([&outcome](CCBACK_NOTE kind, const std::string& entry) {
        (kind == CCBACK_NOTE::kChanged ? outcome.changed : outcome.left_out).push_back(entry);
    });
    set_ccrest_note([&outcome](CCREST_NOTE kind, const std::string& path) {
        // This note arrives outside any step's evaluation, where PmifcStepper would not see it.
        // The counter is raised here, so the count start copies into error_skips includes it.
        if (kind == CCREST_NOTE::kNotPlaced) {
            // A finished file the engine could not put in place after its step had ended.
            ++pmrslt_error_skips;
            outcome.skipped.push_back(path);
            return;
        }
        (kind == CCREST_NOTE::kChanged ? outcome.changed : outcome.incomplete).push_back(path);
    });
}

// After this, notes from either engine no longer reach the outcome.
PmifcEngineNotes::~PmifcEngineNotes() {
    set_ccback_note(nullptr);
    set_ccrest_note(nullptr);
}

bool end_pmifc_operation(const PMIFC_RUN& run) {
    if (run.settings->end_pause) wait_abort_status(kEndPause);
    // A run counts as finished only when all three hold: the abort flag is down, no cancel was
    // confirmed and the backup did not stop early. Any one failing selects the cancel text.
    const bool finished = get_abort_status() == FALSE && pmrslt_cancel_message.load() == FALSE &&
                          !run.outcome->stopped_early;
    const std::string message = load_pmifc_text(finished ? PMTXT_MSG_FINISHED : PMTXT_MSG_CANCELED);
    post_pmrslt_message(message.c_str());
    show_pmrslt_message(PMTXT_TITLE_MAIN, message.c_str(), MB_OK | MB_INFORMATION, MBID_OK);
    // If the body later throws PMRSLT_THREAD_END, start overwrites this with kFailed.
    run.outcome->end = finished ? PMIFC_END::kFinished : PMIFC_END::kCancelled;
    return finished;
}

// ---- The threads -------------------------------------------------------------------------------

PmifcThreads::PmifcThreads(PMIFC_SETTINGS settings) : settings_(std::move(settings)) {}

PmifcThreads::~PmifcThreads() {
    // The abort flag is raised only for a thread that was started and has not yet cleared the
    // active flag. join then blocks until the body and on_thread_end return.
    if (joinable_ && pmifc_thread_active.load() != FALSE) set_abort_status(TRUE);
    join();
    // The result port is cleared only if it still points at this run's port; a port set by anyone
    // else is left in place.
    if (run_.hwnd != nullptr && get_pmrslt_port() == run_.hwnd) set_pmrslt_port(nullptr);
}

void PmifcThreads::join() {
    // joinable_ guards against joining the same thread twice, or a thread that never started.
    if (!joinable_) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

bool PmifcThreads::wait_pmifc_thread(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    auto ended = [] { return pmifc_thread_active.load() == FALSE; };
    while (joinable_ && !ended()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        // With the flag down, this blocks until the timeout or until the ending thread calls
        // wake_abort_waiters, which makes ended() true.
        if (get_abort_status() == FALSE) {
            // The thread wakes the waiters as it ends.
            wait_abort_status(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                              ended);
        } else {
            // A raised flag ends every wait at once; the stopping thread still has to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The active flag is cleared before on_thread_end runs, so this join may still wait for that
    // call to return.
    join();
    return true;
}

std::string PmifcThreads::start(PmifcPort& main, PMIFC_TREES* trees,
                                std::function<void(PMIFC_RUN&)> body, bool after_scan) {
    if (pmifc_thread_active.load() != FALSE) return kThreadRunning;
    // A thread that ended but was not yet joined is joined here before the members it used are
    // reset.
    join();  // a thread that has ended but was not joined yet
    std::vector<std::string> scan_left_out;
    // For example, create_pmback_tree followed by start_pmback keeps the scan's left-out entries,
    // while a start_pmrest after the scan drops them.
    if (after_scan && scanned_) scan_left_out = std::move(outcome_.left_out);
    outcome_ = PMIFC_OUTCOME{};
    outcome_.left_out = std::move(scan_left_out);
    scanned_ = false;
    // run_ points into this object's members, so the worker depends on the object living until it
    // is joined; the destructor ensures this.
    run_ = PMIFC_RUN{&main, trees, &settings_, &outcome_};
    // Every thread starts with the evaluation's memory, the cancel mark and the counters clear.
    reset_pmrslt();
    set_pmrslt_port(&main);
    // The flag is set before the thread exists, so a second start is refused at once. It is
    // cleared again if the launch fails.
    pmifc_thread_active.store(TRUE);
    const APIRET rc = platform::start_thread(
        [this, body = std::move(body)] {
            // Only PMRSLT_THREAD_END is turned into a failed outcome; after it, the counters and
            // the end sequence run as usual.
            try {
                body(run_);
            } catch (const PMRSLT_THREAD_END& end) {
                outcome_.end = PMIFC_END::kFailed;
                outcome_.fatal_text = end.pmt_string;
                outcome_.fatal_error = end.error_num;
            }
            outcome_.error_skips = pmrslt_error_skips.load();
            outcome_.ea_failures = pmrslt_ea_failures.load();
            // The flag is cleared before the waiters are woken, so their ended() check sees it.
            // on_thread_end comes last, and nothing is posted after it.
            pmifc_thread_active.store(FALSE);
            wake_abort_waiters();
            if (settings_.on_thread_end) settings_.on_thread_end();
        },
        PMIFC_STACK_SIZE, &thread_);
    if (rc != 0) {
        pmifc_thread_active.store(FALSE);
        return "The operation thread could not be started (error " + std::to_string(rc) + ").";
    }
    // Set only after a successful launch, so join and the destructor never wait on a thread that
    // was not created.
    joinable_ = true;
    return {};
}

std::string PmifcThreads::create_pmback_tree(PmifcPort& main, PMIFC_TREES& trees) {
    std::string why = start(main, &trees, [](PMIFC_RUN& run) { build_pmback_tree(run); });
    // scanned_ becomes true only when the scan thread actually started; start itself had reset it
    // to false.
    scanned_ = why.empty();
    return why;
}

std::string PmifcThreads::start_pmback(PmifcPort& main, PMIFC_TREES& trees) {
    return start(
        main, &trees, [](PMIFC_RUN& run) { start_pmback_thread(run); }, true);
}

std::string PmifcThreads::create_pmrest_tree(PmifcPort& main, PMIFC_TREES& trees, UCHAR drive) {
    return start(main, &trees, [this, drive](PMIFC_RUN& run) {
        // A session left open by an earlier read is closed on the worker before the new set is
        // read into the same handle.
        end_pmrest_thread(ccrest_handle_);  // a set read before and never closed
        build_pmrest_tree(run, drive, ccrest_handle_);
    });
}

std::string PmifcThreads::start_pmrest(PmifcPort& main, PMIFC_TREES& trees) {
    return start(main, &trees,
                 [this](PMIFC_RUN& run) { start_pmrest_thread(run, ccrest_handle_); });
}

std::string PmifcThreads::start_pmverify(PmifcPort& main, PMIFC_TREES& trees) {
    // Checked before the report is replaced, so a refused start keeps the previous check's report
    // readable.
    if (pmifc_thread_active.load() != FALSE) return kThreadRunning;
    verify_report_ = std::make_shared<PMVERIFY_REPORT>();
    // The thread holds its own reference to the report, so it survives even if a later check
    // replaces verify_report_.
    return start(main, &trees, [this, report = verify_report_](PMIFC_RUN& run) {
        start_pmverify_thread(run, ccrest_handle_, *report);
    });
}

void PmifcThreads::end_pmrest() {
    // Nothing is done when no session is open, or when no run has yet supplied a port. The result
    // of start is ignored.
    if (ccrest_handle_ == nullptr || run_.hwnd == nullptr) return;
    // Refused only while another thread runs, which then owns the session anyway.
    start(*run_.hwnd, run_.trees, [this](PMIFC_RUN&) { end_pmrest_thread(ccrest_handle_); });
}

bool PmifcThreads::get_pmifc_stats(SHORT operation, CCFILSET_HANDLE tree, PMIFC_STATS& stats) {
    ULONG files = 0, full = 0, part = 0, selected = 0, written = 0, items = 0;
    char name[CCMAXPATH] = {};
    // Backup and restore/verify read their figures from different engines; any other operation
    // returns false and leaves stats untouched.
    if (operation == PMIFC_OP_BACKUP) {
        ccback_get_stats(tree, &files, &full, &part, &selected, &written, &items, name, 0);
    } else if (operation == PMIFC_OP_RESTORE || operation == PMIFC_OP_VERIFY) {
        ccrest_get_stats(tree, &files, &full, &part, &selected, &written, &items, name, FALSE);
    } else {
        return false;
    }
    // The "%s" copy cuts a longer name to the field's size and always terminates it.
    std::snprintf(stats.sz_current_name.data(), stats.sz_current_name.size(), "%s", name);
    stats.total_num_files = files;
    stats.num_dirs_full = full;
    stats.num_dirs_part = part;
    stats.total_bytes_selected = selected;
    stats.total_bytes_written = written;
    stats.total_items_written = items;
    return true;
}

}  // namespace opctl
