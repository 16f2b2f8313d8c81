// Dialog templates as data, and the one builder that turns them into widgets.
//
// A template is a list of rows {id, kind, text, x, y, cx, cy, flags} in dialog units with the
// origin at the bottom left of the dialog's client area, as the resource tables give them. The
// builder converts units with the dialog font's metrics (a horizontal unit is a quarter of the
// average character width, a vertical unit an eighth of the character height), turns "~" into
// the "&" mnemonic, names every control "dlg<template>.<id>" (rows without an id of their own
// get "dlg<template>.s<row>") so tests find them, gives each label the control that follows it
// as its buddy, and sets the tab order to the order of the rows.
//
// Threads: user-interface thread only.
#pragma once

#include <QDialog>
#include <QString>

#include <span>

class QWidget;

namespace pm {

enum class PmCtl {
    Text,        // static text, left-aligned
    TextRight,   // static text, right-aligned
    TextCenter,  // static text, centred
    TextWrap,    // static text, word-wrapped
    Title,       // static text in a large bold font (product name)
    Group,       // group frame with its title
    Push,        // push button
    DefPush,     // the default push button
    Check,       // check box
    Radio,       // radio button (the radios of one group box form one exclusive group)
    Spin,        // numeric spin button
    DropList,    // drop-down list
    Slider,      // slider the user moves
    Ribbon,      // read-only progress ribbon
    MultiLine,   // multi-line entry field, read-only
    MultiEdit,   // multi-line entry field the user types into
    Entry,       // one-line entry field
    Icon,        // a drawn icon (the row's text names it)
    List,        // list box
};

struct PMDLG_ITEM {
    int id;  // control id; 0 for a row without one
    PmCtl kind;
    const char* text;
    int x, y, cx, cy;  // dialog units, origin bottom left
};

struct PMDLG_TEMPLATE {
    int id;
    const char* title;
    int cx, cy;  // client area in dialog units
    std::span<const PMDLG_ITEM> items;
};

// The templates of the dialogs this program builds.
extern const PMDLG_TEMPLATE PMDLG_PROGRESS;  // 3200
extern const PMDLG_TEMPLATE PMDLG_SETTINGS;  // 3100
extern const PMDLG_TEMPLATE PMDLG_FORMAT;    // 4500
extern const PMDLG_TEMPLATE PMDLG_PRODUCT;   // 6710
extern const PMDLG_TEMPLATE PMDLG_OVERWRITE;  // 6800
extern const PMDLG_TEMPLATE PMDLG_FILTER;     // 3000
extern const PMDLG_TEMPLATE PMDLG_DRIVES;     // 3400
extern const PMDLG_TEMPLATE PMDLG_RESTOREDRIVE;  // 6600

// A text of the tables in the form a widget shows it: "~" becomes the "&" mnemonic, and a
// literal "&" is doubled.
QString pmdlg_text(const char* text);

// Text taken from the host (a file or folder name) for display only: invalid bytes are shown
// as replacement characters, never turned back into a path.
QString pmdlg_display_name(const char* bytes);

// A dialog built from a template. Esc ends it through reject() (Cancel); the window's close
// button calls close_requested(), which a dialog overrides where closing means something else.
class PmDialog : public QDialog {
    Q_OBJECT

public:
    PmDialog(const PMDLG_TEMPLATE& tmpl, QWidget* parent);

    const PMDLG_TEMPLATE& dialog_template() const { return tmpl_; }
    // The control of row `id`; null when the template has none.
    QWidget* control(int id) const;
    template <class T>
    T* control_as(int id) const {
        return qobject_cast<T*>(control(id));
    }
    // Pixel rectangle of a row of the template in this dialog.
    QRect unit_rect(int x, int y, int cx, int cy) const;
    // The width a window's title bar needs to show `title` whole: the text in a bold face and
    // room for the window icon and the close button.
    static int title_width(const QString& title, const QFont& font);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Tab and Shift+Tab enter a group of radio buttons at its checked button and leave it with
    // the next press; the arrow keys move within the group.
    bool focusNextPrevChild(bool next) override;
    // A push button's mnemonic leaves the focus on the button (Enter then presses the default
    // button), not in the field that had it.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // What the close button does; the default ends the dialog like Cancel.
    virtual void close_requested() { reject(); }

private:
    const PMDLG_TEMPLATE& tmpl_;
    double xunit_ = 1.5;
    double yunit_ = 1.75;
    int indent_ = 0;  // the controls stand centred when the title makes the dialog wider
};

}  // namespace pm
