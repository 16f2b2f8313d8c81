/*
 * Formats and shows the progress of a running operation, and holds the wait and message-log
 * windows. format_pmifc_progress turns the engine's statistics into the progress dialog's texts.
 * ProgressDialog's one-second timer counts the elapsed time and calls refresh. refresh asks the
 * main window for the current operation, fetches one tree's statistics through its operations, and
 * fills the labels and the ribbon. WaitWindow paints the reading-tree text centred over its
 * parent, and LogWindow lists the message log, then follows its new lines through a listener.
 */
#include "pm/pmview.h"

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstring>

#include "core/ccconfg.h"
#include "opctl/pmport.h"
#include "opctl/pmtxt.h"
#include "pm/pmicons.h"
#include "pm/pmifc.h"
#include "pm/pmmain.h"
#include "pm/pmribbon.h"

namespace pm {

using namespace opctl;

namespace {

// Digits first, then insert_pmifc_commas groups them in place inside the 40-byte buffer.
std::string grouped(std::uint64_t value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    insert_pmifc_commas(buffer, sizeof buffer);
    return buffer;
}

// Hours take at least two digits and may take more: 100 hours, 2 minutes and 3 seconds give
// "100:02:03".
std::string clock_of(std::uint64_t hours, ULONG minutes, ULONG seconds) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%02llu:%02u:%02u", static_cast<unsigned long long>(hours),
                  static_cast<unsigned>(minutes), static_cast<unsigned>(seconds));
    return buffer;
}

}  // namespace

PMIFC_PROGRESS_TEXT format_pmifc_progress(const PMIFC_STATS& stats, UCHAR compression,
                                          ULONG& last_percent) {
    PMIFC_PROGRESS_TEXT text;
    // The estimate is of the whole run, from the selected bytes alone.
    auto seconds = static_cast<std::uint64_t>(double(stats.total_bytes_selected) *
                                              (compression == 0 ? 8.57e-05 : 4.29e-05));
    // An estimate that truncates to zero, as when nothing or very little is selected, shows as
    // "00:00:10".
    if (seconds == 0) seconds = 10;
    text.estimate = clock_of(seconds / 3600, ULONG(seconds / 60 % 60), ULONG(seconds % 60));
    // With nothing selected the percentage is not recomputed: last_percent keeps its value, and no
    // division by zero occurs.
    if (stats.total_bytes_selected != 0) {
        // 128-bit, so that no count of bytes can overflow the product.
        const auto share = static_cast<unsigned __int128>(stats.total_bytes_written) * 100 /
                           stats.total_bytes_selected;
        // Capped at 100 when more bytes were written than selected.
        last_percent = ULONG(std::min<unsigned __int128>(share, 100));
    }
    text.percent = std::to_string(last_percent) + "%";
    // The root of a tree is counted as a directory but is no item of its own.
    const std::uint64_t items = std::uint64_t(stats.total_num_files) + stats.num_dirs_full + stats.num_dirs_part;
    // Example: 3 files and 1 full directory, the root, give 4 items shown as "3"; zero items stay
    // 0 instead of wrapping.
    text.items_selected = grouped(items > 0 ? items - 1 : 0);
    text.bytes_selected = grouped(stats.total_bytes_selected);
    text.bytes_written = grouped(stats.total_bytes_written);
    text.bytes_remaining = grouped(stats.total_bytes_selected > stats.total_bytes_written
                                       ? stats.total_bytes_selected - stats.total_bytes_written
                                       : 0);
    text.items_processed = grouped(stats.total_items_written);
    return text;
}

// ---- Progress window ------------------------------------------------------------------------

