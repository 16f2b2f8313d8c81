// Stopping a running backup through the window, with the real threads and a floppy whose writes
// take a floppy's time: a confirmed Cancel returns to the selection with everything still
// selected and the backup can be started again; Cancel and a confirmed close stop after the
// block being written, and the window says so meanwhile.
#include <QAction>
#include <QLabel>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/abort.h"
#include "core/rsltmgr.h"
#include "fakes/files.h"
#include "fakes/forwarding_drive.h"
#include "fakes/patterns.h"
#include "opctl/pmthreads.h"
#include "opctl/pmtxt.h"
#include "platform/dosfile.h"
#include "platform/floppydrive.h"
#include "pm/pmcnr.h"
#include "pm/pmmain.h"
#include "pm/pmview.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;
namespace fs = std::filesystem;

namespace {

// A drive write of at least this many bytes is a block file of the set (32 KB, one run of
// clusters); the FAT and directory writes are smaller.
constexpr std::size_t kBlockWrite = 16384;

// Counts the block writes to the floppy drives and makes every write take `delay`.
struct SlowFloppy {
    std::atomic<int> block_writes{0};
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(25)};
};

class SlowDrive final : public fakes::ForwardingDrive {
  public:
    SlowDrive(std::unique_ptr<platform::FloppyDrive> drive, SlowFloppy& slow)
        : ForwardingDrive(std::move(drive)), slow_(slow) {}
    APIRET write_sectors(const platform::FloppyGeometry& geo, ULONG first,
                         std::span<const BYTE> data) override {
        std::this_thread::sleep_for(slow_.delay.load());
        if (data.size() >= kBlockWrite) ++slow_.block_writes;
        return ForwardingDrive::write_sectors(geo, first, data);
    }

  private:
    SlowFloppy& slow_;
};

// A window with C: read for a backup, everything selected: a folder of small files and 1.5 MB
// that does not compress, more than one disk of blocks.
struct BackupRun {
    explicit BackupRun(const QString& name) {
        pmtest::init_heaps();
        const fs::path home = pmtest::scratch(name);
        fs::create_directories(home / "c" / "data");
        fs::create_directories(home / "c" / "docs");
        fakes::write_file(home / "c" / "data" / "big.bin", fakes::pattern(1500000, 3));
        for (int i = 0; i < 5; ++i) {
            fakes::write_file(home / "c" / "docs" / ("note" + std::to_string(i) + ".txt"),
                              fakes::pattern(3000, i));
        }
        platform::set_floppy_opener([this](char letter) -> std::unique_ptr<platform::FloppyDrive> {
            std::unique_ptr<platform::FloppyDrive> drive = platform::open_floppy_drive(letter);
            if (!drive) return drive;
            return std::make_unique<SlowDrive>(std::move(drive), slow);
        });
        pmtest::answer_format_dialogs(user);
    }
    ~BackupRun() {
        // A test that failed half-way leaves its worker to stop before the window goes.
        if (pmifc_thread_active != FALSE) set_abort_status(TRUE);
        operations.wait_pmifc_thread(std::chrono::seconds(60));
        set_abort_status(FALSE);
        platform::set_floppy_opener({});
    }

    // Backup > Select files and everything selected; then Start, the blank disk formatted,
    // until the set's blocks are being written.
    void start_and_reach_the_writes() {
        window.command(PMIFC_CMD_BACKUP_SELECT);
        QTRY_COMPARE_WITH_TIMEOUT(window.stage(), PMIFC_STAGE_SELECT, 20000);
        tree = window.trees().pmifc_tree[0];
        QVERIFY(tree != nullptr);
        QCOMPARE(select_ccfilset_dir(tree, nullptr, 0, 1), CCFILSET_RET(0));
        boxes.answers = {MBID_YES};  // format the blank first disk
        window.command(PMIFC_CMD_BACKUP_START);
        QCOMPARE(window.stage(), PMIFC_STAGE_RUN);
        QTRY_VERIFY_WITH_TIMEOUT(slow.block_writes >= 2, 30000);
    }

    // Whether the selection is still whole: the drive's root fully selected.
    bool everything_selected() const {
        LONG state = 0;
        get_ccfilset_file_select(tree, &state);
        return state == 1;
    }

    pmtest::BoxRecorder boxes;
    SlowFloppy slow;
    PmifcThreads operations;
    MainWindow window{operations};
    QTimer user;
    CCFILSET_HANDLE tree = nullptr;
};

}  // namespace

