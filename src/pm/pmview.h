// The three passive windows: the progress window (dialog 3200) that shows once a second how far
// the running backup or restore has got, the wait window shown over the main window while a tree
// is read, and the message-log window with every line of the run's log.
//
// Threads: user-interface thread only. The progress window reads the engines' figures through
// the operations' get_pmifc_stats.
#pragma once

#include <QFrame>
#include <QMainWindow>

#include <cstdint>
#include <string>

#include "opctl/pmops.h"
#include "pm/pmdlg.h"

class QListWidget;
class QTimer;

namespace pm {

class MainWindow;

// The figures of the progress window, formatted as it shows them.
struct PMIFC_PROGRESS_TEXT {
    std::string items_selected, bytes_selected, bytes_written, bytes_remaining, items_processed;
    std::string percent, estimate;
};

// Formats `stats` as the progress window shows them, with `compression` the configured level and
// `last_percent` the percentage kept when nothing is selected. Counts are unsigned and 64-bit.
PMIFC_PROGRESS_TEXT format_pmifc_progress(const opctl::PMIFC_STATS& stats, UCHAR compression,
                                          ULONG& last_percent);

class ProgressDialog final : public PmDialog {
    Q_OBJECT

public:
    explicit ProgressDialog(MainWindow& main);
    ~ProgressDialog() override;

    // The operation and the tree the window reports on.
    void set_subject(SHORT operation, ULONG tree_index);
    SHORT operation() const { return operation_; }
    ULONG tree_index() const { return tree_index_; }
    // The refresh (user message 0x1000): reads the figures when mp1 is 3 and shows them.
    void refresh(ULONG mp1);
    // One second of the timer: counts the elapsed time and refreshes, unless the time is held.
    void tick();
    // The elapsed time as shown.
    QString elapsed() const;
    // While `text` is not empty it stands where the current file is shown (the operation is
    // being stopped).
    void set_stopping(const QString& text);

    // Closes the window: the timer stops and the window goes.
    void done(int result) override;

private:
    MainWindow& main_;
    QTimer* timer_;
    SHORT operation_ = 1;
    ULONG tree_index_ = 0;
    ULONG percent_ = 0;
    ULONG act_hour_ = 0, act_min_ = 0, act_sec_ = 0;
    QString stopping_;
};

class WaitWindow final : public QFrame {
    Q_OBJECT

public:
    explicit WaitWindow(QWidget* client);
    // Sizes and centres the window on the main window's client area (0x100E).
    void relayout();

protected:
    void paintEvent(QPaintEvent* event) override;
};

class LogWindow final : public QMainWindow {
    Q_OBJECT

public:
    LogWindow();
    ~LogWindow() override;
    QListWidget* list() const { return list_; }
    // Appends one line of the log (0x1010).
    void add_line(PCSZ text);

private:
    QListWidget* list_;
};

}  // namespace pm
