// The main window: the program's switchboard. It keeps the stage and the operation of the one
// backup or restore that can be under way, turns menu commands into scans, operations and
// dialogs, keeps the menu's enabled items in step with the state, owns the windows that come and
// go with the stages (wait, tree and progress windows), and serves every request of a worker
// thread: boxes, dialogs, log lines, fatal errors, the end of an operation.
//
// Workers reach it only through port(): each post becomes an event delivered to the window on
// its own thread, whose handler is the switch over the user messages 0x1000-0x101F. Requests
// that arrive while a modal dialog or box is open (or while the window waits for a worker) are
// held back and served in order when it has closed; a fatal error and a log line are served at
// once. A box a worker asked for is not shown, or is closed again, once the worker no longer
// waits for it (its request was given up, or the abort flag is up).
//
// The scan and operation threads are started through the PmifcOperations the window was given
// (opctl/pmops.h): the Select-files commands, Start (and the unattended timer) and the cancel of
// a restore or a check are the only places that start or end them. Verify > Select files reads
// the set's index as Restore > Select files does; Start verify checks the selection (nothing is
// written) and a report window shows what the check found.
//
// Threads: user-interface thread only, except port(), which any thread may post to.
#pragma once

#include <QDateTime>
#include <QEvent>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "opctl/pmops.h"
#include "opctl/pmport.h"
#include "platform/basetypes.h"
#include "platform/floppylock.h"

class QAction;
class QMenu;
class QTimer;

namespace pm {

class LogWindow;
class ProgressDialog;
class TreeWindow;
class VerifyReportWindow;
class WaitWindow;

inline constexpr SHORT PMIFC_STAGE_IDLE = 5;      // nothing in memory
inline constexpr SHORT PMIFC_STAGE_READTREE = 6;  // a tree is being read, wait window shown
inline constexpr SHORT PMIFC_STAGE_SELECT = 7;    // trees shown, the user selects
inline constexpr SHORT PMIFC_STAGE_RUN = 8;       // the operation thread runs

// Menu items and commands of the main window.
inline constexpr int PMIFC_MENU_BACKUP = 1010;
inline constexpr int PMIFC_CMD_BACKUP_SELECT = 1011;
inline constexpr int PMIFC_CMD_BACKUP_START = 1012;
inline constexpr int PMIFC_CMD_BACKUP_CANCEL = 1013;
inline constexpr int PMIFC_MENU_RESTORE = 1020;
inline constexpr int PMIFC_CMD_RESTORE_SELECT = 1021;
inline constexpr int PMIFC_CMD_RESTORE_START = 1022;
inline constexpr int PMIFC_CMD_RESTORE_CANCEL = 1023;
inline constexpr int PMIFC_MENU_VERIFY = 1030;
inline constexpr int PMIFC_CMD_VERIFY_SELECT = 1031;
inline constexpr int PMIFC_CMD_VERIFY_START = 1032;
inline constexpr int PMIFC_CMD_VERIFY_CANCEL = 1033;
inline constexpr int PMIFC_MENU_OPTIONS = 1040;
inline constexpr int PMIFC_CMD_SETTINGS = 1041;
inline constexpr int PMIFC_CMD_MESSAGELOG = 1043;
inline constexpr int PMIFC_MENU_UTILITIES = 1044;
inline constexpr int PMIFC_CMD_FORMAT = 1046;
inline constexpr int PMIFC_CMD_TAPEINFO = 1047;
inline constexpr int PMIFC_CMD_PROGRESS = 1048;
inline constexpr int PMIFC_MENU_HELP = 1050;
inline constexpr int PMIFC_CMD_HELPINDEX = 1051;
inline constexpr int PMIFC_CMD_GENERALHELP = 1052;
inline constexpr int PMIFC_CMD_USINGHELP = 1053;
inline constexpr int PMIFC_CMD_KEYSHELP = 1054;
inline constexpr int PMIFC_CMD_PRODUCTINFO = 1055;

// The menu rule: whether item `item` is enabled in (`stage`, `operation`). Items without a rule
// are always enabled. Format is disabled while an operation runs and while a restore has a set
// open (reading its index, or selecting from it), since the disk in the backup drive belongs to
// that set.
bool pmifc_menu_enabled(int item, SHORT stage, SHORT operation);

// What drive `letter` stands for on this machine: its folder, or its image and drive type.
QString pmifc_drive_place(char letter);

// The floppy drives of this system (platform/floppy_discovery.h), one line each: the device,
// what it is, and the letters bound to it ("/dev/sdb  USB: TEAC FD-05PUB  (A:)"). The main
// window's drive list and the Settings device list show them.
QStringList pmifc_floppy_drives();

// Inserts thousands separators into a string of digits: "1234567" -> "1,234,567".
void insert_pmifc_commas(char* psz_buffer, std::size_t size);

// A worker's post as an event of the window it is posted to.
class PmifcPostEvent final : public QEvent {
public:
    explicit PmifcPostEvent(opctl::PMIFC_POST post);
    static QEvent::Type kind();
    opctl::PMIFC_POST post;
};

// The object worker posts are delivered to; it hands each to its window's handler.
class PmifcReceiver final : public QObject {
    Q_OBJECT

public:
    explicit PmifcReceiver(std::function<void(PmifcPostEvent&)> handler);

protected:
    bool event(QEvent* event) override;

private:
    std::function<void(PmifcPostEvent&)> handler_;
};

// The port through which workers post to a window: a thread-safe posted event. Once the window
// is gone (detach) posts are refused.
class PmifcWindowPort final : public opctl::PmifcPort {
public:
    explicit PmifcWindowPort(QObject* receiver);
    bool post_pmifc_message(opctl::PMIFC_POST post) override;
    void detach();

private:
    std::mutex mutex_;
    QObject* receiver_;
};

// Takes the run lock of floppy drive `letter` (platform/floppylock.h) into `lock`; when another
// run holds it, tells the user in a box over `owner` which one, and answers false.
bool take_pmifc_run_lock(QWidget* owner, char letter, platform::FloppyLockKind kind,
                         platform::FloppyRunLock& lock);

class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(opctl::PmifcOperations& operations);
    ~MainWindow() override;

