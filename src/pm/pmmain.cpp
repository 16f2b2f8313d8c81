/*
 * Runs the main window of the desktop program and the helpers it needs. Its menu is built from a
 * table, and each item is switched on or off by a rule over the current stage and operation.
 * Workers reach the window only through its port: each post becomes an event, is held back while a
 * box, a dialog or a wait for a worker is open, and is then served by one message switch that
 * answers the post's reply. A run goes from choosing drives, through reading a tree with the wait
 * window shown, to the shown trees, then to the run itself and its end. Cancel and close take
 * their own paths and share the abort status, pmifc_continue_flag and pmifc_thread_active with the
 * workers.
 */
#include "pm/pmmain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>

#include <cstring>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/hdinfo.h"
#include "opctl/pmtxt.h"
#include "platform/drives.h"
#include "platform/floppy_discovery.h"
#include "pm/pmbox.h"
#include "pm/pmconfig.h"
#include "pm/pmdefdlg.h"
#include "pm/pmfilter.h"
#include "opctl/fmtflow.h"
#include "pm/pmformat.h"
#include "pm/pmicons.h"
#include "pm/pmifc.h"
#include "pm/pmcnr.h"
#include "pm/pmverify.h"
#include "pm/pmview.h"

namespace pm {

using namespace opctl;

// ---- Menu rules ------------------------------------------------------------------------------

namespace {

// One rule: the menu item or submenu it governs, and a test over (stage, operation) that is true
// when the item should be on.
struct MenuRule {
    int item;
    bool (*enabled)(SHORT stage, SHORT op);
};

// The rules update_menu applies and pmifc_menu_enabled looks up. Each operation's submenu is on
// while idle or while that operation is current, so the other two are greyed out during a run.
// Start needs the operation's own selection stage, and Cancel needs any stage other than idle. For
// example, a backup in READTREE leaves Format on, while a restore in READTREE turns it off.
constexpr std::array<MenuRule, 14> kMenuRules = {{
    {PMIFC_MENU_BACKUP, [](SHORT s, SHORT o) { return o == PMIFC_OP_BACKUP || s == PMIFC_STAGE_IDLE; }},
    {PMIFC_CMD_BACKUP_SELECT, [](SHORT s, SHORT) { return s == PMIFC_STAGE_IDLE; }},
    {PMIFC_CMD_BACKUP_START, [](SHORT s, SHORT o) { return o == PMIFC_OP_BACKUP && s == PMIFC_STAGE_SELECT; }},
    {PMIFC_CMD_BACKUP_CANCEL, [](SHORT s, SHORT o) { return o == PMIFC_OP_BACKUP && s != PMIFC_STAGE_IDLE; }},
    {PMIFC_MENU_RESTORE, [](SHORT s, SHORT o) { return o == PMIFC_OP_RESTORE || s == PMIFC_STAGE_IDLE; }},
    {PMIFC_CMD_RESTORE_SELECT, [](SHORT s, SHORT) { return s == PMIFC_STAGE_IDLE; }},
    {PMIFC_CMD_RESTORE_START, [](SHORT s, SHORT o) { return o == PMIFC_OP_RESTORE && s == PMIFC_STAGE_SELECT; }},
    {PMIFC_CMD_RESTORE_CANCEL, [](SHORT s, SHORT o) { return o == PMIFC_OP_RESTORE && s != PMIFC_STAGE_IDLE; }},
    {PMIFC_MENU_VERIFY, [](SHORT s, SHORT o) { return o == PMIFC_OP_VERIFY || s == PMIFC_STAGE_IDLE; }},
    {PMIFC_CMD_VERIFY_SELECT, [](SHORT s, SHORT) { return s == PMIFC_STAGE_IDLE; }},
    {PMIFC_CMD_VERIFY_START, [](SHORT s, SHORT o) { return o == PMIFC_OP_VERIFY && s == PMIFC_STAGE_SELECT; }},
    {PMIFC_CMD_VERIFY_CANCEL, [](SHORT s, SHORT o) { return o == PMIFC_OP_VERIFY && s != PMIFC_STAGE_IDLE; }},
    {PMIFC_CMD_PROGRESS, [](SHORT s, SHORT o) { return o != PMIFC_OP_NONE && s == PMIFC_STAGE_RUN; }},
    {PMIFC_CMD_FORMAT,
     [](SHORT s, SHORT o) {
         // A restore's or check's set stays open from reading its index to its end.
         return !(s == PMIFC_STAGE_RUN || (s == PMIFC_STAGE_READTREE && o != PMIFC_OP_BACKUP) ||
                  (s == PMIFC_STAGE_SELECT && (o == PMIFC_OP_RESTORE || o == PMIFC_OP_VERIFY)));
     }},
}};

// The menu of the main window: submenus open a level, kEnd closes it.
enum class MenuKind { Submenu, Item, Separator, End };
// One row of the menu table: the item id for the action's object name and commands, its text
// before pmdlg_text, and its kind.
struct MenuRow {
    int id;
    const char* text;
    MenuKind kind;
};

// build_menu reads the rows top to bottom with a stack of open menus. A Submenu row pushes, an End
// row pops, and Items and Separators go into the menu on top. Options has no End before Utilities,
// so Utilities opens inside Options, and two End rows follow the tape-info item.
constexpr std::array<MenuRow, 32> kMenu = {{
    {PMIFC_MENU_BACKUP, "~Backup", MenuKind::Submenu},
    {PMIFC_CMD_BACKUP_SELECT, "~Select files", MenuKind::Item},
    {PMIFC_CMD_BACKUP_START, "Start ~backup", MenuKind::Item},
    {PMIFC_CMD_BACKUP_CANCEL, "~Cancel backup", MenuKind::Item},
    {0, nullptr, MenuKind::End},
    {PMIFC_MENU_RESTORE, "~Restore", MenuKind::Submenu},
    {PMIFC_CMD_RESTORE_SELECT, "~Select files", MenuKind::Item},
    {PMIFC_CMD_RESTORE_START, "Start ~restore", MenuKind::Item},
    {PMIFC_CMD_RESTORE_CANCEL, "~Cancel restore", MenuKind::Item},
    {0, nullptr, MenuKind::End},
    {PMIFC_MENU_VERIFY, "~Verify", MenuKind::Submenu},
    {PMIFC_CMD_VERIFY_SELECT, "~Select files", MenuKind::Item},
    {PMIFC_CMD_VERIFY_START, "Start ~verify", MenuKind::Item},
    {PMIFC_CMD_VERIFY_CANCEL, "~Cancel verify", MenuKind::Item},
    {0, nullptr, MenuKind::End},
    {PMIFC_MENU_OPTIONS, "~Options", MenuKind::Submenu},
    {PMIFC_CMD_PROGRESS, "~Progress window...", MenuKind::Item},
    {PMIFC_CMD_SETTINGS, "~Settings...", MenuKind::Item},
    {PMIFC_CMD_MESSAGELOG, "~Message log...", MenuKind::Item},
    {PMIFC_MENU_UTILITIES, "~Utilities", MenuKind::Submenu},
    {PMIFC_CMD_FORMAT, "~Format floppy disk...", MenuKind::Item},
    {PMIFC_CMD_TAPEINFO, "Return ~tape info...", MenuKind::Item},
    {0, nullptr, MenuKind::End},
    {0, nullptr, MenuKind::End},
    {PMIFC_MENU_HELP, "~Help", MenuKind::Submenu},
    {PMIFC_CMD_HELPINDEX, "~Help index", MenuKind::Item},
    {PMIFC_CMD_GENERALHELP, "~General help", MenuKind::Item},
    {PMIFC_CMD_USINGHELP, "~Using help", MenuKind::Item},
    {PMIFC_CMD_KEYSHELP, "~Keys help", MenuKind::Item},
    {65535, nullptr, MenuKind::Separator},
    {PMIFC_CMD_PRODUCTINFO, "~Product information", MenuKind::Item},
    {0, nullptr, MenuKind::End},
}};

// How long wait_threads waits for a worker, in milliseconds; set_pmifc_wait_limit replaces it for
// every later wait.
std::chrono::milliseconds wait_limit{299000};

// Loads text `id` from the text table into a 301-byte buffer and returns it as a std::string.
std::string text_of(ULONG id) {
    char buffer[301];
    load_pmtxt_string(0, id, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// A bound host folder wins over a floppy binding. A floppy reads as "path (kind, drive type
// name)", and an unbound letter gives an empty string, which the client area skips.
QString pmifc_drive_place(char letter) {
    const platform::DriveTable& table = platform::DriveTable::instance();
    if (auto dir = table.host_dir(letter)) return QString::fromStdString(*dir);
    if (auto floppy = table.floppy(letter)) {
        const char* kind = floppy->kind == platform::FloppyKind::ImageSet   ? "image set"
                           : floppy->kind == platform::FloppyKind::Device ? "device"
                                                                          : "image file";
        return QStringLiteral("%1 (%2, %3)")
            .arg(QString::fromStdString(floppy->path), QString::fromUtf8(kind),
                 QString::fromUtf8(platform::floppy_drive_type_name(floppy->type).data(),
                                   qsizetype(platform::floppy_drive_type_name(floppy->type).size())));
    }
    return {};
}

// One line per floppy drive found on the system: device and description, then the letters bound to
// it in parentheses when there are any.
QStringList pmifc_floppy_drives() {
    QStringList lines;
    for (const auto& [drive, letters] : platform::list_floppy_drives()) {
        QString line = QStringLiteral("%1  %2").arg(QString::fromStdString(drive.device),
                                                    QString::fromStdString(drive.description));
        if (!letters.empty()) line += QStringLiteral("  (%1)").arg(QString::fromStdString(letters));
        lines << line;
    }
    return lines;
}

namespace {

// The client area: the background, and what each drive letter stands for on this machine.
class ClientArea final : public QWidget {
public:
    // `resized` runs on every resize, so the main window can lay out the wait and tree windows it
    // puts inside this area.
    ClientArea(QWidget* parent, std::function<void()> resized)
        : QWidget(parent), resized_(std::move(resized)) {
        setObjectName(QStringLiteral("client1000"));
        setAutoFillBackground(true);
    }

protected:
    // Draws a "Drives" heading, then one line per bound letter from A to Z: the letter in text
    // colour, then its place in placeholder colour, elided in the middle to fit the width. Lines
    // step one font height apart after a half-height gap under the heading.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFontMetrics metrics(font());
        int y = metrics.height() * 3 / 2;
        const int x = metrics.averageCharWidth() * 3;
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(x, y, QStringLiteral("Drives"));
        y += metrics.height() / 2;
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            const QString place = pmifc_drive_place(letter);
            if (place.isEmpty()) continue;
            y += metrics.height();
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(x, y, QStringLiteral("%1:").arg(QChar(letter)));
            p.setPen(palette().color(QPalette::PlaceholderText));
            p.drawText(x + metrics.averageCharWidth() * 4, y,
                       metrics.elidedText(place, Qt::ElideMiddle, width() - x * 2 - metrics.averageCharWidth() * 4));
        }
        // The floppy section is drawn only when the list taken at construction has lines.
        if (floppies_.isEmpty()) return;
        y += metrics.height() * 2;
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(x, y, QStringLiteral("Floppy drives of this system"));
        y += metrics.height() / 2;
        for (const QString& line : floppies_) {
            y += metrics.height();
            p.drawText(x + metrics.averageCharWidth() * 4, y,
                       metrics.elidedText(line, Qt::ElideMiddle, width() - x * 2 - metrics.averageCharWidth() * 4));
        }
    }
    // Only the callback runs; the background needs no work of its own here.
    void resizeEvent(QResizeEvent*) override {
        if (resized_) resized_();
    }

private:
    std::function<void()> resized_;
    // A drive plugged in later is not shown until a new client area is made.
    const QStringList floppies_ = pmifc_floppy_drives();  // looked for once, as the window opens
};

}  // namespace

// Items without a rule, such as Settings or the Help items, are always enabled.
bool pmifc_menu_enabled(int item, SHORT stage, SHORT operation) {
    for (const MenuRule& rule : kMenuRules) {
        if (rule.item == item) return rule.enabled(stage, operation);
    }
    return true;
}

// Puts thousands commas into the decimal digits in `psz_buffer` in place; at most 256 characters
// are read. For "1234567": n = 7, groups = 2, lead = 1, so one digit is written, then a comma
// before each following group of three, giving "1,234,567". The buffer must hold n + groups + 1
// bytes (10 here), or the text stays unchanged. An empty string is left alone.
void insert_pmifc_commas(char* psz_buffer, std::size_t size) {
    char work[257];
    std::size_t n = 0;
    while (n < 256 && psz_buffer[n] != '\0') {
        work[n] = psz_buffer[n];
        ++n;
    }
    if (n == 0) return;
    // One comma per full group of three after the first digit: 3 digits give 0, 4 give 1, 7 give
    // 2.
    std::size_t groups = (n - 1) / 3;
    if (n + groups + 1 > size) return;  // no room for the grown string: left as it is
    // The digits before the first comma: 1 to 3, since 3 * groups is at most n - 1.
    std::size_t lead = n - 3 * groups;
    if (lead == 0) lead = 3;
    std::size_t out = 0;
    // `lead` counts down the digits still due in the current group. When it reaches zero and
    // groups remain, a comma goes in and a new group of three starts, with `lead` set to 2 because
    // this digit is the group's first.
    for (std::size_t i = 0; i < n; ++i) {
        if (lead == 0 && groups > 0) {
            psz_buffer[out++] = ',';
            lead = 2;
            --groups;
        } else {
            --lead;
        }
        psz_buffer[out++] = work[i];
    }
    psz_buffer[out] = '\0';
}

// ---- Posts -------------------------------------------------------------------------------------

PmifcPostEvent::PmifcPostEvent(PMIFC_POST p) : QEvent(kind()), post(std::move(p)) {}

// The event type is registered on the first call only; later calls return the same type, so posts
// and the receiver's check agree.
QEvent::Type PmifcPostEvent::kind() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

PmifcReceiver::PmifcReceiver(std::function<void(PmifcPostEvent&)> handler) : handler_(std::move(handler)) {}

// Each other event goes to QObject as usual; a post goes to the handler and counts as handled.
bool PmifcReceiver::event(QEvent* event) {
    if (event->type() != PmifcPostEvent::kind()) return QObject::event(event);
    handler_(*static_cast<PmifcPostEvent*>(event));
    return true;
}

PmifcWindowPort::PmifcWindowPort(QObject* receiver) : receiver_(receiver) {}

// The mutex makes a post and detach() exclusive: a post either reaches the receiver before detach
// or returns false after it. Qt's event queue takes ownership of the new event.
bool PmifcWindowPort::post_pmifc_message(PMIFC_POST post) {
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) return false;
    QCoreApplication::postEvent(receiver_, new PmifcPostEvent(std::move(post)));
    return true;
}

// After this, every post fails, and post_user_message turns such a failure into a fatal error.
void PmifcWindowPort::detach() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
}

