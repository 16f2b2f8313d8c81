// The selection windows and the filter and drive dialogs: drives picked for a backup and for a
// restore, selecting by hand in the tree and folder windows (icons and the title's total follow),
// the folder views, the details columns, the folder commands without a current record, the
// filters by patterns and date with the invalid dates refused, and nothing dropped on a window.
#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTest>
#include <QTreeView>
#include <array>
#include <fstream>

#include "backup/ccback.h"
#include "core/cvtime.h"
#include "pm/pmcnr.h"
#include "pm/pmfilter.h"
#include "pm/pmmain.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;

namespace {

// Returns a timestamp at 12:00:00 on the given day, so a file stamped on the filter's own day lies
// after that day's midnight (the value pmifc_filter_date gives, as checked in tokensAndDates) and
// passes the date filter, as report.doc does below.
CVTIME_TIMESTAMP stamp(USHORT year, UCHAR month, UCHAR day) {
    CVTIME_TIMESTAMP value = 0;
    // The arguments run hour, minute, second, day, month, year, the same order
    // decode_cvtime_timestamp uses to hand them back in tokensAndDates.
    encode_cvtime_timestamp(&value, 12, 0, 0, day, month, year);
    return value;
}

// Inserts a file under `dir` with all three times set to `written` and both size arguments set to
// `size`, and returns the handle the insert wrote through its out parameter. The handle starts as
// nullptr.
CCFILSET_HANDLE add_file(CCFILSET_HANDLE dir, const char* name, ULONG size,
                         CVTIME_TIMESTAMP written = 0, ULONG attrib = 0x20) {
    CCFILSET_HANDLE file = nullptr;
    insert_ccfilset_file(dir, name, attrib, written, written, written, size, size, 0, nullptr, 0,
                         &file);
    return file;
}

// Inserts a folder under `dir` with zero times and sizes, and returns the handle written through
// the out parameter.
CCFILSET_HANDLE add_dir(CCFILSET_HANDLE dir, const char* name) {
    CCFILSET_HANDLE sub = nullptr;
    insert_ccfilset_dir(dir, name, 0x10, 0, 0, 0, 0, 0, 0, nullptr, 0, &sub);
    return sub;
}

// Searches only the direct children of `dir`, in list order, for an exact, case-sensitive name
// (strcmp). Returns nullptr when none matches, so "new.txt" and "NEW.TXT" are different nodes
// here.
CCFILSET_HANDLE child(CCFILSET_HANDLE dir, const char* name) {
    for (CCFILSET_HANDLE node = dir->DirInfo->Files; node != nullptr; node = node->Next) {
        if (std::strcmp(node->Name, name) == 0) return node;
    }
    return nullptr;
}

// A main window at the selection stage of a backup over `trees` (one per drive from C:).
struct Selection {
    // Slot i gets tree i and drive letter 'C' + i, so two roots become C: and D:. SETSTATE runs
    // before SHOWTREES, so the trees arrive in the same stage a backup scan leaves behind, at
    // READTREE for a backup.
    explicit Selection(std::vector<CCFILSET_HANDLE> roots) : window(operations) {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            window.trees().pmifc_tree[i] = roots[i];
            window.trees().pmifc_drive[i] = UCHAR('C' + i);
        }
        window.trees().pmifc_tree_num = LONG(roots.size());
        window.send_user_message(PMIFC_MSG_SETSTATE, PMIFC_STAGE_READTREE, PMIFC_OP_BACKUP);
        window.send_user_message(PMIFC_MSG_SHOWTREES);
        // Read only after SHOWTREES, because that message is what brings up the tree window;
        // before it, tree_window() is null, as the drive dialog test checks.
        tree = window.tree_window();
    }
    // The tree window is destroyed before the trees it shows.
    ~Selection() {
        window.send_user_message(PMIFC_MSG_DESTROYTREEWIN);
        window.send_user_message(PMIFC_MSG_DESTROYTREES);
    }
    // The tree window's index of `node`, opening the folders on its way.
    QModelIndex index_of(CCFILSET_HANDLE node) {
        PmcnrTreeModel* model = tree->model();
        std::vector<CCFILSET_HANDLE> path;
        // Builds the path from the root down to `node` by walking Parent links and inserting each
        // one at the front. For B.TXT under C:\DOCS the path is [C: root, DOCS, B.TXT].
        for (CCFILSET_HANDLE n = node; n != nullptr; n = n->Parent) path.insert(path.begin(), n);
        QModelIndex at;
        // Goes down one level for each path step. rowCount on the current index is what opens that
        // level. If a step is not found, `at` stays on the last match, so the result is the
        // deepest ancestor found, or an invalid index when even the root is missing.
        for (CCFILSET_HANDLE step : path) {
            for (int row = 0; row < model->rowCount(at); ++row) {
                const QModelIndex candidate = model->index(row, 0, at);
                if (model->record_of(candidate)->node == step) {
                    at = candidate;
                    break;
                }
            }
        }
        return at;
    }
    // Compares by the icon's cacheKey, so a test can see that the decoration was replaced after a
    // selection change without comparing pixels.
    qint64 icon_key(CCFILSET_HANDLE node) {
        return tree->model()->data(index_of(node), Qt::DecorationRole).value<QIcon>().cacheKey();
    }

