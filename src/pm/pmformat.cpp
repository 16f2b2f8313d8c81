/*
 * Runs the format dialog: the user picks drive A or B and a size, and Format starts
 * run_format_flow on a worker thread while the dialog stays open. The thread reports through
 * port_, which hands each post to receiver_ and so to receive(). These posts carry progress,
 * message boxes awaiting an answer, the end of the format and, as the last post, the ENDED command
 * that makes command() join the thread. quit_flag_ is shared with the thread and is how Cancel,
 * Done, the close button and the destructor stop a running format. The choice controls stay
 * disabled from Format until ended() enables them again.
 */
#include "pm/pmformat.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "opctl/fmtflow.h"
#include "opctl/pmtxt.h"
#include "platform/doserror.h"
#include "platform/drives.h"
#include "platform/threads.h"
#include "pm/pmbox.h"
#include "pm/pmifc.h"
#include "pm/pmribbon.h"

namespace pm {

using namespace opctl;

// Index 0 formats at the default size; command() passes indices 1 to 4 on as the format code and
// any other index as 0.
const std::array<const char*, 5> PMFORMAT_CHOICES = {"(Default)", "360 k", "720 k", "1.2 M", "1.44 M"};

namespace {

// The format thread's last act, as the command it posts to the dialog.
constexpr ULONG PMFORMAT_MSG_COMMAND = 0x0020;
// Ids of the Format, Cancel and Done buttons, which double as commands; ENDED has no button and
// arrives only from the thread.
constexpr int PMFORMAT_CMD_FORMAT = 4501;
constexpr int PMFORMAT_CMD_CANCEL = 4502;
constexpr int PMFORMAT_CMD_DONE = 4008;
constexpr int PMFORMAT_CMD_ENDED = 4010;
constexpr ULONG PMFORMAT_STACK_SIZE = 5000000;

// Controls that are disabled while a format runs.
constexpr std::array<int, 4> kChoiceControls = {1404, 1405, 4007, 4501};

}  // namespace

FormatDialog::FormatDialog(QWidget* owner, USHORT preset, bool at_once)
    : PmDialog(PMDLG_FORMAT, owner),
      receiver_([this](PmifcPostEvent& event) { receive(event); }),
      port_(&receiver_) {
    // The evaluation of a running operation waits while the dialog is open.
    cancelwindow_before_ = pmifc_cancelwindow.exchange(TRUE);
    // Only B selects drive B; any other backup device, or a letter left unchanged, gives A.
    UCHAR letter = 'A';
    get_logical_backup_device(&letter);
    device_ = letter == 'B' ? 'B' : 'A';
    auto* ribbon = control_as<PmRibbon>(4503);
    ribbon->add_tick(0, QStringLiteral("0 %"));
    ribbon->add_tick(49, QStringLiteral("50 %"));
    ribbon->add_tick(99, QStringLiteral("100 %"));
    auto* list = control_as<QComboBox>(4007);
    for (const char* choice : PMFORMAT_CHOICES) list->addItem(QString::fromUtf8(choice));
    // A preset past the list is clamped: 7 picks index 4, "1.44 M".
    list->setCurrentIndex(std::min<int>(preset, int(PMFORMAT_CHOICES.size()) - 1));
    control_as<QRadioButton>(device_ == 'B' ? 1405 : 1404)->setChecked(true);
    for (int id : {1404, 1405}) {
        connect(control_as<QRadioButton>(id), &QRadioButton::toggled, this, [this] { show_drive_place(); });
    }
    show_drive_place();
    connect(control_as<QPushButton>(PMFORMAT_CMD_FORMAT), &QPushButton::clicked, this,
            [this] { command(PMFORMAT_CMD_FORMAT); });
    connect(control_as<QPushButton>(PMFORMAT_CMD_CANCEL), &QPushButton::clicked, this,
            [this] { command(PMFORMAT_CMD_CANCEL); });
    connect(control_as<QPushButton>(PMFORMAT_CMD_DONE), &QPushButton::clicked, this,
            [this] { command(PMFORMAT_CMD_DONE); });
    // The timer fires once the event loop runs, after the constructor has returned.
    // close_when_ended_ makes the ENDED command close the dialog and sends OK-only boxes to the
    // log.
    if (at_once) {
        close_when_ended_ = true;
        QTimer::singleShot(0, this, [this] { start_format(); });
    }
}

FormatDialog::~FormatDialog() {
    // The port is detached first. A running thread is then told to quit, its abort waits are
    // woken, and it is joined before the members its lambda uses are destroyed.
    port_.detach();
    if (joinable_) {
        quit_flag_ = TRUE;
        wake_abort_waiters();
        join();
    }
    // Restores the value the constructor replaced.
    pmifc_cancelwindow = cancelwindow_before_;
}

void FormatDialog::join() {
    // joinable_ turns a second call into a no-op, since joining a thread twice is undefined.
    if (!joinable_) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

void FormatDialog::show_drive_place() {
    // Reads the radio, not device_, so the label follows the choice before Format is pressed.
    const char letter = control_as<QRadioButton>(1405)->isChecked() ? 'B' : 'A';
    const std::string path = platform::floppy_disk_path(letter);
    auto* label = control_as<QLabel>(4020);
    QString place = path.empty() ? QStringLiteral("(not bound)") : QString::fromStdString(path);
    QString tip = place;
    // A drive that is a plain block device (a USB floppy drive) is formatted logically here; its
    // low-level format is the system's own tool's, which this program never runs.
    const auto binding = platform::DriveTable::instance().floppy(letter);
    // A device bound to a path outside /dev/fd gets the note; bindings under /dev/fd and
    // non-device bindings do not.
    if (binding && binding->kind == platform::FloppyKind::Device &&
        binding->path.rfind("/dev/fd", 0) != 0) {
        place += QStringLiteral(" - low-level format: ufiformat");
        tip += QStringLiteral(
            "\nEvery sector is written, then the file system. A low-level format of a USB floppy "
            "drive is left to the system's own tool, ufiformat (Debian package ufiformat).");
    }
    label->setToolTip(tip);
    label->setText(QFontMetrics(label->font()).elidedText(place, Qt::ElideMiddle, label->width()));
}

void FormatDialog::start_format() { command(PMFORMAT_CMD_FORMAT); }

void FormatDialog::command(int id) {
    switch (id) {
        case PMFORMAT_CMD_FORMAT: {
            // A Format press while the thread runs is ignored.
            if (formatting()) return;
            join();  // a thread that has ended but was not joined yet
            for (int control_id : kChoiceControls) control(control_id)->setEnabled(false);
            const int index = control_as<QComboBox>(4007)->currentIndex();
            uformat_ = index >= 1 && index <= 4 ? USHORT(index) : 0;
            device_ = control_as<QRadioButton>(1404)->isChecked() ? 'A' : 'B';
            // The run lock is taken once and kept while held. If taking it fails, the controls are
            // enabled again and nothing starts.
            if (needs_run_lock_ && !run_lock_.held() &&
                !take_pmifc_run_lock(this, device_, platform::FloppyLockKind::kExclusive,
                                     run_lock_)) {
                for (int control_id : kChoiceControls) control(control_id)->setEnabled(true);
                return;
            }
            // A disk with files is formatted only when the user says so.
            const std::string question = describe_pmformat_files(device_);
            // A non-empty description means the disk has files. The box defaults to No, and any
            // answer but Yes re-enables the controls and returns.
            if (!question.empty() &&
                show_pmifc_box(this, {windowTitle(), QString::fromStdString(question),
                                      MB_YESNO | MB_WARNING | MB_DEFBUTTON2 | MB_MOVEABLE}) != MBID_YES) {
                for (int control_id : kChoiceControls) control(control_id)->setEnabled(true);
                return;
            }
            // State the thread reads or writes is reset before it starts.
            quit_flag_ = FALSE;
            formatted_ = false;
            thread_active_ = TRUE;
            // The thread gets its own copies of the drive and format code.
            const char device = device_;
            const USHORT uformat = uformat_;
            const APIRET rc = platform::start_thread(
                [this, device, uformat] {
                    // formatted_ and thread_active_ are written from the worker thread, and the
                    // ENDED post goes out before thread_active_ is cleared.
                    formatted_ = run_format_flow(device, uformat, port_, quit_flag_);
                    PMIFC_POST last;
                    last.msg = PMFORMAT_MSG_COMMAND;
                    last.mp1 = PMFORMAT_CMD_ENDED;
                    port_.post_pmifc_message(std::move(last));
                    thread_active_ = FALSE;
                },
                PMFORMAT_STACK_SIZE, &thread_);
            if (rc != NO_ERROR) {
                thread_active_ = FALSE;
                fatal_pmifc_error(PMTXT_MSG_NORESOURCES, 0x40003);
            }
            // Set after the start call, so later join() calls know a thread exists.
            joinable_ = true;
            break;
        }
        case PMFORMAT_CMD_CANCEL:
        case PMFORMAT_CMD_DONE:
            stop_or_close();
            break;
        // The thread may still be between its last post and its exit, so join() waits for it.
        case PMFORMAT_CMD_ENDED:
            join();
            // The program is closing: a stopped format ends the dialog too.
            if (get_abort_status() != FALSE || close_when_ended_) done(1);
            break;
        default:
            break;
    }
}

void FormatDialog::stop_or_close() {
    // While a format runs, Cancel and Done only ask it to stop and stay disabled until ended().
    // Otherwise the dialog closes with 1.
    if (formatting()) {
        quit_flag_ = TRUE;
        wake_abort_waiters();
        control(PMFORMAT_CMD_CANCEL)->setEnabled(false);
        control(PMFORMAT_CMD_DONE)->setEnabled(false);
        return;
    }
    join();
    done(1);
}

// Esc takes the same path as Cancel.
void FormatDialog::reject() { stop_or_close(); }

void FormatDialog::close_requested() { command(PMFORMAT_CMD_CANCEL); }

// Runs on the thread's ENDED message: restores the controls and clears quit_flag_ and the progress
// display, so the next Format starts fresh.
void FormatDialog::ended() {
    for (int id : kChoiceControls) control(id)->setEnabled(true);
    control(PMFORMAT_CMD_CANCEL)->setEnabled(true);
    control(PMFORMAT_CMD_DONE)->setEnabled(true);
    quit_flag_ = FALSE;
    control_as<PmRibbon>(4503)->set_value(0);
    control_as<QLabel>(4009)->clear();
}

void FormatDialog::receive(PmifcPostEvent& event) {
    PMIFC_POST& post = event.post;
    switch (post.msg) {
        case PMFORMAT_MSG_PROGRESS: {
            // A format of no tracks has nothing to show.
            if (post.mp2 == 0) break;
            // mp1 * 100 is computed in 64 bits, then capped at 100. Example: mp1 40 of mp2 80
            // gives 50.
            const ULONG percent = std::min<ULONG>(ULONG(std::uint64_t(post.mp1) * 100 / post.mp2), 100);
            control_as<PmRibbon>(4503)->set_value(int(percent));
            control_as<QLabel>(4009)->setText(QStringLiteral("%1 %").arg(percent));
            break;
        }
        case PMFORMAT_MSG_SHOWBOX: {
            if (!post.request) break;
            // A format asked for without a dialog tells its end in the message log: a box that
            // only says something waits for nobody.
            if (close_when_ended_ && (post.request->buttons & MB_BUTTON_MASK) == MB_OK) {
                log_pmifc_message(&pmifc_message_log, post.request->psz_message.c_str(), PMIFC_LOGADD);
                answer_pmifc_post(post, MBID_OK);
                break;
            }
            char title[257];
            load_pmtxt_string(0, PMTXT_TITLE_MAIN, title, sizeof title);
            // The condition passed with the box holds only while the reply word for this sequence
            // is still 0, with no quit and no abort pending.
            const PmifcReplyWord* reply = post.reply;
            const ULONG sequence = post.sequence;
            const USHORT answer = show_pmifc_box(
                this,
                {QString::fromUtf8(title), QString::fromStdString(post.request->psz_message),
                 post.request->buttons | MB_MOVEABLE},
                [&] {
                    return reply != nullptr && reply->sequence() == sequence && reply->value() == 0 &&
                           quit_flag_.load() == FALSE && get_abort_status() == FALSE;
                });
            // MBID_ERROR is not passed back to the thread.
            if (answer != MBID_ERROR) answer_pmifc_post(post, answer);
            break;
        }
        case PMFORMAT_MSG_ENDED:
            ended();
            break;
        case PMFORMAT_MSG_COMMAND:
            // The thread's final ENDED command arrives here and goes on to command().
            command(int(post.mp1));
            break;
        default:
            break;
    }
}

}  // namespace pm
