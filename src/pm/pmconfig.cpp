/*
 * Reads and writes the main window's stored place and runs the settings dialog. The stored place
 * is a 36-byte little-endian record whose y counts up from the bottom of the screen's usable area.
 * pmifc_window_rect and pmifc_window_record convert between that record and a top-left Qt
 * rectangle, and pmifc_fit_rect keeps the window and its frame on the screen. The settings dialog
 * copies the configuration into pmifc_settings when it is built, shows it through fill and takes
 * it back from the controls through read on each change. Only save writes it to the configuration.
 * pmifc_settings and pmifc_delaytime outlive the dialog, so a later opening starts from what the
 * last one left.
 */
#include "pm/pmconfig.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>

#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "opctl/pmport.h"
#include "opctl/pmtxt.h"
#include "pm/pmifc.h"
#include "pm/pmmain.h"

namespace pm {

using namespace opctl;

// The list's entries in display order. read and fill match them by name, by code and by letter, so
// changing an entry changes what the setting maps to. Both floppy entries share code 6 and differ
// only by their letter.
const std::array<PMIFC_DEVICE_NAME, 6> PMIFC_DEVICE_NAMES = {{
    {"Colorado QIC 40", 1, 0},
    {"Colorado QIC 80", 2, 0},
    {"Generic QIC 40", 8, 0},
    {"Generic QIC 80", 9, 0},
    {"Floppy drive A", 6, 'A'},
    {"Floppy drive B", 6, 'B'},
}};

// Shared by every opening of the settings dialog. The constructor refreshes it from the
// configuration and save writes it back.
PMIFC_SETTINGS pmifc_settings;
// fill replaces this with the current time while pmifc_delayon is FALSE.
QDateTime pmifc_delaytime;

// Codes 1, 2, 8 and 9 are the four tape entries of PMIFC_DEVICE_NAMES. The floppy code 6 is not
// one of them.
bool is_pmifc_tape(USHORT code) { return code == 1 || code == 2 || code == 8 || code == 9; }

namespace {

// Fields of the position record, as 32-bit little-endian words.
enum SwpField { kFlags, kCy, kCx, kY, kX };

// The field's offset is its enum value times four, and its bytes are assembled from the most
// significant down. For example, bytes 10 02 00 00 at that offset give 0x0210, which is 528.
LONG field(const BYTE* record, SwpField f) {
    ULONG v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | record[f * 4 + i];
    return static_cast<LONG>(v);
}

// The inverse of field: the low byte is written first, so 528 becomes 10 02 00 00. A negative
// value is stored in two's complement, and field reads it back as the same LONG.
void put(std::array<BYTE, PMIFC_SWP_SIZE>& record, SwpField f, LONG value) {
    const auto v = static_cast<ULONG>(value);
    for (int i = 0; i < 4; ++i) record[f * 4 + i] = static_cast<BYTE>(v >> (8 * i));
}

// The bottom of the usable area, from which the record's y counts upwards.
int bottom_of(const QRect& available) { return available.y() + available.height(); }

// The default place is 720 by 480, shrunk to the usable area when that is smaller, and centred in
// it. On a 1920 by 1040 area at the origin this gives x 600, y 280.
QRect default_rect(const QRect& available) {
    const QSize size(std::min(720, available.width()), std::min(480, available.height()));
    QRect rect(QPoint(0, 0), size);
    rect.moveCenter(available.center());
    return rect;
}

// Returns the usable area of the screen holding the point. When the point lies on no screen, the
// primary screen's area is used, so a place recorded for a screen that is gone falls back to the
// primary.
QRect available_for(const QPoint& point) {
    if (QScreen* screen = QGuiApplication::screenAt(point)) return screen->availableGeometry();
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Writes the line to standard error with the program's prefix. It is added to the message log only
// once the heap's InitCalled flag is set.
void tell(const std::string& line) {
    std::cerr << "corvane: " << line << '\n';
    if (pmifc_heap.InitCalled != FALSE) log_pmifc_message(&pmifc_message_log, line.c_str(), PMIFC_LOGADD);
}

}  // namespace

// Width and height are first capped to the inner area, with at least 1 pixel each. The position is
// then clamped so the capped rectangle fits. Each upper bound is kept no smaller than its lower
// bound because std::clamp needs lo <= hi. Example: with an inner area 1920 wide from x 0, a
// client 800 wide at x 1500 is clamped to x 1920 - 800 = 1120.
QRect pmifc_fit_rect(const QRect& client, const QRect& available, const QMargins& frame) {
    const QRect inner = available.marginsRemoved(frame);
    const int width = std::clamp(client.width(), 1, std::max(1, inner.width()));
    const int height = std::clamp(client.height(), 1, std::max(1, inner.height()));
    const int x = std::clamp(client.x(), inner.left(), std::max(inner.left(), inner.left() + inner.width() - width));
    const int y = std::clamp(client.y(), inner.top(), std::max(inner.top(), inner.top() + inner.height() - height));
    return QRect(x, y, width, height);
}

// Turns the record's bottom-up y into a top: top = area bottom - y - cy. With the area's bottom at
// 1040, y 100 and cy 480, the top is 460. Left and top are clamped to half the int range before
// the cast, so the LONG fits an int and the sums in pmifc_fit_rect cannot overflow.
std::optional<QRect> pmifc_window_rect(const BYTE* record, ULONG size, const QRect& available,
                                       const QMargins& frame) {
    if (record == nullptr || size != PMIFC_SWP_SIZE) return std::nullopt;
    const LONG cx = field(record, kCx);
    const LONG cy = field(record, kCy);
    // A zero or negative size means the record holds no window; set_pmifc_iniwindowdefaults then
    // uses the default place.
    if (cx <= 0 || cy <= 0) return std::nullopt;
    // The size is capped to the area before fitting, while the top below is still computed from
    // the stored cy.
    const int width = int(std::min<LONG>(cx, available.width()));
    const int height = int(std::min<LONG>(cy, available.height()));
    const LONG top = bottom_of(available) - LONG(field(record, kY)) - cy;
    const LONG left = field(record, kX);
    return pmifc_fit_rect(QRect(int(std::clamp<LONG>(left, INT_MIN / 2, INT_MAX / 2)),
                                int(std::clamp<LONG>(top, INT_MIN / 2, INT_MAX / 2)), width, height),
                          available, frame);
}

// Only a whole record counts; a null or short record reads as not maximised.
bool pmifc_window_maximised(const BYTE* record, ULONG size) {
    return record != nullptr && size == PMIFC_SWP_SIZE && (ULONG(field(record, kFlags)) & PMIFC_SWP_MAXIMIZE) != 0;
}

// The y stored is the distance from the area's bottom to the rectangle's bottom. With the area's
// bottom at 1040, a rectangle at y 460 and 480 high stores 100, and pmifc_window_rect turns that
// back into top 460. The four trailing words stay zero.
std::array<BYTE, PMIFC_SWP_SIZE> pmifc_window_record(const QRect& rect, const QRect& available, bool maximised) {
    std::array<BYTE, PMIFC_SWP_SIZE> record{};
    put(record, kFlags, maximised ? LONG(PMIFC_SWP_MAXIMIZE) : 0);
    put(record, kCy, rect.height());
    put(record, kCx, rect.width());
    put(record, kY, bottom_of(available) - (rect.y() + rect.height()));
    put(record, kX, rect.x());
    return record;
}

// Takes the frame's margins from the difference between the frame geometry and the client
// geometry. It then fits the client against the screen under the client's centre. A maximised or
// full-screen window is left alone.
void fit_pmifc_frame(QWidget& window) {
    if (window.isMaximized() || window.isFullScreen()) return;
    const QRect client = window.geometry();
    const QRect outer = window.frameGeometry();
    const QMargins frame(client.left() - outer.left(), client.top() - outer.top(),
                         outer.right() - client.right(), outer.bottom() - client.bottom());
    const QRect fitted = pmifc_fit_rect(client, available_for(client.center()), frame);
    // setGeometry is called only when the fit moved or shrank the window, so a window already
    // inside its area is not touched.
    if (fitted != client) window.setGeometry(fitted);
}

// Always returns TRUE; a record that cannot be used only adds a note.
BOOL set_pmifc_iniwindowdefaults(QMainWindow& frame, std::vector<std::string>* notes) {
    // The profile is closed at the end only when this open reported success.
    const BOOL opened = open_ccinit_file(0);
    std::array<BYTE, PMIFC_SWP_SIZE> record{};
    // Starts at the buffer's size and is passed by address to the query; only a length of exactly
    // 36 afterwards is used.
    ULONG size = record.size();
    std::optional<QRect> rect;
    bool maximised = false;
    QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (query_ccinit_file(PMIFC_MAINWINPOS_KEY, record.data(), &size) != FALSE) {
        if (size == PMIFC_SWP_SIZE) {
            // The screen is chosen from the record's x alone, at height 0, before the record is
            // turned into a rectangle. An unreadable record keeps the primary screen's area.
            available = available_for(QPoint(field(record.data(), kX), 0));
        }
        rect = pmifc_window_rect(record.data(), size, available);
        // The maximised flag counts only with a usable record; otherwise the window opens normal
        // at the default place.
        maximised = rect.has_value() && pmifc_window_maximised(record.data(), size);
        if (!rect && notes != nullptr) {
            notes->push_back(std::string(CCINIT_PROFILE_NAME) + ": " + PMIFC_MAINWINPOS_KEY +
                             " is not a whole window position; the default place is used");
        }
    }
    // Set before either kind of showing, so the maximised window also gets this as its normal
    // place.
    frame.setGeometry(rect.value_or(default_rect(available)));
    if (maximised) {
        frame.showMaximized();
    } else {
        frame.show();
        // The frame the window manager puts around the window is known once it is shown, and
        // some managers tell it only a moment later.
        fit_pmifc_frame(frame);
        QTimer::singleShot(250, &frame, [&frame] { fit_pmifc_frame(frame); });
    }
    frame.raise();
    frame.activateWindow();
    // The configuration keys are read while the profile is still open; the close follows.
    load_ccinit_config(notes);
    if (opened != FALSE) close_ccinit_file();
    return TRUE;
}

// Stores the normal geometry when Qt has one, so a maximised window saves the place it restores
// to, and the flag then asks for maximising again. Each write runs only if the one before
// succeeded, except that the profile is always closed once opened. A failed close also makes the
// result FALSE.
BOOL save_pmifc_iniwindowdefaults(const QMainWindow& frame) {
    const QRect rect = frame.normalGeometry().isValid() ? frame.normalGeometry() : frame.geometry();
    const QRect available = available_for(rect.center());
    // A window whose frame covers its screen's usable area counts as maximised.
    const bool maximised = frame.isMaximized() || frame.frameGeometry().contains(available);
    const auto record = pmifc_window_record(rect, available, maximised);
    BOOL saved = open_ccinit_file(0);
    if (saved != FALSE) {
        write_ccinit_file(PMIFC_MAINWINPOS_KEY, record.data(), record.size());
        saved = save_ccinit_config();
        if (saved != FALSE) saved = save_ccinit_drives();
        if (close_ccinit_file() == FALSE) saved = FALSE;
    }
    if (saved == FALSE) tell(std::string("the settings could not be saved in ") + CCINIT_PROFILE_NAME);
    return saved;
}

// ---- The settings dialog ----------------------------------------------------------------------

namespace {

// Radio ids indexed by the overwrite value: 0 is Yes, 1 No, 2 Prompt and 3 If Newer.
constexpr std::array<int, 4> kOverwriteIds = {3021, 3022, 3023, 3024};
// The unattended start's controls: hour, minute, AM, PM, month, day, year and the enable box. fill
// disables them all, and apply_unattended_rule enables them again.
constexpr std::array<int, 8> kUnattendedIds = {3061, 3062, 3067, 3068, 3063, 3064, 3066, 3065};

}  // namespace

// The order here matters. The list entries and spin-box ranges are set before fill, so fill's
// values are not cut by a spin box's default range. init_complete_ becomes true only after fill
// and the connections, so the signals fill raises cannot call read on half-filled controls.
SettingsDialog::SettingsDialog(MainWindow& main)
    : PmDialog(PMDLG_SETTINGS, &main), main_(main), clock_(new QTimer(this)) {
    // The dialog's state starts from the configuration record.
    PMIFC_SETTINGS& s = pmifc_settings;
    get_ccconfg_overwrite(&s.overwrite);
    get_ccconfg_locked_files(&s.locked_retry, &s.locked_add, &s.locked_prompt);
    get_ccconfg_errors(&s.error_retry, &s.error_prompt, &s.error_log);
    get_ccconfg_verify(&s.verify);
    get_ccconfg_compression(&s.compression);
    get_logical_backup_device(&s.device);
    get_physical_backup_device(&s.physical);
    get_ccconfg_parity(&s.parity);
    // Caps what the configuration returned, so the dialog never shows a count above what save
    // stores.
    s.locked_retry = std::min<ULONG>(s.locked_retry, CCCONFG_MAX_RETRY);
    s.error_retry = std::min<ULONG>(s.error_retry, CCCONFG_MAX_RETRY);

    auto* devices = control_as<QComboBox>(3041);
    for (const PMIFC_DEVICE_NAME& device : PMIFC_DEVICE_NAMES) {
        devices->addItem(QString::fromUtf8(device.name));
        // What a floppy letter stands for here, and the drives the system has to bind it to.
        if (device.letter != 0) {
            devices->setItemData(devices->count() - 1, pmifc_drive_place(char(device.letter)),
                                 Qt::ToolTipRole);
        }
    }
    // The tooltip of the whole list names the floppy drives found, or says that none exist.
    const QStringList floppies = pmifc_floppy_drives();
    devices->setToolTip(floppies.isEmpty()
                            ? QStringLiteral("No floppy drive was found on this system.")
                            : QStringLiteral("Floppy drives of this system:\n") + floppies.join(u'\n'));
    auto* slider = control_as<QSlider>(3042);
    // Compression has 32 steps, each worth 8 of the stored byte. A stored 255 therefore shows as
    // step 31 and is saved back as 248.
    slider->setRange(0, 31);
    slider->setPageStep(4);
    slider->setTickInterval(4);
    control_as<QSpinBox>(3011)->setRange(0, 999);
    control_as<QSpinBox>(3031)->setRange(0, 999);
    control_as<QSpinBox>(3043)->setRange(0, CCCONFG_MAX_PARITY);
    // The hour is shown on a 12-hour dial next to the AM/PM radios, so its range is 1 to 12.
    control_as<QSpinBox>(3061)->setRange(1, 12);
    control_as<QSpinBox>(3062)->setRange(0, 59);
    control_as<QSpinBox>(3063)->setRange(1, 12);
    control_as<QSpinBox>(3064)->setRange(1, 31);
    control_as<QSpinBox>(3066)->setRange(1970, 9999);
    fill();

    // Every check box and radio reports a change. Push buttons are left out because each is
    // connected to its own action below.
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        if (qobject_cast<QPushButton*>(button) == nullptr) {
            connect(button, &QAbstractButton::clicked, this, [this] { changed(); });
        }
    }
    connect(devices, &QComboBox::currentIndexChanged, this, [this] { changed(); });
    connect(slider, &QSlider::valueChanged, this, [this] { changed(); });
    connect(control_as<QPushButton>(1), &QPushButton::clicked, this, [this] { save(); });
    connect(control_as<QPushButton>(3081), &QPushButton::clicked, this, [this] { set_defaults(); });
    connect(control_as<QPushButton>(2), &QPushButton::clicked, this, [this] { reject(); });
    connect(clock_, &QTimer::timeout, this, [this] { show_clock(); });
    // The clock label is refreshed once a second, and once at once so it is not empty until the
    // first tick.
    clock_->start(1000);
    show_clock();
    // From here on, control changes are read back. The rule then re-enables the unattended
    // controls that fill has just disabled.
    init_complete_ = true;
    apply_unattended_rule();
}

// Hours 0 and 12 both show as 12. For example, 22:32:05 on 30 October 1993 gives "10:32:05 PM
// 10-30-1993"; the year is printed in full despite the two-digit width.
QString SettingsDialog::clock_text(const QDateTime& now) {
    const QTime t = now.time();
    const QDate d = now.date();
    const int hour = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    return QString::asprintf("%02d:%02d:%02d %s  %02d-%02d-%02d", hour, t.minute(), t.second(),
                             t.hour() < 12 ? "AM" : "PM", d.month(), d.day(), d.year());
}

void SettingsDialog::show_clock() {
    control_as<QLabel>(3080)->setText(clock_text(QDateTime::currentDateTime()));
}

// Copies pmifc_settings and pmifc_delaytime into the controls. It leaves the slider and the
// unattended controls disabled, so each caller follows it with apply_unattended_rule.
void SettingsDialog::fill() {
    const PMIFC_SETTINGS& s = pmifc_settings;
    control_as<QSpinBox>(3011)->setValue(int(s.locked_retry));
    control_as<QSpinBox>(3031)->setValue(int(s.error_retry));
    control_as<QSpinBox>(3043)->setValue(int(s.parity));
    control_as<QCheckBox>(3013)->setChecked(s.locked_prompt != FALSE);
    control_as<QCheckBox>(3032)->setChecked(s.error_prompt != FALSE);
    control_as<QCheckBox>(3033)->setChecked(s.error_log != FALSE);
    // An overwrite value outside 0 to 3 leaves all four radios as they were.
    if (s.overwrite < kOverwriteIds.size()) control_as<QRadioButton>(kOverwriteIds[s.overwrite])->setChecked(true);

    // The list shows the tape by its code, a floppy by its drive letter; any other letter shows
    // no name, and leaves the letter as it is when read back.
    int shown = -1;
    for (std::size_t i = 0; i < PMIFC_DEVICE_NAMES.size(); ++i) {
        const PMIFC_DEVICE_NAME& device = PMIFC_DEVICE_NAMES[i];
        // The last matching entry wins. For a floppy only the letter is compared, not the physical
        // code.
        if (is_pmifc_tape(s.physical) ? device.code == s.physical : device.letter == s.device) {
            shown = int(i);
        }
    }
    auto* devices = control_as<QComboBox>(3041);
    // Both setters below emit change signals, and changed would otherwise read the half-set
    // controls back into pmifc_settings. The earlier value is restored afterwards, so fill works
    // both during construction and after it.
    const bool was = init_complete_;
    init_complete_ = false;
    devices->setCurrentIndex(shown);
    // Integer division by 8: a stored 255 shows as step 31, and a stored 100 as step 12.
    control_as<QSlider>(3042)->setValue(s.compression / 8);
    init_complete_ = was;

    // With the unattended start off, the fields start from the current time, so enabling it begins
    // from today.
    if (pmifc_delayon == FALSE) pmifc_delaytime = QDateTime::currentDateTime();
    const QTime t = pmifc_delaytime.time();
    const QDate d = pmifc_delaytime.date();
    // Hour 0 shows as 12 AM, and hour 13 as 1 PM.
    control_as<QSpinBox>(3061)->setValue(t.hour() % 12 == 0 ? 12 : t.hour() % 12);
    control_as<QSpinBox>(3062)->setValue(t.minute());
    control_as<QRadioButton>(t.hour() < 12 ? 3067 : 3068)->setChecked(true);
    control_as<QSpinBox>(3063)->setValue(d.month());
    control_as<QSpinBox>(3064)->setValue(d.day());
    control_as<QSpinBox>(3066)->setValue(d.year());
    control_as<QCheckBox>(3065)->setChecked(pmifc_delayon != FALSE);

    // The device cannot change under a scan or an operation that uses it.
    const SHORT stage = main_.stage();
    devices->setEnabled(stage != PMIFC_STAGE_READTREE && stage != PMIFC_STAGE_RUN);
    control(3042)->setEnabled(false);
    for (int id : kUnattendedIds) control(id)->setEnabled(false);
}

// Recomputes pmifc_settings and the unattended start from the controls. Nothing reaches the
// configuration until save.
void SettingsDialog::read() {
    PMIFC_SETTINGS& s = pmifc_settings;
    s.locked_retry = std::min<ULONG>(ULONG(control_as<QSpinBox>(3011)->value()), CCCONFG_MAX_RETRY);
    s.error_retry = std::min<ULONG>(ULONG(control_as<QSpinBox>(3031)->value()), CCCONFG_MAX_RETRY);
    s.parity = UCHAR(std::min(control_as<QSpinBox>(3043)->value(), int(CCCONFG_MAX_PARITY)));
    s.locked_prompt = control_as<QCheckBox>(3013)->isChecked() ? TRUE : FALSE;
    s.error_prompt = control_as<QCheckBox>(3032)->isChecked() ? TRUE : FALSE;
    s.error_log = control_as<QCheckBox>(3033)->isChecked() ? TRUE : FALSE;
    for (std::size_t i = 0; i < kOverwriteIds.size(); ++i) {
        if (control_as<QRadioButton>(kOverwriteIds[i])->isChecked()) s.overwrite = UCHAR(i);
    }
    // The physical code starts at the floppy code 6, and the list text then sets either a tape's
    // code or a floppy's letter. With nothing selected, the code stays 6 and the letter keeps its
    // old value.
    s.physical = 6;
    const QString text = control_as<QComboBox>(3041)->currentText();
    for (const PMIFC_DEVICE_NAME& device : PMIFC_DEVICE_NAMES) {
        if (text != QString::fromUtf8(device.name)) continue;
        if (device.letter == 0) {
            s.physical = device.code;
        } else {
            s.device = device.letter;
        }
    }
    // Slider step times 8, so step 31 stores 248.
    s.compression = UCHAR(control_as<QSlider>(3042)->value() * 8);
    // Verify is always stored as FALSE.
    s.verify = FALSE;
    // 12 on the dial becomes 0 before the PM offset is added, so 12 AM is hour 0 and 12 PM is hour
    // 12.
    int hour = control_as<QSpinBox>(3061)->value() % 12;
    if (control_as<QRadioButton>(3068)->isChecked()) hour += 12;
    // An impossible date such as 31 February keeps the date stored before. The time still takes
    // the new hour and minute.
    const QDate date(control_as<QSpinBox>(3066)->value(), control_as<QSpinBox>(3063)->value(),
                     control_as<QSpinBox>(3064)->value());
    pmifc_delaytime = QDateTime(date.isValid() ? date : pmifc_delaytime.date(),
                                QTime(hour, control_as<QSpinBox>(3062)->value()));
    pmifc_delayon = control_as<QCheckBox>(3065)->isChecked() ? TRUE : FALSE;
}

void SettingsDialog::apply_unattended_rule() {
    // No tape drive exists here: the unattended start backs up to the floppy drive chosen, so
    // its controls are there for every device.
    for (int id : kUnattendedIds) control(id)->setEnabled(true);
}

// Does nothing until construction has ended, and nothing while fill sets the list and slider.
void SettingsDialog::changed() {
    if (!init_complete_) return;
    read();
    apply_unattended_rule();
}

// Closing the window acts as Save, because PmDialog::closeEvent passes every close here.
void SettingsDialog::close_requested() { save(); }

// When a tape is refused, pmifc_settings still holds the tape code from read, the dialog stays
// open and the clock keeps running. Turning the unattended start on also switches both prompts off
// and changes overwrite Prompt (2) to No (1) before storing.
void SettingsDialog::save() {
    read();
    // A tape device is refused before anything is stored: the settings and the unattended start
    // stay as they were.
    if (is_pmifc_tape(pmifc_settings.physical)) {
        display_pmifc_message(PMTXT_TITLE_MAIN,
                              QStringLiteral("Tape devices are not supported.  Choose a floppy "
                                             "drive as the backup device."),
                              MB_OK | MB_WARNING | MB_MOVEABLE);
        return;
    }
    clock_->stop();
    PMIFC_SETTINGS& s = pmifc_settings;
    if (pmifc_delayon != FALSE) {
        s.error_prompt = FALSE;
        if (s.overwrite == 2) s.overwrite = 1;
        s.locked_prompt = FALSE;
        // The timer message carries 1 when the unattended start is on and 2 when it is off.
        main_.send_user_message(PMIFC_MSG_TIMER, 1);
    } else {
        main_.send_user_message(PMIFC_MSG_TIMER, 2);
    }
    // Each setter that returns nonzero ends in a fatal error with its own code.
    if (set_ccconfg_overwrite(s.overwrite) != 0) fatal_pmifc_error(PMTXT_MSG_FATAL, 0x1003E);
    // The retry counts are capped again here as well as in read.
    if (set_ccconfg_locked_files(std::min<ULONG>(s.locked_retry, CCCONFG_MAX_RETRY), FALSE, s.locked_prompt) != 0) {
        fatal_pmifc_error(PMTXT_MSG_FATAL, 0x1003D);
    }
    if (set_ccconfg_errors(std::min<ULONG>(s.error_retry, CCCONFG_MAX_RETRY), s.error_prompt, s.error_log) != 0) {
        fatal_pmifc_error(PMTXT_MSG_FATAL, 0x1003C);
    }
    if (set_ccconfg_verify(s.verify) != 0) fatal_pmifc_error(PMTXT_MSG_FATAL, 0x1003B);
    if (set_ccconfg_compression(s.compression) != 0) fatal_pmifc_error(PMTXT_MSG_FATAL, 0x1003A);
    if (set_logical_backup_device(s.device) != 0) fatal_pmifc_error(PMTXT_MSG_FATAL, 0x10039);
    if (set_physical_backup_device(s.physical) != 0) fatal_pmifc_error(PMTXT_MSG_FATAL, 0x10038);
    set_ccconfg_parity(s.parity);
    // Result 1 ends the dialog as accepted, after everything has been stored.
    done(1);
}

// Resets the dialog's settings to fixed values. The unattended start and its time are not touched.
// The stored compression 255 shows as slider step 31.
void SettingsDialog::set_defaults() {
    PMIFC_SETTINGS& s = pmifc_settings;
    s.error_log = TRUE;
    s.error_prompt = TRUE;
    s.locked_add = TRUE;
    s.locked_prompt = TRUE;
    s.verify = FALSE;
    s.compression = 255;
    s.overwrite = 2;
    s.error_retry = 32;
    s.locked_retry = 16;
    s.physical = 6;
    s.device = 'A';
    s.parity = 0;
    // Posted, as the fill runs after the click has been handled.
    QTimer::singleShot(0, this, [this] {
        fill();
        apply_unattended_rule();
    });
}

}  // namespace pm
