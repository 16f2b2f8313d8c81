// The main window and the program's frame: start-up and shutdown, the menu rules, worker
// requests around modal dialogs, closing and cancelling with a live worker, and the mends of
// the starts (no hard drive, refused threads, every tree checked, forgotten trees freed).
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/abort.h"
#include "opctl/pmtxt.h"
#include "pm/pmconfig.h"
#include "pm/pmmain.h"
#include "pm/pmcnr.h"
#include "pm/pmview.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;

namespace {

// Thrown by the exit hook the tests install, so a call that would end the process unwinds back
// into the test with the status it was given, and the catch records it.
struct ExitCalled {
    int status;
};

// Reads the whole file in binary mode, so carriage returns and NUL bytes in the log reach the
// comparison unchanged.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program in this process until `until` has done its part; returns its exit status.
int run_program(const std::vector<std::string>& args, const std::function<void()>& step) {
    // The timer is started before main_pmifc_window is entered, because that call runs the event
    // loop until the program ends. `step` then runs every 20 ms inside that loop. The step must
    // eventually close the frame or let start-up fail, or the call never returns.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, step);
    timer.start(20);
    pmtest::FakeOperations operations;
    return main_pmifc_window(parse_pmifc_args(args), operations);
}

// Only visible top-level widgets match, so a dialog that is already hidden is not found again.
// Returns null when none matches.
QWidget* top_level(const QString& name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) return widget;
    }
    return nullptr;
}

}  // namespace

// Drives the main window over pmtest::FakeOperations, so no real scan or operation thread runs. It
// checks the argument rules, start-up, single-instance and fatal paths, the menu table, close and
// cancel with a live worker, requests from worker threads, refused starts, and tree bookkeeping.
class PmWindow : public QObject {
    Q_OBJECT

    // A window with trees read for a backup of the bound hard drives, the first drive selected.
    void reach_selection(MainWindow& window, pmtest::FakeOperations&) {
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        // Entries of pmifc_tree can be null when a drive could not be read. The loop selects the
        // first non-null tree only and stops there.
        for (LONG i = 0; i < window.trees().pmifc_tree_num; ++i) {
            if (window.trees().pmifc_tree[i] != nullptr) {
                select_ccfilset_dir(window.trees().pmifc_tree[i], nullptr, 0, 1);
                break;
            }
        }
    }

    // Leaves the window in the run stage with its progress window open, the state the close and
    // cancel tests start from.
    void reach_run(MainWindow& window, pmtest::FakeOperations& operations) {
        reach_selection(window, operations);
        window.command(PMIFC_CMD_BACKUP_START);
        QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
        QTRY_VERIFY(window.progress_window() != nullptr);
    }

private slots:
    void argumentsTakeOptionsFirst() {
        struct Case {
            std::vector<std::string> args;
            bool quiet;
            ULONG trace;
            std::string home;
        };
        // For example, {"/T", "1", "/Q"} gives trace 1 and quiet. "/T/Q" followed by "5" gives
        // trace 5 without quiet. A bare "/T" leaves trace at 0.
        const std::array<Case, 7> cases = {{
            {{"/T", "3"}, false, 3, ""},
            {{"/T", "1", "/Q"}, true, 1, ""},
            {{"x/qy"}, true, 0, ""},
            {{"/T/Q", "5"}, false, 5, ""},
            {{"/T"}, false, 0, ""},
            // The rules never look into the program's own options or their values.
            {{"--home", "/srv/Quotes", "--floppy", "A=/tmp/Tapes/"}, false, 0, "/srv/Quotes"},
            {{"--home=/srv/Q", "/q"}, true, 0, "/srv/Q"},
        }};
        // Every case must parse without an error, and home is filled only from the long option.
        for (const Case& c : cases) {
            const PMIFC_ARGS args = parse_pmifc_args(c.args);
            QCOMPARE(args.quiet, c.quiet);
            QCOMPARE(args.trace, c.trace);
            QCOMPARE(args.home, c.home);
            QVERIFY(args.error.empty());
        }
        // An unknown long option and a --home without its value both set an error.
        QVERIFY(!parse_pmifc_args({"--bogus"}).error.empty());
        QVERIFY(!parse_pmifc_args({"--home"}).error.empty());
    }