// ---- The window ------------------------------------------------------------------------------

MainWindow::MainWindow(PmifcOperations& operations)
    : operations_(operations),
      receiver_([this](PmifcPostEvent& event) { receive(event); }),
      port_(&receiver_),
      unattended_timer_(new QTimer(this)),
      clock_([] { return QDateTime::currentDateTime(); }) {
    // The object names "frame1000" and "client1000" let other code find these widgets by name.
    setObjectName(QStringLiteral("frame1000"));
    setWindowTitle(QString::fromStdString(text_of(PMTXT_TITLE_MAIN)));
    setWindowIcon(load_pmifc_icon(PMICON_MAIN));
    // Resizing the client area makes the wait and tree windows, when they exist, fit the new size.
    setCentralWidget(new ClientArea(this, [this] {
        if (wait_) wait_->relayout();
        if (tree_) tree_->relayout();
    }));
    build_menu();
    auto* quit = new QAction(this);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] { close(); });
    addAction(quit);
    connect(unattended_timer_, &QTimer::timeout, this, [this] { unattended_tick(); });
    // When a modal box or dialog ends, the held posts are served on the next pass of the event
    // loop rather than inside the modal's own return path.
    set_pmifc_modal_end([this] { QTimer::singleShot(0, this, [this] { flush_held(); }); });
    set_abort_status(FALSE);
    // Starts idle with no abort pending and sets the menu to the idle rules.
    set_state(PMIFC_STAGE_IDLE, PMIFC_OP_NONE);
}