class PmCancel : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { pmtest::start_real_threads(); }
    void cleanupTestCase() { pmtest::end_real_threads(); }

    // Backup > Cancel backup > Yes while the blocks are written: the tree window comes back with
    // the same tree, everything still selected; Start backup runs the backup again to its end.
    void aConfirmedCancelReturnsToTheSelection() {
        BackupRun run(QStringLiteral("cancel_select"));
        run.start_and_reach_the_writes();
        run.boxes.answers = {MBID_YES};
        run.window.command(PMIFC_CMD_BACKUP_CANCEL);
        QCOMPARE(pmifc_thread_active.load(), FALSE);
        QTRY_VERIFY(run.window.tree_window() != nullptr);
        QTest::qWait(200);  // whatever the thread posted last has been served
        QCOMPARE(run.window.stage(), PMIFC_STAGE_SELECT);
        QCOMPARE(run.window.operation(), PMIFC_OP_BACKUP);
        QCOMPARE(run.window.trees().pmifc_tree[0], run.tree);
        QVERIFY(run.everything_selected());
        QVERIFY(run.window.menu_action(PMIFC_CMD_BACKUP_START)->isEnabled());
        QCOMPARE(run.window.tree_window()->model()->rowCount(), 1);

        run.slow.delay = std::chrono::milliseconds(0);
        run.boxes.boxes.clear();
        run.boxes.answers = {MBID_YES};  // format the blank second disk
        run.window.command(PMIFC_CMD_BACKUP_START);
        QCOMPARE(run.window.stage(), PMIFC_STAGE_RUN);
        QTRY_VERIFY_WITH_TIMEOUT(
            run.window.stage() == PMIFC_STAGE_IDLE && pmifc_thread_active == FALSE, 60000);
        QVERIFY(run.boxes.saw(QStringLiteral("Backup to floppy disk finished.")));
    }

    // A confirmed Cancel stops after the block in hand, not at the end of the disk, and the
    // window shows what it waits for; the backup had more than a disk of blocks to write.
    void cancelStopsAfterTheBlockInHand() {
        BackupRun run(QStringLiteral("cancel_block"));
        run.start_and_reach_the_writes();
        QString status, current;
        QTimer look;
        connect(&look, &QTimer::timeout, [&] {
            if (QStatusBar* bar = run.window.findChild<QStatusBar*>(); bar && status.isEmpty())
                status = bar->currentMessage();
            if (ProgressDialog* progress = run.window.progress_window(); progress && current.isEmpty()) {
                const QString text = progress->findChild<QLabel*>(QStringLiteral("dlg3200.3201"))->text();
                if (text.startsWith(QStringLiteral("Cancelling"))) current = text;
            }
        });
        look.start(5);
        const int before = run.slow.block_writes;
        run.boxes.answers = {MBID_YES};
        run.window.command(PMIFC_CMD_BACKUP_CANCEL);
        QCOMPARE(pmifc_thread_active.load(), FALSE);
        QVERIFY2(run.slow.block_writes - before <= 2,
                 qPrintable(QStringLiteral("%1 blocks written after the cancel")
                                .arg(run.slow.block_writes - before)));
        QCOMPARE(status, QStringLiteral("Cancelling after the current block\u2026"));
        QCOMPARE(current, status);
        QTRY_VERIFY(run.window.tree_window() != nullptr);
        QVERIFY(run.everything_selected());
    }

    // Quit > Yes while the blocks are written: the window goes and the worker ends after the
    // block in hand, so the program can end at once.
    void aConfirmedCloseStopsAfterTheBlockInHand() {
        BackupRun run(QStringLiteral("close_block"));
        run.window.show();
        run.start_and_reach_the_writes();
        const int before = run.slow.block_writes;
        run.boxes.answers = {MBID_YES};
        // Ctrl+Q (the progress window may hold the keyboard offscreen).
        for (QAction* action : run.window.actions()) {
            if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Q)) action->trigger();
        }
        QVERIFY(run.boxes.saw(QStringLiteral("Are you sure you want to close the session?")));
        QCOMPARE(get_abort_status(), TRUE);
        run.window.destroy_client();
        QCOMPARE(pmifc_thread_active.load(), FALSE);
        QVERIFY(run.slow.block_writes - before <= 2);
        QVERIFY(!run.window.isVisible());
    }
};

QTEST_MAIN(PmCancel)
#include "pm_cancel_test.moc"
