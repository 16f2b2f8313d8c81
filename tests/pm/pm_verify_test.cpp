// The Verify menu of the desktop program: a real backup writes a set of 360 KB disks to the
// image set of A:, Verify > Select files reads its index into the tree window, Start verify
// checks the selection on the operation thread with the progress window, and the report window
// shows a line per disk and the entries a restore cannot bring back exactly: none for the set as
// written, the file whose block the test damages beyond correction once it is. Nothing is
// written to the set; a selection without that file is checked exactly, its first disk never
// read. A disk that does not come is asked for, and Cancel ends the check without a report. The
// menu's items follow the stages; a check cancelled while it runs shows no report. The report
// window is saved as a picture (CTest runs this at scale 1 and 2).
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakes/files.h"
#include "fakes/patterns.h"
#include "media/fdlogic.h"
#include "opctl/pmthreads.h"
#include "opctl/pmverify.h"
#include "platform/dosfile.h"
#include "pm/pmmain.h"
#include "pm/pmverify.h"
#include "pm/pmview.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;
namespace fs = std::filesystem;

namespace {

// The disks of the image set, with their bytes.
std::map<std::string, std::vector<BYTE>> disks_of(const fs::path& set) {
    std::map<std::string, std::vector<BYTE>> out;
    for (const auto& e : fs::directory_iterator(set)) out[e.path().filename()] = fakes::read_file(e);
    return out;
}

// Block file `name` of disk `n` of A:, read whole or written back whole.
std::vector<BYTE> block_on(ULONG n, const std::string& name) {
    select_fdlogic_disk('A', n);
    HFILE hf = 0;
    ULONG action = 0, got = 0;
    std::vector<BYTE> out(FDLOGIC_BLOCK_SIZE);
    if (DosOpen(("A:" + name).c_str(), &hf, &action, 0, FILE_NORMAL,
                OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE, nullptr) != NO_ERROR) {
        return {};
    }
    DosRead(hf, out.data(), ULONG(out.size()), &got);
    DosClose(hf);
    out.resize(got);
    return out;
}

bool put_block_on(ULONG n, const std::string& name, const std::vector<BYTE>& bytes) {
    select_fdlogic_disk('A', n);
    HFILE hf = 0;
    ULONG action = 0, put = 0;
    if (DosOpen(("A:" + name).c_str(), &hf, &action, 0, FILE_NORMAL,
                OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYWRITE, nullptr) != NO_ERROR) {
        return false;
    }
    const bool ok = DosWrite(hf, bytes.data(), ULONG(bytes.size()), &put) == NO_ERROR &&
                    put == bytes.size();
    DosClose(hf);
    return ok;
}

// The enabled state of the Verify items: Select files, Start verify, Cancel verify.
std::vector<bool> verify_items(MainWindow& window) {
    std::vector<bool> out;
    for (int id : {PMIFC_CMD_VERIFY_SELECT, PMIFC_CMD_VERIFY_START, PMIFC_CMD_VERIFY_CANCEL}) {
        out.push_back(window.menu_action(id)->isEnabled());
    }
    return out;
}

// Counts the progress windows shown while it lives.
class ProgressWatch final : public QObject {
  public:
    ProgressWatch() { qApp->installEventFilter(this); }
    ~ProgressWatch() override { qApp->removeEventFilter(this); }
    int shown = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<ProgressDialog*>(watched) != nullptr) ++shown;
        return false;
    }
};

QStringList column(QTreeWidget* view, int c) {
    QStringList out;
    for (int i = 0; i < view->topLevelItemCount(); ++i) out << view->topLevelItem(i)->text(c);
    return out;
}

}  // namespace

class PmVerify : public QObject {
    Q_OBJECT

  private:
    // Verify > Select files, everything selected (then `choose` changes the selection), Start
    // verify, to the end of the check; the report window it leaves goes to `report`.
    void verify_all(MainWindow& window, VerifyReportWindow*& report,
                    const std::function<void(CCFILSET_HANDLE)>& choose = {}) {
        report = nullptr;
        window.command(PMIFC_CMD_VERIFY_SELECT);
        QCOMPARE(window.stage(), PMIFC_STAGE_READTREE);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        // The tree stands under the backup drive's letter; the check may start, and the disk in
        // the drive belongs to the set until it has ended.
        QCOMPARE(window.trees().pmifc_drive[0], UCHAR('A'));
        QVERIFY(window.tree_window() != nullptr);
        QCOMPARE(verify_items(window), std::vector<bool>({false, true, true}));
        QVERIFY(!window.menu_action(PMIFC_CMD_FORMAT)->isEnabled());
        QVERIFY(!window.menu_action(PMIFC_MENU_RESTORE)->isEnabled());
        QCOMPARE(select_ccfilset_dir(window.trees().pmifc_tree[0], nullptr, 0, 1), CCFILSET_RET(0));
        if (choose) choose(window.trees().pmifc_tree[0]);
        window.command(PMIFC_CMD_VERIFY_START);
        QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
        QCOMPARE(verify_items(window), std::vector<bool>({false, false, true}));
        QTRY_VERIFY_WITH_TIMEOUT(window.stage() == PMIFC_STAGE_IDLE && pmifc_thread_active == FALSE,
                                 60000);
        QTRY_VERIFY(window.verify_report_window() != nullptr);
        report = window.verify_report_window();
    }