// Detaching first makes any worker post from now on fail, instead of reaching a receiver that is
// being destroyed.
MainWindow::~MainWindow() {
    port_.detach();
    set_pmifc_modal_end(nullptr);
    pmifc_operation = PMIFC_OP_NONE;
}

// Every submenu and item goes into actions_ under its id; menu_action and update_menu find them
// there.
void MainWindow::build_menu() {
    std::vector<QMenu*> open;
    for (const MenuRow& row : kMenu) {
        switch (row.kind) {
            case MenuKind::Submenu: {
                // A submenu opened while another is open nests inside it; otherwise it goes on the
                // menu bar.
                QMenu* menu = open.empty() ? menuBar()->addMenu(pmdlg_text(row.text))
                                           : open.back()->addMenu(pmdlg_text(row.text));
                menu->setObjectName(QStringLiteral("menu%1").arg(row.id));
                actions_.emplace_back(row.id, menu->menuAction());
                open.push_back(menu);
                break;
            }
            case MenuKind::Item: {
                QAction* action = open.back()->addAction(pmdlg_text(row.text));
                action->setObjectName(QStringLiteral("menu%1").arg(row.id));
                const int id = row.id;
                connect(action, &QAction::triggered, this, [this, id] { command(id); });
                actions_.emplace_back(row.id, action);
                break;
            }
            case MenuKind::Separator:
                open.back()->addSeparator();
                break;
            // Closes the innermost open menu. The table's End rows match its Submenu rows one for
            // one, so the stack is empty at the end.
            case MenuKind::End:
                open.pop_back();
                break;
        }
    }
}

// A linear search of the built actions; null for an id the table does not have.
QAction* MainWindow::menu_action(int id) const {
    for (const auto& [item, action] : actions_) {
        if (item == id) return action;
    }
    return nullptr;
}

ProgressDialog* MainWindow::progress_window() const { return progress_.data(); }
WaitWindow* MainWindow::wait_window() const { return wait_.data(); }
TreeWindow* MainWindow::tree_window() const { return tree_.data(); }

// The log window is a child of this window, so findChild finds it while it is open and returns
// null once it is gone.
LogWindow* MainWindow::log_window() const { return findChild<LogWindow*>(); }

VerifyReportWindow* MainWindow::verify_report_window() const {
    return findChild<VerifyReportWindow*>();
}

// Takes effect in the next wait_threads poll.
void MainWindow::set_pmifc_wait_limit(std::chrono::milliseconds limit) { wait_limit = limit; }

void MainWindow::set_pmifc_clock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

// ---- Posts and the message switch -------------------------------------------------------------

