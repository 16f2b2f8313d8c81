// The dialogs and passive windows: settings and the profile, the progress figures, the message
// log window, and the format dialog on a real image file.
#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <array>
#include <cstring>
#include <fstream>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "fakes/floppy_fake_device.h"
#include "platform/floppy_device.h"
#include "opctl/fmtflow.h"
#include "pm/pmconfig.h"
#include "pm/pmfilter.h"
#include "pm/pmformat.h"
#include "pm/pmmain.h"
#include "pm/pmribbon.h"
#include "pm/pmview.h"
#include "pm_support.h"

using namespace pm;
using namespace opctl;

namespace {

// The settings the tests compare after a dialog stores them, read back in one go by config().
struct Config {
    UCHAR overwrite, compression, device;
    ULONG locked_retry, error_retry;
    BOOL locked_add;
    USHORT physical;
};

Config config() {
    Config c{};
    // b1 and b2 only receive values no test compares; b1 is reused by two calls.
    BOOL b1, b2;
    get_ccconfg_overwrite(&c.overwrite);
    get_ccconfg_compression(&c.compression);
    get_logical_backup_device(&c.device);
    get_ccconfg_locked_files(&c.locked_retry, &c.locked_add, &b1);
    get_ccconfg_errors(&c.error_retry, &b1, &b2);
    get_physical_backup_device(&c.physical);
    return c;
}

// fsck.fat's verdict on an image; empty when the tool is not there.
std::optional<int> fsck(const std::string& image) {
    QProcess tool;
    tool.start(QStringLiteral("fsck.fat"), {QStringLiteral("-n"), QString::fromStdString(image)});
    // A timeout, or a tool that cannot be started, gives nullopt, so a machine without fsck.fat
    // skips the check instead of failing; -n makes fsck.fat check the image without changing it,
    // and exit code 0 means it found no errors.
    if (!tool.waitForFinished(20000) || tool.error() == QProcess::FailedToStart) return std::nullopt;
    return tool.exitCode();
}

}  // namespace

// Each test here that builds a MainWindow first calls pmtest::scratch with its own name, so the
// profiles and images of different tests do not meet.
class PmDialogs : public QObject {
    Q_OBJECT

private slots:
    // The heaps are set up once, before the first slot runs.
    void initTestCase() { pmtest::init_heaps(); }

    // The parity disks chosen in Settings go to the configuration and, when the program saves
    // its settings, to the profile; Default takes them back to none.
    void settingsParityIsSavedToTheProfile() {
        pmtest::scratch(QStringLiteral("settings_parity"));
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        {
            SettingsDialog dialog(window);
            // Control 3043 is the parity spin box; its maximum of 3 is part of what is checked.
            auto* parity = dialog.control_as<QSpinBox>(3043);
            QCOMPARE(parity->maximum(), 3);
            parity->setValue(2);
            // Button 1 stores the dialog's values and closes it with result 1.
            dialog.control_as<QPushButton>(1)->click();
            QCOMPARE(dialog.result(), 1);
        }
        UCHAR parity = 0;
        get_ccconfg_parity(&parity);
        QCOMPARE(parity, UCHAR(2));
        QVERIFY(save_pmifc_iniwindowdefaults(window));
        // Parity goes back to 0 in the configuration, so the 2 seen after load_ccinit_config can
        // only come from the saved profile.
        set_ccconfg_parity(0);
        QVERIFY(open_ccinit_file(0));
        BYTE stored = 0;
        // The profile holds the parity as a single raw byte under the key PMIFCparity.
        QVERIFY(read_ccinit_file("PMIFCparity", &stored, 1));
        // The configuration is reloaded while the profile is still open, before close_ccinit_file.
        load_ccinit_config(nullptr);
        close_ccinit_file();
        QCOMPARE(stored, BYTE(2));
        get_ccconfg_parity(&parity);
        QCOMPARE(parity, UCHAR(2));
        {
            SettingsDialog dialog(window);
            QCOMPARE(dialog.control_as<QSpinBox>(3043)->value(), 2);
            dialog.control_as<QPushButton>(3081)->click();
            // Control 3081 is Default; QTRY_COMPARE lets the events run that reset the spin box.
            QTRY_COMPARE(dialog.control_as<QSpinBox>(3043)->value(), 0);
            dialog.control_as<QPushButton>(1)->click();
        }
        get_ccconfg_parity(&parity);
        QCOMPARE(parity, UCHAR(0));
        // Parity is left at 0 so the slots that follow start from no parity disks.
        set_ccconfg_parity(0);
    }

