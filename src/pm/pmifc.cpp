/*
 * Runs the desktop program's process: it parses the command line, keeps one running instance per
 * profile through a file lock plus a local socket, and surrounds the Qt event loop with ordered
 * startup and shutdown in main_pmifc_window. It also owns the presentation heap that backs the
 * message log; every allocation and release on that heap happens under one mutex. The fatal-error
 * path shows a box, logs the message, writes the log file and ends the process without unwinding.
 * Signals reach the event loop through a self-pipe whose read end a socket notifier watches.
 */
#include "pm/pmifc.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/rsltmgr.h"
#include "core/trace.h"
#include "fileset/ccfilset.h"
#include "opctl/pmport.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"
#include "platform/drives.h"
#include "pm/pmbox.h"
#include "pm/pmconfig.h"
#include "pm/pmmain.h"

namespace pm {

using namespace opctl;

// Holds the message-log elements and their strings; its InitCalled field tells the fatal path
// whether the log can still be used.
MEMMGR_HEAP pmifc_heap;
PMIFC_LOG pmifc_message_log;

namespace {

// Guards every alloc_memmgr and free_memmgr call on pmifc_heap; the string copies themselves run
// outside the lock.
std::mutex heap_mutex;  // create_pmifc_string may be reached from any code path
std::function<void(PCSZ)> log_listener;
QPointer<QWidget> owner_window;
std::function<void(int)> exit_hook;
// Set while a fatal error's box is up, so a fatal error raised during that box skips a second box
// and log entry but still ends the process.
bool fatal_guard = false;

void trace(const char* text) { log_trace_point(text); }

// Loads text id from text table 0 into a fixed 301-byte buffer and returns a copy.
std::string text_of(ULONG id) {
    char buffer[301];
    load_pmtxt_string(0, id, buffer, sizeof buffer);
    return buffer;
}

// The program's own options, each with its value.
constexpr std::array<const char*, 4> kValueOptions = {"--home", "--drive", "--floppy", "--drive-type"};

// True if text contains either spelling, so a slash switch is accepted in both cases anywhere
// inside an argument.
bool contains(const std::string& text, const char* a, const char* b) {
    return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

// The self-pipe: the signal handler writes to element 1 and the notifier in main_pmifc_window
// reads element 0. Both stay -1 until pipe2 succeeds.
int signal_pipe[2] = {-1, -1};

// Runs in signal context: it raises the abort status and writes one byte so the event loop wakes.
// The write's result is ignored, because a full non-blocking pipe already has bytes waiting.
void on_signal(int) {
    raise_abort_status_from_signal();
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

// Walks the arguments once. Value options take either "--drive X=DIR" or "--drive=X=DIR". --home
// sets the home folder, and the other three append (name, value) pairs in the order given. A
// missing value or an unknown "--" option sets error and returns at once with what was parsed so
// far.
PMIFC_ARGS parse_pmifc_args(const std::vector<std::string>& args) {
    PMIFC_ARGS out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            continue;
        }
        bool option = false;
        for (const char* name : kValueOptions) {
            const std::string prefix = std::string(name) + "=";
            std::string value;
            if (arg == name) {
                if (i + 1 >= args.size()) {
                    out.error = std::string(name) + " needs a value";
                    return out;
                }
                value = args[++i];
            } else if (arg.rfind(prefix, 0) == 0) {
                value = arg.substr(prefix.size());
            } else {
                continue;
            }
            option = true;
            if (std::string(name) == "--home") {
                out.home = value;
            } else {
                out.drives.emplace_back(name, value);
            }
            break;
        }
        if (option) continue;
        if (arg.rfind("--", 0) == 0) {
            out.error = "unknown option " + arg;
            return out;
        }
        std::size_t at = i;
        // /T takes its level from the next argument only when that argument parses as an integer;
        // the next argument is then consumed, and /Q is looked for in it. "/T 4" sets trace 4,
        // while "/T x" leaves trace at 0 and x is read on the next round.
        if (contains(arg, "/T", "/t") && i + 1 < args.size()) {
            int level = 0;
            if (std::sscanf(args[i + 1].c_str(), "%d", &level) == 1) {
                out.trace = static_cast<ULONG>(level);
                at = ++i;
            }
        }
        if (contains(args[at], "/Q", "/q")) out.quiet = true;
    }
    return out;
}

QString pmifc_usage() {
    return QStringLiteral(
        "usage: corvane [/Q] [/T LEVEL] [--home DIR] [--drive X=DIR] [--floppy X=PATH]\n"
        "               [--drive-type X=TYPE]\n"
        "The desktop program of Corvane, the floppy-set backup tool.\n"
        "  /Q                  start without the product information\n"
        "  /T LEVEL            trace level (1, 2 or 4) into CVTRACE.LOG\n"
        "  --home DIR          folder of the profile Corvane.ini and the logs\n"
        "  --drive X=DIR       binds hard drive X (C to Z) to a folder\n"
        "  --floppy X=PATH     binds floppy drive X (A or B) to an image file, an image-set\n"
        "                      folder or a floppy device\n"
        "  --drive-type X=TYPE the kind of floppy drive X: 360K, 720K, 1.2M, 1.44M, 2.88M\n");
}

// ---- Message log ---------------------------------------------------------------------------

void set_pmifc_log_listener(std::function<void(PCSZ)> listener) { log_listener = std::move(listener); }

// Copies string_length characters into a block of string_length + 1 bytes and terminates the copy;
// strncpy zero-pads a shorter source. Allocation failure is fatal and does not return.
// destroy_pmifc_string must be given the same length, because the block's size is passed to
// free_memmgr.
PSZ create_pmifc_string(PCSZ psz_source_string, ULONG string_length) {
    PVOID block = nullptr;
    {
        std::lock_guard lock(heap_mutex);
        if (alloc_memmgr(&block, string_length + 1, &pmifc_heap) != 0) block = nullptr;
    }
    if (block == nullptr) fatal_pmifc_error(PMTXT_MSG_NOMEMORY, 0x10006);
    auto* copy = static_cast<PSZ>(block);
    std::strncpy(copy, psz_source_string, string_length);
    copy[string_length] = '\0';
    return copy;
}

BOOL destroy_pmifc_string(PSZ psz_source_string, ULONG string_length) {
    std::lock_guard lock(heap_mutex);
    return free_memmgr(psz_source_string, string_length + 1, &pmifc_heap) == 0;
}

// Keeps a singly linked list with first, last and a cursor. LOGADD appends a heap copy of the text
// and returns that copy. LOGFIRST resets the cursor and falls through to LOGNEXT, which returns
// the current text and advances, or nullptr at the end. LOGDESTROY frees every string and element,
// then resets the log.
PSZ log_pmifc_message(PMIFC_LOG* log, PCSZ psz_text, ULONG operation) {
    switch (operation) {
        case PMIFC_LOGCREATE:
            *log = PMIFC_LOG{};
            return nullptr;
        case PMIFC_LOGDESTROY:
            for (PMIFC_LOGELEM* elem = log->p_first_elem; elem != nullptr;) {
                PMIFC_LOGELEM* next = elem->next;
                // strlen gives back the length used at creation, because each copy was made with
                // its source's strlen.
                if (!destroy_pmifc_string(elem->psz_text, ULONG(std::strlen(elem->psz_text)))) {
                    fatal_pmifc_error(PMTXT_MSG_DEALLOCERROR, 0x10005);
                }
                std::lock_guard lock(heap_mutex);
                if (free_memmgr(elem, sizeof(PMIFC_LOGELEM), &pmifc_heap) != 0) {
                    fatal_pmifc_error(PMTXT_MSG_DEALLOCERROR, 0x10007);
                }
                elem = next;
            }
            *log = PMIFC_LOG{};
            return nullptr;
        case PMIFC_LOGADD: {
            PVOID block = nullptr;
            {
                std::lock_guard lock(heap_mutex);
                if (alloc_memmgr(&block, sizeof(PMIFC_LOGELEM), &pmifc_heap) != 0) block = nullptr;
            }
            if (block == nullptr) fatal_pmifc_error(PMTXT_MSG_NOMEMORY, 0x10002);
            auto* elem = static_cast<PMIFC_LOGELEM*>(block);
            elem->psz_text = create_pmifc_string(psz_text, ULONG(std::strlen(psz_text)));
            elem->next = nullptr;
            if (log->p_last_elem != nullptr) {
                log->p_last_elem->next = elem;
            } else {
                log->p_first_elem = elem;
            }
            log->p_last_elem = elem;
            // Only the program's own log reaches the listener, and it receives the stored copy.
            if (log == &pmifc_message_log && log_listener) log_listener(elem->psz_text);
            return elem->psz_text;
        }
        case PMIFC_LOGFIRST:
            log->p_current_elem = log->p_first_elem;
            [[fallthrough]];
        case PMIFC_LOGNEXT: {
            PMIFC_LOGELEM* elem = log->p_current_elem;
            if (elem == nullptr) return nullptr;
            log->p_current_elem = elem->next;
            return elem->psz_text;
        }
        default:
            return nullptr;
    }
}

bool write_pmifc_logfile() {
    PSZ text = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGFIRST);
    // Nothing is written for an empty log or a heap that is not initialised. The lines are
    // collected first and handed to the log writer in order.
    if (text == nullptr || pmifc_heap.InitCalled == FALSE) return false;
    std::vector<std::string> lines;
    for (; text != nullptr; text = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGNEXT)) {
        lines.emplace_back(text);
    }
    return write_pmrslt_logfile(lines);
}