ULONG MainWindow::send_user_message(ULONG msg, ULONG mp1, ULONG mp2) {
    // Serves a message at once on the calling thread, without the holding that receive applies.
    // Cancel, query op, timer and query state return their value; every other message is served
    // with the result dropped, and the call returns 0.
    PMIFC_POST post;
    post.msg = msg;
    post.mp1 = mp1;
    post.mp2 = mp2;
    switch (msg) {
        case PMIFC_MSG_CANCEL: return cancel(mp1);
        case PMIFC_MSG_QUERYOP: return ULONG(LONG(operation_));
        case PMIFC_MSG_TIMER: return unattended(mp1, &pmifc_delaytime);
        // The operation goes in the high 16 bits and the stage in the low 16: an operation of 2
        // and a stage of 3 give 2 * 65536 + 3 = 131075.
        case PMIFC_MSG_QUERYSTATE: return ULONG(operation_) * 65536 + ULONG(stage_);
        default:
            serve(post);
            return 0;
    }
}

void MainWindow::post_user_message(ULONG msg, ULONG mp1, ULONG mp2) {
    PMIFC_POST post;
    post.msg = msg;
    post.mp1 = mp1;
    post.mp2 = mp2;
    // A post can fail only once the port is detached, and this is a fatal error.
    if (!port_.post_pmifc_message(std::move(post))) fatal_pmifc_error(PMTXT_MSG_POSTERROR, 0x10100);
}

// Serves a post that arrives through the port, or holds it back.
void MainWindow::receive(PmifcPostEvent& event) {
    PMIFC_POST& post = event.post;
    // A fatal error cannot wait, and a log line asks nothing of the user.
    const bool at_once = post.msg == PMIFC_MSG_FATAL || post.msg == PMIFC_MSG_LOGTEXT;
    // Once anything is held, every later post is held too, so posts are served in the order they
    // came.
    if (!at_once && (pmifc_modal_depth() > 0 || waiting_ || !held_.empty())) {
        held_.push_back(std::make_unique<PmifcPostEvent>(std::move(post)));
        return;
    }
    serve(post);
}

// Serves held posts oldest first and rechecks before each one, so a box opened by a served post
// stops the flush. The rest waits for the next modal end.
void MainWindow::flush_held() {
    while (!held_.empty() && pmifc_modal_depth() == 0 && !waiting_) {
        std::unique_ptr<PmifcPostEvent> next = std::move(held_.front());
        held_.pop_front();
        serve(next->post);
    }
}

// A request is worth showing only while it has a reply word, that word's sequence still matches
// the post, nobody has answered it yet and no abort is pending.
bool MainWindow::is_request_wanted(const PMIFC_POST& post) const {
    return post.reply != nullptr && post.reply->sequence() == post.sequence && post.reply->value() == 0 &&
           get_abort_status() == FALSE;
}

void MainWindow::alert_user() {
    if (!isActiveWindow()) QApplication::alert(this);
}

// Each case that reaches the end answers the post's reply with `result`, which is 1 unless the
// case sets it.
void MainWindow::serve(PMIFC_POST& post) {
    ULONG result = 1;
    switch (post.msg) {
        case PMIFC_MSG_WAITTHREADS: wait_threads(); break;
        case PMIFC_MSG_CANCEL: result = cancel(post.mp1); break;
        case PMIFC_MSG_DESTROYTREEWIN: destroy_tree_window(); break;
        case PMIFC_MSG_DESTROYTREES: destroy_trees(); break;
        case PMIFC_MSG_SHOWTREES: show_trees(); break;
        case PMIFC_MSG_UPDATEMENU: update_menu(); break;
        case PMIFC_MSG_SETSTATE: set_state(SHORT(post.mp1 & 0xFFFF), SHORT(post.mp2 & 0xFFFF)); break;
        case PMIFC_MSG_STARTOP: start_operation(); break;
        case PMIFC_MSG_WAITWINDOW: show_wait_window((post.mp1 & 0xFFFF) != 0); break;
        case PMIFC_MSG_OPDONE: operation_done(); break;
        case PMIFC_MSG_PROGRESS: progress(post.mp1, post.mp2); break;
        case PMIFC_MSG_SHOWMESSAGE: {
            // Without a reply word the box was answered unattended: nothing to show.
            if (!post.request || !is_request_wanted(post)) return;
            alert_user();
            pmifc_holdprogresstime = TRUE;
            // The box gets the same test as its check, so a request that becomes unwanted while
            // the box is open can be told apart from an answer.
            const USHORT answer = show_pmifc_box(
                this,
                {QString::fromStdString(text_of(post.request->title_string)),
                 QString::fromStdString(post.request->psz_message), post.request->buttons},
                [this, &post] { return is_request_wanted(post); });
            pmifc_holdprogresstime = FALSE;
            // A box that ended in error leaves the post unanswered.
            if (answer == MBID_ERROR) return;
            result = answer;
            break;
        }
        // Never returns, so it does not fall into the log-text case.
        case PMIFC_MSG_FATAL: fatal_pmifc_error(post.mp1, post.mp2);
        case PMIFC_MSG_LOGTEXT:
            log_pmifc_message(&pmifc_message_log, post.text.c_str(), PMIFC_LOGADD);
            break;
        case PMIFC_MSG_QUERYOP: result = ULONG(LONG(operation_)); break;
        case PMIFC_MSG_DIALOG: {
            if (post.reply != nullptr && !is_request_wanted(post)) return;
            alert_user();
            // mp1 picks the product dialog; any other value gives the overwrite dialog, whose text
            // names the file in post.text.
            DefaultDialog dialog(post.mp1 == ULONG(PMDLG_PRODUCT.id) ? PMDLG_PRODUCT : PMDLG_OVERWRITE, this,
                                 pmdlg_display_name(post.text.c_str()));
            result = ULONG(run_pmifc_modal(dialog));
            if (result == 0) fatal_pmifc_error(PMTXT_MSG_NORESOURCES, 0x1002B);
            break;
        }
        case PMIFC_MSG_SETTINGS:
            alert_user();
            run_settings();
            break;
        case PMIFC_MSG_FORMAT:
            alert_user();
            run_format(format_choice_of_device(post.mp1), post.mp2 == PMIFC_FORMAT_AT_ONCE);
            break;
        case PMIFC_MSG_TIMER: result = unattended(post.mp1, &pmifc_delaytime); break;
        case PMIFC_MSG_QUERYSTATE: result = ULONG(operation_) * 65536 + ULONG(stage_); break;
        case WM_QUIT:
            // An engine's internal error ended the operation thread: the run ends without the
            // close question.
            failed_ = true;
            closing_ = true;
            QCoreApplication::quit();
            break;
        default: break;
    }
    // Returns that leave the switch early, for unwanted boxes and dialogs, skip this answer.
    answer_pmifc_post(post, result);
}

