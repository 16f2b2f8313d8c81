// The one port between worker threads and a front end. A worker (scan, backup, restore, format)
// never touches a window or a terminal: it posts user messages to the front end's window (the
// main client window, or the format dialog while it runs a format) and, when it needs an answer,
// waits on a reply word that the front end sets. Both front ends implement PmifcPort: the
// desktop program as a thread-safe posted event to the window, the console front end by
// answering on the terminal.
//
// Threading contract:
// - post_pmifc_message is called on a worker thread (or any thread) and never blocks on the
//   front end; the post carries everything it needs and owns it (a request's text stays valid
//   until the front end has finished with it, even when the worker gave up waiting).
// - request_pmifc_answer runs on the worker thread and blocks until the front end answers, the
//   abort flag is raised, or the caller's stop test holds.
// - Every request that expects an answer carries a sequence number. A reply word accepts an
//   answer only for its current, unanswered request, so an answer to a request the worker has
//   already given up on is never read as the answer to the next one.
// - The shared words below are single atomics written by one side and polled by the other.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/basetypes.h"

namespace opctl {

// Message-box styles: buttons in the low nibble, the icon in the next one.
inline constexpr ULONG MB_OK = 0x0000;
inline constexpr ULONG MB_OKCANCEL = 0x0001;
inline constexpr ULONG MB_YESNO = 0x0004;
inline constexpr ULONG MB_CANCEL = 0x0006;
inline constexpr ULONG MB_YESNOCANCEL = 0x0005;
inline constexpr ULONG MB_ICONQUESTION = 0x0010;
inline constexpr ULONG MB_ICONEXCLAMATION = 0x0020;
inline constexpr ULONG MB_ICONASTERISK = 0x0030;
inline constexpr ULONG MB_ICONHAND = 0x0040;
inline constexpr ULONG MB_WARNING = MB_ICONEXCLAMATION;
inline constexpr ULONG MB_INFORMATION = MB_ICONASTERISK;
inline constexpr ULONG MB_ERROR = MB_ICONHAND;
inline constexpr ULONG MB_CRITICAL = MB_ICONHAND;
inline constexpr ULONG MB_MOVEABLE = 0x4000;
inline constexpr ULONG MB_BUTTON_MASK = 0x000F;
inline constexpr ULONG MB_ICON_MASK = 0x00F0;
// The default button of a box: the first unless one of these names another.
inline constexpr ULONG MB_DEFBUTTON1 = 0x0000;
inline constexpr ULONG MB_DEFBUTTON2 = 0x0100;
inline constexpr ULONG MB_DEFBUTTON3 = 0x0200;
inline constexpr ULONG MB_DEFBUTTON_MASK = 0x0F00;

// Answers of a message box; MBID_ERROR when no answer was obtained.
inline constexpr USHORT MBID_OK = 1;
inline constexpr USHORT MBID_CANCEL = 2;
inline constexpr USHORT MBID_YES = 6;
inline constexpr USHORT MBID_NO = 7;
inline constexpr USHORT MBID_ERROR = 0xFFFF;

// The buttons of a box of each button style, in the order a box shows them (MBID_ values), and
// the answer that stands for no answer at all (Esc, the end of input, an interrupt): Cancel where
// it is offered, else No. A style with buttons of no known kind is shown as a plain Ok box.
struct PMIFC_BUTTONS {
    ULONG style;                   // MB_ button bits
    std::array<USHORT, 3> ids;     // the buttons, first `count` used
    std::size_t count;
    USHORT cautious;
};
const PMIFC_BUTTONS& pmifc_buttons_of(ULONG style);

// User messages of the main client window.
inline constexpr ULONG PMIFC_MSG_WAITTHREADS = 0x1000;
inline constexpr ULONG PMIFC_MSG_CANCEL = 0x1003;          // mp1 0 ask first, 1 without asking
inline constexpr ULONG PMIFC_MSG_DESTROYTREEWIN = 0x1004;
inline constexpr ULONG PMIFC_MSG_DESTROYTREES = 0x1005;
inline constexpr ULONG PMIFC_MSG_SHOWTREES = 0x1006;
inline constexpr ULONG PMIFC_MSG_UPDATEMENU = 0x100A;
inline constexpr ULONG PMIFC_MSG_SETSTATE = 0x100C;        // mp1 stage, mp2 operation (0 keeps)
inline constexpr ULONG PMIFC_MSG_STARTOP = 0x100F;
inline constexpr ULONG PMIFC_MSG_WAITWINDOW = 0x1011;      // mp1 non-zero show, 0 close
inline constexpr ULONG PMIFC_MSG_OPDONE = 0x1012;
inline constexpr ULONG PMIFC_MSG_PROGRESS = 0x1013;        // mp1 1 open, else close; mp2 tree
inline constexpr ULONG PMIFC_MSG_SHOWMESSAGE = 0x1015;     // request: a message box; posted
                                                           // without a reply it is a notice: the
                                                           // box's answer mp1 was taken unattended,
                                                           // and no box is shown for it
inline constexpr ULONG PMIFC_MSG_FATAL = 0x1016;           // mp1 text id, mp2 error number
inline constexpr ULONG PMIFC_MSG_LOGTEXT = 0x1017;         // text: a line for the message log
inline constexpr ULONG PMIFC_MSG_QUERYOP = 0x101A;
inline constexpr ULONG PMIFC_MSG_DIALOG = 0x101B;          // mp1 dialog id, text creation data
inline constexpr ULONG PMIFC_MSG_SETTINGS = 0x101C;
inline constexpr ULONG PMIFC_MSG_FORMAT = 0x101D;          // mp1 the set's physical device code,
                                                           // mp2 PMIFC_FORMAT_OFFER or _AT_ONCE
inline constexpr ULONG PMIFC_MSG_TIMER = 0x101E;
inline constexpr ULONG PMIFC_MSG_QUERYSTATE = 0x101F;
inline constexpr ULONG PMIFC_MSG_FIRST = 0x1000;
inline constexpr ULONG PMIFC_MSG_LAST = 0x101F;

// The run ends without the close question (after an internal error of a worker).
inline constexpr ULONG WM_QUIT = 0x002A;

// How the front end serves PMIFC_MSG_FORMAT. The format is the kind of the set being written:
// mp1 is the configuration's physical backup device code, whose media id
// map_ccconfg_device_to_mediaid gives; where that is 0 (a floppy of no kind), the drive's own
// format. The answer (any non-zero value) comes when the format has ended.
inline constexpr ULONG PMIFC_FORMAT_OFFER = 0;    // the format dialog, that kind chosen
inline constexpr ULONG PMIFC_FORMAT_AT_ONCE = 1;  // formats that kind without a dialog or a question

// Operations, as the main window keeps them in pmifc_operation.
inline constexpr SHORT PMIFC_OP_NONE = 1;
inline constexpr SHORT PMIFC_OP_BACKUP = 2;
inline constexpr SHORT PMIFC_OP_RESTORE = 3;
inline constexpr SHORT PMIFC_OP_VERIFY = 4;

// The word through which a front end answers a worker's request. The worker starts a request
// (the word reads 0 and a new sequence number is current), posts it and waits; the front end
// answers with the sequence number the post carried. An answer for any other sequence number,
// or a second answer, is ignored.
class PmifcReplyWord {
public:
    // Worker side: makes a new request current and returns its sequence number (never 0).
    ULONG begin();
    // Front-end side, any thread: stores `answer` (0 is stored as 1, since 0 means "none yet")
    // when `sequence` is the current unanswered request; true when it was taken.
    bool answer(ULONG sequence, ULONG answer);
    // The current answer, 0 while none has come.
    ULONG value() const;
    // The sequence number of the current request.
    ULONG sequence() const;

private:
    // Sequence in the high half, answer in the low half, so one compare-and-swap decides.
    std::atomic<std::uint64_t> word_{0};
};

// A worker's message-box request (user message 0x1015).
struct PMIFC_MESSAGE {
    ULONG title_string = 0;   // text id of the title
    std::string psz_message;  // the message
    ULONG buttons = 0;        // MB_ style flags, MB_MOVEABLE included
};

// One posted user message. Ownership of everything in it passes to the front end with the post.
struct PMIFC_POST {
    ULONG msg = 0;
    ULONG mp1 = 0;
    ULONG mp2 = 0;
    std::unique_ptr<PMIFC_MESSAGE> request;  // 0x1015: the box to show
    std::string text;                        // 0x1017 the log line; 0x101B the creation data
    PmifcReplyWord* reply = nullptr;         // where the answer goes; null when none is awaited
    ULONG sequence = 0;                      // the request the answer belongs to
};

// Front-end side: answers the post's request (no effect when it awaits none or is stale).
void answer_pmifc_post(const PMIFC_POST& post, ULONG answer);

// The front end as the workers see it.
class PmifcPort {
public:
    virtual ~PmifcPort() = default;
    // Hands `post` to the front end; false when it cannot be delivered (the post is dropped).
    virtual bool post_pmifc_message(PMIFC_POST post) = 0;
};

// Worker side: posts `post` as a request answered through `reply` and waits for the answer.
// The wait polls the word once a second as the front ends expect, but wakes at once when the
// front end answers or set_abort_status raises the abort flag. Returns the answer; MBID_ERROR
// when the post failed, the abort flag is up, or `stop` (polled with the word) holds.
ULONG request_pmifc_answer(PmifcPort& port, PMIFC_POST post, PmifcReplyWord& reply,
                           const std::function<bool()>& stop = {});

// Shared words of the operation threads and the main window.
extern PmifcReplyWord pmifc_message_reply;      // answers to requests of the operation threads
extern PmifcReplyWord pmformat_reply;           // answers to the format thread's boxes
extern std::atomic<BOOL> pmifc_thread_active;   // a scan or operation thread runs
extern std::atomic<BOOL> pmifc_continue_flag;   // an operation is in progress or pending
extern std::atomic<BOOL> pmifc_cancelwindow;    // the main window's cancel question or the
                                                // format dialog is open; evaluation waits
extern std::atomic<BOOL> pmifc_holdprogresstime;  // the progress clock stands still
extern std::atomic<BOOL> pmifc_delayon;         // unattended: every prompt takes its default
extern std::atomic<SHORT> pmifc_operation;      // the main window's operation (PMIFC_OP_*)

}  // namespace opctl
