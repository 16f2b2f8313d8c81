/*
 * Implements the file filter dialog and the two drive dialogs on top of PmDialog. The filter
 * dialog copies the shared pmifc_filter_state into its fields when it opens and when Default is
 * pressed. apply() writes the fields back into that state and checks the date with
 * pmifc_filter_date. It then clears the selection of each target folder and selects again with
 * every line that get_pmifc_token reads from the pattern text. The drive dialog fills letters_
 * with one letter per list row, in row order, so accept() can map each highlighted row back to its
 * letter in the shared tree table.
 */
#include "pm/pmfilter.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/cvtime.h"
#include "opctl/pmport.h"
#include "opctl/pmtxt.h"
#include "pm/pmifc.h"
#include "pm/pmmain.h"

namespace pm {

using namespace opctl;

CCFILSET_HANDLE pmifc_current_dir_selected = nullptr;
// One instance for the whole run, so every FilterDialog starts from what the last one stored; its
// member defaults are what Default restores.
PMIFC_FILTER_STATE pmifc_filter_state;

namespace {

// Row ids of the filter template; rows 1 and 2 are its OK and Cancel buttons.
constexpr int kPatterns = 3001;
constexpr int kMonth = 3002;
constexpr int kDay = 3003;
constexpr int kYear = 3004;
constexpr int kDefault = 3005;
// Row id of the list in both drive templates, 3400 and 6600.
constexpr int kDriveList = 3401;
// The pattern text is cut to 4096 bytes before use.
constexpr ULONG kPatternLimit = 4096;
// Each pattern line is cut to 300 characters.
constexpr ULONG kTokenSize = 300;
// The years a timestamp holds.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2097;

// True for an empty string too; pmifc_filter_date refuses empty fields before it calls this.
bool digits_only(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Each pass copies one line. The loop repeats only when a pass copied nothing, which happens when
// only line ends were left before the terminator, so the next pass returns FALSE. Example: from
// "a.c  \r\n\r\nb.h" the first call gives "a.c" and leaves "\n\r\nb.h"; the second call skips the
// three line-end characters and gives "b.h".
BOOL get_pmifc_token(PCSZ* string, PSZ token, ULONG size) {
    ULONG i = 0;
    while (i == 0) {
        PCSZ s = *string;
        if (*s == '\0') return FALSE;
        while (*s == '\r' || *s == '\n') ++s;
        while (*s != '\r' && *s != '\n' && *s != '\0' && i < size) token[i++] = *s++;
        while (i > 1 && token[i - 1] == ' ') --i;
        // A full line of size characters puts the terminator at token[size], hence the size + 1
        // bytes.
        token[i] = '\0';
        // The line end, or after a cut line the first character that did not fit.
        if (*s != '\0') ++s;
        *string = s;
    }
    return TRUE;
}

BOOL date_pmifc_valid(UCHAR day, UCHAR month, USHORT year) {
    if (day < 1 || month < 1 || month > 12) return FALSE;
    UCHAR last = 31;
    if (month == 4 || month == 6 || month == 9 || month == 11) {
        last = 30;
    } else if (month == 2) {
        // Gregorian rule: 2000 gives 29 days, 1900 gives 28.
        last = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    }
    return day <= last ? TRUE : FALSE;
}

bool pmifc_filter_date(const std::string& day, const std::string& month, const std::string& year,
                       CVTIME_TIMESTAMP& midnight) {
    if (day.empty() || month.empty() || year.empty()) return false;
    // Digits only also shuts out the signs and blanks atoi would accept. With at most two digits
    // the day and month fit a UCHAR, and the year is range-checked before its USHORT cast.
    if (!digits_only(day + month + year) || day.size() > 2 || month.size() > 2 || year.size() > 4)
        return false;
    const int d = std::atoi(day.c_str());
    const int m = std::atoi(month.c_str());
    const int y = std::atoi(year.c_str());
    // Example: 31, 12, 2097 passes; 1, 1, 1969 and 1, 1, 2098 fail here; 29, 2, 2001 fails in
    // date_pmifc_valid.
    if (y < kFirstYear || y > kLastYear) return false;
    if (date_pmifc_valid(UCHAR(d), UCHAR(m), USHORT(y)) == FALSE) return false;
    // Hour, minute and second are zero, so the timestamp is the start of that day.
    encode_cvtime_timestamp(&midnight, 0, 0, 0, UCHAR(d), UCHAR(m), USHORT(y));
    return true;
}

// ---- File filters -------------------------------------------------------------------------------

FilterDialog::FilterDialog(QWidget* parent, CCFILSET_HANDLE folder,
                           std::vector<CCFILSET_HANDLE> roots)
    : PmDialog(PMDLG_FILTER, parent), folder_(folder), roots_(std::move(roots)) {
    // The same limits as the length tests of pmifc_filter_date.
    control_as<QLineEdit>(kMonth)->setMaxLength(2);
    control_as<QLineEdit>(kDay)->setMaxLength(2);
    control_as<QLineEdit>(kYear)->setMaxLength(4);
    show_state();
    connect(control_as<QPushButton>(1), &QPushButton::clicked, this, [this] { apply(); });
    connect(control_as<QPushButton>(2), &QPushButton::clicked, this, [this] { reject(); });
    // Default writes the defaults into the shared state at once, not only into the fields, so a
    // later Cancel does not bring the earlier state back.
    connect(control_as<QPushButton>(kDefault), &QPushButton::clicked, this, [this] {
        pmifc_filter_state = PMIFC_FILTER_STATE{};
        show_state();
    });
    control(kPatterns)->setFocus();
}

void FilterDialog::show_state() {
    control_as<QPlainTextEdit>(kPatterns)->setPlainText(
        QString::fromUtf8(pmifc_filter_state.sz_text.c_str()));
    control_as<QLineEdit>(kMonth)->setText(QString::fromStdString(pmifc_filter_state.sz_month));
    control_as<QLineEdit>(kDay)->setText(QString::fromStdString(pmifc_filter_state.sz_day));
    control_as<QLineEdit>(kYear)->setText(QString::fromStdString(pmifc_filter_state.sz_year));
}

int FilterDialog::apply() {
    std::string text = control_as<QPlainTextEdit>(kPatterns)->toPlainText().toStdString();
    if (text.size() > kPatternLimit) text.resize(kPatternLimit);
    // The fields are stored before the date is checked, so a refused entry is also what the dialog
    // shows when it is opened again.
    pmifc_filter_state.sz_text = text;
    pmifc_filter_state.sz_month = control_as<QLineEdit>(kMonth)->text().toStdString();
    pmifc_filter_state.sz_day = control_as<QLineEdit>(kDay)->text().toStdString();
    pmifc_filter_state.sz_year = control_as<QLineEdit>(kYear)->text().toStdString();
    CVTIME_TIMESTAMP midnight = 0;
    if (!pmifc_filter_date(pmifc_filter_state.sz_day, pmifc_filter_state.sz_month,
                           pmifc_filter_state.sz_year, midnight)) {
        char message[129];
        load_pmtxt_string(0, PMTXT_MSG_BADDATE, message, sizeof message);
        display_pmifc_message(PMTXT_TITLE_INVALIDENTRY, QString::fromUtf8(message),
                              MB_OK | MB_WARNING | MB_MOVEABLE);
        // Returning without done() leaves the dialog open for a correction.
        return 0;
    }
    const bool global = folder_ == nullptr;
    const std::vector<CCFILSET_HANDLE> targets =
        global ? roots_ : std::vector<CCFILSET_HANDLE>{folder_};
    // Every target is cleared once before any pattern is applied. The fatal error code tells the
    // global filter from the folder filter.
    for (CCFILSET_HANDLE target : targets) {
        if (deselect_ccfilset_dir(target) != 0)
            fatal_pmifc_error(PMTXT_MSG_FATAL, global ? 0x10029 : 0x10130);
    }
    // Zero-filled, with room for kTokenSize characters and the terminator get_pmifc_token writes.
    std::array<char, kTokenSize + 1> token{};
    // Patterns run in text order, and each pattern goes to every target before the next line is
    // read.
    for (PCSZ rest = text.c_str(); get_pmifc_token(&rest, token.data(), kTokenSize) != FALSE;) {
        for (CCFILSET_HANDLE target : targets) {
            if (select_ccfilset_dir(target, token.data(), midnight, 1) != 0) {
                fatal_pmifc_error(PMTXT_MSG_FATAL, global ? 0x1002A : 0x10131);
            }
        }
    }
    done(1);
    return 1;
}

// Ends with 2 without touching the shared state.
void FilterDialog::reject() { done(2); }

// ---- Drives -------------------------------------------------------------------------------------

DriveDialog::DriveDialog(QWidget* parent, PMIFC_TREES& trees, bool restore)
    : PmDialog(restore ? PMDLG_RESTOREDRIVE : PMDLG_DRIVES, parent), trees_(trees) {
    // Backup (3400) allows several highlighted rows, restore (6600) one.
    auto* list = control_as<QListWidget>(kDriveList);
    list->setSelectionMode(restore ? QAbstractItemView::SingleSelection
                                   : QAbstractItemView::MultiSelection);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The place text gets the list's inner width less a scroll bar and two average characters.
    // Each row's place is elided in the middle to what remains after its "X:   " prefix.
    const QFontMetrics metrics(list->font());
    // The room of a line beside a vertical scroll bar.
    const int room = list->width() - 2 * list->frameWidth() -
                     list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) -
                     2 * metrics.averageCharWidth();
    // Reading stops at the first zero or the end of the array.
    for (std::size_t i = 0; i < trees.pmifc_drive.size() && trees.pmifc_drive[i] != 0; ++i) {
        const char letter = char(trees.pmifc_drive[i]);
        letters_.push_back(UCHAR(letter));
        const QString place = pmifc_drive_place(letter);
        const QString name = QStringLiteral("%1:   ").arg(QChar(letter));
        auto* item =
            new QListWidgetItem(name + metrics.elidedText(place, Qt::ElideMiddle,
                                                          room - metrics.horizontalAdvance(name)),
                                list);
        item->setToolTip(place);
        item->setSelected(true);
        // NoUpdate moves the current item without changing the selection, so earlier rows stay
        // highlighted.
        list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    }
    // In the restore dialog this makes the last drive the current, highlighted row.
    if (restore && list->count() > 0) list->setCurrentRow(list->count() - 1);
    connect(control_as<QPushButton>(1), &QPushButton::clicked, this, [this] { accept(); });
    connect(control_as<QPushButton>(2), &QPushButton::clicked, this, [this] { reject(); });
    list->setFocus();
}

void DriveDialog::accept() {
    auto* list = control_as<QListWidget>(kDriveList);
    LONG n = 0;
    // Highlighted letters are packed to the front in row order, and entries past n keep their old
    // values. Example: rows C, D, E with D not highlighted give pmifc_drive starting C, E and
    // pmifc_tree_num 2.
    for (int row = 0; row < list->count() && std::size_t(row) < letters_.size(); ++row) {
        if (list->item(row)->isSelected())
            trees_.pmifc_drive[std::size_t(n++)] = letters_[std::size_t(row)];
    }
    trees_.pmifc_tree_num = n;
    done(1);
}

// Both the count and the first tree pointer are cleared, so the caller sees no drive.
void DriveDialog::reject() {
    trees_.pmifc_tree_num = 0;
    trees_.pmifc_tree[0] = nullptr;
    done(2);
}

}  // namespace pm