ProgressDialog::ProgressDialog(MainWindow& main)
    : PmDialog(PMDLG_PROGRESS, &main), main_(main), timer_(new QTimer(this)) {
    setModal(false);
    // The current-name label shows plain text, so a file name is never read as rich text.
    control_as<QLabel>(3201)->setTextFormat(Qt::PlainText);
    for (int id : {3210, 3211, 3212, 3213, 3220, 3221, 3222, 3223}) {
        control_as<QLabel>(id)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_->start(1000);
    control_as<QLabel>(3223)->setText(elapsed());
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::set_subject(SHORT operation, ULONG tree_index) {
    operation_ = operation;
    tree_index_ = tree_index;
}

QString ProgressDialog::elapsed() const {
    return QString::fromStdString(clock_of(act_hour_, act_min_, act_sec_));
}

void ProgressDialog::tick() {
    // While pmifc_holdprogresstime is set, the clock does not advance and no refresh happens.
    if (pmifc_holdprogresstime != FALSE) return;
    // Seconds and minutes wrap at 60 and carry into the next unit; hours only grow.
    if (++act_sec_ == 60) {
        act_sec_ = 0;
        if (++act_min_ == 60) {
            act_min_ = 0;
            ++act_hour_;
        }
    }
    control_as<QLabel>(3223)->setText(elapsed());
    // mp1 3 is the only value for which refresh reads and shows figures.
    refresh(3);
}

void ProgressDialog::refresh(ULONG mp1) {
    // The operation is queried before mp1 is checked, so every call sends the query.
    const SHORT operation = SHORT(main_.send_user_message(PMIFC_MSG_QUERYOP));
    if (mp1 != 3 || operation == PMIFC_OP_NONE) return;
    const PMIFC_TREES& trees = main_.trees();
    // An index past the tree table shows nothing, rather than reading outside the table.
    if (tree_index_ >= ULONG(PMIFC_MAX_TREES)) return;
    PMIFC_STATS stats;
    // When the statistics cannot be had, the labels keep their last values.
    if (!main_.operations().get_pmifc_stats(operation, trees.pmifc_tree[tree_index_], stats)) return;
    // Forces a terminator into the name's last byte before it is used as a C string.
    stats.sz_current_name.back() = '\0';
    UCHAR compression = 0;
    get_ccconfg_compression(&compression);
    // percent_ is passed by reference, so a tree with nothing selected keeps showing the last
    // percentage.
    const PMIFC_PROGRESS_TEXT text = format_pmifc_progress(stats, compression, percent_);
    control_as<QLabel>(3210)->setText(QString::fromStdString(text.items_selected));
    control_as<QLabel>(3211)->setText(QString::fromStdString(text.bytes_selected));
    control_as<QLabel>(3212)->setText(QString::fromStdString(text.bytes_written));
    control_as<QLabel>(3213)->setText(QString::fromStdString(text.bytes_remaining));
    control_as<QLabel>(3220)->setText(QString::fromStdString(text.items_processed));
    control_as<QLabel>(3221)->setText(QString::fromStdString(text.percent));
    control_as<QLabel>(3222)->setText(QString::fromStdString(text.estimate));
    control_as<QLabel>(3223)->setText(elapsed());
    control_as<PmRibbon>(3230)->set_value(int(percent_));
    const QChar letter = QChar(trees.pmifc_drive[tree_index_]);
    // While a stopping text is set, it stays in the label in place of the drive letter and file
    // name.
    if (stopping_.isEmpty()) {
        control_as<QLabel>(3201)->setText(QString(letter) + u':' +
                                          pmdlg_display_name(stats.sz_current_name.data()));
    }
}

void ProgressDialog::set_stopping(const QString& text) {
    stopping_ = text;
    if (!text.isEmpty()) control_as<QLabel>(3201)->setText(text);
}

void ProgressDialog::done(int result) {
    timer_->stop();
    // The percentage is reset before the dialog closes; deleteLater removes the dialog once
    // control returns to the event loop.
    percent_ = 0;
    PmDialog::done(result);
    deleteLater();
}

// ---- Wait window --------------------------------------------------------------------------

namespace {

QString reading_text() {
    char buffer[129];
    // The text is loaded anew on every call, both for sizing and for painting; a failed load goes
    // to fatal_pmifc_error.
    if (load_pmtxt_string(0, PMTXT_MSG_READINGTREE, buffer, sizeof buffer) == FALSE) {
        fatal_pmifc_error(PMTXT_MSG_NORESOURCES, 0x10157);
    }
    return QString::fromUtf8(buffer);
}

}  // namespace

WaitWindow::WaitWindow(QWidget* client) : QFrame(client) {
    setObjectName(QStringLiteral("wait2000"));
    setFrameShape(QFrame::Box);
    setAutoFillBackground(true);
    relayout();
    raise();
    show();
}

void WaitWindow::relayout() {
    const QWidget* client = parentWidget();
    const QFontMetrics metrics(font());
    // The text's length plus 12 average characters wide and 5 lines high, never larger than the
    // parent: 30 characters at 7 pixels give 294 pixels.
    const int width = std::min(client->width(),
                               (int(reading_text().size()) + 12) * metrics.averageCharWidth());
    const int height = std::min(client->height(), 5 * metrics.height());
    // Centred: a 294-pixel window in a 600-pixel parent starts at x 153.
    setGeometry((client->width() - width) / 2, (client->height() - height) / 2, width, height);
}

void WaitWindow::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter p(this);
    // The contents are filled light grey over the frame's own drawing, then the text is drawn
    // centred in the window-text colour.
    p.fillRect(contentsRect(), QColor(0xe8, 0xe8, 0xe8));
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), Qt::AlignCenter, reading_text());
}

// ---- Message log window -------------------------------------------------------------------

LogWindow::LogWindow() : list_(new QListWidget(this)) {
    setObjectName(QStringLiteral("viewmessage"));
    setWindowTitle(QStringLiteral("Corvane - Message log"));
    setWindowIcon(load_pmifc_icon(PMICON_MAIN));
    setAttribute(Qt::WA_DeleteOnClose);
    list_->setObjectName(QStringLiteral("viewmessage.15"));
    // A line is read whole by scrolling sideways: each line takes its own width, never cut.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setTextElideMode(Qt::ElideNone);
    list_->setUniformItemSizes(false);
    list_->setLayoutMode(QListView::Batched);
    setCentralWidget(list_);
    // The lines logged before the window opened are copied first, from PMIFC_LOGFIRST through each
    // PMIFC_LOGNEXT until null.
    for (PSZ text = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGFIRST); text != nullptr;
         text = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGNEXT)) {
        list_->addItem(QString::fromUtf8(text));
    }
    // Later lines come through the listener; the destructor clears it, because the lambda holds
    // this window's pointer.
    set_pmifc_log_listener([this](PCSZ text) { add_line(text); });
    resize(560, 320);
}

LogWindow::~LogWindow() { set_pmifc_log_listener(nullptr); }

void LogWindow::add_line(PCSZ text) {
    if (text != nullptr) list_->addItem(QString::fromUtf8(text));
}

}  // namespace pm
