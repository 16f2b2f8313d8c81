// The message services of the operation threads and the result evaluation.
//
// The services load texts, add lines to the run's message log, ask the front end to show a
// message box and wait for its answer, ask whether to cancel, and hand fatal errors to the front
// end. eval_pmrslt is the one place where engine results become behaviour: a repeat of the step,
// a skip of the current file, a question, a pause, a log line, a stop, or the end of the run.
// Everything goes through the worker port installed with set_pmrslt_port; the front end serves
// the posts on its own thread.
//
// A request for a disk of an image-set folder (an autoloader, which inserts every disk itself)
// is met the first time without a box: the log line names the image; only when the same request
// comes back (the image is missing) is it asked like any other.
//
// Unattended (pmifc_delayon) no box is shown and every question takes its default, with these
// bounds so that an unattended run always ends: a request repeated without progress (the same
// code with the same information, answered by nobody) is answered Cancel after
// PMRSLT_UNATTENDED_TRIES defaults; the overwrite question keeps the existing file; a disk in the
// backup drive that holds nothing at all is formatted with the set's kind without asking, any
// other unformatted disk is never formatted without a Yes. Once the abort flag is up the
// evaluation stops every result that would repeat a step.
//
// Ending a thread: fatal_pmrslt_error and the evaluation of an internal error or an unknown code
// end the calling operation thread by throwing PMRSLT_THREAD_END after they have raised the abort
// flag and posted to the front end. The thread runner catches it (and nothing else may): it
// returns from the thread body at once, leaving the front end to end the run.
//
// Threads: the services and eval_pmrslt run on the one operation thread that drives an
// operation; the evaluation's state (the last code and its repeat counts) belongs to it. The
// port, the pause length and the blank-disk test are installed before a thread starts. The
// counters and pmrslt_cancel_message may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/rsltmgr.h"
#include "opctl/pmport.h"
#include "platform/basetypes.h"

