// Pictures of every window and dialog of the desktop program, saved into the build folder for a
// person to look at (CTest runs this at scale 1 and 2), each checked for controls that are cut
// off: every control lies inside its parent and its text fits.
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QListView>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <climits>
#include <fstream>
#include <cstring>

#include "pm/pmcnr.h"
#include "pm/pmconfig.h"
#include "pm/pmdefdlg.h"
#include "pm/pmfilter.h"
#include "pm/pmformat.h"
#include "pm/pmmain.h"
#include "pm/pmribbon.h"
#include "pm/pmview.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;

// Each slot builds one window or dialog, mostly over FakeOperations or data filled in by hand, and
// passes it to shoot, which saves a picture and fails the slot on a cut-off control.
class PmScreens : public QObject {
    Q_OBJECT

  private:
    // Folder of this run's scale, set once in initTestCase; the sysfs tree and the D: and E:
    // folders of the drive dialogs are made under it.
    std::filesystem::path home_;

    // Shows the window, saves its picture under `name`, then checks that no control is clipped; a
    // PmDialog must also be wide enough for its whole title and be of fixed size.
    void shoot(QWidget* window, const QString& name) {
        window->show();
        // Handles the events that show() queued, so the picture and the geometry checks see the
        // laid-out window.
        QCoreApplication::processEvents();
        pmtest::save_screenshot(window, name);
        const QStringList clipped = pmtest::clipped_controls(window);
        // On failure the message holds the picture's name and every clipped control, joined by
        // commas.
        QVERIFY2(clipped.isEmpty(), qPrintable(name + QStringLiteral(": ") + clipped.join(u", ")));
        if (qobject_cast<PmDialog*>(window) != nullptr) {
            // The title bar shows the whole title; a dialog of fixed size offers no maximise or
            // minimise button.
            QVERIFY2(window->width() >= PmDialog::title_width(window->windowTitle(), window->font()),
                     qPrintable(name));
            QVERIFY(!(window->windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint)));
            QVERIFY(window->windowFlags() & Qt::CustomizeWindowHint);
            // Fixed size: the minimum and maximum sizes are the same.
            QCOMPARE(window->minimumSize(), window->maximumSize());
        }
    }

  private slots:
    void initTestCase() {
        // The heaps are set up once here for all slots.
        pmtest::init_heaps();
        // CTest runs the scales side by side: each has a folder of its own.
        home_ = pmtest::scratch(QStringLiteral("screens") +
                                qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")));
    }

    // The drives a stand-in sysfs tree describes (a USB floppy drive and one on the controller)
    // are in the main window's drive list and in the Settings device list's tip.
    void theFloppyDrivesOfTheSystemAreShown() {
        const std::filesystem::path sys = home_ / "sys";
        // fd0 has only its block folder; sdq has the removable, size, vendor and model files.
        std::filesystem::create_directories(sys / "block" / "fd0");
        const std::filesystem::path usb = sys / "block" / "sdq";
        std::filesystem::create_directories(usb / "device");
        const auto put = [](const std::filesystem::path& file, const char* text) {
            std::ofstream(file) << text << "\n";
        };
        put(usb / "removable", "1");
        put(usb / "size", "2880");
        // Vendor and model are padded with spaces, and the expected line shows them trimmed and
        // joined by one space: "TEAC FD-05PUB".
        put(usb / "device" / "vendor", "TEAC    ");
        put(usb / "device" / "model", "FD-05PUB        ");
        // Points the drive lookup at the tree built above; it is unset at the end so later slots
        // do not see it.
        qputenv("CORVANE_SYSFS_ROOT", QByteArray::fromStdString(sys.string()));
        const QStringList expected = {QStringLiteral("/dev/fd0  floppy controller"),
                                      QStringLiteral("/dev/sdq  USB: TEAC FD-05PUB")};
        QCOMPARE(pmifc_floppy_drives(), expected);
        {
            pmtest::FakeOperations operations;
            MainWindow window(operations);
            window.resize(640, 420);
            shoot(&window, QStringLiteral("main-floppy-drives"));
            SettingsDialog settings(window);
            // The device list is control 3041; its tip must name both drives found above.
            const QString tip = settings.control(3041)->toolTip();
            QVERIFY2(tip.contains(expected[0]) && tip.contains(expected[1]), qPrintable(tip));
        }
        qunsetenv("CORVANE_SYSFS_ROOT");
    }

    void mainWindowInEachStage() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        window.resize(640, 420);
        shoot(&window, QStringLiteral("main-idle"));
        // Each message moves the window on one stage, and a picture is taken between them: idle,
        // reading the tree with the wait window, then the shown trees.
        window.send_user_message(PMIFC_MSG_SETSTATE, PMIFC_STAGE_READTREE, PMIFC_OP_BACKUP);
        window.send_user_message(PMIFC_MSG_WAITWINDOW, 1);
        shoot(&window, QStringLiteral("main-wait"));
        window.send_user_message(PMIFC_MSG_WAITWINDOW, 0);
        // The tree table is filled by hand with one tree for C: before SHOWTREES shows it.
        window.trees().pmifc_tree_num = 1;
        window.trees().pmifc_drive[0] = 'C';
        window.trees().pmifc_tree[0] = pmtest::make_tree();
        window.send_user_message(PMIFC_MSG_SHOWTREES);
        TreeWindow* tree = window.tree_window();
        // The root row is made current so SELECTFOLDER selects it.
        tree->view()->setCurrentIndex(tree->model()->index(0, 0));
        tree->command(PMCNR_CMD_SELECTFOLDER);
        shoot(&window, QStringLiteral("main-trees"));
        // A folder window in each of its views, one file left out.
        const QModelIndex docs = tree->model()->index(0, 0, tree->model()->index(0, 0));
        FolderWindow* folder = tree->open_folder(docs);
        // The folder's second file is deselected; refresh makes the tree show the change before
        // the pictures.
        deselect_ccfilset_file(folder->model()->node(1));
        tree->refresh();
        const std::array<const char*, 3> views = {"folder-details", "folder-icon", "folder-text"};
        for (ULONG view = PMCNR_VIEW_DETAILS; view <= PMCNR_VIEW_TEXT; ++view) {
            folder->set_view(view);
            // The view constant minus one picks the picture's name, so the three views get the
            // three names in order.
            shoot(folder, QString::fromLatin1(views[view - 1]));
        }
        shoot(&window, QStringLiteral("main-trees-partly"));
        // The tree window is destroyed before the trees it shows.
        window.send_user_message(PMIFC_MSG_DESTROYTREEWIN);
        window.send_user_message(PMIFC_MSG_DESTROYTREES);
    }

    // The main window as the start places it: with no profile, and with the place it saved. Its
    // frame lies on the screen at every scale, and a window that filled the screen (the default
    // size does not fit a small screen at scale 2) is saved as maximised.
    void mainWindowPlaceKeepsTheFrameOnTheScreen() {
        pmtest::scratch(QStringLiteral("place") + qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")));
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // Start 0 places the window from no saved place and saves it; start 1 places it from what
        // start 0 saved.
        for (int start = 0; start < 2; ++start) {
            pmtest::FakeOperations operations;
            MainWindow window(operations);
            set_pmifc_iniwindowdefaults(window, nullptr);
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // Gives the frame time to settle before it is measured.
            QTest::qWait(300);
            QVERIFY2(available.contains(window.frameGeometry()),
                     qPrintable(QStringLiteral("frame %1,%2 %3x%4").arg(window.frameGeometry().x())
                                    .arg(window.frameGeometry().y()).arg(window.frameGeometry().width())
                                    .arg(window.frameGeometry().height())));
            // A frame as large as the available area in both directions counts as filling the
            // screen; only then, and only on the second start, must the window be maximised.
            const bool fills = window.frameGeometry().width() >= available.width() &&
                               window.frameGeometry().height() >= available.height();
            QCOMPARE(window.isMaximized(), start == 1 && fills);
            QVERIFY(save_pmifc_iniwindowdefaults(window));
            // Only the first start's picture is kept.
            if (start == 0) pmtest::save_screenshot(&window, QStringLiteral("main-placed"));
        }
    }

    void progressWindow() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        window.send_user_message(PMIFC_MSG_SETSTATE, PMIFC_STAGE_RUN, PMIFC_OP_BACKUP);
        operations.stats.total_num_files = 1234;
        operations.stats.num_dirs_full = 56;
        // The byte counts are larger than 32 bits can hold, so the picture shows large values.
        operations.stats.total_bytes_selected = 5'000'000'000ULL;
        operations.stats.total_bytes_written = 3'210'987'654ULL;
        operations.stats.total_items_written = 789;
        std::strcpy(operations.stats.sz_current_name.data(),
                    "\\PROJECTS\\REPORTS\\2024\\ANNUAL SUMMARY.DOC");
        window.trees().pmifc_drive[0] = 'C';
        // The PROGRESS message creates the progress window read back below; the stats and the
        // drive are set before it is sent.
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
            // Each line goes into the shared message log in order; the path line is added last.
            log_pmifc_message(&pmifc_message_log, line, PMIFC_LOGADD);
        }
        // The line with an image's path is the longest, and not the first.
        const QString path = QStringLiteral(
            "Please insert floppy disk number 2 of the backup set in drive A:.  "
            "/home/somebody/.local/share/corvane/A/DISK002.IMG");
        log_pmifc_message(&pmifc_message_log, path.toUtf8().constData(), PMIFC_LOGADD);
        window.create_pmifc_viewmessage();
        LogWindow* log = window.log_window();
        shoot(log, QStringLiteral("messagelog"));
        // Read whole by scrolling sideways, never cut with "...".
        QListWidget* list = log->list();
        // A positive horizontal scroll maximum shows that the longest line is wider than the list.
        QVERIFY(list->horizontalScrollBar()->maximum() > 0);
        QCOMPARE(list->textElideMode(), Qt::ElideNone);
        const QModelIndex last = list->model()->index(list->count() - 1, 0);
        // The last row must be as wide as the whole path text, which is never elided.
        QVERIFY(list->visualRect(last).width() >= list->fontMetrics().horizontalAdvance(path));
        window.destroy_pmifc_viewmessage();
    }

    // A folder whose first file has the shortest name: in the icon and text views every name is
    // shown whole (the icon view wraps a name between words; a word wider than its grid is cut).
    void folderNamesOfEveryLength() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        CCFILSET_HANDLE root = nullptr, file = nullptr;
        // A tree built directly, one root with five files, so the folder's rows follow the
        // insertion order.
        create_ccfilset_dirtree(&root);
        for (const char* name : {"f1.txt", "f10.txt", "f100.txt", "quarterly report.txt",
                                 "a name too long for one line of the icon grid.txt"}) {
            insert_ccfilset_file(root, name, 0x20, 0, 0, 0, 100, 512, 0, nullptr, 0, &file);
        }
        window.trees().pmifc_tree_num = 1;
        window.trees().pmifc_drive[0] = 'C';
        window.trees().pmifc_tree[0] = root;
        window.send_user_message(PMIFC_MSG_SETSTATE, PMIFC_STAGE_READTREE, PMIFC_OP_BACKUP);
        window.send_user_message(PMIFC_MSG_SHOWTREES);
        TreeWindow* tree = window.tree_window();
        FolderWindow* folder = tree->open_folder(tree->model()->index(0, 0));
        for (ULONG view : {PMCNR_VIEW_ICON, PMCNR_VIEW_TEXT}) {
            folder->set_view(view);
            shoot(folder, view == PMCNR_VIEW_ICON ? QStringLiteral("folder-names-icon")
                                                  : QStringLiteral("folder-names-text"));
            auto* list = static_cast<QListView*>(view == PMCNR_VIEW_ICON ? folder->icon_view()
                                                                         : folder->text_view());
            // Icon names may use the grid width less 8; the text view sets no limit.
            const int widest = view == PMCNR_VIEW_ICON ? list->gridSize().width() - 8 : INT_MAX;
            for (int row = 0; row < folder->model()->rowCount(); ++row) {
                const QModelIndex index = folder->model()->index(row, PmcnrFolderModel::Name);
                const QString name = index.data(Qt::DisplayRole).toString();
                // The icon view wraps a name between its words.
                int needed = 0;
                for (const QString& part :
                     view == PMCNR_VIEW_ICON ? name.split(u' ') : QStringList{name}) {
                    needed = std::max(needed, list->fontMetrics().horizontalAdvance(part));
                }
                needed = std::min(needed, widest);
                // A row narrower than its needed width fails with the file's name.
                QVERIFY2(list->visualRect(index).width() >= needed, qPrintable(name));
            }
        }
        window.send_user_message(PMIFC_MSG_DESTROYTREEWIN);
        window.send_user_message(PMIFC_MSG_DESTROYTREES);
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
            // A ribbon at 42 with the label "42 %" shows the format dialog in mid-run.
            format.control_as<PmRibbon>(4503)->set_value(42);
            format.control_as<QLabel>(4009)->setText(QStringLiteral("42 %"));
            shoot(&format, QStringLiteral("format"));
        }
        {
            FilterDialog filter(&window, nullptr, {});
            shoot(&filter, QStringLiteral("filter"));
        }
        {
            for (const char* name : {"d", "e"}) std::filesystem::create_directories(home_ / name);
            platform::DriveTable::instance().bind_drive('D', (home_ / "d").string());
            platform::DriveTable::instance().bind_drive('E', (home_ / "e").string());
            // The drive list C, D, E ends with 0; D: and E: are bound to folders that exist.
            window.trees().pmifc_drive = {'C', 'D', 'E', 0};
            DriveDialog drives(&window, window.trees(), false);
            shoot(&drives, QStringLiteral("drives"));
            // The same drive list, with the last argument true, gives the picture named for the
            // restore.
            DriveDialog restore(&window, window.trees(), true);
            shoot(&restore, QStringLiteral("restoredrive"));
        }
        {
            DefaultDialog product(PMDLG_PRODUCT, &window);
            shoot(&product, QStringLiteral("product"));
        }
        {
            DefaultDialog overwrite(
                PMDLG_OVERWRITE, &window,
                QStringLiteral("C:\\PROJECTS\\REPORTS\\2024\\ANNUAL SUMMARY.DOC"));
            shoot(&overwrite, QStringLiteral("overwrite"));
        }
    }

    // The boxes of the program, each shown as the user sees it.
    void messageBoxes() {
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        // A box's picture name, its text and its MB_ style flags.
        struct Box {
            const char* name;
            QString text;
            ULONG style;
        };
        const Box boxes_shown[] = {
            {"box-close",
             QStringLiteral("Closing this session now may result in the loss of the current file selections. "
                            "Are you sure you want to close the session?"),
             MB_YESNOCANCEL | MB_WARNING | MB_DEFBUTTON2},
            {"box-replace-set",
             QStringLiteral("The image-set folder /home/user/Backups/Floppies already holds a backup set of "
                            "3 disks, written on 10-30-1993 at 10:32 PM.  Replace it with the new backup set?"),
             MB_YESNO | MB_WARNING | MB_DEFBUTTON2},
            {"box-running",
             QStringLiteral("Corvane is already running with the profile in /home/user/.config/corvane, but "
                            "its window could not be brought to the front."),
             MB_OK | MB_INFORMATION},
        };
        for (const Box& box : boxes_shown) {
            // A new recorder for each box; show makes it display the box instead of only recording
            // it.
            pmtest::BoxRecorder boxes;
            boxes.show = true;
            // Runs once the box's event loop is running: the box is shot and closed with done(-1),
            // which lets display_pmifc_message return and the next box start.
            QTimer::singleShot(0, [&] {
                QVERIFY(boxes.shown != nullptr);
                shoot(boxes.shown, QString::fromUtf8(box.name));
                boxes.shown->done(-1);
            });
            display_pmifc_message(0, box.text, box.style);
        }
    }
};

// Creates the application and runs the private slots in the order they are declared.
QTEST_MAIN(PmScreens)
#include "pm_screens_test.moc"
