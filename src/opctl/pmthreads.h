// The scan and operation threads behind the PmifcOperations seam, as both front ends run them,
// and what the backup (pmback) and restore (pmrest) threads share: the step loop over the
// evaluation, the outcome of a run and the end of an operation.
//
// HOW A FRONT END SERVES A RUN
//
// Before the first start (once per process): init_rsltmgr and init_ccfilset; the variant source
// of the texts (set_pmtxt_variant_source(&query_pmtxt_variant)); the configuration record,
// which is where the threads read every setting of the run:
//   - retry counts and prompts: set_ccconfg_errors / set_ccconfg_locked_files (the pause before
//     a retry is PMRSLT_RETRY_PAUSE; it ends at once when the abort flag is raised);
//   - overwrite policy of a restore: set_ccconfg_overwrite (0 Yes, 1 No, 2 Prompt, 3 If Newer);
//   - compression of a backup: set_ccconfg_compression (0 stores, anything else LZS);
//   - the backup drive: set_logical_backup_device ('A' or 'B'), and the configured floppy type:
//     set_physical_backup_device (3 360 KB, 5 720 KB, 4 1.2 MB, 6 1.44 MB, 7 any). The media
//     check replaces it with the kind of the disk found in the drive; a blank disk is formatted
//     with it;
//   - unattended: pmifc_delayon (every box takes its default; see pmrslt.h for the bounds);
//   - logging: set_ccconfg_errors' sendtolog must be TRUE for log lines (0x1017) to be posted.
// What differs between the front ends is given to the constructor (PMIFC_SETTINGS): the
// 2-second pause before the end box (the desktop's, so that the progress window shows the last
// figures) and the call that tells the front end a thread has ended.
//
// A run: create_pmback_tree (the scan; trees.pmifc_drive and pmifc_tree_num name the drives) or
// create_pmrest_tree (the set's index); the front end may then change the trees' selection
// (filters); start_pmback / start_pmrest run the operation, start_pmverify checks the set read
// instead of restoring it (opctl/pmverify.h). Every start returns "" when the
// thread runs, else why it could not start. While a thread runs, the front end serves the posts
// on the port it passed, in order, and answers each that carries a reply word
// (answer_pmifc_post):
//   0x1015 a box (PMIFC_MESSAGE; MBID_ answer). Posted without a reply word it is a notice: the
//          box was answered unattended with mp1 and awaits nothing.
//   0x101B dialog mp1 (6800, the overwrite question; the path in `text`): answer
//          PMRSLT_DID_YES / _NO / _SETTINGS / _CANCEL.
//   0x101C the settings (after the overwrite question's Settings button): change the
//          configuration, then answer 1.
//   0x101D format the disk in the backup drive (mp1 the configured physical device, mp2
//          PMIFC_FORMAT_OFFER or _AT_ONCE): answer 1 once the format has ended.
//   0x1017 a line for the message log (`text`).
//   0x1013 the progress window: mp1 1 opens it for tree mp2 (get_pmifc_stats gives its figures),
//          else closes it.
//   0x1006 the trees are ready (the scan, or the set's index was read). A set that was not read
//          ends with 0x1011 (0), 0x100C (5, 1) and 0x1013 (0) instead.
//   0x1012 the operation ended: a backup posts it only when it finished, and 0x1003 (mp1 1)
//          when it cancelled itself (a media prompt, nothing selected, the evaluation's cancel
//          question), not after the front end raised the abort flag; a restore or a check
//          posts 0x1012 at every end, and 0x1003 (mp1 1) after a confirmed cancel. These drive the desktop's stages; pmifc_outcome() is what says how
//          the run ended.
//   0x1016 a fatal error (mp1 text id, mp2 number) and WM_QUIT (an internal error of an engine):
//          the run failed; the desktop ends the program.
// The end of a thread: after its last post the thread clears pmifc_thread_active and calls
// PMIFC_SETTINGS::on_thread_end (on the worker thread; nothing is posted after it). The front end
// then calls wait_pmifc_thread (which joins the thread) and reads pmifc_outcome(): how the thread
// ended (finished, cancelled, failed), the files skipped after errors with their paths, the EAs
// that could not be backed up or restored, and whether the set's index was damaged. Skips by the
// overwrite policy are not errors. A front end that only reads a set (to list it) closes the
// session with end_pmrest(), which runs as a thread too, and waits for it the same way.
// Cancel: set_abort_status(TRUE) from any thread; every wait of the threads ends at once and the
// thread ends at its next step.
//
// Threads: the PmifcThreads members run on the front end's thread; one scan or operation thread
// at a time (pmifc_thread_active). get_pmifc_stats may be called while a thread runs.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/rsltmgr.h"
#include "opctl/pmops.h"
#include "opctl/pmport.h"
#include "platform/basetypes.h"
#include "restore/ccrest.h"