    // Declared before `window`, which takes it by reference. It is therefore built first and
    // destroyed after the window.
    pmtest::FakeOperations operations;
    MainWindow window;
    TreeWindow* tree = nullptr;
};

// Clicks row `row` of `view` (on its column `column`).
void click(QAbstractItemView* view, int row, int column) {
    // scrollTo comes first because visualRect of a row scrolled out of sight lies outside the
    // viewport, and the click would miss it.
    const QModelIndex index = view->model()->index(row, column);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

}  // namespace

class PmSelect : public QObject {
    Q_OBJECT

  private slots:
    // init_heaps checks InitCalled, so the heaps and the message log are set up only once, however
    // many test programs share the helper.
    void initTestCase() { pmtest::init_heaps(); }
    // pmifc_folderview is global, and viewsAndDetails switches it to the icon view. Each test
    // starts again from the details view so that folder windows open with both details panes.
    void init() { pmifc_folderview = PMCNR_VIEW_DETAILS; }

    void tokensAndDates() {
        struct Token {
            const char* text;
            ULONG size;
            std::vector<std::string> tokens;
        };
        // CR/LF separates tokens and trailing blanks are dropped. An empty text, or one of only
        // line breaks, gives no token. A line of three blanks gives a single blank. With a size of
        // 4, "ABCDEFG" gives ABCD and then FG, with E not kept.
        const std::array<Token, 5> tokens = {{
            {"*.DOC\r\n*.TXT  ", 300, {"*.DOC", "*.TXT"}},
            {"", 300, {}},
            {"\r\n\r\n", 300, {}},
            {"   ", 300, {" "}},
            {"ABCDEFG", 4, {"ABCD", "FG"}},
        }};
        for (const Token& t : tokens) {
            std::vector<std::string> got;
            // 301 bytes hold the largest size in the table (300 characters) plus the terminator.
            char token[301];
            // Each call moves `rest` past the token it copied and returns FALSE once nothing is
            // left.
            for (PCSZ rest = t.text; get_pmifc_token(&rest, token, t.size) != FALSE;)
                got.emplace_back(token);
            QCOMPARE(got, t.tokens);
        }
        struct Date {
            const char *day, *month, *year;
            bool valid;
        };
        // The calendar, and the dates the timestamps cannot hold: 1969 used to wrap to 2097,
        // 2098 to 1970, year 0 to 2048, and an empty field passed.
        const std::array<Date, 14> dates = {{
            {"29", "2", "2000", true},
            {"29", "2", "1900", false},
            {"29", "2", "1996", true},
            {"29", "2", "1997", false},
            {"31", "4", "2000", false},
            {"1", "13", "2000", false},
            {"", "1", "2000", false},
            {"1", "", "2000", false},
            {"1", "1", "", false},
            {"1", "1", "19a7", false},
            {"31", "12", "1969", false},
            {"1", "1", "2098", false},
            {"1", "1", "0", false},
            {"31", "12", "2097", true},
        }};
        // Each row is checked on its own, and a failure prints it as month/day/year. The table's
        // edges are 1969 and 2098 refused and 2097 accepted. 1900 is refused and 2000 accepted,
        // because a century year is a leap year only when divisible by 400.
        for (const Date& d : dates) {
            CVTIME_TIMESTAMP midnight = 0;
            QVERIFY2(pmifc_filter_date(d.day, d.month, d.year, midnight) == d.valid,
                     qPrintable(QStringLiteral("%1/%2/%3").arg(d.month, d.day, d.year)));
        }
        // Hour, minute and second start at 9, so a decode that left them untouched could not pass
        // for the 00:00:00 expected below.
        CVTIME_TIMESTAMP midnight = 0;
        QVERIFY(pmifc_filter_date("2", "3", "2001", midnight));
        UCHAR hour = 9, min = 9, sec = 9, day = 0, month = 0;
        USHORT year = 0;
        decode_cvtime_timestamp(midnight, &hour, &min, &sec, &day, &month, &year);
        // Packing the six fields into one array lets a single QCOMPARE show every field when the
        // check fails.
        const std::array<int, 6> fields = {hour, min, sec, day, month, year};
        const std::array<int, 6> expected = {0, 0, 0, 2, 3, 2001};
        QCOMPARE(fields, expected);
    }