    void startsWithoutProfileAndSavesEveryKey() {
        const auto home = pmtest::scratch(QStringLiteral("startup"));
        pmtest::BoxRecorder boxes;
        int products = 0;
        // Each tick accepts the product dialog when it shows. The frame is closed only after the
        // dialog has been seen once, so the close cannot come before the dialog opens.
        const int status = run_program({"--home", home.string()}, [&] {
            if (QWidget* product = top_level(QStringLiteral("dlg6710"))) {
                ++products;
                static_cast<QDialog*>(product)->accept();
            } else if (QWidget* frame = top_level(QStringLiteral("frame1000")); frame != nullptr && products > 0) {
                frame->close();
            }
        });
        QCOMPARE(status, PMIFC_EXIT_OK);
        QCOMPARE(products, 1);
        const std::string profile = read_file(home / "Corvane.ini");
        // Each key must be present in the saved profile file; only the presence of the key and its
        // stored text are checked.
        for (const char* key : {"PMIFCmainwinpos=", "PMIFCoverwrite=02", "PMIFClocked_retry=e7030000",
                                "PMIFClocked_add=00000000", "PMIFClocked_prompt=01000000",
                                "PMIFCerror_retry=e7030000", "PMIFCerror_prompt=01000000",
                                "PMIFCerror_log=01000000", "PMIFCverify=00000000", "PMIFCcompression=00",
                                "PMIFCdevice=41", "PMIFCphysical=0600", "PMIFCdrives="}) {
            QVERIFY2(profile.find(key) != std::string::npos, key);
        }
        QVERIFY(!std::filesystem::exists(home / "Corvane.log"));  // an empty log makes no file

        // With /Q no product dialog opens at all.
        const auto quiet = pmtest::scratch(QStringLiteral("startup-quiet"));
        int seen = 0, ticks = 0;
        // With /Q, ten ticks of 20 ms pass before the frame is closed, which gives a product
        // dialog time to appear; seen must stay 0.
        QCOMPARE(run_program({"/Q", "--home", quiet.string()}, [&] {
                     if (top_level(QStringLiteral("dlg6710")) != nullptr) ++seen;
                     if (++ticks == 10) top_level(QStringLiteral("frame1000"))->close();
                 }),
                 PMIFC_EXIT_OK);
        QCOMPARE(seen, 0);
    }

