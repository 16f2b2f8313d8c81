// The console as the worker threads' front end: the PmifcPort that answers on the terminal, for
// every command that runs a worker (format, backup, restore, list).
//
// - A message box (PMIFC_MSG_SHOWMESSAGE, and the format steps' box, which has the same value)
//   becomes its text on standard error. Any box but an information box is followed by one line
//   with the cause of the last floppy failure, when one was noted before the worker posted the
//   box and after its last post other than a log line (the evaluation logs a message before it
//   shows it): the
//   disk's host path and the system's reason, so that a read-only image, a full file system and
//   an absent image can be told apart behind one text. When the box offers a choice a prompt
//   lists its buttons ("Ok or Cancel? [O/c]", "Yes or No? [Y/n]", "Yes, No or Cancel? [y/N/c]":
//   the capital letter is the box's default button); an empty answer takes the default, the end
//   of input or an interrupt the cautious one (Cancel where offered, else No). A worker's box
//   that meets the end of input also raises the abort flag: nobody is left to answer the
//   requests that would follow, so the operation stops. A box with one button is answered with it
//   at once.
// - A box the evaluation answered unattended (a 0x1015 post awaiting no answer, mp1 the answer
//   taken) is shown as its text and that answer. With `quiet` no information box that needs no
//   answer is shown, nor the progress of a format.
// - The overwrite dialog (0x101B, dialog 6800, the path as text) is the question "Yes, No or
//   Cancel? [y/N/c]": the existing file is kept on Enter and at the end of input; an interrupt
//   cancels. The console has no settings dialog, so Settings is never the answer.
// - The format request of an operation (0x101D) formats the disk in the backup drive with the
//   set's kind (mp1, the physical device code), showing the format's messages and progress here.
// - A log line (PMIFC_MSG_LOGTEXT) is a line on standard output (none with `quiet`) and a line of
//   the run's message log. Control characters of names in log lines and boxes are escaped.
// - While an operation's progress window is open (0x1013 mp1 1, mp2 the tree), a terminal's
//   standard error shows one progress line, rewritten once a second from the progress source:
//   items, bytes, percent and the current path. Progress of the format steps (mp1 cylinders done
//   of mp2) is one line rewritten in place on a terminal, else a new line per 10 %.
// - A fatal error (PMIFC_MSG_FATAL: mp1 text id, mp2 error number) is shown as its text, the
//   internal-code text and the number in hexadecimal, logged, and raises the abort flag.
// - Any other post that awaits an answer is answered 1 (done), so no worker waits for a window
//   the console does not have.
//
// Threads: post_pmifc_message may be called from any thread. While the owning thread runs
// serve_until, posts from other threads are queued and served there, in order, so that every
// prompt reads the terminal on the thread an interrupt reaches; otherwise (and for posts of the
// serving thread itself) a post is served on the posting thread. Serving holds one lock, which
// keeps each box, its prompt and its answer together and the lines of several threads whole; a
// worker waiting in request_pmifc_answer finds its answer as soon as its post was served. ask,
// and note are for the owning thread; log may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/climain.h"
#include "opctl/pmops.h"
#include "opctl/pmport.h"
#include "platform/floppydrive.h"

namespace cli {

// `text` with every control character written as \xNN, so that a name cannot move the cursor or
// start a terminal sequence.
std::string printable(const std::string& text);

// `text` as a JSON string: quotes, backslashes and control characters escaped, bytes that are no
// UTF-8 replaced by U+FFFD.
std::string json_string(std::string_view text);

// The name of a set's compression (FDLOGIC_COMPR_...): "LZS" or "stored".
const char* method_name(ULONG comprid);
// The name of a set's media id: "360K", "720K", "1.2M" or "1.44M".
const char* media_name(ULONG mediaid);

class ConsolePort final : public opctl::PmifcPort {
  public:
    // `quiet`: no log lines, no progress and no unattended information boxes on the terminal.
    explicit ConsolePort(Console& console, bool quiet = false);
    // Ends an open progress line.
    ~ConsolePort() override;
    ConsolePort(const ConsolePort&) = delete;
    ConsolePort& operator=(const ConsolePort&) = delete;