namespace opctl {

// The stack of every scan and operation thread.
inline constexpr ULONG PMIFC_STACK_SIZE = 25000000;

// How a thread ended.
enum class PMIFC_END {
    kNone,       // no thread has ended yet
    kFinished,   // everything selected was done (see the skips)
    kCancelled,  // by the user, a refused disk, nothing selected, a full disk
    kFailed,     // a fatal error or an engine's internal error
};

// What a thread leaves for the front end.
struct PMIFC_OUTCOME {
    PMIFC_END end = PMIFC_END::kNone;
    ULONG error_skips = 0;             // entries skipped after errors
    std::vector<std::string> skipped;  // their paths ("C:\DIR\FILE"), in order
    ULONG ea_failures = 0;             // entries whose EAs could not be backed up or restored
    std::vector<std::string> ea_lost;  // their paths, in order
    // Entries the scan or the backup left out, each "C:\DIR\NAME: reason" (a folder that cannot
    // be entered or listed, a file of 4 GiB or more, a path too long, a full index). The scan's
    // are carried over to the backup that follows it.
    std::vector<std::string> left_out;
    // Backup: files stored as they were read while they kept changing. Restore: files restored
    // as they were read so (they differ from what they were at any one moment).
    std::vector<std::string> changed;
    // Restore: files the backup recorded incomplete, restored as far as it wrote them.
    std::vector<std::string> incomplete;
    // The backup ended before its selection was done (the index could not take the next
    // entry): it did not finish, whatever the end message.
    bool stopped_early = false;
    bool set_damaged = false;          // the set's index was damaged: entries after it are lost
    ULONG fatal_text = 0;              // kFailed: text id of the fatal error (0 internal error)
    ULONG fatal_error = 0;             // kFailed: its number, or the result code
};

// What the front end decides about the threads.
struct PMIFC_SETTINGS {
    // Pause 2 seconds before the box that ends an operation (the desktop: the progress window
    // shows the final figures meanwhile). The pause ends at once when the abort flag is raised.
    bool end_pause = false;
    // Called on the worker thread as its very last act, after pmifc_thread_active was cleared.
    std::function<void()> on_thread_end;
};

// A thread's view of its run: where it posts, the front end's trees, the settings, the outcome.
struct PMIFC_RUN {
    PmifcPort* hwnd = nullptr;
    PMIFC_TREES* trees = nullptr;
    const PMIFC_SETTINGS* settings = nullptr;
    PMIFC_OUTCOME* outcome = nullptr;
};

// Posts a user message without awaiting an answer; false when it could not be delivered.
bool post_pmifc_user(PmifcPort& port, ULONG msg, ULONG mp1 = 0, ULONG mp2 = 0);

// Text `id` in the variant of the current operation.
std::string load_pmifc_text(ULONG id);

// The step protocol of an operation thread: calls a step and hands its result to eval_pmrslt
// for as long as the evaluation asks for it again. Each entry the evaluation skipped after an
// error is noted in the outcome with the path `current` gives.
class PmifcStepper {
  public:
    PmifcStepper(PMIFC_OUTCOME& outcome, std::function<std::string()> current);

    template <class Step>
    void run(Step step) {
        while (eval(step()) != FALSE) {
        }
    }
    // One evaluation; TRUE when the step is to be called again.
    BOOL eval(RSLTMGR_HRESULT result);

    ULONG fskip = 0;    // PMRSLT_SKIP_* of the last evaluation
    BOOL fmore = TRUE;  // FALSE once the operation must stop

