// The settings: the profile's keys loaded at start-up and written at shutdown together with the
// main window's place, and the settings dialog (3100) that changes the configuration record.
//
// The window's place is the key "PMIFCmainwinpos", a 36-byte position record (flags, cy, cx, y,
// x with the origin at the bottom left of the screen, then four unused words). Only a whole
// record is used, and only where it lies on a screen that exists now; otherwise the window gets
// the default place. A maximised window keeps its normal place in the record.
//
// Threads: user-interface thread only.
#pragma once

#include <QDateTime>
#include <QMargins>
#include <QRect>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/basetypes.h"
#include "pm/pmdlg.h"

class QMainWindow;
class QWidget;
class QTimer;

namespace pm {

class MainWindow;

inline constexpr ULONG PMIFC_SWP_SIZE = 36;
inline constexpr const char* PMIFC_MAINWINPOS_KEY = "PMIFCmainwinpos";

// The record's flag of a window that was maximised or filled its screen; it reopens maximised
// (a window that filled a screen at one scale factor would sit small in a corner at another).
inline constexpr ULONG PMIFC_SWP_MAXIMIZE = 0x0800;

// The client rectangle `client` moved and shrunk so that it and its window frame (`frame`, the
// title bar and borders around it) lie inside `available`.
QRect pmifc_fit_rect(const QRect& client, const QRect& available, const QMargins& frame);
// The window rectangle (top-left origin, device-independent pixels) a stored position record
// stands for on a screen whose usable area is `available`: the record's own when it is whole
// (36 bytes) and its size positive, fitted with `frame` inside the area (pmifc_fit_rect);
// nullopt when the record is not whole or has no size.
std::optional<QRect> pmifc_window_rect(const BYTE* record, ULONG size, const QRect& available,
                                       const QMargins& frame = {});
// Whether a whole record asks for a maximised window.
bool pmifc_window_maximised(const BYTE* record, ULONG size);
// The position record of `rect` (top-left origin) on a screen of `available`, flagged
// PMIFC_SWP_MAXIMIZE when `maximised`.
std::array<BYTE, PMIFC_SWP_SIZE> pmifc_window_record(const QRect& rect, const QRect& available,
                                                     bool maximised = false);
// Moves and shrinks `window` so that its frame lies inside the usable area of its screen.
void fit_pmifc_frame(QWidget& window);

// Loads the profile: places and shows `frame` and fills the configuration record. Values that
// could not be used are described in `notes`.
BOOL set_pmifc_iniwindowdefaults(QMainWindow& frame, std::vector<std::string>* notes);
// Saves the window's place, the configuration record and the drive bindings to the profile.
// FALSE when a write failed; the failure is logged and told on standard error.
BOOL save_pmifc_iniwindowdefaults(const QMainWindow& frame);

// The device names of the settings dialog's list and their physical device codes (a floppy name
// stands for code 6 with its drive letter).
struct PMIFC_DEVICE_NAME {
    const char* name;
    USHORT code;
    UCHAR letter;  // 0 for a tape
};
extern const std::array<PMIFC_DEVICE_NAME, 6> PMIFC_DEVICE_NAMES;
bool is_pmifc_tape(USHORT code);

// The dialog's state, kept between openings.
struct PMIFC_SETTINGS {
    UCHAR overwrite = 2;
    ULONG locked_retry = 999;
    BOOL locked_add = FALSE;
    BOOL locked_prompt = TRUE;
    ULONG error_retry = 999;
    BOOL error_prompt = TRUE;
    BOOL error_log = TRUE;
    BOOL verify = FALSE;
    UCHAR compression = 0;
    UCHAR device = 'A';
    USHORT physical = 6;
    UCHAR parity = 0;  // parity disks after a set
};
extern PMIFC_SETTINGS pmifc_settings;
extern QDateTime pmifc_delaytime;  // the unattended start (hours, minutes, day, month, year)

class SettingsDialog final : public PmDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(MainWindow& main);

    // The live clock's text for `now`: "10:32:05 PM  10-30-1993".
    static QString clock_text(const QDateTime& now);

protected:
    void close_requested() override;

private:
    void fill();
    void read();
    void apply_unattended_rule();
    void changed();
    void save();
    void set_defaults();
    void show_clock();

    MainWindow& main_;
    QTimer* clock_;
    bool init_complete_ = false;
};

}  // namespace pm
