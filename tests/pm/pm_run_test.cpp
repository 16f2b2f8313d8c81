// A real backup and restore through the desktop program and its operation threads, as a user
// runs them: Backup > Select files reads C:, the tree is selected, Start backs it up to the
// image set of A: (its blank first disk formatted without a question; a second backup into the
// folder asks before it replaces the set there),
// then Restore > Select files reads the set and Start restores it to C:, which now stands for
// an empty folder. Boxes are answered through the box hook. The restored tree must equal the
// source in bytes, last-write times, read-only attributes and xattrs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "fakes/files.h"
#include "fakes/patterns.h"
#include "fakes/tree_compare.h"
#include "opctl/pmthreads.h"
#include "opctl/pmtxt.h"
#include "pm/pmconfig.h"
#include "pm/pmformat.h"
#include "pm/pmmain.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;
namespace fs = std::filesystem;

namespace {

void set_mtime(const fs::path& path, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A tree with depth, an empty folder, an empty file, a read-only file, xattrs and distinct times.
void make_source(const fs::path& src) {
    fs::create_directories(src / "docs" / "deep" / "er");
    fs::create_directories(src / "empty folder");
    fakes::write_file(src / "docs" / "report.txt", fakes::sample_data("text", 20000, 1));
    fakes::write_file(src / "docs" / "deep" / "er" / "data.bin", fakes::pattern(300000, 2));
    fakes::write_file(src / "empty file", std::string());
    fakes::write_file(src /
                          "Gr\xC3\xBC\xC3\x9F"
                          "e.txt",
                      std::string("hello"));
    const fs::path ro = src / "read only.txt";
    fakes::write_file(ro, std::string("keep me"));
    const std::string kind = "text";
    ::lsetxattr((src / "docs" / "report.txt").c_str(), "user.kind", kind.data(), kind.size(), 0);
    ::lsetxattr((src / "docs").c_str(), "user.folder", kind.data(), kind.size(), 0);
    ::chmod(ro.c_str(), 0444);
    std::time_t t = 1600000001;
    std::vector<fs::path> folders;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (e.is_directory()) {
            folders.push_back(e.path());
        } else {
            set_mtime(e.path(), t += 7201);
        }
    }
    // Deepest folders last-written first: their contents are done.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) set_mtime(*it, t += 3599);
}

// Selects everything of the first tree the window holds.
void select_first_tree(MainWindow& window) {
    QVERIFY(window.trees().pmifc_tree[0] != nullptr);
    QCOMPARE(select_ccfilset_dir(window.trees().pmifc_tree[0], nullptr, 0, 1), CCFILSET_RET(0));
}

}  // namespace

