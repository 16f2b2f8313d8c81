// Pictures of every window and dialog of the desktop program, saved into the build folder for a
// person to look at (CTest runs this at scale 1 and 2), each checked for controls that are cut
// off: every control lies inside its parent and its text fits.
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <cstring>

#include "pm/pmconfig.h"
#include "pm/pmdefdlg.h"
#include "pm/pmformat.h"
#include "pm/pmmain.h"
#include "pm/pmribbon.h"
#include "pm/pmtree.h"
#include "pm/pmview.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;

class PmScreens : public QObject {
    Q_OBJECT

private:
    void shoot(QWidget* window, const QString& name) {
        window->show();
        QCoreApplication::processEvents();
        pmtest::save_screenshot(window, name);
        const QStringList clipped = pmtest::clipped_controls(window);
        QVERIFY2(clipped.isEmpty(), qPrintable(name + QStringLiteral(": ") + clipped.join(u", ")));
    }

private slots:
    void initTestCase() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("screens"));
    }

    void mainWindowInEachStage() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        window.resize(640, 420);
        shoot(&window, QStringLiteral("main-idle"));
        window.send_user_message(PMIFC_MSG_SETSTATE, PMIFC_STAGE_READTREE, PMIFC_OP_BACKUP);
        window.send_user_message(PMIFC_MSG_WAITWINDOW, 1);
        shoot(&window, QStringLiteral("main-wait"));
        window.send_user_message(PMIFC_MSG_WAITWINDOW, 0);
        window.trees().pmifc_tree_num = 1;
        window.trees().pmifc_drive[0] = 'C';
        window.trees().pmifc_tree[0] = pmtest::make_tree();
        window.send_user_message(PMIFC_MSG_SHOWTREES);
        shoot(&window, QStringLiteral("main-trees"));
        window.send_user_message(PMIFC_MSG_DESTROYTREEWIN);
        window.send_user_message(PMIFC_MSG_DESTROYTREES);
    }

    void progressWindow() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        window.send_user_message(PMIFC_MSG_SETSTATE, PMIFC_STAGE_RUN, PMIFC_OP_BACKUP);
        operations.stats.total_num_files = 1234;
        operations.stats.num_dirs_full = 56;
        operations.stats.total_bytes_selected = 5'000'000'000ULL;
        operations.stats.total_bytes_written = 3'210'987'654ULL;
        operations.stats.total_items_written = 789;
        std::strcpy(operations.stats.sz_current_name.data(), "\\PROJECTS\\REPORTS\\2024\\ANNUAL SUMMARY.DOC");
        window.trees().pmifc_drive[0] = 'C';
        window.send_user_message(PMIFC_MSG_PROGRESS, 1, 0);
        ProgressDialog* progress = window.progress_window();
        QVERIFY(progress != nullptr);
        progress->refresh(3);
        shoot(progress, QStringLiteral("progress"));
    }

    void messageLog() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        for (const char* line : {"Backup of drive C: started.", "Processing file:  C:\\DOCS\\A.TXT",
                                 "The file C:\\DOCS\\LOCKED.DB is in use by another process."}) {
            log_pmifc_message(&pmifc_message_log, line, PMIFC_LOGADD);
        }
        window.create_pmifc_viewmessage();
        shoot(window.log_window(), QStringLiteral("messagelog"));
        window.destroy_pmifc_viewmessage();
    }

    void dialogs() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        {
            SettingsDialog settings(window);
            shoot(&settings, QStringLiteral("settings"));
        }
        {
            FormatDialog format(&window);
            format.control_as<PmRibbon>(4503)->set_value(42);
            format.control_as<QLabel>(4009)->setText(QStringLiteral("42 %"));
            shoot(&format, QStringLiteral("format"));
        }
        {
            DefaultDialog product(PMDLG_PRODUCT, &window);
            shoot(&product, QStringLiteral("product"));
        }
        {
            DefaultDialog overwrite(PMDLG_OVERWRITE, &window,
                                    QStringLiteral("C:\\PROJECTS\\REPORTS\\2024\\ANNUAL SUMMARY.DOC"));
            shoot(&overwrite, QStringLiteral("overwrite"));
        }
    }

    void messageBox() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        pmtest::BoxRecorder boxes;
        boxes.show = true;
        QTimer::singleShot(0, [&] {
            QVERIFY(boxes.shown != nullptr);
            shoot(boxes.shown, QStringLiteral("box-close"));
            boxes.shown->done(-1);
        });
        display_pmifc_message(0, QStringLiteral("Closing this session now may result in the loss of the "
                                                "current file selections. Are you sure you want to close "
                                                "the session?"),
                              MB_YESNOCANCEL | MB_WARNING | MB_DEFBUTTON2);
    }
};

QTEST_MAIN(PmScreens)
#include "pm_screens_test.moc"