    bool post_pmifc_message(opctl::PMIFC_POST post) override;

    // Shows `text` on standard error and asks for one of the buttons of `style` (its MB_ button
    // bits) as a box does; `preset` is the answer an empty line takes (0: the box's default).
    USHORT ask(const std::string& text, ULONG style, USHORT preset = 0);

    // Writes `line` on standard error, after ending an open progress line.
    void note(const std::string& line);

    // The figures of the progress line: for tree `tree`, false when there are none.
    using ProgressSource = std::function<bool(ULONG tree, opctl::PMIFC_STATS& stats)>;
    void set_progress_source(ProgressSource source,
                             std::chrono::milliseconds interval = std::chrono::seconds(1));

    // Progress for scripts instead of the terminal's line: while an operation's progress window
    // is open, one JSON object a line on standard error at every tick, whether standard error is
    // a terminal or not, and one more as it closes - {"progress": "backup", "bytes_done": N,
    // "bytes_total": N, "disk": N, "file": "\\DIR\\NAME"} ("disk" the disk being written or
    // read, 0 before the first; "file" the entry in hand below the drive's root). `operation`
    // names the run.
    // Set it before any worker posts.
    void set_progress_json(std::string operation);

    // Serves the posts of other threads on the calling thread until `done()` holds and no post
    // waits. `done` is tested after every post, after wake() and at least every 10 ms.
    void serve_until(const std::function<bool()>& done);
    // Any thread: makes serve_until test `done` now.
    void wake();

    // The run's message log so far (the log lines and fatal errors), oldest first.
    std::vector<std::string> log();

  private:
    // The following run with mutex_ held.
    void serve(opctl::PMIFC_POST post, std::optional<platform::FloppyFailure> failure);
    // The floppy failure whose cause the box of `post` shows (any thread, as it posts).
    std::optional<platform::FloppyFailure> failure_for(const opctl::PMIFC_POST& post);
    void show_box(const opctl::PMIFC_POST& post);
    void show_overwrite(const opctl::PMIFC_POST& post);
    void run_format(const opctl::PMIFC_POST& post);
    void take_log_line(const std::string& line);
    USHORT prompt(ULONG style, USHORT preset);
    void show_format_progress(ULONG done, ULONG count);
    void show_operation_progress();
    void write_progress_json(std::optional<opctl::PMIFC_STATS> figures = std::nullopt);
    void write_progress_line(const std::string& line);
    void end_progress_line();

    Console& console_;
    const bool quiet_;
    std::recursive_mutex mutex_;
    bool line_open_ = false;      // a terminal progress line waits for its newline
    std::size_t line_width_ = 0;  // its length, so a shorter text wipes it
    int last_decile_ = -1;        // the 10 % step last written as a line

    std::vector<std::string> log_;
    // A floppy failure noted before a log line, for the box that follows it.
    std::mutex failure_mutex_;
    std::optional<platform::FloppyFailure> pending_failure_;

    ProgressSource progress_;
    std::chrono::milliseconds progress_interval_{1000};
    bool progress_open_ = false;  // the operation's progress window is open
    std::string progress_json_;   // the operation JSON progress names; empty: the terminal line
    std::atomic<ULONG> progress_tree_{0};
    // The figures as a worker closed its progress, taken on its thread while its tree still
    // lives: the last JSON line of a run shows them.
    std::mutex figures_mutex_;
    std::optional<opctl::PMIFC_STATS> closing_figures_;

    // Posts waiting for the serving thread.
    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    struct QueuedPost {
        opctl::PMIFC_POST post;
        std::optional<platform::FloppyFailure> failure;
    };
    std::deque<QueuedPost> queue_;
    std::thread::id serving_{};  // the thread in serve_until; none when nobody serves
    // The thread that made the port (the console's main thread). Only its own posts are served
    // at once; a worker's post waits in the queue even before serve_until starts, or a worker
    // served in its own thread would hold the port while the main thread waits for it.
    const std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace cli