// ---- State and menu ----------------------------------------------------------------------------

void MainWindow::set_state(SHORT stage, SHORT operation) {
    // A zero stage or operation keeps the current one, so set_state(PMIFC_STAGE_SELECT, 0) changes
    // only the stage. The operation is mirrored in the global pmifc_operation.
    if (stage != 0) stage_ = stage;
    if (operation != 0) {
        operation_ = operation;
        pmifc_operation = operation;
    }
    // The drive is free again once nothing runs on it: the run has ended, or a backup stopped
    // and went back to its selection.
    if (stage_ == PMIFC_STAGE_IDLE ||
        (stage_ == PMIFC_STAGE_SELECT && operation_ == PMIFC_OP_BACKUP)) {
        run_lock_.release();
    }
    // The menu is redrawn only when something was given to change.
    if (stage != 0 || operation != 0) update_menu();
}

void MainWindow::update_menu() {
    for (const MenuRule& rule : kMenuRules) {
        if (QAction* action = menu_action(rule.item)) action->setEnabled(rule.enabled(stage_, operation_));
    }
}

// ---- Waiting for a worker ----------------------------------------------------------------------

void MainWindow::wait_threads() {
    // A pending abort with no worker left falls through to the reset at the end. With a worker,
    // the abort is raised and the window waits.
    if (get_abort_status() != FALSE || pmifc_thread_active != FALSE) {
        set_abort_status(TRUE);
        if (pmifc_thread_active != FALSE) {
            // The window stays responsive while the worker ends: its commands are off, requests
            // are held back, and the wait ends as soon as the worker does.
            waiting_ = true;
            PmifcModalScope scope;
            menuBar()->setEnabled(false);
            QApplication::setOverrideCursor(Qt::WaitCursor);
            show_stopping(true);
            QEventLoop loop;
            // The loop polls every 20 ms instead of blocking, so the window keeps painting and
            // holding posts while the worker stops.
            QTimer poll;
            QElapsedTimer elapsed;
            elapsed.start();
            connect(&poll, &QTimer::timeout, &loop, [&] {
                // The flag stays up for as long as the worker runs: the end of a backup session,
                // which holds it down to write the rest of its disk, stops after the block in
                // hand instead.
                if (pmifc_thread_active != FALSE) set_abort_status(TRUE);
                // The wait ends when the worker clears its flag, or when the elapsed time reaches
                // wait_limit.
                if (pmifc_thread_active == FALSE || std::chrono::milliseconds(elapsed.elapsed()) >= wait_limit) loop.quit();
            });
            poll.start(20);
            loop.exec();
            show_stopping(false);
            QApplication::restoreOverrideCursor();
            menuBar()->setEnabled(true);
            waiting_ = false;
        }
        if (pmifc_thread_active != FALSE) {
            // A worker that does not stop still uses the trees, the heaps and the abort flag:
            // nothing of that is touched again. What can be kept is kept, and the process ends.
            display_pmifc_message(PMTXT_TITLE_ERROR, QString::fromStdString(text_of(PMTXT_MSG_THREADSERROR)),
                                  MB_OK | MB_ERROR | MB_MOVEABLE);
            save_pmifc_iniwindowdefaults(*this);
            write_pmifc_logfile();
            end_pmifc_process(PMIFC_EXIT_FAILED);
        }
    }
    // Every path that returns from here leaves the abort status cleared for the next run.
    set_abort_status(FALSE);
}

void MainWindow::show_stopping(bool stopping) {
    // A backup or restore stops after the block it is writing; a scan after the folder in hand.
    const QString text = !stopping                ? QString()
                         : progress_ != nullptr   ? QStringLiteral("Cancelling after the current block\u2026")
                                                  : QStringLiteral("Cancelling\u2026");
    if (progress_) progress_->set_stopping(text);
    if (stopping) {
        statusBar()->showMessage(text);
        statusBar()->show();
    } else if (QStatusBar* bar = findChild<QStatusBar*>()) {
        bar->clearMessage();
        bar->hide();
    }
}

// ---- Cancel ------------------------------------------------------------------------------------

ULONG MainWindow::cancel(ULONG mp1) {
    // With nothing running there is nothing to cancel, and the caller gets No.
    if (operation_ == PMIFC_OP_NONE) return MBID_NO;
    // A backup thread's own cancel that comes once the window has left the running stage was
    // answered already (the window's cancel ended the thread): the selection stays.
    if (mp1 != 0 && operation_ == PMIFC_OP_BACKUP && stage_ != PMIFC_STAGE_RUN) return MBID_NO;
    ULONG answer = MBID_YES;
    // mp1 == 0 is the window's own Cancel command, which asks first; a worker's cancel counts as
    // Yes. pmifc_cancelwindow is set only while that question is open.
    if (mp1 == 0) {
        pmifc_cancelwindow = TRUE;
        answer = display_pmifc_message(PMTXT_TITLE_MAIN, QString::fromStdString(text_of(PMTXT_MSG_CANCELWARN)),
                                       MB_YESNOCANCEL | MB_WARNING | MB_DEFBUTTON2 | MB_MOVEABLE);
        pmifc_cancelwindow = FALSE;
    }
    if (answer != MBID_YES) return answer;
    set_abort_status(TRUE);
    if (stage_ == PMIFC_STAGE_RUN && operation_ == PMIFC_OP_BACKUP) {
        // A running backup: the selection survives and the backup can be started again.
        set_state(PMIFC_STAGE_SELECT, 0);
        wait_threads();
        pmifc_continue_flag = TRUE;
        post_user_message(PMIFC_MSG_PROGRESS, 0);
        post_user_message(PMIFC_MSG_SHOWTREES);
        return answer;
    }
    // A restore or check in its selection stage still has the session opened by reading the index,
    // which end_pmrest closes before the wait.
    if (operation_ == PMIFC_OP_RESTORE || operation_ == PMIFC_OP_VERIFY) {
        if (stage_ == PMIFC_STAGE_SELECT) operations_.end_pmrest();
        wait_threads();
        post_user_message(PMIFC_MSG_PROGRESS, 0);
    }
    // The scan of a cancelled selection may still have the wait window up.
    if (stage_ == PMIFC_STAGE_READTREE) show_wait_window(false);
    pmifc_continue_flag = FALSE;
    post_user_message(PMIFC_MSG_DESTROYTREEWIN);
    post_user_message(PMIFC_MSG_DESTROYTREES);
    set_state(PMIFC_STAGE_IDLE, PMIFC_OP_NONE);
    wait_threads();
    return answer;
}