// ---- Boxes and fatal errors ----------------------------------------------------------------

void set_pmifc_owner(QWidget* owner) { owner_window = owner; }

QWidget* pmifc_owner() { return owner_window.data(); }

USHORT display_pmifc_message(ULONG title_string, const QString& psz_message, ULONG message_type) {
    // pmifc_holdprogresstime is raised while the box is up and lowered after the answer. A visible
    // owner is activated first, so the box comes up over it.
    pmifc_holdprogresstime = TRUE;
    if (QWidget* owner = pmifc_owner(); owner != nullptr && owner->isVisible()) owner->activateWindow();
    const USHORT answer = show_pmifc_box(
        pmifc_owner(), {QString::fromStdString(text_of(title_string)), psz_message, message_type});
    pmifc_holdprogresstime = FALSE;
    return answer;
}

QString pmifc_fatal_text(ULONG error_string, ULONG code) {
    char text[301];
    char internal[301];
    // If either text fails to load, a fixed form is used with the code in upper-case hex: code
    // 0x10006 gives "[CV999 - 10006]". Otherwise the result is the message, two spaces, the
    // internal-code text and the hex code.
    if (load_pmtxt_string(0, error_string, text, sizeof text) == FALSE ||
        load_pmtxt_string(0, PMTXT_MSG_INTERNALCODE, internal, sizeof internal) == FALSE) {
        return QStringLiteral("[CV999 - %1]").arg(code, 0, 16).toUpper();
    }
    return QStringLiteral("%1  %2%3").arg(QString::fromUtf8(text), QString::fromUtf8(internal),
                                          QString::number(code, 16).toUpper());
}