namespace opctl {

// Thrown by fatal_pmrslt_error and the evaluation's fatal results to end the operation thread.
// Deliberately not a std::exception, so that no general handler on the way swallows it.
struct PMRSLT_THREAD_END {
    ULONG pmt_string;  // text id of the fatal error; 0 after an internal error or unknown code
    ULONG error_num;   // the fatal error number, or the result code that ended the thread
};

// Times an unattended request that keeps coming back unchanged takes its default answer; the
// next one is answered Cancel.
inline constexpr ULONG PMRSLT_UNATTENDED_TRIES = 3;
// Times the overwrite question is asked for one file when the Settings button leaves the choice
// open; after that the existing file is kept.
inline constexpr ULONG PMRSLT_SETTINGS_ROUNDS = 3;
// The pause before a retry of a locked or failing file.
inline constexpr std::chrono::milliseconds PMRSLT_RETRY_PAUSE{5000};

// Overwrite dialog 6800 (user message 0x101B with the path) and its buttons, the answers.
inline constexpr ULONG PMRSLT_DLG_OVERWRITE = 6800;
inline constexpr ULONG PMRSLT_DID_YES = 6803;
inline constexpr ULONG PMRSLT_DID_NO = 6804;
inline constexpr ULONG PMRSLT_DID_SETTINGS = 6805;
inline constexpr ULONG PMRSLT_DID_CANCEL = 6806;

// Skip values of eval_pmrslt.
inline constexpr ULONG PMRSLT_SKIP_NONE = 0;       // go on with the current file
inline constexpr ULONG PMRSLT_SKIP_FILE = 1;       // skip the rest of the current file
inline constexpr ULONG PMRSLT_SKIP_OVERWRITE = 2;  // reopen the file with overwrite policy Yes

// Set when the user confirmed a cancel through cancel_pmrslt_dlg; cleared as each scan or
// operation thread starts (reset_pmrslt) and read by the threads at their end.
extern std::atomic<BOOL> pmrslt_cancel_message;
// Files skipped after errors (retries used up, invalid name, path not found, damaged data),
// for the summary and the exit status. Skips by the overwrite policy are not counted. Cleared
// as each thread starts; a thread that wants the names compares the count
// before and after each evaluation and notes its current entry when it grew.
extern std::atomic<ULONG> pmrslt_error_skips;
// Files whose extended attributes could not be backed up or restored (the file itself was).
extern std::atomic<ULONG> pmrslt_ea_failures;

// The port every service posts to; null removes it (boxes then take their defaults and log
// lines are dropped).
void set_pmrslt_port(PmifcPort* port);
PmifcPort* get_pmrslt_port();

// The length of the pause before a retry (PMRSLT_RETRY_PAUSE unless a test shortens it).
void set_pmrslt_retry_pause(std::chrono::milliseconds pause);

// Whether the disk in floppy drive `drive` holds nothing at all (a disk the image-set
// autoloader created and nobody has formatted). The default answers true only for an image-set
// binding whose loaded disk has not even a first sector; null restores the default.
using PMRSLT_BLANK_TEST = bool (*)(char drive);
void set_pmrslt_blank_test(PMRSLT_BLANK_TEST test);
bool is_pmrslt_disk_blank(char drive);

// The evaluation's state as at program start, and the counters cleared (tests, a new run).
void reset_pmrslt();

// Clears `buffer` and loads text `pmt_string` into it (at most size - 1 characters). For an id
// the table does not have, `buffer` holds "undefined message" and a box reports text 56 with
// the id.
void load_pmrslt_message(ULONG pmt_string, PSZ buffer, ULONG size);
// Posts `buffer` as a line for the message log (0x1017) when the configuration's error
// logging is on; otherwise does nothing.
void post_pmrslt_message(PCSZ buffer);
// Shows `buffer` in a box titled by text `pmt_title` and returns the answer. Unattended, or when
// no answer was obtained, returns `default_return`; unattended the front end receives the box as
// a notice (a 0x1015 post awaiting no answer, mp1 the answer taken).
USHORT show_pmrslt_message(ULONG pmt_title, PCSZ buffer, ULONG button_flags, USHORT default_return);
// Posts the box request (0x1015; MB_MOVEABLE added) and waits for its own answer. MBID_ERROR when
// the abort flag is up (nothing is posted then), the post failed, or the abort ended the wait.
USHORT display_pmrslt_window(ULONG pmt_string, PCSZ psz_text, ULONG fbuttons);
// Asks whether to cancel the operation (text 6, default Yes). On Yes, or when no answer was
// obtained, raises the abort flag, sets pmrslt_cancel_message and returns TRUE; otherwise FALSE.
BOOL cancel_pmrslt_dlg();
// `text` with every control character (below 0x20, and 0x7F) written as "\xNN": what a name
// holds cannot start a line or steer a terminal.
std::string printable_pmrslt_text(const std::string& text);
// Writes the run's message log `lines` to "Corvane.log" in the home folder, replacing it: each
// record is the text (control characters escaped as printable_pmrslt_text does), CR, LF and the
// formatted line's terminating zero. False when the file could not be written.
bool write_pmrslt_logfile(const std::vector<std::string>& lines);

// Adds text 24 ("... canceled.") to the message log.
void send_pmrslt_cancelmsg();
// Raises the abort flag, posts 0x1016 (mp1 `pmt_string`, mp2 `error_num`) for the front end,
// which reports the error and ends the run, and ends the calling thread (throws
// PMRSLT_THREAD_END).
[[noreturn]] void fatal_pmrslt_error(ULONG pmt_string, ULONG error_num);

// The restore's first question, for the last disk of the set in the backup drive: logs it and
// shows it (OK/Cancel). Attended the default is Cancel; unattended the question is answered OK,
// since a disk request that is never met is answered Cancel by the evaluation. An image-set
// folder (an autoloader) holds the last disk already: the line is logged and the answer is OK.
USHORT ask_pmrslt_lastdisk();
// The question for an unformatted disk in the backup drive, text `pmt_string` with
// `button_flags` (Yes/No/Cancel) and `default_return`, and on Yes the format of the disk through
// the front end (0x101D, the set's kind). Unattended, and in an image-set folder, a blank disk
// (is_pmrslt_disk_blank) is formatted without asking (no dialog: the front end logs its end), at
// most PMRSLT_UNATTENDED_TRIES times in a row. Returns MBID_YES when
// a format was run, else the answer (MBID_NO, MBID_CANCEL, or the default).
USHORT offer_pmrslt_format(ULONG pmt_string, ULONG button_flags, USHORT default_return);
// Before a backup writes on the disk in drive `device` that holds files of a backup set (a real
// floppy or an image file, both written in place; an image-set folder keeps its old set apart by
// itself): whether the user lets them be replaced (Yes/No, No the default). Unattended the disk
// is used as it is. True also for a disk without such files. `disknum`: the disk of the new set.
bool may_write_over_pmrslt_disk(char device, ULONG disknum);

// Evaluates and destroys one engine result. `pfskip` receives PMRSLT_SKIP_*; `pfmore` is set to
// FALSE when the operation must stop and to TRUE when the user declined a cancel, and otherwise
// left alone (callers start with TRUE). Returns TRUE when the caller is to call the same step
// again. The caller's loop:
//
//   do { r = ccrest_restore_file(...); } while (eval_pmrslt(r, &fskip, &fmore));
//
// Throws PMRSLT_THREAD_END for the null result, an internal error, an unknown code and a
// record that cannot be destroyed.
BOOL eval_pmrslt(RSLTMGR_HRESULT rsltmgr_hresult, PULONG pfskip, PBOOL pfmore);

}  // namespace opctl