class PmRun : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { pmtest::start_real_threads(); }
    void cleanupTestCase() { pmtest::end_real_threads(); }

    void aBackupAndARestoreRunThroughTheWindow() {
        pmtest::init_heaps();
        const fs::path home = pmtest::scratch(QStringLiteral("run"));
        const fs::path src = home / "c";
        make_source(src);
        pmtest::BoxRecorder boxes;
        PmifcThreads operations;  // without the desktop's pause before the end box
        MainWindow window(operations);

        // The image-set folder's new disks are formatted without a question: the format dialog
        // shows its progress and closes by itself, nobody presses anything.
        const auto back_up = [&] {
            window.command(PMIFC_CMD_BACKUP_START);
            QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
            QTRY_VERIFY_WITH_TIMEOUT(window.stage() != PMIFC_STAGE_RUN && pmifc_thread_active == FALSE, 60000);
        };
        // Backs up all of the folder C: stands for.
        const auto back_up_folder = [&](const fs::path& folder) {
            QVERIFY(platform::DriveTable::instance().bind_drive('C', folder.string()));
            window.command(PMIFC_CMD_BACKUP_SELECT);
            QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
            select_first_tree(window);
            back_up();
        };
        back_up_folder(src);
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QVERIFY(boxes.saw(QStringLiteral("Backup to floppy disk finished.")));
        QVERIFY(fs::exists(home / "A" / "DISK001.IMG"));
        const auto first_set = fakes::read_file(home / "A" / "DISK001.IMG");

        // A second backup into the folder says which set is there and asks before replacing it:
        // No keeps the set and returns to the selection, Yes writes the new set.
        boxes.boxes.clear();
        boxes.answers = {MBID_NO};
        back_up_folder(src / "docs");
        QCOMPARE(window.stage(), PMIFC_STAGE_SELECT);
        QVERIFY(boxes.saw(QStringLiteral("already holds a backup set of 1 disk, written on ")));
        QVERIFY(boxes.saw(QStringLiteral("Replace it with the new backup set?")));
        QCOMPARE(fakes::read_file(home / "A" / "DISK001.IMG"), first_set);
        boxes.answers = {MBID_YES};
        back_up();
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
        QVERIFY(boxes.saw(QStringLiteral("Backup to floppy disk finished.")));
        QVERIFY(fakes::read_file(home / "A" / "DISK001.IMG") != first_set);
        boxes.answers = {MBID_YES};
        back_up_folder(src);  // the whole tree again, for the restore
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);

        // The restore goes to C:, which now stands for an empty folder.
        const fs::path target = home / "target";
        fs::create_directories(target);
        QVERIFY(platform::DriveTable::instance().bind_drive('C', target.string()));
        boxes.boxes.clear();
        window.command(PMIFC_CMD_RESTORE_SELECT);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        select_first_tree(window);
        window.command(PMIFC_CMD_RESTORE_START);
        QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
        QTRY_VERIFY_WITH_TIMEOUT(window.stage() == PMIFC_STAGE_IDLE && pmifc_thread_active == FALSE,
                                 60000);
        QVERIFY(boxes.saw(QStringLiteral("Restore from floppy disk finished.")));
        QCOMPARE(boxes.boxes.size(), std::size_t(1));

        const std::vector<std::string> differences = fakes::tree_differences(src, target);
        std::string listed;
        for (const std::string& d : differences) listed += d + "; ";
        QVERIFY2(differences.empty(), listed.c_str());
    }

    // Options > Settings with "Floppy drive A", "Enable Unattended" and 10:30 AM: Save arms the
    // start; the selection made, the backup starts by itself at 10:30 and runs to its end with
    // nobody asked anything (the blank disk formatted without a question).
    void theUnattendedStartBacksUpTheSelectionAtItsTime() {
        pmtest::init_heaps();
        const fs::path home = pmtest::scratch(QStringLiteral("unattended_run"));
        make_source(home / "c");
        pmtest::BoxRecorder boxes;
        PmifcThreads operations;
        MainWindow window(operations);
        QTimer user;
        pmtest::answer_format_dialogs(user);
        const QDate day(2024, 5, 17);
        QDateTime now(day, QTime(10, 29, 59));
        window.set_pmifc_clock([&] { return now; });

        pmtest::when_shown(QStringLiteral("dlg3100"), [&](QDialog& shown) {
            auto& dialog = static_cast<SettingsDialog&>(shown);
            dialog.control_as<QComboBox>(3041)->setCurrentIndex(4);  // Floppy drive A
            QVERIFY(dialog.control(3065)->isEnabled());
            dialog.control_as<QSpinBox>(3061)->setValue(10);
            dialog.control_as<QSpinBox>(3062)->setValue(30);
            dialog.control_as<QRadioButton>(3067)->click();  // AM
            dialog.control_as<QSpinBox>(3063)->setValue(day.month());
            dialog.control_as<QSpinBox>(3064)->setValue(day.day());
            dialog.control_as<QSpinBox>(3066)->setValue(day.year());
            dialog.control_as<QCheckBox>(3065)->click();
            dialog.control_as<QPushButton>(1)->click();
        });
        window.command(PMIFC_CMD_SETTINGS);
        QCOMPARE(pmifc_delayon.load(), TRUE);
        QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(0));

        window.command(PMIFC_CMD_BACKUP_SELECT);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        select_first_tree(window);
        QTest::qWait(1200);  // a tick of the timer before the time: nothing starts
        QCOMPARE(window.stage(), PMIFC_STAGE_SELECT);
        now = QDateTime(day, QTime(10, 30));
        QTRY_VERIFY_WITH_TIMEOUT(window.stage() == PMIFC_STAGE_IDLE && pmifc_thread_active == FALSE,
                                 60000);
        pmifc_delayon = FALSE;
        bool finished = false;
        for (PSZ line = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGFIRST); line != nullptr;
             line = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGNEXT)) {
            finished = std::string(line) == "Backup to floppy disk finished.";
        }
        QVERIFY(finished);
        QVERIFY2(boxes.boxes.empty(), boxes.boxes.empty() ? "" : qPrintable(boxes.boxes.front().text));
        QVERIFY(fs::exists(home / "A" / "DISK001.IMG"));
        QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(0));  // used up
    }
};

QTEST_MAIN(PmRun)
#include "pm_run_test.moc"