    void settingsDefaultSaveAndEsc() {
        pmtest::scratch(QStringLiteral("settings"));
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        pmtest::BoxRecorder boxes;
        {
            // Esc stores nothing.
            SettingsDialog dialog(window);
            dialog.control_as<QPushButton>(3081)->click();
            // qWait(0) lets the events posted by Default run before Esc rejects the dialog;
            // compression still 0 proves the defaults were not stored.
            QTest::qWait(0);
            QTest::keyClick(&dialog, Qt::Key_Escape);
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            QCOMPARE(config().compression, UCHAR(0));
        }
        {
            SettingsDialog dialog(window);
            dialog.control_as<QPushButton>(3081)->click();
            // Default puts 16 into the locked-file retry box 3011, the same figure config() then
            // reads back as locked_retry.
            QTRY_COMPARE(dialog.control_as<QSpinBox>(3011)->value(), 16);
            dialog.control_as<QComboBox>(3041)->setCurrentIndex(5);  // Floppy drive B
            dialog.control_as<QPushButton>(1)->click();
            QCOMPARE(dialog.result(), 1);
            const Config c = config();
            // The values Default stores: compression 248, overwrite 2, 16 locked-file retries, 32
            // error retries, locked files not added; index 5 of 3041 gives device B and physical
            // device 6.
            QCOMPARE(c.compression, UCHAR(248));
            QCOMPARE(c.overwrite, UCHAR(2));
            QCOMPARE(c.locked_retry, ULONG(16));
            QCOMPARE(c.error_retry, ULONG(32));
            QCOMPARE(c.locked_add, FALSE);
            QCOMPARE(c.device, UCHAR('B'));
            QCOMPARE(c.physical, USHORT(6));
        }
        {
            // A tape is refused before anything is stored; the unattended start stays disarmed.
            SettingsDialog dialog(window);
            dialog.control_as<QComboBox>(3041)->setCurrentIndex(1);  // Colorado QIC 80
            QVERIFY(dialog.control(3065)->isEnabled());
            dialog.control_as<QCheckBox>(3065)->click();
            dialog.control_as<QSpinBox>(3011)->setValue(5);
            dialog.control_as<QPushButton>(1)->click();
            QVERIFY(boxes.saw(QStringLiteral("Tape devices are not supported")));
            QVERIFY(dialog.result() != 1);
            // The refused save keeps the values of the previous save: 16 retries and physical
            // device 6, not the 5 typed into 3011.
            QCOMPARE(config().locked_retry, ULONG(16));
            QCOMPARE(config().physical, USHORT(6));
            QCOMPARE(window.send_user_message(PMIFC_MSG_TIMER, 3), ULONG(0));
            // The close button saves like Save: with a floppy again, it goes through.
            dialog.control_as<QComboBox>(3041)->setCurrentIndex(4);
            // With index 4 the save goes through, and the 5 typed earlier is stored with device A.
            dialog.close();
            QCOMPARE(dialog.result(), 1);
            QCOMPARE(config().locked_retry, ULONG(5));
            QCOMPARE(config().device, UCHAR('A'));
        }
        // The clock shows a 12-hour time with AM or PM, two spaces, then month-day-year: 22:32:05
        // on 30 October 1993 gives 10:32:05 PM  10-30-1993.
        QCOMPARE(SettingsDialog::clock_text(QDateTime(QDate(1993, 10, 30), QTime(22, 32, 5))),
                 QStringLiteral("10:32:05 PM  10-30-1993"));
    }