void set_pmifc_exit_hook(std::function<void(int)> hook) { exit_hook = std::move(hook); }

// Flushes every C stream and runs the exit hook. _Exit then ends the process without destructors
// or atexit handlers.
void end_pmifc_process(int status) {
    std::fflush(nullptr);
    if (exit_hook) exit_hook(status);
    // Workers may still use the heaps: nothing is released on the way out.
    std::_Exit(status);
}

// Order: the abort status goes up first, then the trace line; stderr, the box and the log entry
// follow only when not re-entered. Then the continue flag is cleared, the log is written and the
// process ends. This function never returns.
void fatal_pmifc_error(ULONG error_string, ULONG code) {
    set_abort_status(TRUE);
    char line[64];
    std::snprintf(line, sizeof line, "fatal_pmifc_proc:  code:%X", static_cast<unsigned>(code));
    trace(line);
    if (!fatal_guard) {
        const QString message = pmifc_fatal_text(error_string, code);
        std::cerr << "corvane: " << message.toStdString() << '\n';
        fatal_guard = true;
        display_pmifc_message(PMTXT_TITLE_ERROR, message, MB_OK | MB_ERROR | MB_MOVEABLE);
        fatal_guard = false;
        if (pmifc_heap.InitCalled != FALSE) {
            log_pmifc_message(&pmifc_message_log, message.toUtf8().constData(), PMIFC_LOGADD);
        }
    }
    pmifc_continue_flag = FALSE;
    // The run's log is what tells afterwards what happened: written whatever else is lost.
    if (pmifc_heap.InitCalled != FALSE) write_pmifc_logfile();
    end_pmifc_process(PMIFC_EXIT_FAILED);
}

