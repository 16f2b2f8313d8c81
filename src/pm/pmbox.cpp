/*
 * Builds a QMessageBox from a PMIFC_BOX and maps its answer back to an MBID_ value. The file-level
 * modal_depth and modal_end are shared by PmifcModalScope, run_pmifc_modal and show_pmifc_box, so
 * every open loop counts and the callback fires when the last one closes. When the test hook is
 * set, it is asked before any box is shown.
 */
#include "pm/pmbox.h"

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <array>
#include <utility>

#include "opctl/pmport.h"

namespace pm {

using namespace opctl;

namespace {

PmifcBoxHook box_hook;
int modal_depth = 0;
std::function<void()> modal_end;

struct ButtonKind {
    USHORT id;
    QMessageBox::StandardButton button;
};

constexpr std::array<ButtonKind, 4> kButtonKinds = {{
    {MBID_OK, QMessageBox::Ok},
    {MBID_CANCEL, QMessageBox::Cancel},
    {MBID_YES, QMessageBox::Yes},
    {MBID_NO, QMessageBox::No},
}};

QMessageBox::StandardButton button_of(USHORT id) {
    for (const ButtonKind& kind : kButtonKinds) {
        if (kind.id == id) return kind.button;
    }
    // An id missing from kButtonKinds shows as an Ok button.
    return QMessageBox::Ok;
}

USHORT id_of(int button) {
    for (const ButtonKind& kind : kButtonKinds) {
        if (kind.button == button) return kind.id;
    }
    // A button missing from kButtonKinds, including NoButton, answers MBID_ERROR.
    return MBID_ERROR;
}

QMessageBox::Icon icon_of(ULONG style) {
    switch (style & MB_ICON_MASK) {
        case MB_ICONQUESTION: return QMessageBox::Question;
        case MB_ICONEXCLAMATION: return QMessageBox::Warning;
        case MB_ICONASTERISK: return QMessageBox::Information;
        case MB_ICONHAND: return QMessageBox::Critical;
        default: return QMessageBox::NoIcon;
    }
}

}  // namespace

void set_pmifc_box_hook(PmifcBoxHook hook) { box_hook = std::move(hook); }

PmifcModalScope::PmifcModalScope() { ++modal_depth; }

PmifcModalScope::~PmifcModalScope() {
    // The callback runs only when the count drops back to zero, so nested loops fire it once, as
    // the outermost one ends.
    if (--modal_depth == 0 && modal_end) modal_end();
}

int pmifc_modal_depth() { return modal_depth; }

void set_pmifc_modal_end(std::function<void()> callback) { modal_end = std::move(callback); }

int run_pmifc_modal(QDialog& dialog) {
    PmifcModalScope scope;
    return dialog.exec();
}

USHORT show_pmifc_box(QWidget* owner, const PMIFC_BOX& box, const std::function<bool()>& wanted) {
    QMessageBox widget(owner);
    widget.setObjectName(QStringLiteral("pmifcbox"));
    widget.setWindowTitle(box.title);
    widget.setText(box.text);
    widget.setIcon(icon_of(box.style));
    const PMIFC_BUTTONS& buttons = pmifc_buttons_of(box.style);
    // The default-button index comes from the style bits above 8 and is clamped to the last
    // button; a request for index 2 on a two-button box picks index 1.
    const std::size_t preset = std::min<std::size_t>((box.style & MB_DEFBUTTON_MASK) >> 8, buttons.count - 1);
    for (std::size_t i = 0; i < buttons.count; ++i) {
        QPushButton* button = widget.addButton(button_of(buttons.ids[i]));
        if (i == preset) widget.setDefaultButton(button);
        if (buttons.ids[i] == buttons.cautious) widget.setEscapeButton(button);
    }
    // A hooked answer returns before any modal scope opens, so the depth never changes for boxes a
    // hook answers.
    if (box_hook) {
        if (const std::optional<USHORT> answer = box_hook(box, widget)) return *answer;
    }
    QTimer watch;
    if (wanted) {
        // The timer asks every 100 ms; done(-1) ends exec with -1, a value no button returns.
        QObject::connect(&watch, &QTimer::timeout, &widget, [&] {
            if (!wanted()) widget.done(-1);
        });
        watch.start(100);
    }
    // The scope opens only around exec, after the hook and the timer are set up, so the depth
    // counts just the time the box is really on screen.
    PmifcModalScope scope;
    const int result = widget.exec();
    if (result == -1) return MBID_ERROR;
    return id_of(widget.standardButton(widget.clickedButton()));
}

}  // namespace pm
