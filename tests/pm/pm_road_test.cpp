// The whole road through the selection windows with the real threads: Backup > Select files
// with two hard drives (C: chosen in the drive dialog), a global filter by patterns and a date,
// a file selected and one deselected by hand in folder windows, the backup to the image set of
// A:; then Restore > Select files to D: (the drive dialog's one choice), part of the set
// selected in its tree and folder windows, the restore, and D: compared with what was chosen.
#include <fcntl.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/rsltmgr.h"
#include "opctl/pmthreads.h"
#include "opctl/pmtxt.h"
#include "pm/pmcnr.h"
#include "pm/pmformat.h"
#include "pm/pmmain.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text, std::time_t written) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    const timespec times[2] = {{written, 0}, {written, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The files below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
    }
    return out;
}

// The tree window's index of the folder `name` under `parent`.
QModelIndex folder_index(TreeWindow& tree, const QModelIndex& parent, const QString& name) {
    PmcnrTreeModel* model = tree.model();
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (model->data(index, Qt::DisplayRole).toString() == name) return index;
    }
    return {};
}

// Opens the folder window of `index` with Enter and clicks the file `name` in its details view.
void click_file(TreeWindow& tree, const QModelIndex& index, const char* name) {
    tree.view()->setCurrentIndex(index);
    QTest::keyClick(tree.view(), Qt::Key_Return);
    FolderWindow* folder = tree.folder_window(tree.model()->record_of(index)->node);
    QVERIFY(folder != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(folder));
    for (int row = 0; row < folder->model()->rowCount(); ++row) {
        if (std::string(folder->model()->node(row)->Name) != name) continue;
        QTableView* pane = folder->details_right();
        const QRect rect = pane->visualRect(folder->model()->index(row, PmcnrFolderModel::Size));
        QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, rect.center());
        return;
    }
    QFAIL(name);
}

void run_to_the_end(MainWindow& window) {
    QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
    QTRY_VERIFY_WITH_TIMEOUT(window.stage() == PMIFC_STAGE_IDLE && pmifc_thread_active == FALSE,
                             60000);
}

}  // namespace

class PmRoad : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { pmtest::start_real_threads(); }
    void cleanupTestCase() { pmtest::end_real_threads(); }

    void selectPartBackUpRestorePart() {
        pmtest::init_heaps();
        const fs::path home = pmtest::scratch(QStringLiteral("road"));
        const fs::path c = home / "c", d = home / "d";
        const std::time_t old = 800000000, recent = 1600000000;  // 1995, 2020
        write(c / "docs" / "report.txt", "old report", old);
        write(c / "docs" / "notes.txt", "recent notes", recent);
        write(c / "docs" / "keep.doc", "a document", recent);
        write(c / "pics" / "a.png", "a picture", recent);
        write(c / "pics" / "b.png", "another picture", recent);
        write(c / "top.txt", "top", recent);
        fs::create_directories(d);
        QVERIFY(platform::DriveTable::instance().bind_drive('D', d.string()));
        pmtest::BoxRecorder boxes;
        PmifcThreads operations;
        MainWindow window(operations);
        // The blank first disk is formatted through the format dialog.
        QTimer user;
        pmtest::answer_format_dialogs(user);

        // Only C: is backed up.
        pmtest::when_shown(QStringLiteral("dlg3400"), [](QDialog& dialog) {
            auto* list = dialog.findChild<QListWidget*>(QStringLiteral("dlg3400.3401"));
            list->item(1)->setSelected(false);
            dialog.accept();
        });
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        TreeWindow* tree = window.tree_window();
        QCOMPARE(tree->model()->rowCount(), 1);
        const QModelIndex drive = tree->model()->index(0, 0);
        // Text files and documents written since 2000, from the global filter.
        pmtest::when_shown(QStringLiteral("dlg3000"), [](QDialog& dialog) {
            dialog.findChild<QPlainTextEdit*>(QStringLiteral("dlg3000.3001"))
                ->setPlainText(QStringLiteral("*.txt\n*.doc"));
            dialog.findChild<QLineEdit*>(QStringLiteral("dlg3000.3004"))
                ->setText(QStringLiteral("2000"));
            dialog.findChild<QPushButton*>(QStringLiteral("dlg3000.1"))->click();
        });
        tree->menu_action(PMCNR_CMD_GLOBALFILTERS)->trigger();
        // By hand: one picture more, the document less.
        click_file(*tree, folder_index(*tree, drive, QStringLiteral("pics")), "a.png");
        click_file(*tree, folder_index(*tree, drive, QStringLiteral("docs")), "keep.doc");
        boxes.answers = {MBID_YES};  // format the blank first disk
        window.command(PMIFC_CMD_BACKUP_START);
        run_to_the_end(window);
        QVERIFY(boxes.saw(QStringLiteral("Backup to floppy disk finished.")));

        // The set is restored to D:, the last drive of the restore's drive dialog.
        boxes.boxes.clear();
        pmtest::when_shown(QStringLiteral("dlg6600"), [](QDialog& dialog) { dialog.accept(); });
        window.command(PMIFC_CMD_RESTORE_SELECT);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        tree = window.tree_window();
        QVERIFY(tree->model()
                    ->data(tree->model()->index(0, 0), Qt::DisplayRole)
                    .toString()
                    .startsWith("D:"));
        const QModelIndex set = tree->model()->index(0, 0);
        // The set holds what was selected; of it, docs (Space on the folder) and top.txt.
        const QModelIndex docs = folder_index(*tree, set, QStringLiteral("docs"));
        QVERIFY(docs.isValid());
        QVERIFY(folder_index(*tree, set, QStringLiteral("pics")).isValid());
        tree->view()->setCurrentIndex(docs);
        QTest::keyClick(tree->view(), Qt::Key_Space);
        click_file(*tree, set, "top.txt");
        window.command(PMIFC_CMD_RESTORE_START);
        run_to_the_end(window);
        QVERIFY(boxes.saw(QStringLiteral("Restore from floppy disk finished.")));

        const std::set<std::string> restored = files_below(d);
        QCOMPARE(restored, (std::set<std::string>{"docs/notes.txt", "top.txt"}));
        QCOMPARE(read(d / "docs" / "notes.txt"), std::string("recent notes"));
        QCOMPARE(read(d / "top.txt"), std::string("top"));
        QCOMPARE(fs::last_write_time(d / "top.txt"), fs::last_write_time(c / "top.txt"));
    }
};

QTEST_MAIN(PmRoad)
#include "pm_road_test.moc"