// ---- Trees -------------------------------------------------------------------------------------

void MainWindow::destroy_tree_window() {
    // Deleting the window lets the next show_trees see that no tree window exists and create a new
    // one.
    if (tree_) delete tree_.data();
}

void MainWindow::destroy_trees() {
    // The count is capped at PMIFC_MAX_TREES, empty slots are skipped, and a tree that fails to
    // free is fatal. Afterwards every slot used is null and the count is 0.
    for (LONG i = 0; i < trees_.pmifc_tree_num && i < PMIFC_MAX_TREES; ++i) {
        if (trees_.pmifc_tree[i] == nullptr) continue;
        if (destroy_ccfilset_dirtree(trees_.pmifc_tree[i]) != 0) fatal_pmifc_error(PMTXT_MSG_FREEERROR, 0x100FE);
        trees_.pmifc_tree[i] = nullptr;
    }
    trees_.pmifc_tree_num = 0;
}

void MainWindow::free_forgotten_trees() {
    if (forgotten_.empty()) return;
    // The progress window reads the trees of the operation it shows.
    progress(0, 0);
    for (CCFILSET_HANDLE tree : forgotten_) {
        if (destroy_ccfilset_dirtree(tree) != 0) fatal_pmifc_error(PMTXT_MSG_FREEERROR, 0x100FE);
        // A forgotten tree may still sit in a slot, so the slot is cleared; a later destroy_trees
        // then cannot free it a second time.
        for (CCFILSET_HANDLE& entry : trees_.pmifc_tree) {
            if (entry == tree) entry = nullptr;
        }
    }
    forgotten_.clear();
}

void MainWindow::show_trees() {
    // The first show closes the wait window and makes the tree window inside the client area;
    // later calls reuse it.
    if (!tree_) {
        show_wait_window(false);
        tree_ = new TreeWindow(*this, centralWidget());
    }
    for (LONG i = 0; i < trees_.pmifc_tree_num && i < PMIFC_MAX_TREES; ++i) {
        if (trees_.pmifc_tree[i] == nullptr) continue;
        // Each tree is labelled with its drive letter and, as a second label, the place that
        // letter is bound to.
        const char letter = char(trees_.pmifc_drive[i]);
        tree_->insert_tree(trees_.pmifc_tree[i], QStringLiteral("%1:").arg(QChar(letter)), pmifc_drive_place(letter));
    }
    tree_->refresh();
    // The trees are now on screen, so the stage becomes selection and the operation stays as it
    // was.
    set_state(PMIFC_STAGE_SELECT, 0);
}

// ---- Operations ----------------------------------------------------------------------------

void MainWindow::refuse_start(const std::string& why) {
    display_pmifc_message(PMTXT_TITLE_MAIN, QString::fromStdString(why), MB_OK | MB_WARNING | MB_MOVEABLE);
}

// A lock already held, such as a backup's after a cancel back to its selection, is kept and not
// taken again.
bool MainWindow::take_run_lock(platform::FloppyLockKind kind) {
    if (run_lock_.held()) return true;
    UCHAR device = 'A';
    get_logical_backup_device(&device);
    // Any backup device other than B is taken as A.
    return take_pmifc_run_lock(this, device == 'B' ? 'B' : 'A', kind, run_lock_);
}

bool take_pmifc_run_lock(QWidget* owner, char letter, platform::FloppyLockKind kind,
                         platform::FloppyRunLock& lock) {
    // A holder of 0 means this process now has the lock. Any other value names who holds it, and
    // the box describes that holder.
    const long holder = platform::take_floppy_run_lock(letter, kind, lock);
    if (holder == 0) return true;
    show_pmifc_box(owner, {QString::fromStdString(text_of(PMTXT_TITLE_MAIN)),
                           QString::fromStdString(platform::describe_floppy_lock_holder(letter, holder) +
                                                  ".  Try again when it has ended."),
                           MB_OK | MB_WARNING | MB_MOVEABLE});
    return false;
}

void MainWindow::start_operation() {
    // Every tree of the operation counts; a tree that was not read counts as empty.
    ULONG dirs = 0;
    for (LONG i = 0; i < trees_.pmifc_tree_num && i < PMIFC_MAX_TREES; ++i) {
        if (trees_.pmifc_tree[i] == nullptr) continue;
        ULONG files = 0, full = 0, part = 0, bytes = 0;
        if (ccfilset_get_select_stats(trees_.pmifc_tree[i], &files, &full, &part, &bytes) != 0) {
            fatal_pmifc_error(PMTXT_MSG_BADPARAM, 0x1012E);
        }
        dirs += full + part;
    }
    // With no full or partly selected directory in any tree, nothing starts and the selection
    // stays.
    if (dirs == 0) {
        display_pmifc_message(PMTXT_TITLE_MAIN, QString::fromStdString(text_of(PMTXT_MSG_NOFILES)),
                              MB_OK | MB_WARNING | MB_MOVEABLE);
        return;
    }
    pmifc_continue_flag = TRUE;
    // THE SEAM: the operation threads start here.
    std::string why;
    if (operation_ == PMIFC_OP_BACKUP) {
        // Only a backup takes the exclusive lock here; restore and check took a shared one in
        // read_set when reading the index.
        if (!take_run_lock(platform::FloppyLockKind::kExclusive)) return;
        why = operations_.start_pmback(port_, trees_);
    } else if (operation_ == PMIFC_OP_RESTORE) {
        why = operations_.start_pmrest(port_, trees_);
    } else if (operation_ == PMIFC_OP_VERIFY) {
        why = operations_.start_pmverify(port_, trees_);
    }
    if (!why.empty()) {
        // The selection stays: the user can try again or cancel.
        pmifc_continue_flag = TRUE;
        refuse_start(why);
        return;
    }
    // The run has begun, so the stage becomes running and the tree window is closed through a
    // post.
    set_state(PMIFC_STAGE_RUN, 0);
    post_user_message(PMIFC_MSG_DESTROYTREEWIN);
}

void MainWindow::show_wait_window(bool show) {
    // Showing reuses a wait window that already exists; hiding deletes it if there is one.
    if (show) {
        if (!wait_) wait_ = new WaitWindow(centralWidget());
        return;
    }
    if (wait_) delete wait_.data();
}

