// The floppy format dialog (4500): the user picks drive A or B and a format, presses Format and
// follows the progress while the format thread (opctl/fmtflow.h) formats the disk track by
// track; the thread's questions come to the dialog as boxes.
//
// Before a disk that holds files is formatted the dialog asks, naming the disk (default No).
// Cancel, Done, Esc or the close button stop a running format at its next check; the dialog
// then stays open and idle, unless the program is closing (abort flag up), when it ends itself
// as soon as the thread has ended.
//
// Threads: the dialog lives on the user-interface thread; the format thread reaches it only
// through the dialog's port. The dialog never ends while its thread runs, and its destructor
// stops and joins a thread that still runs.
#pragma once

#include <pthread.h>

#include <atomic>

#include "opctl/pmport.h"
#include "platform/basetypes.h"
#include "platform/floppylock.h"
#include "pm/pmdlg.h"
#include "pm/pmmain.h"

namespace pm {

// The format choices of the list, in the order of the format table.
extern const std::array<const char*, 5> PMFORMAT_CHOICES;

class FormatDialog final : public PmDialog {
    Q_OBJECT

public:
    // `preset` is the choice the list starts with. `at_once` formats with it as the dialog opens
    // and ends the dialog when the format has ended (a worker's request for a blank disk); boxes
    // with only an Ok button then go to the message log instead.
    explicit FormatDialog(QWidget* owner, USHORT preset = 0, bool at_once = false);
    ~FormatDialog() override;

    bool formatting() const { return thread_active_.load() != FALSE; }
    // Presses Format (as the user would).
    void start_format();
    // The port the format thread posts to.
    opctl::PmifcPort& port() { return port_; }
    // Whether the last format ended with a formatted disk.
    bool formatted() const { return formatted_.load(); }
    // Whether a format takes the run lock of its drive itself (not when it runs for a backup that
    // holds it); the lock is held until the dialog closes.
    void set_needs_run_lock(bool needs) { needs_run_lock_ = needs; }

protected:
    void reject() override;
    void close_requested() override;

private:
    void receive(PmifcPostEvent& event);
    void command(int id);
    void stop_or_close();
    void ended();
    void show_drive_place();
    void join();

    PmifcReceiver receiver_;
    PmifcWindowPort port_;
    std::atomic<BOOL> quit_flag_{FALSE};
    bool needs_run_lock_ = true;
    platform::FloppyRunLock run_lock_;
    std::atomic<BOOL> thread_active_{FALSE};
    std::atomic<bool> formatted_{false};
    pthread_t thread_{};
    bool joinable_ = false;
    bool close_when_ended_ = false;
    char device_ = 'A';
    USHORT uformat_ = 0;
    BOOL cancelwindow_before_ = FALSE;
};

}  // namespace pm
