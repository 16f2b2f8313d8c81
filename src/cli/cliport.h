// The console as the worker threads' front end: the PmifcPort that answers on the terminal, for
// every command that runs a worker (format now; backup and restore serve the same posts).
//
// - A message box (PMIFC_MSG_SHOWMESSAGE, and the format steps' box, which has the same value)
//   becomes its text: on standard output for an information box, on standard error otherwise.
//   Any other box is followed by one line with the cause of the last floppy failure, when one was
//   noted since the last post: the disk's host path and the system's reason, so that a
//   read-only image, a full file system and an absent image can be told apart behind one text.
//   When the box offers a choice a prompt lists its buttons ("Ok or Cancel? [O/c]",
//   "Yes or No? [Y/n]", "Yes, No or Cancel? [Y/n/c]"); an empty answer takes the default button
//   (the first), the end of input or an interrupt the cautious one (Cancel where offered, else
//   No). A box with one button is answered with it at once.
// - A log line (PMIFC_MSG_LOGTEXT) is a line on standard output.
// - Progress of the format steps (mp1 cylinders done of mp2) is one line on standard error,
//   rewritten in place when standard error is a terminal, else a new line each time another 10 %
//   are done. PMIFC_MSG_PROGRESS with mp1 other than 1 (the progress window closes) ends it.
// - A fatal error (PMIFC_MSG_FATAL: mp1 text id, mp2 error number) is shown as its text, the
//   internal-code text and the number in hexadecimal, and raises the abort flag.
// - Any other post that awaits an answer is answered 1 (done), so no worker waits for a window
//   the console does not have.
//
// Threads: post_pmifc_message, ask and note may be called from any thread. A post is served on
// the posting thread under one lock, which keeps each box, its prompt and its answer together
// and the lines of several threads whole; a worker waiting in request_pmifc_answer finds its
// answer as soon as the post returns.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "cli/climain.h"
#include "opctl/pmport.h"

namespace cli {

class ConsolePort final : public opctl::PmifcPort {
public:
    explicit ConsolePort(Console& console);
    // Ends an open progress line.
    ~ConsolePort() override;
    ConsolePort(const ConsolePort&) = delete;
    ConsolePort& operator=(const ConsolePort&) = delete;

    bool post_pmifc_message(opctl::PMIFC_POST post) override;

    // Shows `text` on standard error and asks for one of the buttons of `style` (its MB_ button
    // bits) as a box does; `preset` is the answer an empty line takes (0: the first button).
    USHORT ask(const std::string& text, ULONG style, USHORT preset = 0);

    // Writes `line` on standard error, after ending an open progress line.
    void note(const std::string& line);

private:
    // The following run with mutex_ held.
    USHORT show_box(const opctl::PMIFC_MESSAGE& box);
    USHORT prompt(ULONG style, USHORT preset);
    void show_progress(ULONG done, ULONG count);
    void end_progress_line();

    Console& console_;
    std::mutex mutex_;
    bool line_open_ = false;      // a terminal progress line waits for its newline
    std::size_t line_width_ = 0;  // its length, so a shorter text wipes it
    int last_decile_ = -1;        // the 10 % step last written as a line
};

}  // namespace cli