void MainWindow::operation_done() {
    pmifc_continue_flag = FALSE;
    // A check that ran to its end shows what it found; a cancelled one (the window is idle
    // already) shows nothing.
    if (operation_ == PMIFC_OP_VERIFY) {
        const PMVERIFY_REPORT* report = operations_.pmverify_report();
        if (report != nullptr && !report->cancelled) {
            if (VerifyReportWindow* open = verify_report_window()) delete open;
            auto* window = new VerifyReportWindow(this, *report);
            window->show();
            window->raise();
            window->activateWindow();
            alert_user();
        }
    }
    // The trees are forgotten, not destroyed: the progress window still shows their figures.
    for (LONG i = 0; i < trees_.pmifc_tree_num && i < PMIFC_MAX_TREES; ++i) {
        if (trees_.pmifc_tree[i] != nullptr) forgotten_.push_back(trees_.pmifc_tree[i]);
    }
    // With the count at zero, the destroy_trees call below frees nothing and only resets the
    // count, so the forgotten trees live until free_forgotten_trees.
    trees_.pmifc_tree_num = 0;
    // Refreshes an open progress window once more with its final figures.
    if (progress_ && progress_->isVisible()) progress_->refresh(3);
    set_state(PMIFC_STAGE_IDLE, PMIFC_OP_NONE);
    destroy_trees();
}

void MainWindow::progress(ULONG mp1, ULONG mp2) {
    // mp1 == 1 opens the progress window, or brings it to the front, for tree mp2. Any other value
    // closes it and drops the pointer.
    if (mp1 == 1) {
        if (!progress_ || !progress_->isVisible()) {
            progress_ = new ProgressDialog(*this);
            progress_->show();
        }
        progress_->raise();
        progress_->activateWindow();
        // The tree asked for, also when the window was closed while a later drive ran.
        trees_.pmifc_progress_tree_index = mp2;
        progress_->set_subject(operation_, mp2);
        return;
    }
    if (progress_) {
        progress_->done(0);
        progress_ = nullptr;
    }
}

ULONG MainWindow::unattended(ULONG mp1, const QDateTime* start) {
    switch (mp1) {
        // Mode 1 sets the start time, cut to the whole minute, and starts a one-second timer. Mode
        // 2 stops it, and mode 3 asks whether the start is due. Any other mode returns 1.
        case 1: {
            const QDateTime& at = *start;
            // The seconds are dropped, so a start of 14:05:40 becomes 14:05:00.
            unattended_start_ = QDateTime(at.date(), QTime(at.time().hour(), at.time().minute()));
            unattended_timer_->start(1000);
            unattended_set_ = true;
            return 1;
        }
        case 2:
            unattended_timer_->stop();
            unattended_set_ = false;
            return 1;
        // Due once the current minute reaches the start minute. With a start of 14:05, a clock at
        // 14:05:10 gives the minute 14:05 and returns 1; with no start set, the result is 0.
        case 3: {
            if (!unattended_set_) return 0;
            const QDateTime now = clock_();
            const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
            return minute >= unattended_start_ ? 1 : 0;
        }
        default:
            return 1;
    }
}

void MainWindow::unattended_tick() {
    // An unattended start fires only while the selection is shown; in other stages the timer keeps
    // ticking without effect.
    if (stage_ != PMIFC_STAGE_SELECT) return;
    // Stops the timer before posting, so the start is posted once.
    if (unattended(3, nullptr) == 1) {
        trees_.pmifc_current_tree = 0;
        unattended(2, nullptr);
        post_user_message(PMIFC_MSG_STARTOP);
    }
}

// ---- Commands ----------------------------------------------------------------------------------

void MainWindow::command(int id) {
    switch (id) {
        case PMIFC_CMD_BACKUP_SELECT: select_backup(); break;
        case PMIFC_CMD_BACKUP_START:
        case PMIFC_CMD_RESTORE_START:
        case PMIFC_CMD_VERIFY_START:
            // Each start begins at the first tree and runs at once instead of through the queue.
            trees_.pmifc_current_tree = 0;
            send_user_message(PMIFC_MSG_STARTOP);
            break;
        case PMIFC_CMD_BACKUP_CANCEL:
        case PMIFC_CMD_RESTORE_CANCEL:
        case PMIFC_CMD_VERIFY_CANCEL:
            send_user_message(PMIFC_MSG_CANCEL, 0);
            break;
        case PMIFC_CMD_RESTORE_SELECT: select_restore(); break;
        case PMIFC_CMD_VERIFY_SELECT: select_verify(); break;
        case PMIFC_CMD_SETTINGS: run_settings(); break;
        case PMIFC_CMD_MESSAGELOG: create_pmifc_viewmessage(); break;
        case PMIFC_CMD_FORMAT: run_format(0, false); break;
        case PMIFC_CMD_PROGRESS: post_user_message(PMIFC_MSG_PROGRESS, 1, trees_.pmifc_progress_tree_index); break;
        case PMIFC_CMD_PRODUCTINFO: run_product_information(); break;
        // Every other id in the table, such as the help items and tape info, ends here.
        default: not_implemented(); break;
    }
}

bool MainWindow::list_hard_drives() {
    // Clears all drive letters, then fills slots from 0 with hard drives in the order found, up to
    // PMIFC_MAX_TREES, each with a cleared label.
    trees_.pmifc_drive.fill(0);
    LONG n = 0;
    UCHAR letter = 0;
    for (HDINFO_RET rc = get_hdinfo_first_hd(&letter); rc == HDINFO_FOUND && n < PMIFC_MAX_TREES;
         rc = get_hdinfo_next_hd(letter, &letter)) {
        trees_.pmifc_drive[std::size_t(n)] = letter;
        trees_.pmifc_sz_label[std::size_t(n)].fill(0);
        ++n;
    }
    trees_.pmifc_tree_num = n;
    if (n > 0) return true;
    // Nothing to back up to or restore to is a state the user can mend: the program stays.
    display_pmifc_message(PMTXT_TITLE_MAIN,
                          QStringLiteral("No hard drive answers: the folders the drive letters C: to "
                                         "Z: stand for do not exist.  Start Corvane with --drive "
                                         "C=FOLDER to name one."),
                          MB_OK | MB_WARNING | MB_MOVEABLE);
    return false;
}

// With more than one hard drive the user picks the drives in the drive dialog: several for a
// backup, the one to restore to for a restore.
bool MainWindow::choose_drives(bool restore) {
    if (!list_hard_drives()) return false;
    // With one drive there is nothing to pick; with more, the dialog may change the list and its
    // count, and a dialog that cannot run is fatal.
    if (trees_.pmifc_tree_num > 1) {
        DriveDialog dialog(this, trees_, restore);
        if (run_pmifc_modal(dialog) == 0) fatal_pmifc_error(PMTXT_MSG_NORESOURCES, 0x100F5);
    }
    // False when the dialog left no drive chosen.
    return trees_.pmifc_tree_num != 0;
}

