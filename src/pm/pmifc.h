// The desktop program's entry and outer frame, and the services every window uses.
//
// Start-up reads the command line, opens the trace log, brings the modules up in order, binds
// the drives, takes the profile's lock (one instance per profile), creates the main window
// (which loads the profile), shows the product dialog unless /Q and runs the event loop. The
// close question is asked when the window is closed while a scan or an operation is in progress;
// SIGTERM and SIGINT close the program as a confirmed close. Shutdown runs the same list
// backwards: windows, the profile, the message log file "Corvane.log", the modules.
//
// Services: fatal_pmifc_error (one error box, the log written, exit 1), display_pmifc_message
// (a box owned by the main window), the message log of the run (log_pmifc_message) and the
// heap-backed string copies.
//
// Threads: everything here runs on the user-interface thread. Workers reach these services only
// by posting to the main window.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "core/ccinit.h"
#include "core/memmgr.h"
#include "platform/basetypes.h"

class QWidget;

namespace opctl {
class PmifcOperations;
}

namespace pm {

// Exit statuses of the desktop program.
inline constexpr int PMIFC_EXIT_OK = 0;
inline constexpr int PMIFC_EXIT_FAILED = 1;  // a start-up failure, a fatal error, a live worker

// Heap sizes. Pages are committed only when used, so the ceilings are set for the largest
// drives a user may select: a tree of a million entries and a run's log of as many lines.
inline constexpr ULONG PMIFC_HEAP_RESERVE = 0x20000000;     // 512 MiB
inline constexpr ULONG PMIFC_FILESET_RESERVE = 0x40000000;  // 1 GiB

// ---- Command line ------------------------------------------------------------------------

struct PMIFC_ARGS {
    bool quiet = false;      // /Q: no product dialog at start
    ULONG trace = 0;         // /T n: the trace mask
    bool help = false;       // --help
    std::string home;        // --home DIR
    std::vector<CCINIT_DRIVE_OPTION> drives;  // --drive, --floppy, --drive-type in their order
    std::string error;       // a usage error (empty when none)
};

// Reads the arguments after the program name. The program's own options (--home, --drive,
// --floppy, --drive-type, each with its value as the next argument or after "=") are taken
// first; "/T" and "/Q" (also "/t", "/q") are recognised anywhere inside any other argument, and
// "/T" takes the following argument as its number when it reads as one.
PMIFC_ARGS parse_pmifc_args(const std::vector<std::string>& args);

// The usage text of `corvane --help`.
QString pmifc_usage();

// ---- Message log -------------------------------------------------------------------------

struct PMIFC_LOGELEM {
    PSZ psz_text;         // copy made with create_pmifc_string
    PMIFC_LOGELEM* next;  // newer element, null for the newest
};

struct PMIFC_LOG {
    PMIFC_LOGELEM* p_first_elem = nullptr;
    PMIFC_LOGELEM* p_last_elem = nullptr;
    PMIFC_LOGELEM* p_current_elem = nullptr;  // cursor of PMIFC_LOGFIRST / PMIFC_LOGNEXT
};

inline constexpr ULONG PMIFC_LOGCREATE = 1;
inline constexpr ULONG PMIFC_LOGDESTROY = 2;
inline constexpr ULONG PMIFC_LOGADD = 3;
inline constexpr ULONG PMIFC_LOGFIRST = 4;
inline constexpr ULONG PMIFC_LOGNEXT = 5;

extern MEMMGR_HEAP pmifc_heap;
extern PMIFC_LOG pmifc_message_log;

// The operations above on `p_logfile`: create, destroy, add (a copy of `psz_text`, returned),
// first and next text (null at the end).
PSZ log_pmifc_message(PMIFC_LOG* p_logfile, PCSZ psz_text, ULONG operation);
// Called with each line added to the run's log (the message-log window listens); null removes.
void set_pmifc_log_listener(std::function<void(PCSZ)> listener);

// A copy of at most `string_length` characters of `psz_source_string` from pmifc_heap; fatal
// when the heap is used up.
PSZ create_pmifc_string(PCSZ psz_source_string, ULONG string_length);
// Gives back a copy made by create_pmifc_string; `string_length` is its strlen.
BOOL destroy_pmifc_string(PSZ psz_source_string, ULONG string_length);

// Writes the run's log to "Corvane.log" in the home folder: each text followed by CR, LF and a
// zero byte, oldest first. Nothing is written for an empty log. False when it could not be
// written (best effort: nobody is told).
bool write_pmifc_logfile();

// ---- Boxes and fatal errors --------------------------------------------------------------

// The window boxes belong to (the main window once it exists).
void set_pmifc_owner(QWidget* owner);
QWidget* pmifc_owner();

// Shows `psz_message` in a box titled with text `title_string`, owned by the main window (made
// active first), and returns the button pressed. The progress clock stands still meanwhile.
USHORT display_pmifc_message(ULONG title_string, const QString& psz_message, ULONG message_type);

// Shows the error box for text `error_string` and location `code`, logs it, writes the log file
// and ends the process with exit status 1. Never returns.
[[noreturn]] void fatal_pmifc_error(ULONG error_string, ULONG code);
// The text of that box: "<text>  Internal error code = CV0.8.007 - <code in hex>".
QString pmifc_fatal_text(ULONG error_string, ULONG code);

// How the process ends (fatal errors, a worker that would not stop): by default _Exit. Tests
// install a hook that throws instead; the hook must not return.
void set_pmifc_exit_hook(std::function<void(int)> hook);
[[noreturn]] void end_pmifc_process(int status);

// ---- The program ---------------------------------------------------------------------------

// One instance per profile. The instance that holds the profile's lock listens on a local socket
// named after the profile's folder; a second start asks it there to bring its window to the front
// (restored if minimised, above it the dialog it shows) and ends. When the first cannot be reached
// the second says in a box that Corvane is running.
QString pmifc_instance_name();
// Serves the requests of later starts for `window` until it is destroyed; false when the socket
// cannot be made (the program then runs without it).
bool serve_pmifc_instance(QWidget& window);
// Asks the running instance to show itself, trying for up to `patience_ms` (it may be starting);
// true once it has answered.
bool ask_pmifc_instance(int patience_ms);

// Runs the program over `operations` (the threads the main window starts) with the arguments of
// a QApplication that exists; returns the exit status.
int main_pmifc_window(const PMIFC_ARGS& args, opctl::PmifcOperations& operations);

}  // namespace pm
