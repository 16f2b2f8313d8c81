/*
 * Builds a non-modal report window from a verify report. It shows a bold verdict line, the set's
 * heading lines, a right-aligned table with a row per disk, a table of entries that cannot be
 * restored exactly, and the summary lines, all in the texts of the opctl::pmverify_* formatters.
 * The helpers in the anonymous namespace make the tables, measure their columns and fix their
 * heights. The constructor fills everything first and sizes the window last, because the width
 * depends on the texts and column widths, and the table heights depend on that width.
 */
#include "pm/pmverify.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "pm/pmdlg.h"
#include "pm/pmicons.h"
#include "pm/pmmain.h"

namespace pm {

namespace {

using opctl::PMVERIFY_REPORT;
using opctl::PMVERIFY_VERDICT;

// A count with thousands separators, as the progress window shows bytes.
QString count_text(unsigned long long n) {
    // snprintf writes the plain digits, then insert_pmifc_commas groups them in place within the
    // same 64 bytes, so 1234567 becomes "1,234,567".
    char digits[64];
    std::snprintf(digits, sizeof digits, "%llu", n);
    insert_pmifc_commas(digits, sizeof digits);
    return QString::fromLatin1(digits);
}

QString verdict_text(const PMVERIFY_REPORT& r) {
    switch (opctl::pmverify_verdict(r)) {
        case PMVERIFY_VERDICT::kExact:
            return QStringLiteral("Every entry checked reads exactly: a restore brings each back as "
                                  "it was backed up.");
        case PMVERIFY_VERDICT::kDamaged:
            // A damaged verdict with no damaged entries listed is taken to mean damage of the
            // index itself.
            if (r.damaged.empty()) {
                return QStringLiteral("The set's index is damaged: the entries after the damage "
                                      "are not known and cannot be restored.");
            }
            return r.damaged.size() == 1
                       ? QStringLiteral("1 entry cannot be restored exactly.")
                       : QStringLiteral("%1 entries cannot be restored exactly.")
                             .arg(r.damaged.size());
        // Every other verdict: either the check was cancelled or there was nothing to check.
        default:
            return r.cancelled ? QStringLiteral("The check was cancelled before its end.")
                               : QStringLiteral("The set holds no entries.");
    }
}

// A table without a tree's indentation, its columns as wide as their contents, as high as
// `rows` lines (at most `most`, more scroll).
QTreeWidget* table(QWidget* parent, const QString& name, const QStringList& headers) {
    auto* view = new QTreeWidget(parent);
    view->setObjectName(name);
    view->setRootIsDecorated(false);
    view->setUniformRowHeights(true);
    // Selection and focus are off, so the table can only be read.
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setFocusPolicy(Qt::NoFocus);
    view->setHeaderLabels(headers);
    view->header()->setStretchLastSection(true);
    view->header()->setSectionsMovable(false);
    return view;
}

// The width of every column of `view` together, with its frame.
int columns_width(const QTreeWidget* view) {
    // Both sides of the frame count: the result is the width needed to show every column without
    // scrolling.
    int width = 2 * view->frameWidth();
    for (int c = 0; c < view->columnCount(); ++c) width += view->columnWidth(c);
    return width;
}

// Columns as wide as their contents; as high as its rows (at most `most`, more scroll), and a
// horizontal scroll bar when the columns do not fit into `width`.
void fit_rows(QTreeWidget* view, int most, int width) {
    // An empty table still gets one row's height; more than `most` rows scroll.
    const int rows = std::clamp(view->topLevelItemCount(), 1, most);
    // sizeHintForRow gives no positive height when there is no row, so the font height plus 4
    // stands in for a row.
    const int row = view->sizeHintForRow(0) > 0 ? view->sizeHintForRow(0)
                                                 : view->fontMetrics().height() + 4;
    // Example: a 24-pixel header, 3 rows of 20 and a 1-pixel frame give 24 + 60 + 2 + 2 = 88
    // pixels.
    int height = view->header()->sizeHint().height() + rows * row + 2 * view->frameWidth() + 2;
    if (columns_width(view) > width) {
        // Adds room for the horizontal scroll bar that appears when the columns are wider than
        // `width`.
        height += view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    }
    view->setFixedHeight(height);
}

}  // namespace

VerifyReportWindow::VerifyReportWindow(QWidget* parent, const PMVERIFY_REPORT& r)
    : QDialog(parent),
      disks_(table(this, QStringLiteral("verifyreport.disks"),
                   // Headings on two lines keep the table narrow enough for a small screen.
                   {QStringLiteral("Disk"), QStringLiteral("Block\nfiles"),
                    QStringLiteral("Rows\ncorrected"), QStringLiteral("Blocks\nunreadable"),
                    QStringLiteral("Bytes\naffected")})),
      damaged_(table(this, QStringLiteral("verifyreport.damaged"),
                     {QStringLiteral("Entry"), QStringLiteral("Disk"), QStringLiteral("Why")})),
      verdict_(new QLabel(verdict_text(r), this)) {
    setObjectName(QStringLiteral("verifyreport"));
    setWindowTitle(QStringLiteral("Corvane - Verify Report"));
    setWindowIcon(load_pmifc_icon(PMICON_MAIN));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto* layout = new QVBoxLayout(this);
    verdict_->setObjectName(QStringLiteral("verifyreport.verdict"));
    verdict_->setWordWrap(true);
    // The verdict is set in bold, and its width is measured later with that bold font.
    QFont bold = verdict_->font();
    bold.setBold(true);
    verdict_->setFont(bold);
    layout->addWidget(verdict_);

    QStringList heading;
    for (const std::string& line : opctl::pmverify_heading(r)) heading << QString::fromStdString(line);
    // The heading lines are joined into one label that can be selected with the mouse.
    auto* set = new QLabel(heading.join(u'\n'), this);
    set->setObjectName(QStringLiteral("verifyreport.set"));
    set->setWordWrap(true);
    set->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(set);

    for (const opctl::PMVERIFY_DISK& d : r.disk_reports) {
        auto* item = new QTreeWidgetItem(
            disks_, {QString::number(d.disk), QString::fromStdString(opctl::pmverify_block_files(d)),
                     count_text(d.rows_corrected), count_text(d.blocks_unreadable),
                     count_text(d.bytes_affected)});
        // Every cell of a disk row is right-aligned, the disk number too; the header items below
        // are aligned the same way, so headings sit over their numbers.
        for (int c = 0; c < disks_->columnCount(); ++c) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }
    for (int c = 0; c < disks_->columnCount(); ++c) {
        disks_->headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    }
    layout->addWidget(disks_);
    // The legend line appears only when at least one disk report has present false.
    if (std::any_of(r.disk_reports.begin(), r.disk_reports.end(),
                    [](const opctl::PMVERIFY_DISK& d) { return !d.present; })) {
        auto* unread = new QLabel(QStringLiteral("?: the disk was not read, as the entries checked "
                                                 "do not need it or it did not come."),
                                  this);
        unread->setObjectName(QStringLiteral("verifyreport.unread"));
        unread->setWordWrap(true);
        layout->addWidget(unread);
    }

    // With no damaged entries the title itself says none, and the table below is hidden.
    auto* damaged_title =
        new QLabel(r.damaged.empty() ? QStringLiteral("Entries that cannot be restored exactly: none")
                                     : QStringLiteral("Entries that cannot be restored exactly:"),
                   this);
    damaged_title->setObjectName(QStringLiteral("verifyreport.damagedtitle"));
    layout->addWidget(damaged_title);
    for (const opctl::PMVERIFY_DAMAGED& e : r.damaged) {
        auto* item = new QTreeWidgetItem(damaged_, {pmdlg_display_name(e.path.c_str()),
                                                    QString::number(e.disk),
                                                    QString::fromStdString(e.why)});
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        // The reason is also given as a tooltip, because a long reason may be cut at the column's
        // edge.
        item->setToolTip(2, item->text(2));
    }
    // The table is hidden while empty; it stays in the layout, which skips hidden widgets.
    damaged_->setVisible(!r.damaged.empty());
    layout->addWidget(damaged_);

    QStringList summary;
    for (const std::string& line : opctl::pmverify_summary(r)) summary << QString::fromStdString(line);
    auto* totals = new QLabel(summary.join(u'\n'), this);
    totals->setObjectName(QStringLiteral("verifyreport.summary"));
    totals->setWordWrap(true);
    totals->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(totals);
    layout->addStretch(1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->setObjectName(QStringLiteral("verifyreport.buttons"));
    // The Close button has the reject role, so it closes the dialog, which then deletes itself.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Wide enough for the tables and the reasons of the damaged entries, never wider than the
    // screen.
    const QFontMetrics metrics(font());
    const int margins = layout->contentsMargins().left() + layout->contentsMargins().right();
    // The set's lines and the verdict unbroken where the screen allows.
    int wanted = QFontMetrics(verdict_->font()).horizontalAdvance(verdict_->text());
    for (const QString& line : heading) wanted = std::max(wanted, metrics.horizontalAdvance(line));
    // Two average characters of slack keep a line from wrapping at its exact width.
    wanted += margins + metrics.averageCharWidth() * 2;
    for (QTreeWidget* view : {disks_, damaged_}) {
        // The columns are sized to their contents before columns_width reads them; the damaged
        // table counts only when it has entries, since otherwise it is hidden.
        for (int c = 0; c < view->columnCount(); ++c) view->resizeColumnToContents(c);
        if (!r.damaged.empty() || view == disks_) {
            wanted = std::max(wanted, columns_width(view) + margins + metrics.averageCharWidth() * 2);
        }
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Capped at nine tenths of the primary screen's available width: a 1920-pixel screen
        // allows 1728.
        wanted = std::min(wanted, screen->availableGeometry().width() * 9 / 10);
    }
    // The heights are fixed against the inner width the tables will get, so a scroll bar is
    // allowed for when their columns do not fit.
    fit_rows(disks_, 8, wanted - margins);
    // The disk table's columns share the width evenly rather than leaving it all to the last,
    // where an even share is as wide as the widest of them.
    int widest = 0;
    for (int c = 0; c < disks_->columnCount(); ++c) widest = std::max(widest, disks_->columnWidth(c));
    // Example: five columns, the widest 90 pixels, with a 1-pixel frame need 2 + 450 = 452 pixels;
    // if the inner width is at least that, every column stretches to an equal share.
    if (2 * disks_->frameWidth() + widest * disks_->columnCount() <= wanted - margins) {
        disks_->header()->setSectionResizeMode(QHeaderView::Stretch);
    }
    fit_rows(damaged_, 6, wanted - margins);
    // The height is what the layout needs at that width, wrapped labels included.
    resize(wanted, layout->totalHeightForWidth(wanted));
}

}  // namespace pm