  private:
    PMIFC_OUTCOME& outcome_;
    std::function<std::string()> current_;
};

// An engine's lines for the message log (entries the scan left out, files that changed while
// they were read, an index read through its copy) go there while the object lives; `set_log` is
// the engine's setter of its sink (set_ccback_log, set_ccrest_log).
class PmifcEngineLog {
  public:
    using SetLog = void (*)(std::function<void(const std::string& line)> sink);
    explicit PmifcEngineLog(SetLog set_log);
    ~PmifcEngineLog();
    PmifcEngineLog(const PmifcEngineLog&) = delete;
    PmifcEngineLog& operator=(const PmifcEngineLog&) = delete;

  private:
    SetLog set_log_;
};

// The engines' notes of what a run loses (entries left out, files stored or restored as they
// were read while they changed, files restored incomplete, finished files the restore could not
// put in place, which count as skipped after errors) go into `outcome` while the object lives. The sinks are called on the thread that runs the engine, the owner of the outcome.
class PmifcEngineNotes {
  public:
    explicit PmifcEngineNotes(PMIFC_OUTCOME& outcome);
    ~PmifcEngineNotes();
    PmifcEngineNotes(const PmifcEngineNotes&) = delete;
    PmifcEngineNotes& operator=(const PmifcEngineNotes&) = delete;
};

// The end of an operation: the pause (when the settings ask for it), then text 4 (finished:
// the abort flag is down, nobody confirmed a cancel and the run did not stop early) or text 24
// logged and shown (MB_OK, information). Returns whether it finished; the outcome's end is set.
bool end_pmifc_operation(const PMIFC_RUN& run);

// The threads. Starting any of them while one runs is refused.
class PmifcThreads final : public PmifcOperations {
  public:
    explicit PmifcThreads(PMIFC_SETTINGS settings = {});
    // Raises the abort flag for a thread that still runs and joins it.
    ~PmifcThreads() override;
    PmifcThreads(const PmifcThreads&) = delete;
    PmifcThreads& operator=(const PmifcThreads&) = delete;

    std::string create_pmback_tree(PmifcPort& main, PMIFC_TREES& trees) override;
    std::string create_pmrest_tree(PmifcPort& main, PMIFC_TREES& trees, UCHAR drive) override;
    std::string start_pmback(PmifcPort& main, PMIFC_TREES& trees) override;
    std::string start_pmrest(PmifcPort& main, PMIFC_TREES& trees) override;
    std::string start_pmverify(PmifcPort& main, PMIFC_TREES& trees) override;
    const PMVERIFY_REPORT* pmverify_report() const override { return verify_report_.get(); }
    void end_pmrest() override;
    bool get_pmifc_stats(SHORT operation, CCFILSET_HANDLE tree, PMIFC_STATS& stats) override;

    // Waits up to `timeout` for the thread last started to end and joins it. True when no thread
    // runs any more (also when none was started).
    bool wait_pmifc_thread(std::chrono::milliseconds timeout);
    // The restore session of the set read last (null when none is open): its tree's records.
    CCREST_HREST restore_session() const { return ccrest_handle_; }
    // How the thread last joined ended. Read it after wait_pmifc_thread returned true.
    const PMIFC_OUTCOME& pmifc_outcome() const { return outcome_; }
    // The restore session of the set create_pmrest_tree read (its disk count, media and
    // compression), null when none is open. Read it while no thread runs.
    CCREST_HREST pmrest_handle() const { return ccrest_handle_; }

  private:
    // `after_scan`: the outcome keeps the left-out entries of the scan that ran last.
    std::string start(PmifcPort& main, PMIFC_TREES* trees, std::function<void(PMIFC_RUN&)> body,
                      bool after_scan = false);
    void join();

    PMIFC_SETTINGS settings_;
    PMIFC_OUTCOME outcome_;
    PMIFC_RUN run_;
    CCREST_HREST ccrest_handle_ = nullptr;  // the restore session of the set that was read
    std::shared_ptr<PMVERIFY_REPORT> verify_report_;  // of the check started last
    PmifcPort* rest_port_ = nullptr;        // where the set was read for
    pthread_t thread_{};
    bool joinable_ = false;
    bool scanned_ = false;  // the thread last started was the scan of a backup
};

}  // namespace opctl