    void shoot(VerifyReportWindow* report, const QString& name) {
        QCoreApplication::processEvents();
        pmtest::save_screenshot(report, name);
        const QStringList clipped = pmtest::clipped_controls(report);
        QVERIFY2(clipped.isEmpty(), qPrintable(name + QStringLiteral(": ") + clipped.join(u", ")));
        // Every row shows without scrolling, and the disk table's columns too. The reasons of
        // the damaged entries are long: where the screen is too narrow for them (scale 2 on the
        // offscreen screen of 400 points) the window takes nine tenths of it, the table scrolls
        // sideways with its scroll bar in view, and a reason shows whole as a tooltip.
        const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
        QVERIFY2(report->width() <= screen, qPrintable(name));
        for (QTreeWidget* view : {report->disks(), report->damaged()}) {
            if (!view->isVisible()) continue;
            const QString what = name + QStringLiteral(": ") + view->objectName();
            QVERIFY2(view->verticalScrollBar()->maximum() == 0, qPrintable(what));
            for (int c = 0; c < view->columnCount(); ++c) {
                // Headings and cells are not cut.
                QVERIFY2(view->header()->sectionSize(c) >= view->header()->sectionSizeHint(c),
                         qPrintable(what + QStringLiteral(" heading %1").arg(c)));
                QVERIFY2(view->columnWidth(c) >= static_cast<QAbstractItemView*>(view)->sizeHintForColumn(c),
                         qPrintable(what + QStringLiteral(" column %1").arg(c)));
            }
            int columns = 0;
            for (int c = 0; c < view->columnCount(); ++c) columns += view->columnWidth(c);
            if (columns <= view->viewport()->width()) continue;
            QVERIFY2(view == report->damaged(), qPrintable(what));
            QCOMPARE(report->width(), screen * 9 / 10);
            QVERIFY2(view->horizontalScrollBar()->isVisible(), qPrintable(what));
            QCOMPARE(view->topLevelItem(0)->toolTip(2), view->topLevelItem(0)->text(2));
        }
    }

  private slots:
    void initTestCase() {
        pmtest::start_real_threads();
        pmtest::init_heaps();
    }
    void cleanupTestCase() { pmtest::end_real_threads(); }