    void startFailuresEndWithStatusOne() {
        const auto home = pmtest::scratch(QStringLiteral("locked"));
        // Another instance holds the profile.
        const int fd = ::open((home / "Corvane.lock").c_str(), O_RDWR | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        // Each run is a separate process, so its failure exit cannot end the test. The first fails
        // on an unknown option; the second is given a home folder below the locked one and an
        // extra drive option.
        for (const QStringList& args : {QStringList{"--bogus"},
                                        QStringList{"--home", QString::fromStdString(home.string() + "/x"), "--drive", "Q"}}) {
            QProcess program;
            program.start(QStringLiteral(CORVANE_PATH), args);
            QVERIFY(program.waitForFinished(20000));
            QCOMPARE(program.exitCode(), PMIFC_EXIT_FAILED);
            // A failed start writes its reason to standard error, beginning with the program's
            // prefix.
            QVERIFY(program.readAllStandardError().startsWith("corvane: "));
        }
        ::close(fd);
    }

    void aSecondStartShowsTheFirstOrSaysItRuns() {
        const auto home = pmtest::scratch(QStringLiteral("instance"));
        const QString folder = QString::fromStdString(home.string());
        // The first instance: its lock and its socket, its window minimised.
        const int fd = ::open((home / "Corvane.lock").c_str(), O_RDWR | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        {
            pmtest::FakeOperations operations;
            MainWindow first(operations);
            first.showMinimized();
            // The first window must answer the instance socket before the second process starts,
            // or the second would find nobody listening.
            QVERIFY(serve_pmifc_instance(first));
            QVERIFY(first.isMinimized());
            // The second start, a process of its own, as from the desktop.
            QProcess second;
            second.start(QStringLiteral(CORVANE_PATH), {QStringLiteral("/Q"), QStringLiteral("--home"), folder});
            QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
            QCOMPARE(second.exitCode(), PMIFC_EXIT_OK);
            QVERIFY(second.readAllStandardError().contains("its window is brought to the front"));
            QVERIFY(first.isVisible());
            QVERIFY(!first.isMinimized());
        }
        // Nobody answers (the first is gone or hangs, its lock still held): a box says it runs.
        pmtest::BoxRecorder boxes;
        // Here the window that served the socket is already destroyed while the lock is still
        // held. The in-process run finds the lock taken and nobody answering, shows one box and
        // fails without running a loop, so the step can be empty.
        const int status = run_program({"/Q", "--home", home.string()}, [] {});
        QCOMPARE(status, PMIFC_EXIT_FAILED);
        QCOMPARE(boxes.boxes.size(), std::size_t(1));
        QVERIFY(boxes.saw(QStringLiteral("Corvane is already running with the profile in ") + folder));
        ::close(fd);
    }

    void fatalErrorWritesTheLogAndExitsOne() {
        // Heaps are set up before the log is written, since the log and the fatal path use them.
        pmtest::init_heaps();
        const auto home = pmtest::scratch(QStringLiteral("fatal"));
        pmtest::BoxRecorder boxes;
        log_pmifc_message(&pmifc_message_log, "Backup of drive C: started.", PMIFC_LOGADD);
        // Without the hook the fatal error would end the test process itself.
        set_pmifc_exit_hook([](int status) { throw ExitCalled{status}; });
        int status = -1;
        try {
            fatal_pmifc_error(PMTXT_MSG_NOMEMORY, 0x10006);
        } catch (const ExitCalled& exit) {
            status = exit.status;
        }
        set_pmifc_exit_hook(nullptr);
        // The abort status is cleared after the fatal path so the tests after this one start with
        // it down.
        set_abort_status(FALSE);
        QCOMPARE(status, PMIFC_EXIT_FAILED);
        const QString text = QStringLiteral(
            "A memory allocation error has occurred.  Internal error code = CV0.8.007 - 10006");
        QVERIFY(boxes.saw(text));
        const std::string log = read_file(home / "Corvane.log");
        // The log ends each line with CR, LF and NUL. The first line is 27 characters, plus CR LF
        // is 29, plus the NUL is 30. The explicit lengths keep those NULs in the strings being
        // compared.
        QCOMPARE(log, std::string("Backup of drive C: started.\r\n\0", 30) + text.toStdString() + std::string("\r\n\0", 3));
        // Destroying the message log keeps its lines from leaking into later tests.
        log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGDESTROY);
    }

    void menuFollowsEveryStageAndOperation() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("menu"));
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        // One row per item: enabled over stages 5 to 8, each over operations 1 to 4.
        const std::array<std::pair<int, const char*>, 15> expected = {{
            {1010, "1111010001000100"}, {1011, "1111000000000000"}, {1012, "0000000001000000"},
            {1013, "0000010001000100"}, {1020, "1111001000100010"}, {1021, "1111000000000000"},
            {1022, "0000000000100000"}, {1023, "0000001000100010"}, {1030, "1111000100010001"},
            {1031, "1111000000000000"}, {1032, "0000000000010000"}, {1033, "0000000100010001"},
            {1048, "0000000000000111"}, {1046, "1111010011000000"}, {1041, "1111111111111111"},
        }};
        for (SHORT stage = 5; stage <= 8; ++stage) {
            for (SHORT op = 1; op <= 4; ++op) {
                window.send_user_message(PMIFC_MSG_SETSTATE, ULONG(stage), ULONG(op));
                for (const auto& [item, row] : expected) {
                    // For stage 6 and operation 2 the index is (6 - 5) * 4 + (2 - 1) = 5, the
                    // sixth flag of each row.
                    const bool enabled = row[(stage - 5) * 4 + (op - 1)] == '1';
                    QVERIFY2(window.menu_action(item)->isEnabled() == enabled,
                             qPrintable(QStringLiteral("item %1 stage %2 op %3").arg(item).arg(stage).arg(op)));
                }
                // The query packs the operation into the high 16 bits and the stage into the low
                // ones. For operation 2 and stage 6 that is 2 * 65536 + 6 = 131078.
                QCOMPARE(window.send_user_message(PMIFC_MSG_QUERYSTATE), ULONG(op) * 65536 + ULONG(stage));
            }
        }
        // Ends in the state of the table's first column.
        window.send_user_message(PMIFC_MSG_SETSTATE, 5, 1);
    }

    void closeAsksWhileAWorkerRuns() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("close"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        window.show();
        reach_run(window, operations);
        // The first close is answered No: the worker keeps running and the abort status stays
        // down.
        boxes.answers = {MBID_NO};
        window.close();
        QVERIFY(boxes.saw(QStringLiteral("Are you sure you want to close the session?")));
        QCOMPARE(get_abort_status(), FALSE);
        QCOMPARE(pmifc_thread_active.load(), TRUE);
        boxes.answers = {MBID_YES};
        window.close();
        // Yes raises the abort status and clears the continue flag; the worker is still alive
        // until destroy_client waits for it.
        QCOMPARE(get_abort_status(), TRUE);
        QCOMPARE(pmifc_continue_flag.load(), FALSE);
        window.destroy_client();  // waits for the worker, responsive, then clears the flag
        QCOMPARE(pmifc_thread_active.load(), FALSE);
        QCOMPARE(get_abort_status(), FALSE);
        QVERIFY(window.tree_window() == nullptr);
    }

    void cancelOfABackupKeepsTheSelection() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("cancel"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        reach_run(window, operations);
        // The tree pointer is kept so the test can check that the cancel kept the same tree rather
        // than reading a new one.
        CCFILSET_HANDLE tree = window.trees().pmifc_tree[0];
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_BACKUP_CANCEL);
        // A cancel during the run ends the worker and clears the abort status before returning. It
        // goes back to the selection with the tree window shown again.
        QCOMPARE(pmifc_thread_active.load(), FALSE);
        QCOMPARE(get_abort_status(), FALSE);
        QCOMPARE(window.stage(), PMIFC_STAGE_SELECT);
        QTRY_VERIFY(window.tree_window() != nullptr);
        QTRY_VERIFY(window.progress_window() == nullptr);
        LONG state = 0;
        get_ccfilset_file_select(tree, &state);
        QCOMPARE(state, LONG(1));  // fully selected
        QCOMPARE(window.trees().pmifc_tree[0], tree);
        // The backup can be started again.
        window.command(PMIFC_CMD_BACKUP_START);
        // A count of 2 shows that the second Start ran a new operation over the kept selection.
        QCOMPARE(operations.starts, 2);
        QTRY_VERIFY(window.tree_window() == nullptr);
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_BACKUP_CANCEL);
        QTRY_VERIFY(window.tree_window() != nullptr);
        boxes.answers = {MBID_YES};
        // A cancel at the selection stage frees the trees. The count drops to 0 only after the
        // posted cleanup runs, hence the retrying compare.
        window.command(PMIFC_CMD_BACKUP_CANCEL);  // at the selection: everything goes
        QTRY_COMPARE(window.trees().pmifc_tree_num, LONG(0));
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
    }

    void aWorkerThatWillNotStopEndsTheProgram() {
        pmtest::init_heaps();
        const auto home = pmtest::scratch(QStringLiteral("stubborn"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        reach_run(window, operations);
        // The fake worker now ignores the cancel; the 200 ms wait limit keeps the test short.
        operations.stubborn = true;
        MainWindow::set_pmifc_wait_limit(std::chrono::milliseconds(200));
        set_pmifc_exit_hook([](int status) { throw ExitCalled{status}; });
        boxes.answers = {MBID_YES};
        int status = -1;
        try {
            window.command(PMIFC_CMD_BACKUP_CANCEL);
        } catch (const ExitCalled& exit) {
            status = exit.status;
        }
        set_pmifc_exit_hook(nullptr);
        // The wait limit is set back to 299000 ms so later tests wait the full time.
        MainWindow::set_pmifc_wait_limit(std::chrono::milliseconds(299000));
        QCOMPARE(status, PMIFC_EXIT_FAILED);
        QVERIFY(boxes.saw(QStringLiteral("unable to cleanly terminate all process threads")));
        // The abort flag stays up for the live worker, and the settings were kept.
        QCOMPARE(get_abort_status(), TRUE);
        QVERIFY(std::filesystem::exists(home / "Corvane.ini"));
        // The stubborn worker is released and joined before the abort status is cleared, so it
        // never sees the flag drop while it still runs.
        operations.release = true;
        operations.join();
        set_abort_status(FALSE);
        // Puts the window back in the idle stage of the first operation.
        window.send_user_message(PMIFC_MSG_SETSTATE, 5, 1);
    }

    void requestsWaitForAnOpenDialogAndGoWithTheirWorker() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("requests"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        std::atomic<ULONG> answer{0};
        std::thread worker;
        // A request while the settings dialog is open is shown after it has closed.
        QTimer::singleShot(0, [&] {
            worker = std::thread([&] {
                PMIFC_POST box;
                box.msg = PMIFC_MSG_SHOWMESSAGE;
                box.request = std::make_unique<PMIFC_MESSAGE>();
                box.request->psz_message = "Insert disk 2.";
                box.request->buttons = MB_OKCANCEL;
                answer = request_pmifc_answer(window.port(), std::move(box), pmifc_message_reply);
            });
            QTimer::singleShot(200, [&] {
                // 200 ms in, with the settings dialog still open, the request must not have
                // produced its box yet. Rejecting dlg3100 then lets it show and take the recorded
                // OK.
                QVERIFY(!boxes.saw(QStringLiteral("Insert disk 2.")));
                static_cast<QDialog*>(top_level(QStringLiteral("dlg3100")))->reject();
            });
        });
        boxes.answers = {MBID_OK};
        window.command(PMIFC_CMD_SETTINGS);
        QTRY_COMPARE(answer.load(), ULONG(MBID_OK));
        worker.join();

        // A box whose worker gave up (the abort flag) closes by itself, and answers nothing.
        boxes.show = true;
        answer = 0;
        worker = std::thread([&] {
            PMIFC_POST box;
            box.msg = PMIFC_MSG_SHOWMESSAGE;
            box.request = std::make_unique<PMIFC_MESSAGE>();
            box.request->psz_message = "Insert disk 3.";
            box.request->buttons = MB_OKCANCEL;
            answer = request_pmifc_answer(window.port(), std::move(box), pmifc_message_reply);
        });
        // The box runs its own loop: the abort comes from a timer while it is open.
        QPointer<QMessageBox> open;
        bool was_open = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (!was_open && boxes.shown != nullptr && boxes.shown->isVisible()) {
                open = boxes.shown;
                was_open = true;
                // The abort is raised once, only after the box is visible, so the box is closed by
                // the abort rather than by an answer.
                set_abort_status(TRUE);
            }
        });
        poll.start(20);
        // A worker whose box was closed by the abort receives MBID_ERROR, and pmifc_message_reply
        // stays 0 because no button was pressed.
        QTRY_COMPARE(answer.load(), ULONG(MBID_ERROR));
        QVERIFY(was_open);
        QTRY_VERIFY(open.isNull() || !open->isVisible());
        poll.stop();
        QCOMPARE(pmifc_message_reply.value(), ULONG(0));
        worker.join();
        set_abort_status(FALSE);
    }

    void startsThatCannotRunSayWhy() {
        pmtest::init_heaps();
        const auto home = pmtest::scratch(QStringLiteral("refused"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        // No hard drive answers: a box, and the program stays idle.
        std::filesystem::remove_all(home / "c");
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QVERIFY(boxes.saw(QStringLiteral("No hard drive answers")));
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
        QCOMPARE(operations.scans, 0);
        std::filesystem::create_directories(home / "c");
        // A scan thread that cannot start.
        operations.refuse = "The scan could not start.";
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QVERIFY(boxes.saw(QStringLiteral("The scan could not start.")));
        QCOMPARE(window.stage(), PMIFC_STAGE_IDLE);
        // A refused scan leaves the continue flag down and no wait window open.
        QCOMPARE(pmifc_continue_flag.load(), FALSE);
        QVERIFY(window.wait_window() == nullptr);
        operations.refuse.clear();
        // An operation thread that cannot start leaves the selection as it was.
        reach_selection(window, operations);
        // A refused operation start keeps the select stage and its tree window, so the trees are
        // still there for the cancel below.
        operations.refuse_start = "The backup could not start.";
        window.command(PMIFC_CMD_BACKUP_START);
        QVERIFY(boxes.saw(QStringLiteral("The backup could not start.")));
        QCOMPARE(window.stage(), PMIFC_STAGE_SELECT);
        QVERIFY(window.tree_window() != nullptr);
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_BACKUP_CANCEL);
        QTRY_COMPARE(window.trees().pmifc_tree_num, LONG(0));
    }

    void everyTreeIsCheckedAtStart() {
        pmtest::init_heaps();
        const auto home = pmtest::scratch(QStringLiteral("trees"));
        std::filesystem::create_directories(home / "d");
        platform::DriveTable::instance().bind_drive('D', (home / "d").string());
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        // The fake leaves tree 0, for C:, unread, while D: is bound to a folder. The table still
        // holds two entries, and reach_selection-style code must skip the null one.
        operations.skip_tree = 0;  // C: could not be read
        MainWindow window(operations);
        // The drive dialog dlg3400 is accepted as soon as it shows.
        pmtest::when_shown(QStringLiteral("dlg3400"), [](QDialog& drives) { drives.accept(); });
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        QCOMPARE(window.trees().pmifc_tree_num, LONG(2));
        window.command(PMIFC_CMD_BACKUP_START);
        // Nothing is selected yet, so Start refuses with a box and no operation starts.
        QVERIFY(boxes.saw(QStringLiteral("No files are selected")));
        QCOMPARE(operations.starts, 0);
        select_ccfilset_dir(window.trees().pmifc_tree[1], nullptr, 0, 1);
        window.command(PMIFC_CMD_BACKUP_START);
        QCOMPARE(operations.starts, 1);
        QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
        // The progress window shows the tree asked for, also when it is opened again.
        window.send_user_message(PMIFC_MSG_PROGRESS, 0);
        operations.stats.total_bytes_selected = 10;
        window.send_user_message(PMIFC_MSG_PROGRESS, 1, 1);
        QCOMPARE(window.progress_window()->tree_index(), ULONG(1));
        window.progress_window()->refresh(3);
        QCOMPARE(operations.asked_tree, window.trees().pmifc_tree[1]);
        operations.finish = true;
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_IDLE);
        operations.join();
    }

    void endedOperationsFreeTheirTreesAtTheNextSelection() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("forgotten"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        ULONG alloc_before = 0, freed_before = 0;
        // Heap counters before and after are compared by difference. Equal growth in allocations
        // and frees means everything allocated in between was freed.
        get_ccfilset_heap_stats(&alloc_before, &freed_before);
        reach_run(window, operations);
        operations.finish = true;
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_IDLE);
        operations.join();
        // After a finished operation its tree is kept as forgotten, while the progress window
        // stays open with the final figures.
        QCOMPARE(window.forgotten_tree_count(), std::size_t(1));
        QVERIFY(window.progress_window() != nullptr);  // the final figures stay on show
        operations.finish = false;
        window.command(PMIFC_CMD_BACKUP_SELECT);
        // The next select frees the forgotten tree at once, before its scan has ended.
        QCOMPARE(window.forgotten_tree_count(), std::size_t(0));
        QTRY_COMPARE(window.stage(), PMIFC_STAGE_SELECT);
        boxes.answers = {MBID_YES};
        window.command(PMIFC_CMD_BACKUP_CANCEL);
        QTRY_COMPARE(window.trees().pmifc_tree_num, LONG(0));
        ULONG alloc_after = 0, freed_after = 0;
        get_ccfilset_heap_stats(&alloc_after, &freed_after);
        QCOMPARE(alloc_after - alloc_before, freed_after - freed_before);
    }

    void unattendedStartComesAtItsMinute() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("unattended"));
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        const QDate today(2024, 5, 17);
        QDateTime now(today, QTime(10, 29, 59));
        // The injected clock lets the test move time by assignment. The delay time is set one
        // second after the first reading.
        window.set_pmifc_clock([&] { return now; });
        pmifc_delaytime = QDateTime(today, QTime(10, 30));
        // Timer request 3 asks whether the start is due; it answers 0 until request 1 has armed
        // it.
        QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(0));  // not armed
        window.send_user_message(PMIFC_MSG_TIMER, 1);
        QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(0));
        now = QDateTime(today, QTime(10, 30));
        QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(1));
        now = QDateTime(today.addDays(1), QTime(0, 5));
        // Once the minute has passed, the start stays due even past midnight of the next day,
        // until request 2 disarms it.
        QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(1));
        window.send_user_message(PMIFC_MSG_TIMER, 2);
        QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(0));
    }

    void notImplementedItemsSaySo() {
        pmtest::init_heaps();
        pmtest::scratch(QStringLiteral("notimpl"));
        pmtest::BoxRecorder boxes;
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        for (int id : {PMIFC_CMD_TAPEINFO, PMIFC_CMD_HELPINDEX, PMIFC_CMD_KEYSHELP}) {
            // The boxes are cleared before each item, so every item must show the message by
            // itself.
            boxes.boxes.clear();
            window.command(id);
            QVERIFY(boxes.saw(QStringLiteral("This part of Corvane has not yet been implemented.")));
        }
    }
};

QTEST_MAIN(PmWindow)
#include "pm_window_test.moc"