// Trees from the previous run are freed before new ones are read.
void MainWindow::select_backup() {
    free_forgotten_trees();
    trees_.pmifc_current_tree = 0;
    if (!choose_drives(false)) return;
    set_state(PMIFC_STAGE_READTREE, PMIFC_OP_BACKUP);
    pmifc_continue_flag = TRUE;
    // The wait window is up before the scan starts, and show_trees takes it down when the trees
    // arrive.
    show_wait_window(true);
    // THE SEAM: the scan thread starts here.
    const std::string why = operations_.create_pmback_tree(port_, trees_);
    // A scan that cannot start undoes the steps above in turn: idle again, no continue flag, no
    // trees and no wait window, then the reason in a box.
    if (!why.empty()) {
        set_state(PMIFC_STAGE_IDLE, PMIFC_OP_NONE);
        pmifc_continue_flag = FALSE;
        trees_.pmifc_tree_num = 0;
        show_wait_window(false);
        refuse_start(why);
    }
}

void MainWindow::select_restore() {
    free_forgotten_trees();
    trees_.pmifc_current_tree = 0;
    trees_.pmifc_sz_label[0].fill(0);
    if (!choose_drives(true)) return;
    read_set(PMIFC_OP_RESTORE, trees_.pmifc_drive[0]);
}

void MainWindow::select_verify() {
    free_forgotten_trees();
    trees_.pmifc_current_tree = 0;
    trees_.pmifc_sz_label[0].fill(0);
    // The check writes to no drive: the tree stands under the backup drive's letter, and the
    // session is opened as for a restore to C:, which it never touches.
    UCHAR device = 'A';
    get_logical_backup_device(&device);
    trees_.pmifc_drive.fill(0);
    // Any backup device other than B counts as A, as in take_run_lock.
    trees_.pmifc_drive[0] = device == 'B' ? 'B' : 'A';
    read_set(PMIFC_OP_VERIFY, 'C');
}

void MainWindow::read_set(SHORT operation, UCHAR drive) {
    // Reading a set only needs a shared lock on the backup drive.
    if (!take_run_lock(platform::FloppyLockKind::kShared)) return;
    // A restore or check reads exactly one tree, the set's index.
    trees_.pmifc_tree_num = 1;
    pmifc_continue_flag = TRUE;
    set_state(PMIFC_STAGE_READTREE, operation);
    show_wait_window(true);
    // THE SEAM: the thread that reads the set's index starts here.
    const std::string why = operations_.create_pmrest_tree(port_, trees_, drive);
    if (!why.empty()) {
        set_state(PMIFC_STAGE_IDLE, PMIFC_OP_NONE);
        show_wait_window(false);
        trees_.pmifc_tree_num = 0;
        pmifc_continue_flag = FALSE;
        refuse_start(why);
    }
}

void MainWindow::run_settings() {
    SettingsDialog dialog(*this);
    run_pmifc_modal(dialog);
}

void MainWindow::run_format(USHORT preset, bool at_once) {
    FormatDialog dialog(this, preset, at_once);
    // A format of the running backup's own disk runs under the backup's lock.
    dialog.set_needs_run_lock(!run_lock_.held());
    run_pmifc_modal(dialog);
}

void MainWindow::run_product_information() {
    DefaultDialog dialog(PMDLG_PRODUCT, this);
    run_pmifc_modal(dialog);
}

void MainWindow::not_implemented() {
    display_pmifc_message(PMTXT_TITLE_MAIN, QStringLiteral("This part of Corvane has not yet been implemented."),
                          MB_OK | MB_INFORMATION | MB_MOVEABLE);
}

void MainWindow::create_pmifc_viewmessage() {
    // Only one log window exists: a second request brings the open one to the front.
    if (LogWindow* open = log_window()) {
        open->raise();
        open->activateWindow();
        return;
    }
    // Parented as a separate top-level window, so findChild can find it and it is destroyed with
    // the main window.
    auto* window = new LogWindow;
    window->setParent(this, Qt::Window);
    window->show();
}

bool MainWindow::destroy_pmifc_viewmessage() {
    LogWindow* open = log_window();
    if (open == nullptr) return false;
    delete open;
    return true;
}

// ---- Closing ------------------------------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event) {
    // The event is always ignored: the window is never closed by Qt here, and the program ends
    // through quit() instead.
    event->ignore();
    // While waiting for a worker to end, a close does nothing.
    if (waiting_) return;
    // The question comes only while a scan or operation is in progress and this is not already a
    // confirmed close. Yes raises the abort and clears the continue flag; any other answer keeps
    // the program running.
    if (!closing_ && pmifc_continue_flag != FALSE) {
        const USHORT answer = display_pmifc_message(
            PMTXT_TITLE_MAIN, QString::fromStdString(text_of(PMTXT_MSG_CLOSEWARN)),
            MB_YESNOCANCEL | MB_WARNING | MB_DEFBUTTON2 | MB_MOVEABLE);
        if (answer != MBID_YES) return;
        set_abort_status(TRUE);
        pmifc_continue_flag = FALSE;
    }
    closing_ = true;
    QCoreApplication::quit();
}

void MainWindow::close_confirmed() {
    // Marks the close as confirmed, so the closeEvent queued below quits without asking.
    closing_ = true;
    set_abort_status(TRUE);
    pmifc_continue_flag = FALSE;
    // Open dialogs and boxes end as Cancel; a format dialog ends once its thread has stopped.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        // The progress window is left open; destroy_client closes it later.
        if (dialog == nullptr || !dialog->isVisible() || dialog == progress_) continue;
        if (qobject_cast<QMessageBox*>(dialog) != nullptr) {
            dialog->done(-1);
        } else {
            dialog->reject();
        }
    }
    // The close is queued, so the dialogs ended above can leave their own event loops first.
    QTimer::singleShot(0, this, [this] { close(); });
}

void MainWindow::destroy_client() {
    // Teardown runs in order: windows first, then a wait for a worker still scanning or running,
    // then the trees the workers used.
    hide();
    show_wait_window(false);
    destroy_tree_window();
    progress(0, 0);
    // Only the stages with a worker behind them need the wait.
    if (stage_ == PMIFC_STAGE_READTREE || stage_ == PMIFC_STAGE_RUN) wait_threads();
    if (trees_.pmifc_tree_num != 0) destroy_trees();
    // Trees kept for the progress window after a finished run are freed last.
    free_forgotten_trees();
}

}  // namespace pm