    void backupDrivesAreChosenInTheDriveDialog() {
        const auto home = pmtest::scratch(QStringLiteral("drives"));
        // C: is already bound by scratch(), so the dialog lists C:, D: and E:.
        for (const char* name : {"d", "e"}) std::filesystem::create_directories(home / name);
        platform::DriveTable::instance().bind_drive('D', (home / "d").string());
        platform::DriveTable::instance().bind_drive('E', (home / "e").string());
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);

        // Every drive starts highlighted, each named with its folder; D: is left out.
        QStringList shown;
        int highlighted = 0;
        // Runs once the modal dialog is up. It records each row as "text|tooltip", counts the
        // highlighted rows, clicks row 1 (D:) to take it out, and presses the button named
        // dlg3400.1.
        pmtest::when_shown(QStringLiteral("dlg3400"), [&](QDialog& dialog) {
            auto* list = dialog.findChild<QListWidget*>(QStringLiteral("dlg3400.3401"));
            for (int row = 0; row < list->count(); ++row) {
                shown << list->item(row)->text() + u'|' + list->item(row)->toolTip();
                highlighted += list->item(row)->isSelected() ? 1 : 0;
            }
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualItemRect(list->item(1)).center());
            dialog.findChild<QPushButton*>(QStringLiteral("dlg3400.1"))->click();
        });
        // command() blocks in the dialog's own event loop, which is where the timer from
        // when_shown fires.
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QCOMPARE(shown.size(), 3);
        QVERIFY(shown[0].startsWith(QStringLiteral("C:")));
        QVERIFY(shown[0].endsWith(u'|' + QString::fromStdString((home / "c").string())));
        QCOMPARE(highlighted, 3);
        // D: was clicked off, so two trees remain, in drive order C: then E:.
        QCOMPARE(window.trees().pmifc_tree_num, LONG(2));
        QCOMPARE(window.trees().pmifc_drive[0], UCHAR('C'));
        QCOMPARE(window.trees().pmifc_drive[1], UCHAR('E'));
        // The fake scan runs on a worker thread, so right after the dialog the window waits at
        // READTREE with its wait window shown.
        QCOMPARE(window.stage(), PMIFC_STAGE_READTREE);
        QVERIFY(window.wait_window() != nullptr);
        // The scan's message brings the tree window with both drives.
        QTRY_VERIFY(window.tree_window() != nullptr);
        QVERIFY(window.wait_window() == nullptr);
        QCOMPARE(window.tree_window()->model()->rowCount(), 2);
        QCOMPARE(window.stage(), PMIFC_STAGE_SELECT);
        // Start with nothing selected says so and stays.
        window.command(PMIFC_CMD_BACKUP_START);
        QVERIFY(boxes.saw(QStringLiteral("No files are selected")));
        QCOMPARE(window.stage(), PMIFC_STAGE_SELECT);
        // Queues Yes for the cancel confirmation. Without it, BoxRecorder would take the cautious
        // button and the cancel would not happen.
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_BACKUP_CANCEL);
        QTRY_COMPARE(window.trees().pmifc_tree_num, LONG(0));
        // Waits for the earlier worker before the next scan, so the scan counts and trees below
        // come from one run only.
        operations.join();

        // The window's close button acts as OK; Esc cancels and nothing is scanned.
        pmtest::when_shown(QStringLiteral("dlg3400"), [](QDialog& dialog) { dialog.close(); });
        window.command(PMIFC_CMD_BACKUP_SELECT);
        // Closing takes all three highlighted drives at once. The stage reaches SELECT only after
        // the posted message, hence the QTRY.
        QCOMPARE(window.trees().pmifc_tree_num, LONG(3));
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_BACKUP_CANCEL);
        QTRY_COMPARE(window.trees().pmifc_tree_num, LONG(0));
        operations.join();
        // The scan count is kept so Esc can be shown to start no scan at all.
        const int scans = operations.scans;
        pmtest::when_shown(QStringLiteral("dlg3400"),
                           [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QCOMPARE(operations.scans, scans);
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
        QCOMPARE(window.trees().pmifc_tree_num, LONG(0));
        // Esc also leaves the continue flag down and the stage at IDLE.
        QCOMPARE(pmifc_continue_flag.load(), FALSE);
    }

    void theRestoreDriveIsOneChoice() {
        const auto home = pmtest::scratch(QStringLiteral("restoredrive"));
        std::filesystem::create_directories(home / "d");
        platform::DriveTable::instance().bind_drive('D', (home / "d").string());
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        QStringList preset;
        // `preset` records what was selected before the click, so the check can show which drive
        // the dialog picked by itself.
        pmtest::when_shown(QStringLiteral("dlg6600"), [&](QDialog& dialog) {
            auto* list = dialog.findChild<QListWidget*>(QStringLiteral("dlg6600.3401"));
            for (QListWidgetItem* item : list->selectedItems()) preset << item->text();
            QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
            // Clicking row 0 (C:) replaces the preset D: because the list allows only one
            // selection. Return then presses the default button.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualItemRect(list->item(0)).center());
            QTest::keyClick(&dialog, Qt::Key_Return);  // the default button
        });
        window.command(PMIFC_CMD_RESTORE_SELECT);
        QCOMPARE(preset.size(), 1);
        QVERIFY(preset[0].startsWith(QStringLiteral("D:")));  // the last drive
        // The fake records the drive passed to create_pmrest_tree, so this shows C: reached the
        // restore scan.
        QCOMPARE(operations.restore_drive, UCHAR('C'));
        // A restore reads a single tree, for the one drive chosen.
        QCOMPARE(window.trees().pmifc_tree_num, LONG(1));
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        QCOMPARE(window.operation(), PMIFC_OP_RESTORE);
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_RESTORE_CANCEL);
        QTRY_COMPARE(window.trees().pmifc_tree_num, LONG(0));
        operations.join();
    }

    void selectingByHandFollowsInIconsAndTitle() {
        pmtest::scratch(QStringLiteral("byhand"));
        pmtest::BoxRecorder boxes;
        CCFILSET_HANDLE c = pmtest::make_tree();  // DOCS (A.TXT 1000, B.TXT 2000), README 300
        CCFILSET_HANDLE d = pmtest::make_tree();
        Selection s({c, d});
        TreeWindow* tree = s.tree;
        QVERIFY(tree != nullptr);
        // Each make_tree drive holds 1000 + 2000 + 300 = 3,300 bytes. Nothing is selected yet.
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 0 Total Bytes Selected"));
        CCFILSET_HANDLE docs = child(c, "DOCS");

        // Select folder on the drive record selects the drive; the title sums over all drives.
        const qint64 drive_before = s.icon_key(c);
        // Making the drive record current also sets pmifc_current_dir_selected, which the folder
        // commands act on.
        tree->view()->setCurrentIndex(s.index_of(c));
        QCOMPARE(pmifc_current_dir_selected, c);
        tree->menu_action(PMCNR_CMD_SELECTFOLDER)->trigger();
        QCOMPARE(c->Selected, CCFILSET_SELECTED);
        QVERIFY(s.icon_key(c) != drive_before);
        // Only C: is selected: 1000 + 2000 + 300 = 3,300.
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 3,300 Total Bytes Selected"));
        tree->view()->setCurrentIndex(s.index_of(child(d, "DOCS")));
        QTest::keyClick(tree->view(), Qt::Key_Space);  // Space toggles the current folder
        // D:'s DOCS adds 1000 + 2000, giving 6,300. The second Space takes those 3,000 bytes away
        // again.
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 6,300 Total Bytes Selected"));
        QTest::keyClick(tree->view(), Qt::Key_Space);
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 3,300 Total Bytes Selected"));

        // Enter opens the folder window once; again it only comes to the front.
        tree->view()->setCurrentIndex(s.index_of(docs));
        QTest::keyClick(tree->view(), Qt::Key_Return);
        FolderWindow* folder = tree->folder_window(docs);
        QVERIFY(folder != nullptr);
        QCOMPARE(folder->windowTitle(), QStringLiteral("C:\\DOCS"));
        // open_folder on an already open folder returns the same window. The tree marks an open
        // folder with a bold font.
        QCOMPARE(tree->open_folder(s.index_of(docs)), folder);
        QCOMPARE(tree->model()->data(s.index_of(docs), Qt::FontRole).value<QFont>().bold(), true);
        // The folder window's row selection follows the node states: both files were selected with
        // the drive.
        QCOMPARE(folder->selection()->selectedRows().size(), 2);

        // A click toggles one file off: the folder and the drive become partly selected.
        folder->show();
        QVERIFY(QTest::qWaitForWindowExposed(folder));
        const qint64 docs_before = s.icon_key(docs);
        QSignalSpy changes(tree->model(), &QAbstractItemModel::dataChanged);
        // The click goes to the right details pane on Size, because that pane hides Name. Row 1 is
        // B.TXT, as the next check shows.
        click(folder->details_right(), 1, PmcnrFolderModel::Size);
        QCOMPARE(child(docs, "B.TXT")->Selected, CCFILSET_NOT_SELECTED);
        QCOMPARE(docs->Selected, CCFILSET_PART_SELECTED);
        QCOMPARE(c->Selected, CCFILSET_PART_SELECTED);
        QVERIFY(s.icon_key(docs) != docs_before);
        QCOMPARE(changes.size(), 2);  // the folder's row and the drive's row, nothing else
        // 3,300 - 2,000 = 1,300.
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 1,300 Total Bytes Selected"));
        // The left pane drops the row too, since both panes follow the same selection.
        QVERIFY(!folder->details_left()->selectionModel()->isSelected(
            folder->model()->index(1, PmcnrFolderModel::Name)));
        // Space toggles the current file; the icon view's click toggles too, the whole row with it.
        folder->selection()->setCurrentIndex(folder->model()->index(0, PmcnrFolderModel::Name),
                                             QItemSelectionModel::NoUpdate);
        QTest::keyClick(folder->details_left(), Qt::Key_Space);
        QCOMPARE(child(docs, "A.TXT")->Selected, CCFILSET_NOT_SELECTED);
        QCOMPARE(docs->Selected, CCFILSET_NOT_SELECTED);
        // With A.TXT off, only README (300) is left. DOCS has no file selected, so it becomes
        // NOT_SELECTED.
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 300 Total Bytes Selected"));
        // The Menu key opens the folder's context menu.
        QTest::keyClick(folder->details_left(), Qt::Key_Menu);
        QVERIFY(folder->context_menu()->isVisible());
        folder->context_menu()->hide();
        folder->set_view(PMCNR_VIEW_ICON);
        // In the icon view a click on B.TXT selects the node and its whole row in the shared
        // selection.
        click(folder->icon_view(), 1, PmcnrFolderModel::Name);
        QCOMPARE(child(docs, "B.TXT")->Selected, CCFILSET_SELECTED);
        QVERIFY(folder->selection()->isRowSelected(1, {}));
        // Select folder in the tree window shows in the open folder window.
        tree->view()->setCurrentIndex(s.index_of(docs));
        // Selecting the folder from the tree also selects both rows in the open folder window.
        tree->command(PMCNR_CMD_SELECTFOLDER);
        QCOMPARE(folder->selection()->selectedRows().size(), 2);
        folder->close();
        // Closing is not immediate, so the check waits until the tree no longer lists the window.
        // The bold font then goes away.
        QTRY_VERIFY(tree->folder_window(docs) == nullptr);
        QCOMPARE(tree->model()->data(s.index_of(docs), Qt::FontRole).isValid(), false);
    }

    void folderCommandsNeedACurrentRecord() {
        pmtest::scratch(QStringLiteral("norecord"));
        pmtest::BoxRecorder boxes;
        CCFILSET_HANDLE c = pmtest::make_tree();
        Selection s({c});
        TreeWindow* tree = s.tree;
        // With no current record, Select and Deselect folder are disabled and the command does
        // nothing. Global filters does not need a current record.
        tree->view()->setCurrentIndex({});
        QVERIFY(!tree->menu_action(PMCNR_CMD_SELECTFOLDER)->isEnabled());
        QVERIFY(!tree->menu_action(PMCNR_CMD_DESELECTFOLDER)->isEnabled());
        tree->command(PMCNR_CMD_SELECTFOLDER);
        QCOMPARE(c->Selected, CCFILSET_NOT_SELECTED);
        QVERIFY(tree->menu_action(PMCNR_CMD_GLOBALFILTERS)->isEnabled());
        // The context menu on a record makes it current; its default item is the one that
        // changes the record's state. Shift+F10 opens it at the current record.
        CCFILSET_HANDLE docs = child(c, "DOCS");
        // The context menu on DOCS makes it current. Because DOCS is not selected, the default
        // item is Select folder.
        tree->show_context_menu(s.index_of(docs), tree->mapToGlobal(QPoint(10, 10)));
        QCOMPARE(tree->context_menu()->defaultAction(), tree->menu_action(PMCNR_CMD_SELECTFOLDER));
        QVERIFY(tree->menu_action(PMCNR_CMD_SELECTFOLDER)->isEnabled());
        tree->context_menu()->hide();
        // Marks DOCS selected in the fileset directly. The next menu then offers Deselect folder
        // as its default.
        select_ccfilset_dir(docs, nullptr, 0, 1);
        QTest::keyClick(tree->view(), Qt::Key_F10, Qt::ShiftModifier);
        QVERIFY(tree->context_menu()->isVisible());
        QCOMPARE(tree->context_menu()->defaultAction(),
                 tree->menu_action(PMCNR_CMD_DESELECTFOLDER));
        tree->context_menu()->hide();
    }

    void viewsAndDetails() {
        const auto home = pmtest::scratch(QStringLiteral("views"));
        pmtest::BoxRecorder boxes;
        // A real scan: a read-only dotfile, and a file of more than 2 GiB (sparse).
        std::ofstream(home / "c" / ".profile") << "x";
        ::chmod((home / "c" / ".profile").c_str(), 0444);
        {
            std::ofstream big(home / "c" / "BIG.IMG");
            // Seeking to 3,000,000,000 and writing one byte makes the file 3,000,000,001 bytes,
            // past what a signed 32-bit value holds.
            big.seekp(3'000'000'000LL);
            big.put('\0');
        }
        CCFILSET_HANDLE c = nullptr;
        create_ccfilset_dirtree(&c);
        // A real build on C: scans the scratch folder bound to C: by scratch().
        QCOMPARE(ccback_set_default_drive('C'), CCBACK_RET(0));
        QCOMPARE(ccback_build(c), CCBACK_RET(0));
        Selection s({c});
        TreeWindow* tree = s.tree;
        FolderWindow* folder = tree->open_folder(s.index_of(c));
        PmcnrFolderModel* model = folder->model();
        QCOMPARE(model->rowCount(), 2);
        QStringList titles;
        for (int column = 0; column < PmcnrFolderModel::kColumns; ++column) {
            titles << model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
        }
        QCOMPARE(titles, QStringList({"Icon", "Name", "Size", "Last write date", "Last write time",
                                      "Last access date", "Last access time", "Creation date",
                                      "Creation time", "Flags"}));
        // The split stands after "Name", at 150 pixels.
        QVERIFY(!folder->details_left()->isColumnHidden(PmcnrFolderModel::Name));
        QVERIFY(folder->details_left()->isColumnHidden(PmcnrFolderModel::Size));
        QVERIFY(folder->details_right()->isColumnHidden(PmcnrFolderModel::Name));
        QCOMPARE(static_cast<QSplitter*>(folder->details_left()->parentWidget())->sizes().value(0),
                 150);
        // The rows are not assumed to come in any order, so the dotfile's row is looked up first.
        int profile = model->node(0)->Name == std::string(".profile") ? 0 : 1;
        QCOMPARE(
            model->data(model->index(profile, PmcnrFolderModel::Flags), Qt::DisplayRole).toString(),
            QStringLiteral("RAH-"));
        QCOMPARE(model->data(model->index(1 - profile, PmcnrFolderModel::Size), Qt::DisplayRole)
                     .toString(),
                 QStringLiteral("3,000,000,001"));
        // Totals above 2 GiB stay whole in the title.
        tree->command(PMCNR_CMD_SELECTFOLDER);
        QCOMPARE(tree->title(),
                 QStringLiteral("Selection Window - 3,000,000,002 Total Bytes Selected"));

        // Views switch from the menu; a folder opened later uses the view chosen last.
        folder->menu_action(PMCNR_CMD_TEXTVIEW)->trigger();
        QCOMPARE(folder->current_view(), PMCNR_VIEW_TEXT);
        // Action 1 of the context menu is the icon view. Choosing it also updates the global
        // pmifc_folderview, which init() resets before each test.
        folder->context_menu()->actions().at(1)->trigger();  // Icon view
        QCOMPARE(folder->current_view(), PMCNR_VIEW_ICON);
        QCOMPARE(pmifc_folderview, PMCNR_VIEW_ICON);
        folder->close();
        QTRY_VERIFY(tree->folder_window(c) == nullptr);
        // The reopened window takes the global view and checks the matching menu item.
        FolderWindow* again = tree->open_folder(s.index_of(c));
        QCOMPARE(again->current_view(), PMCNR_VIEW_ICON);
        QVERIFY(again->menu_action(PMCNR_CMD_ICONVIEW)->isChecked());

        // Nothing is dropped on either window.
        QMimeData files;
        files.setUrls(
            {QUrl::fromLocalFile(QString::fromStdString((home / "c" / "BIG.IMG").string()))});
        for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(tree->view()),
                                        static_cast<QAbstractItemView*>(again->details_left()),
                                        static_cast<QAbstractItemView*>(again->details_right()),
                                        again->icon_view(), again->text_view()}) {
            QVERIFY(!view->viewport()->acceptDrops());
            // A drag carrying a local file is offered to each viewport. None of them accepts
            // drops, and none accepts the enter event.
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, &files,
                                  Qt::LeftButton, {});
            QCoreApplication::sendEvent(view->viewport(), &enter);
            QVERIFY(!enter.isAccepted());
        }
        ::chmod((home / "c" / ".profile").c_str(), 0644);
    }

    void filtersSelectByPatternsAndDate() {
        pmtest::scratch(QStringLiteral("filters"));
        pmtest::BoxRecorder boxes;
        // Layout: C:\DOCS holds new.txt 10 (2001), OLD.TXT 20 (1999), report.doc 30 (2000-01-01)
        // and image.png 40 (2005). C: also holds top.txt 50 (2003), and D: holds other.doc 60
        // (2004).
        CCFILSET_HANDLE c = nullptr, d = nullptr;
        create_ccfilset_dirtree(&c);
        create_ccfilset_dirtree(&d);
        CCFILSET_HANDLE docs = add_dir(c, "DOCS");
        add_file(docs, "new.txt", 10, stamp(2001, 5, 1));
        add_file(docs, "OLD.TXT", 20, stamp(1999, 5, 1));
        add_file(docs, "report.doc", 30, stamp(2000, 1, 1));
        add_file(docs, "image.png", 40, stamp(2005, 1, 1));
        add_file(c, "top.txt", 50, stamp(2003, 1, 1));
        add_file(d, "other.doc", 60, stamp(2004, 1, 1));
        Selection s({c, d});
        TreeWindow* tree = s.tree;
        // Clears the filter state left by earlier runs, so the dialog starts from its defaults
        // ("*.*" and 1970).
        pmifc_filter_state = PMIFC_FILTER_STATE{};

        // The global filter: two patterns (one with trailing blanks) and a date, over both trees.
        {
            // A null folder makes this the global filter over every tree. Control 3001 holds the
            // patterns, and 3002, 3003 and 3004 hold month, day and year.
            FilterDialog dialog(tree, nullptr, tree->model()->trees());
            QCOMPARE(dialog.control_as<QPlainTextEdit>(3001)->toPlainText(), QStringLiteral("*.*"));
            QCOMPARE(dialog.control_as<QLineEdit>(3004)->text(), QStringLiteral("1970"));
            dialog.control_as<QPlainTextEdit>(3001)->setPlainText(
                QStringLiteral("*.TXT\n*.doc   \n"));
            dialog.control_as<QLineEdit>(3002)->setText(QStringLiteral("1"));
            dialog.control_as<QLineEdit>(3003)->setText(QStringLiteral("1"));
            dialog.control_as<QLineEdit>(3004)->setText(QStringLiteral("2000"));
            QCOMPARE(dialog.control_as<QLineEdit>(3004)->maxLength(), 4);
            QCOMPARE(dialog.apply(), 1);
            QCOMPARE(dialog.result(), 1);
        }
        tree->refresh();
        // Patterns match regardless of case (*.TXT takes new.txt), and "*.doc   " still matches.
        // OLD.TXT is older than 1 January 2000, and image.png matches no pattern.
        QCOMPARE(child(docs, "new.txt")->Selected, CCFILSET_SELECTED);
        QCOMPARE(child(docs, "OLD.TXT")->Selected, CCFILSET_NOT_SELECTED);  // too old
        QCOMPARE(child(docs, "report.doc")->Selected, CCFILSET_SELECTED);   // on the day
        QCOMPARE(child(docs, "image.png")->Selected, CCFILSET_NOT_SELECTED);
        QCOMPARE(child(c, "top.txt")->Selected, CCFILSET_SELECTED);
        QCOMPARE(child(d, "other.doc")->Selected, CCFILSET_SELECTED);
        // 10 + 30 + 50 + 60 = 150.
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 150 Total Bytes Selected"));

        // The invalid dates are refused with the box, the dialog stays open and nothing changes.
        const std::array<std::array<const char*, 3>, 5> bad = {{{"1", "1", "1969"},
                                                                {"1", "1", "2098"},
                                                                {"1", "1", ""},
                                                                {"1", "1", "0"},
                                                                {"4", "31", "2000"}}};
        // Each entry is month, day, year, so {"4", "31", "2000"} is 31 April.
        for (const auto& [month, day, year] : bad) {
            FilterDialog dialog(tree, docs, tree->model()->trees());
            dialog.control_as<QPlainTextEdit>(3001)->setPlainText(QStringLiteral("*.png"));
            dialog.control_as<QLineEdit>(3002)->setText(QString::fromLatin1(month));
            dialog.control_as<QLineEdit>(3003)->setText(QString::fromLatin1(day));
            dialog.control_as<QLineEdit>(3004)->setText(QString::fromLatin1(year));
            boxes.boxes.clear();
            dialog.show();
            // Button 1 is OK. It shows the box and keeps the dialog open instead of applying.
            dialog.control_as<QPushButton>(1)->click();
            QCOMPARE(boxes.boxes.size(), std::size_t(1));
            QCOMPARE(boxes.boxes[0].text, QStringLiteral("The date is invalid as entered."));
            QVERIFY(dialog.isVisible());
            QCOMPARE(child(docs, "image.png")->Selected, CCFILSET_NOT_SELECTED);
            QCOMPARE(child(docs, "new.txt")->Selected, CCFILSET_SELECTED);
            dialog.reject();
            // reject() leaves result 2, against the 1 an applied dialog gives.
            QCOMPARE(dialog.result(), 2);
        }
        // What was typed last comes back in the next dialog; the folder filter clears only its
        // folder.
        {
            FilterDialog dialog(tree, docs, tree->model()->trees());
            // The refused values come back: the last loop typed "*.png" and day 31.
            QCOMPARE(dialog.control_as<QPlainTextEdit>(3001)->toPlainText(),
                     QStringLiteral("*.png"));
            QCOMPARE(dialog.control_as<QLineEdit>(3003)->text(), QStringLiteral("31"));
            dialog.control_as<QLineEdit>(3002)->setText(QStringLiteral("12"));
            dialog.control_as<QLineEdit>(3003)->setText(QStringLiteral("31"));
            dialog.control_as<QLineEdit>(3004)->setText(QStringLiteral("2004"));
            dialog.show();
            // Closing is taken as OK and applies 31 December 2004 with *.png to DOCS only.
            dialog.close();  // the close button acts as OK
            QCOMPARE(dialog.result(), 1);
        }
        // image.png (2005) now passes. new.txt fails the pattern, while top.txt and other.doc,
        // outside DOCS, keep their state.
        QCOMPARE(child(docs, "image.png")->Selected, CCFILSET_SELECTED);
        QCOMPARE(child(docs, "new.txt")->Selected, CCFILSET_NOT_SELECTED);
        QCOMPARE(child(c, "top.txt")->Selected, CCFILSET_SELECTED);
        QCOMPARE(child(d, "other.doc")->Selected, CCFILSET_SELECTED);
        // Default shows the first values again without applying them; an empty pattern list
        // selects nothing.
        {
            FilterDialog dialog(tree, nullptr, tree->model()->trees());
            // Button 3005 restores "*.*" and day 1 in the fields only; the nodes keep their state
            // until apply.
            dialog.control_as<QPushButton>(3005)->click();
            QCOMPARE(dialog.control_as<QPlainTextEdit>(3001)->toPlainText(), QStringLiteral("*.*"));
            QCOMPARE(dialog.control_as<QLineEdit>(3003)->text(), QStringLiteral("1"));
            QCOMPARE(child(docs, "image.png")->Selected, CCFILSET_SELECTED);
            dialog.control_as<QPlainTextEdit>(3001)->setPlainText(QString());
            // An empty pattern list matches no file, so both drive roots end NOT_SELECTED.
            QCOMPARE(dialog.apply(), 1);
        }
        QCOMPARE(c->Selected, CCFILSET_NOT_SELECTED);
        QCOMPARE(d->Selected, CCFILSET_NOT_SELECTED);
        // The global filter item runs the dialog on all trees from the tree window's menu.
        pmtest::when_shown(QStringLiteral("dlg3000"), [](QDialog& dialog) {
            dialog.findChild<QPlainTextEdit*>(QStringLiteral("dlg3000.3001"))
                ->setPlainText(QStringLiteral("*.doc"));
            dialog.findChild<QPushButton*>(QStringLiteral("dlg3000.1"))->click();
        });
        // The menu item opens the dialog named dlg3000 over both trees. *.doc selects report.doc
        // 30 and other.doc 60, so 30 + 60 = 90.
        tree->menu_action(PMCNR_CMD_GLOBALFILTERS)->trigger();
        QCOMPARE(tree->title(), QStringLiteral("Selection Window - 90 Total Bytes Selected"));
    }
};

// QTEST_MAIN builds the application object and runs the private slots in order. The .moc include
// supplies Q_OBJECT's code for a class declared in a .cpp file.
QTEST_MAIN(PmSelect)
#include "pm_select_test.moc"