    void theVerifyMenuChecksTheSetAndNamesADamagedEntry() {
        // CTest runs the scales side by side: each has a folder of its own.
        const fs::path home = pmtest::scratch(
            QStringLiteral("verify") + qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")));
        QVERIFY(platform::DriveTable::instance().set_drive_type('A', platform::FloppyDriveType::k360K));
        QCOMPARE(set_physical_backup_device(3), ULONG(0));  // 360 KB: new disks are formatted so
        // The root holds one file, whose data come first: block 3 is wholly its.
        fakes::write_file(home / "c" / "big.bin", fakes::pattern(400000, 1));
        fs::create_directories(home / "c" / "docs");
        fakes::write_file(home / "c" / "docs" / "notes.txt", fakes::sample_data("text", 30000, 2));
        fakes::write_file(home / "c" / "docs" / "data.bin", fakes::pattern(250000, 3));
        pmtest::BoxRecorder boxes;
        PmifcThreads operations;
        MainWindow window(operations);
        ProgressWatch progress;

        QCOMPARE(verify_items(window), std::vector<bool>({true, false, false}));
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        // Nothing to check while a backup's selection is open.
        QVERIFY(!window.menu_action(PMIFC_MENU_VERIFY)->isEnabled());
        QCOMPARE(select_ccfilset_dir(window.trees().pmifc_tree[0], nullptr, 0, 1), CCFILSET_RET(0));
        window.command(PMIFC_CMD_BACKUP_START);
        QTRY_VERIFY_WITH_TIMEOUT(window.stage() == PMIFC_STAGE_IDLE && pmifc_thread_active == FALSE,
                                 60000);
        QVERIFY(boxes.saw(QStringLiteral("Backup to floppy disk finished.")));
        const fs::path set = home / "A";
        const auto written = disks_of(set);
        QStringList numbers;  // of the set's disks
        for (const auto& [name, bytes] : written) {
            if (name.starts_with("DISK")) numbers << QString::number(numbers.size() + 1);
        }
        QVERIFY2(numbers.size() >= 2, "the set spans disks");

        // The set as written: every entry reads exactly, nobody is asked anything.
        boxes.boxes.clear();
        progress.shown = 0;
        VerifyReportWindow* report = nullptr;
        verify_all(window, report);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(boxes.boxes.empty(), boxes.boxes.empty() ? "" : qPrintable(boxes.boxes.front().text));
        QCOMPARE(progress.shown, 1);
        QVERIFY(report->isVisible());
        QCOMPARE(column(report->disks(), 0), numbers);
        for (int c : {2, 3, 4}) {
            QCOMPARE(column(report->disks(), c), QStringList(numbers.size(), QStringLiteral("0")));
        }
        QVERIFY(!report->damaged()->isVisible());
        QVERIFY(report->verdict()->text().startsWith(QStringLiteral("Every entry checked reads exactly")));
        QVERIFY(report->findChild<QLabel*>(QStringLiteral("verifyreport.summary"))
                    ->text()
                    .startsWith(QStringLiteral("Summary: 4 of 4 entries read exactly, 0 cannot")));
        shoot(report, QStringLiteral("verify-report-exact"));
        if (QTest::currentTestFailed()) return;
        QCOMPARE(disks_of(set), written);
        QVERIFY(verify_items(window) == std::vector<bool>({true, false, false}));

        // Two bytes of one column of block 3 changed are past correction: the big file is named
        // with its disk and the block; the disk's line counts the block and the file's bytes.
        std::vector<BYTE> block = block_on(1, "BLK00003.CVB");
        QCOMPARE(block.size(), std::size_t(FDLOGIC_BLOCK_SIZE));
        block[2 * 1024 + 17] ^= 0x01;
        block[9 * 1024 + 17] ^= 0x07;
        QVERIFY(put_block_on(1, "BLK00003.CVB", block));
        const auto damaged = disks_of(set);

        verify_all(window, report);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(window.findChildren<VerifyReportWindow*>().size(), qsizetype(1));  // replaced
        QCOMPARE(column(report->disks(), 0), numbers);
        QStringList unreadable(numbers.size(), QStringLiteral("0"));
        unreadable[0] = QStringLiteral("1");
        QCOMPARE(column(report->disks(), 3), unreadable);
        QCOMPARE(report->disks()->topLevelItem(0)->text(4), QStringLiteral("400,000"));
        QVERIFY(report->damaged()->isVisible());
        QCOMPARE(column(report->damaged(), 0), QStringList{QStringLiteral("\\big.bin")});
        QCOMPARE(column(report->damaged(), 1), QStringList{QStringLiteral("1")});
        QCOMPARE(column(report->damaged(), 2),
                 QStringList{QStringLiteral(
                     "its data cannot be read: block BLK00003.CVB is damaged beyond correction")});
        QCOMPARE(report->verdict()->text(), QStringLiteral("1 entry cannot be restored exactly."));
        shoot(report, QStringLiteral("verify-report"));
        if (QTest::currentTestFailed()) return;
        QCOMPARE(disks_of(set), damaged);  // the check wrote nothing, not even the mend

        // Only what is selected is checked: without the big file, nothing of the set is
        // damaged, and its first disk, which only the big file needs, is never read.
        verify_all(window, report, [](CCFILSET_HANDLE root) {
            for (CCFILSET_HANDLE node = root->DirInfo->Files; node != nullptr; node = node->Next) {
                if (std::string(node->Name) == "big.bin") deselect_ccfilset_file(node);
            }
        });
        if (QTest::currentTestFailed()) return;
        QVERIFY(report->verdict()->text().startsWith(QStringLiteral("Every entry checked reads exactly")));
        QVERIFY(!report->damaged()->isVisible());
        QCOMPARE(report->disks()->topLevelItem(0)->text(1), QStringLiteral("?/11"));
        QVERIFY(report->findChild<QLabel*>(QStringLiteral("verifyreport.unread"))->isVisible());
        QVERIFY(report->findChild<QLabel*>(QStringLiteral("verifyreport.summary"))
                    ->text()
                    .startsWith(QStringLiteral("Summary: 3 of 3 entries read exactly")));
        shoot(report, QStringLiteral("verify-report-part"));
        if (QTest::currentTestFailed()) return;

        // A disk that does not come is asked for; Cancel, confirmed, ends the check, and a check
        // that did not run to its end shows no report.
        report->close();
        QTRY_VERIFY(window.verify_report_window() == nullptr);
        fs::rename(set / "DISK002.IMG", home / "away.img");
        boxes.boxes.clear();
        boxes.answers = {MBID_CANCEL, MBID_YES};
        window.command(PMIFC_CMD_VERIFY_SELECT);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        QCOMPARE(select_ccfilset_dir(window.trees().pmifc_tree[0], nullptr, 0, 1), CCFILSET_RET(0));
        window.command(PMIFC_CMD_VERIFY_START);
        QTRY_VERIFY_WITH_TIMEOUT(window.stage() == PMIFC_STAGE_IDLE && pmifc_thread_active == FALSE,
                                 20000);
        QTest::qWait(50);  // the posts of the thread's end
        QCOMPARE(boxes.boxes.size(), std::size_t(2));
        QVERIFY(boxes.saw(QStringLiteral("Please insert floppy disk number 2 in drive A:.")));
        QVERIFY(window.verify_report_window() == nullptr);
        QCOMPARE(verify_items(window), std::vector<bool>({true, false, false}));
        fs::rename(home / "away.img", set / "DISK002.IMG");
        QStringList ends;
        for (PSZ line = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGFIRST); line != nullptr;
             line = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGNEXT)) {
            const std::string text(line);
            if (text.starts_with("Verify of floppy disk") && !text.ends_with("started.")) {
                ends << QString::fromUtf8(line);
            }
        }
        QCOMPARE(ends, QStringList({QStringLiteral("Verify of floppy disk finished."),
                                    QStringLiteral("Verify of floppy disk finished."),
                                    QStringLiteral("Verify of floppy disk finished."),
                                    QStringLiteral("Verify of floppy disk canceled.")}));
    }

    // The menu through the stages of a check, over threads that only pretend: a cancel before
    // Start releases the set that was read; a cancel while the check runs stops it and shows no
    // report; a check that ends shows the report its thread left.
    void theVerifyItemsFollowTheStagesAndACancelShowsNoReport() {
        pmtest::scratch(QStringLiteral("verify_stages"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);

        window.command(PMIFC_CMD_VERIFY_SELECT);
        QCOMPARE(window.operation(), PMIFC_OP_VERIFY);
        QCOMPARE(verify_items(window), std::vector<bool>({false, false, true}));
        QVERIFY(!window.menu_action(PMIFC_MENU_BACKUP)->isEnabled());
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        QCOMPARE(operations.restore_drive, UCHAR('C'));
        QCOMPARE(window.trees().pmifc_drive[0], UCHAR('A'));
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_VERIFY_CANCEL);
        QCOMPARE(operations.ended_restores, 1);
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
        QCOMPARE(verify_items(window), std::vector<bool>({true, false, false}));
        QCoreApplication::processEvents();  // the cancel's posts: the tree window and trees go

        window.command(PMIFC_CMD_VERIFY_SELECT);
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        select_ccfilset_dir(window.trees().pmifc_tree[0], nullptr, 0, 1);
        window.command(PMIFC_CMD_VERIFY_START);
        QCOMPARE(operations.verifies, 1);
        QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
        QTRY_VERIFY(window.progress_window() != nullptr);
        QVERIFY(window.menu_action(PMIFC_CMD_PROGRESS)->isEnabled());
        QVERIFY(!window.menu_action(PMIFC_CMD_FORMAT)->isEnabled());
        PMVERIFY_REPORT left;
        left.disks = 1;
        left.index_entries = 1;
        left.items = left.items_read = 1;
        left.disk_reports = {PMVERIFY_DISK{1, 1, 1, 0, 0, 0}};
        operations.report = &left;
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_VERIFY_CANCEL);
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
        operations.join();
        // The end the real thread posts after a cancel.
        window.post_user_message(PMIFC_MSG_OPDONE);
        QTest::qWait(50);
        QVERIFY(window.verify_report_window() == nullptr);
        QCoreApplication::processEvents();

        window.command(PMIFC_CMD_VERIFY_SELECT);
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        select_ccfilset_dir(window.trees().pmifc_tree[0], nullptr, 0, 1);
        window.command(PMIFC_CMD_VERIFY_START);
        operations.finish = true;
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_IDLE);
        QTRY_VERIFY(window.verify_report_window() != nullptr);
        QCOMPARE(column(window.verify_report_window()->disks(), 1), QStringList{QStringLiteral("1/1")});
        operations.join();
    }
};

QTEST_MAIN(PmVerify)
#include "pm_verify_test.moc"