// ---- One instance per profile ------------------------------------------------------------

namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShown[] = "shown\n";

void bring_to_front(QWidget& window) {
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
    // A dialog the user has to answer stays above its window.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != &window) {
        modal->raise();
        modal->activateWindow();
    }
}

}  // namespace

QString pmifc_instance_name() {
    const QByteArray folder = QByteArray::fromStdString(platform::home_dir());
    // The name depends on the user id and the first 24 hex digits of the SHA-256 of the home
    // folder, so each user and profile pair gets its own socket.
    const QByteArray digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("corvane-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

// Listens on the instance name. A client whose first line is "show" brings the window to the front
// and gets "shown" back; any other line is just disconnected. Returns false when listening fails,
// and later starts then get no answer.
bool serve_pmifc_instance(QWidget& window) {
    const QString name = pmifc_instance_name();
    auto* server = new QLocalServer(&window);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // The profile's lock is held: a socket left by an instance that died is stale.
    QLocalServer::removeServer(name);
    if (!server->listen(name)) {
        trace("serve_pmifc_instance:  listen --> failed.");
        delete server;
        return false;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, &window] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, &window] {
                // Waits for a whole line; partial data stays buffered until the next readyRead.
                if (!client->canReadLine()) return;
                if (client->readLine() == kShowRequest) {
                    bring_to_front(window);
                    client->write(kShown);
                    client->flush();
                }
                client->disconnectFromServer();
            });
        }
    });
    return true;
}

// Retries the connection every 100 ms until patience_ms has passed, since a first instance may
// still be starting. Once connected, each wait for the reply lasts at least 1 s: with patience
// 3000, each waitForReadyRead may take up to 3 s.
bool ask_pmifc_instance(int patience_ms) {
    QElapsedTimer clock;
    clock.start();
    do {
        QLocalSocket socket;
        socket.connectToServer(pmifc_instance_name());
        if (socket.waitForConnected(500)) {
            socket.write(kShowRequest);
            socket.flush();
            while (!socket.canReadLine() && socket.waitForReadyRead(std::max(1000, patience_ms))) {
            }
            if (socket.canReadLine() && socket.readLine() == kShown) return true;
            return false;  // it listens but does not answer: waiting longer does not help
        }
        QThread::msleep(100);  // the first instance may not listen yet
    } while (clock.elapsed() < patience_ms);
    return false;
}

// ---- The program ---------------------------------------------------------------------------

namespace {

// One instance per profile: the lock lives as long as the process.
// `running` tells that another instance holds it.
bool lock_pmifc_profile(std::string& why, bool& running) {
    running = false;
    const std::string path = platform::home_dir() + "/Corvane.lock";
    // O_CLOEXEC keeps child processes from inheriting the descriptor and, with it, the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // With LOCK_NB, EWOULDBLOCK means another process holds the lock, so running is set; other
        // errors are reported as plain failures.
        running = errno == EWOULDBLOCK;
        why = running ? "Corvane is already running with the profile in " + platform::home_dir()
                      : "cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock ends with the process
}

int start_failure(const std::string& why) {
    std::cerr << "corvane: " << why << '\n';
    return PMIFC_EXIT_FAILED;
}

}  // namespace