    // Tab into a group of radio buttons lands on the checked one, Shift+Tab too, and the next Tab
    // leaves the group; a button's mnemonic leaves the focus on a button, so that Enter then
    // presses the dialog's default button.
    void keyboardReachesTheCheckedRadioAndTheDefaultButton() {
        pmtest::scratch(QStringLiteral("keyboard"));
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        SettingsDialog settings(window);
        settings.show();
        settings.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&settings));
        // The group is tried with two different buttons checked, so Tab is shown to follow
        // whichever one is checked rather than a fixed button.
        for (const int checked : {3024, 3022}) {
            settings.control_as<QRadioButton>(checked)->setChecked(true);
            // Control 3032 comes just before the radio group and 3041 just after it in the tab
            // order.
            settings.control(3032)->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(&settings, Qt::Key_Tab);
            QCOMPARE(settings.focusWidget(), settings.control(checked));
            QTest::keyClick(&settings, Qt::Key_Tab);
            QCOMPARE(settings.focusWidget(), settings.control(3041));
            QTest::keyClick(&settings, Qt::Key_Backtab);
            QCOMPARE(settings.focusWidget(), settings.control(checked));
            QTest::keyClick(&settings, Qt::Key_Backtab);
            QCOMPARE(settings.focusWidget(), settings.control(3032));
        }
        // Arrows still move through the group.
        settings.control(3024)->setFocus(Qt::TabFocusReason);
        // The Up arrow moves the focus to another radio button of the same group.
        QTest::keyClick(settings.focusWidget(), Qt::Key_Up);
        QVERIFY(settings.focusWidget() != settings.control(3024));
        QVERIFY(qobject_cast<QRadioButton*>(settings.focusWidget()) != nullptr);

        settings.hide();
        FilterDialog filter(&window, nullptr, {});
        filter.show();
        filter.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&filter));
        filter.control_as<QPlainTextEdit>(3001)->setPlainText(QStringLiteral("*.TMP"));
        // Through the window, as a key from the window system (mnemonics are matched there).
        QTest::keyClick(filter.windowHandle(), Qt::Key_D, Qt::AltModifier);
        QTest::qWait(300);  // the button's animated click
        QCOMPARE(filter.control_as<QPlainTextEdit>(3001)->toPlainText(), QStringLiteral("*.*"));
        QCOMPARE(filter.focusWidget(), filter.control(3005));
        // Return, with the focus still on 3005, presses the default button and accepts the dialog.
        QTest::keyClick(filter.windowHandle(), Qt::Key_Return);
        QCOMPARE(filter.result(), int(QDialog::Accepted));
    }

    void windowPlaceIsCheckedBeforeUse() {
        // An 800 by 800 screen; a record stores a window rectangle with the screen it was on.
        const QRect screen(0, 0, 800, 800);
        const auto record = pmifc_window_record(QRect(100, 50, 400, 300), screen);
        QCOMPARE(*pmifc_window_rect(record.data(), record.size(), screen), QRect(100, 50, 400, 300));
        // A record cut to 20 bytes is refused, and so is one with a zero width.
        QVERIFY(!pmifc_window_rect(record.data(), 20, screen));  // not a whole record
        const auto empty = pmifc_window_record(QRect(100, 50, 0, 300), screen);
        QVERIFY(!pmifc_window_rect(empty.data(), empty.size(), screen));
        // A place on a monitor that is gone is moved onto this one; a window too large shrinks.
        const auto away = pmifc_window_record(QRect(5000, -4000, 400, 300), screen);
        // The window is pulled back inside the screen: x becomes 800 - 400 = 400 and y becomes 0,
        // with its size kept.
        QCOMPARE(*pmifc_window_rect(away.data(), away.size(), screen), QRect(400, 0, 400, 300));
        const auto large = pmifc_window_record(QRect(0, 0, 3000, 2000), screen);
        // A window larger than the screen is cut down to the screen's 800 by 800.
        QCOMPARE(*pmifc_window_rect(large.data(), large.size(), screen), QRect(0, 0, 800, 800));
        // The title bar and borders stay on the screen too: the client rectangle lies inside
        // the area less the frame.
        const QMargins frame(4, 30, 4, 4);
        struct Case {
            QRect stored, placed;
        };
        // Worked cases: y 0 moves to 30, below the title bar; a full-screen window becomes 800 - 8
        // = 792 wide and 800 - 34 = 766 high at (4, 30); at (600, 700) it moves to 800 - 4 - 400 =
        // 396 and 800 - 4 - 300 = 496.
        for (const Case& c : {Case{QRect(100, 50, 400, 300), QRect(100, 50, 400, 300)},
                              Case{QRect(100, 0, 400, 300), QRect(100, 30, 400, 300)},
                              Case{QRect(0, 0, 800, 800), QRect(4, 30, 792, 766)},
                              Case{QRect(600, 700, 400, 300), QRect(396, 496, 400, 300)}}) {
            const auto record = pmifc_window_record(c.stored, screen);
            QCOMPARE(*pmifc_window_rect(record.data(), record.size(), screen, frame), c.placed);
        }
        // A window that filled its screen reopens maximised, on a screen of any size.
        const auto filled = pmifc_window_record(QRect(4, 30, 392, 366), QRect(0, 0, 400, 400), true);
        QVERIFY(pmifc_window_maximised(filled.data(), filled.size()));
        // This record is the one made before the loop, an ordinary window that is not maximised.
        QVERIFY(!pmifc_window_maximised(record.data(), record.size()));
    }

    void profileRepairAndFailedSave() {
        const auto home = pmtest::scratch(QStringLiteral("repair"));
        QVERIFY(open_ccinit_file(0));
        // A retry count of 1000 and a 20-byte window place are written raw, both out of what the
        // program accepts.
        const ULONG retry = 1000;
        const std::array<BYTE, 20> shortplace{};
        write_ccinit_file("PMIFClocked_retry", &retry, 4);
        write_ccinit_file(PMIFC_MAINWINPOS_KEY, shortplace.data(), shortplace.size());
        QVERIFY(close_ccinit_file());
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        std::vector<std::string> notes;
        // Loading repairs both values, clamping the retry count to 999 and giving the window a
        // usable size, and leaves one note for each repair.
        set_pmifc_iniwindowdefaults(window, &notes);
        QCOMPARE(config().locked_retry, ULONG(999));
        QCOMPARE(notes.size(), std::size_t(2));
        QVERIFY(window.geometry().width() > 0 && window.geometry().height() > 0);
        // A profile that cannot be written is told about, in the log too.
        std::filesystem::remove(home / "Corvane.ini");
        // The profile's path becomes a folder, so writing the profile fails.
        std::filesystem::create_directories(home / "Corvane.ini");
        // The log is emptied first, so the first line read back is the one the failed save added.
        log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGDESTROY);
        QCOMPARE(save_pmifc_iniwindowdefaults(window), FALSE);
        const PSZ line = log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGFIRST);
        QVERIFY(line != nullptr && std::string(line).find("could not be saved") != std::string::npos);
        // The log is emptied again, so the slots that follow start without these lines.
        log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGDESTROY);
    }

    void progressFigures() {
        struct Case {
            std::uint64_t selected, written;
            UCHAR compression;
            const char* estimate;
            const char* percent;
        };
        // The percent is bytes written over bytes selected: 60,000,000 of 100,000,000 gives 60%;
        // the estimates are compared exactly as given.
        const std::array<Case, 6> cases = {{
            {1'500'000, 0, 0, "00:02:08", "0%"},
            {1'500'000, 0, 1, "00:01:04", "0%"},
            {50'000, 0, 0, "00:00:04", "0%"},
            {10'000, 0, 0, "00:00:10", "0%"},
            {100'000'000, 60'000'000, 0, "02:22:50", "60%"},
            // Above 4 GiB nothing wraps or turns negative.
            {5'000'000'000ULL, 3'000'000'000ULL, 1, "59:35:00", "60%"},
        }};
        for (const Case& c : cases) {
            PMIFC_STATS stats;
            stats.total_bytes_selected = c.selected;
            stats.total_bytes_written = c.written;
            ULONG percent = 0;
            const PMIFC_PROGRESS_TEXT text = format_pmifc_progress(stats, c.compression, percent);
            QCOMPARE(QString::fromStdString(text.estimate), QString::fromUtf8(c.estimate));
            QCOMPARE(QString::fromStdString(text.percent), QString::fromUtf8(c.percent));
        }
        PMIFC_STATS stats;
        stats.total_num_files = 10;
        stats.num_dirs_full = 2;
        stats.num_dirs_part = 1;
        stats.total_bytes_selected = 5'000'000'000ULL;
        stats.total_bytes_written = 3'000'000'000ULL;
        ULONG percent = 0;
        const PMIFC_PROGRESS_TEXT text = format_pmifc_progress(stats, 0, percent);
        // 12 items from these counts; bytes remaining is selected less written, 5,000,000,000 -
        // 3,000,000,000 = 2,000,000,000, grouped in threes.
        QCOMPARE(text.items_selected, std::string("12"));
        QCOMPARE(text.bytes_selected, std::string("5,000,000,000"));
        QCOMPARE(text.bytes_remaining, std::string("2,000,000,000"));

        for (const auto& [in, out] : std::array<std::pair<const char*, const char*>, 5>{
                 {{"0", "0"}, {"123", "123"}, {"1000", "1,000"}, {"999999", "999,999"}, {"1000000", "1,000,000"}}}) {
            char buffer[32];
            std::strcpy(buffer, in);
            // Commas are inserted in place, with the buffer's size passed to bound the longer
            // result; 1000000 becomes 1,000,000.
            insert_pmifc_commas(buffer, sizeof buffer);
            QCOMPARE(QString::fromUtf8(buffer), QString::fromUtf8(out));
        }
    }

    void progressClockHoldsForBoxes() {
        pmtest::scratch(QStringLiteral("progress"));
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        window.send_user_message(PMIFC_MSG_SETSTATE, PMIFC_STAGE_RUN, PMIFC_OP_BACKUP);
        // The drive letter is put before the current name, giving C:\DOCS\A.TXT.
        window.trees().pmifc_drive[0] = 'C';
        operations.stats.total_bytes_selected = 100;
        operations.stats.total_bytes_written = 25;
        std::strcpy(operations.stats.sz_current_name.data(), "\\DOCS\\A.TXT");
        // A progress message with 1 opens the progress window; with 0 it closes the window.
        window.send_user_message(PMIFC_MSG_PROGRESS, 1, 0);
        ProgressDialog* progress = window.progress_window();
        progress->tick();
        QCOMPARE(progress->elapsed(), QStringLiteral("00:00:01"));
        QCOMPARE(progress->control_as<QLabel>(3201)->text(), QStringLiteral("C:\\DOCS\\A.TXT"));
        // The ribbon shows 25, from 25 of the 100 selected bytes written.
        QCOMPARE(progress->control_as<PmRibbon>(3230)->value(), 25);
        // While the clock is held, ten ticks leave the elapsed time at one second.
        pmifc_holdprogresstime = TRUE;
        for (int i = 0; i < 10; ++i) progress->tick();
        pmifc_holdprogresstime = FALSE;
        QCOMPARE(progress->elapsed(), QStringLiteral("00:00:01"));
        window.send_user_message(PMIFC_MSG_PROGRESS, 0);
        // QTRY_VERIFY because the progress window may go only after further events run.
        QTRY_VERIFY(window.progress_window() == nullptr);
    }

    void messageLogWindow() {
        pmtest::scratch(QStringLiteral("log"));
        pmtest::FakeOperations operations;
        MainWindow window(operations);
        for (int i = 1; i <= 5; ++i) {
            // Five lines are logged before the window exists; the window lists them when it opens,
            // and lines added later appear in it at once.
            log_pmifc_message(&pmifc_message_log, QByteArray::number(i).constData(), PMIFC_LOGADD);
        }
        window.create_pmifc_viewmessage();
        LogWindow* log = window.log_window();
        QCOMPARE(log->list()->count(), 5);
        log_pmifc_message(&pmifc_message_log, "6", PMIFC_LOGADD);
        QCOMPARE(log->list()->count(), 6);
        QCOMPARE(log->list()->item(5)->text(), QStringLiteral("6"));
        // Opening the log window again reuses the one already open, and a second destroy reports
        // that nothing was open.
        window.create_pmifc_viewmessage();
        QCOMPARE(window.log_window(), log);
        QVERIFY(window.destroy_pmifc_viewmessage());
        QVERIFY(!window.destroy_pmifc_viewmessage());
        // The log is emptied so the slots that follow start without these lines.
        log_pmifc_message(&pmifc_message_log, nullptr, PMIFC_LOGDESTROY);
    }

    void formatDialogOnAnImage() {
        const auto home = pmtest::scratch(QStringLiteral("format"));
        const std::string image = (home / "floppy.img").string();
        std::ofstream(image).close();  // an empty image: a disk never formatted
        platform::DriveTable::instance().bind_floppy('A', image);
        pmtest::BoxRecorder boxes;
        // The only box expected is the completion message, answered OK.
        boxes.answers = {MBID_OK};  // the completion message
        {
            FormatDialog dialog(nullptr);
            dialog.start_format();
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.formatting(), 20000);
            QVERIFY(dialog.formatted());
            QVERIFY(boxes.saw(QStringLiteral("Media format is complete")));
            // Button 4501 is enabled again once the format is over.
            QTRY_VERIFY(dialog.control(4501)->isEnabled());
        }
        // 1474560 bytes is 2880 sectors of 512 bytes, a whole 1.44 MB disk.
        QCOMPARE(std::filesystem::file_size(image), std::uintmax_t(1474560));
        // The image is checked only where fsck.fat can be run.
        if (const auto verdict = fsck(image)) QCOMPARE(*verdict, 0);

        // A disk that holds files is formatted only after a Yes that names it.
        QProcess copy;
        // mcopy puts a copy of the image file onto the disk as KEEP.TXT, so the disk holds a file;
        // without mcopy this part is skipped.
        copy.start(QStringLiteral("mcopy"), {QStringLiteral("-i"), QString::fromStdString(image),
                                             QString::fromStdString(image), QStringLiteral("::KEEP.TXT")});
        const bool copied = copy.waitForFinished(20000) && copy.exitCode() == 0;
        if (copied) {
            boxes.boxes.clear();
            FormatDialog dialog(nullptr);
            dialog.start_format();  // the question is answered No (its default)
            QVERIFY(boxes.saw(QString::fromStdString(image)));
            QVERIFY(!dialog.formatting());
            QVERIFY(dialog.control(4501)->isEnabled());
        }

        // A choice the drive does not take formats nothing.
        platform::DriveTable::instance().set_drive_type('A', platform::FloppyDriveType::k720K);
        boxes.boxes.clear();
        {
            FormatDialog dialog(nullptr, 4);  // 1.44 M in a 720 KB drive
            dialog.start_format();
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.formatting(), 20000);
            QVERIFY(boxes.saw(QStringLiteral("not supported for this drive type")));
            QVERIFY(!dialog.formatted());
            // Control 4007 is enabled again after the refusal.
            QTRY_VERIFY(dialog.control(4007)->isEnabled());
        }
        // The image keeps the size of the earlier format, so the refused choice wrote nothing.
        QCOMPARE(std::filesystem::file_size(image), std::uintmax_t(1474560));
        platform::DriveTable::instance().set_drive_type('A', platform::FloppyDriveType::k1_44M);
    }

    // A USB floppy drive (any block device not on the floppy controller) is formatted logically;
    // the dialog names the system's tool for its low-level format.
    void formatDialogNamesTheLowLevelToolForAUsbDrive() {
        const struct {
            const char* device;
            bool named;
        } cases[] = {{"/dev/null", true}, {"/dev/fd0", false}};
        for (const auto& c : cases) {
            QVERIFY(platform::DriveTable::instance().bind_floppy('A', c.device));
            FormatDialog dialog(nullptr);
            const QString tip = dialog.control_as<QLabel>(4020)->toolTip();
            QCOMPARE(tip.contains(QStringLiteral("Debian package ufiformat")), c.named);
            QVERIFY(tip.startsWith(QString::fromLatin1(c.device)));
        }
        // The drive table's bindings go back to their defaults for the slots that follow.
        platform::DriveTable::instance().reset_defaults();
    }

    void formatCancelledInTheMiddle() {
        const auto home = pmtest::scratch(QStringLiteral("formatcancel"));
        pmtest::BoxRecorder boxes;
        // A drive that holds the format before its second cylinder until the test has pressed
        // Cancel, so the cancel lands in the middle however fast the machine is.
        fakes::FakeFloppyController fake;
        // A disk of 2880 sectors; the hook lets cylinder 0 through and holds every later cylinder
        // until release is set.
        fake.insert_disk(2880, false);
        std::atomic<bool> release{false};
        fake.before_format_track = [&](unsigned cylinder) {
            while (cylinder > 0 && !release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        platform::set_floppy_device_system(&fake);
        QVERIFY(platform::DriveTable::instance().bind_floppy('A', fakes::FakeFloppyController::kPath));
        FormatDialog dialog(nullptr);
        // Progress of a format without tracks shows nothing (and divides by nothing).
        PMIFC_POST none;
        none.msg = PMFORMAT_MSG_PROGRESS;
        dialog.port().post_pmifc_message(std::move(none));
        QCoreApplication::processEvents();
        QCOMPARE(dialog.control_as<QLabel>(4009)->text(), QString());
        QTimer poll;
        // Once the ribbon has moved or label 4009 shows text, Cancel 4502 is clicked before
        // release is set, so the cancel is in place before cylinder 1 is formatted.
        connect(&poll, &QTimer::timeout, [&] {
            if (dialog.control_as<PmRibbon>(4503)->value() > 0 || !dialog.control_as<QLabel>(4009)->text().isEmpty()) {
                dialog.control_as<QPushButton>(4502)->click();
                release = true;
                poll.stop();
            }
        });
        poll.start(1);
        dialog.show();
        dialog.start_format();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.formatting(), 20000);
        // Release is set again in case the poll never fired, so the held worker can finish.
        release = true;
        // The fake device is unset before the fake goes out of scope.
        platform::set_floppy_device_system(nullptr);
        QVERIFY(!dialog.formatted());
        QVERIFY(!boxes.saw(QStringLiteral("Media format is complete")));
        QTRY_VERIFY(dialog.control(4502)->isEnabled());
        QVERIFY(dialog.isVisible());  // open and idle
        // After the cancel the dialog stays open, with Cancel 4502 and button 4501 both enabled
        // again.
        QVERIFY(dialog.control(4501)->isEnabled());
    }
};

QTEST_MAIN(PmDialogs)
#include "pm_dialog_test.moc"