    opctl::PmifcPort& port() { return port_; }
    opctl::PmifcOperations& operations() { return operations_; }
    opctl::PMIFC_TREES& trees() { return trees_; }
    SHORT stage() const { return stage_; }
    SHORT operation() const { return operation_; }
    // Whether an operation thread ended the run after an internal error (the exit status is 1).
    bool failed() const { return failed_; }

    // A user message handled at once ("sent"); the result as the message table gives it.
    ULONG send_user_message(ULONG msg, ULONG mp1 = 0, ULONG mp2 = 0);
    // A user message handled later, in order ("posted").
    void post_user_message(ULONG msg, ULONG mp1 = 0, ULONG mp2 = 0);
    // Runs menu command `id`.
    void command(int id);
    // The menu action of item `id` (null when none).
    QAction* menu_action(int id) const;

    // The close of the program with the close question answered Yes (SIGTERM, SIGINT): raises
    // the abort flag, ends open dialogs and closes the window.
    void close_confirmed();
    // What the window does as it goes at shutdown: hides, closes its child and progress
    // windows, waits for a worker that is still running and destroys the trees.
    void destroy_client();

    ProgressDialog* progress_window() const;
    WaitWindow* wait_window() const;
    TreeWindow* tree_window() const;
    LogWindow* log_window() const;
    // The report window of the check that ended last (null when none is open).
    VerifyReportWindow* verify_report_window() const;
    // Opens the message-log window, or brings it to the front.
    void create_pmifc_viewmessage();
    // Closes the message-log window; false when it was not open.
    bool destroy_pmifc_viewmessage();

    // Test hooks: the longest wait for a worker after the abort flag was raised (299 s), and
    // the clock of the unattended start.
    static void set_pmifc_wait_limit(std::chrono::milliseconds limit);
    void set_pmifc_clock(std::function<QDateTime()> clock);
    // Trees left allocated by ended operations, freed when the next selection starts.
    std::size_t forgotten_tree_count() const { return forgotten_.size(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menu();
    void receive(PmifcPostEvent& event);
    void serve(opctl::PMIFC_POST& post);
    void flush_held();
    bool is_request_wanted(const opctl::PMIFC_POST& post) const;
    void alert_user();

    // The user messages.
    void set_state(SHORT stage, SHORT operation);
    void update_menu();
    void wait_threads();
    // What the window shows while it waits for a worker to stop: the text, or nothing.
    void show_stopping(bool stopping);
    ULONG cancel(ULONG mp1);
    void destroy_tree_window();
    void destroy_trees();
    void free_forgotten_trees();
    void show_trees();
    void start_operation();
    void show_wait_window(bool show);
    void operation_done();
    void progress(ULONG mp1, ULONG mp2);
    ULONG unattended(ULONG mp1, const QDateTime* start);
    void unattended_tick();

    // The commands.
    void select_backup();
    void select_restore();
    void select_verify();
    // Reads the set's index for a restore (`operation` PMIFC_OP_RESTORE, to drive `drive`) or a
    // check (PMIFC_OP_VERIFY).
    void read_set(SHORT operation, UCHAR drive);
    void run_settings();
    void run_format(USHORT preset, bool at_once);
    void run_product_information();
    void not_implemented();
    bool list_hard_drives();
    bool choose_drives(bool restore);
    void refuse_start(const std::string& why);
    // Takes the run lock of the backup drive for the operation (held until it ends); false after
    // telling the user which run holds it.
    bool take_run_lock(platform::FloppyLockKind kind);

    opctl::PmifcOperations& operations_;
    PmifcReceiver receiver_;
    PmifcWindowPort port_;
    opctl::PMIFC_TREES trees_;
    std::vector<CCFILSET_HANDLE> forgotten_;
    SHORT stage_ = PMIFC_STAGE_IDLE;
    SHORT operation_ = opctl::PMIFC_OP_NONE;
    std::deque<std::unique_ptr<PmifcPostEvent>> held_;
    bool waiting_ = false;   // waiting for a worker to end
    bool closing_ = false;   // the program is closing
    bool failed_ = false;    // an operation thread ended the run after an internal error

    std::vector<std::pair<int, QAction*>> actions_;
    QPointer<ProgressDialog> progress_;
    QPointer<WaitWindow> wait_;
    QPointer<TreeWindow> tree_;
    QTimer* unattended_timer_;
    QDateTime unattended_start_;
    bool unattended_set_ = false;
    std::function<QDateTime()> clock_;
    // The backup drive's run lock: shared from the reading of a set's index to the end of its
    // restore or check, alone for a running backup.
    platform::FloppyRunLock run_lock_;
};

}  // namespace pm