// Startup order: options, home folder and trace, result manager, profile lock, drives, heaps and
// log, then the window and the loop. A second start returns OK only when the first instance
// answered.
int main_pmifc_window(const PMIFC_ARGS& args, PmifcOperations& operations) {
    if (!args.error.empty()) return start_failure(args.error + " (corvane --help shows the options)");
    if (args.help) {
        std::cout << pmifc_usage().toStdString();
        return PMIFC_EXIT_OK;
    }
    if (!args.home.empty()) platform::set_home_dir(args.home);
    if (args.trace != 0) {
        const std::string folder = platform::state_dir() + "/";
        init_trace(folder.c_str(), args.trace);
    }
    trace("PM Layer tracing turned on.");
    if (init_rsltmgr(RSLTMGR_HEAP_SIZE) != TRUE) {
        trace("main:  init_rsltmgr --> failed.");
        return start_failure("the result manager could not be set up");
    }
    trace("main:  init_rsltmgr --> success");

    std::string why;
    bool running = false;
    if (!lock_pmifc_profile(why, running)) {
        // The result manager exists before the lock is tried, so it is released on both failure
        // paths.
        deinit_rsltmgr();
        if (!running) return start_failure(why);
        // A second start: the running instance shows itself; a start from the desktop has no
        // terminal, so a box tells when it does not answer.
        if (ask_pmifc_instance(3000)) {
            std::cerr << "corvane: " << why << "; its window is brought to the front\n";
            return PMIFC_EXIT_OK;
        }
        std::cerr << "corvane: " << why << " and does not answer\n";
        show_pmifc_box(nullptr, {QStringLiteral("Corvane"),
                                 QStringLiteral("Corvane is already running with the profile in %1, but its "
                                                "window could not be brought to the front.")
                                     .arg(QString::fromStdString(platform::home_dir())),
                                 MB_OK | MB_INFORMATION | MB_MOVEABLE});
        return PMIFC_EXIT_FAILED;
    }

    // The drives: the profile's list, then CORVANE_DRIVES, then the options.
    std::vector<std::string> notes;
    const BOOL opened = open_ccinit_file(0);
    char floppy = 0;
    const std::string refused = bind_ccinit_drives(args.drives, &notes, &floppy);
    // The profile file is closed only if it opened, and before any refusal is reported.
    if (opened != FALSE) close_ccinit_file();
    if (!refused.empty()) return start_failure(refused);

    trace("Entering main_pmifc_window.");
    if (init_memmgr(PMIFC_HEAP_RESERVE, &pmifc_heap) != 0) {
        return start_failure("the presentation heap could not be reserved");
    }
    if (init_ccfilset(PMIFC_FILESET_RESERVE) != 0) {
        return start_failure("the file-set heap could not be reserved");
    }
    log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGCREATE);
    set_pmtxt_variant_source(&query_pmtxt_variant);

    bool failed = false;
    {
        // The window lives in this block, so it is destroyed before the log is written and the
        // heaps are released.
        MainWindow window(operations);
        set_pmifc_owner(&window);
        serve_pmifc_instance(window);
        set_pmifc_iniwindowdefaults(window, &notes);
        for (const std::string& note : notes) {
            std::cerr << "corvane: " << note << '\n';
            log_pmifc_message(&pmifc_message_log, note.c_str(), PMIFC_LOGADD);
        }
        // Posted, so that the dialog opens as soon as the loop runs.
        if (!args.quiet) QTimer::singleShot(0, &window, [&window] { window.command(PMIFC_CMD_PRODUCTINFO); });

        // SIGTERM and SIGINT close the program as a confirmed close.
        QSocketNotifier* notifier = nullptr;
        // If pipe2 fails, no handlers are installed and the signals keep their default actions.
        // The notifier drains every pending byte, since several signals may have written several,
        // then confirms the close.
        if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &window);
            QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
                char buffer[16];
                while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
                }
                window.close_confirmed();
            });
            struct sigaction action {};
            action.sa_handler = on_signal;
            sigemptyset(&action.sa_mask);
            sigaction(SIGTERM, &action, nullptr);
            sigaction(SIGINT, &action, nullptr);
        }

        pmifc_continue_flag = FALSE;
        QApplication::exec();

        // Shutdown, in order.
        window.destroy_pmifc_viewmessage();
        window.destroy_client();
        save_pmifc_iniwindowdefaults(window);
        set_pmtxt_variant_source(nullptr);
        set_pmifc_owner(nullptr);
        // Default actions come back before the window and its notifier are destroyed at the end of
        // the block.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        failed = window.failed();
    }
    // The log is written and freed before the heaps that hold it are released, the reverse of the
    // setup order.
    write_pmifc_logfile();
    log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGDESTROY);
    deinit_ccfilset();
    deinit_memmgr(&pmifc_heap);
    deinit_rsltmgr();
    trace("main: Corvane Terminated.");
    return failed ? PMIFC_EXIT_FAILED : PMIFC_EXIT_OK;
}

}  // namespace pm
