// Message boxes and modal loops of the desktop program.
//
// show_pmifc_box maps the MB_ styles to the box's buttons (opctl::pmifc_buttons_of), icon and
// default button and returns the MBID_ answer; Esc answers the cautious button (Cancel where
// offered, else No). Every modal dialog and box runs through run_pmifc_modal, which counts the
// open modal loops so that the main window can hold worker requests back until the last one has
// closed (Qt would otherwise deliver them inside the open box).
//
// Tests answer boxes through the box hook instead of a person.
//
// Threads: user-interface thread only.
#pragma once

#include <QString>

#include <functional>
#include <optional>

#include "platform/basetypes.h"

class QDialog;
class QMessageBox;
class QWidget;

namespace pm {

struct PMIFC_BOX {
    QString title;
    QString text;
    ULONG style = 0;  // MB_ buttons, icon and default button
};

// Called with every box before it is shown. An answer (an MBID_ value) is taken as the user's
// without showing the box; nullopt shows it (a test may then close it from a timer).
using PmifcBoxHook = std::function<std::optional<USHORT>(const PMIFC_BOX& box, QMessageBox& widget)>;
void set_pmifc_box_hook(PmifcBoxHook hook);

// Shows `box` modally over `owner` and returns the button pressed. `wanted` (when given) is
// asked ten times a second while the box is open; once it answers false the box closes by
// itself and MBID_ERROR is returned (a worker gave up waiting for the answer).
USHORT show_pmifc_box(QWidget* owner, const PMIFC_BOX& box,
                      const std::function<bool()>& wanted = {});

// Runs `dialog` modally and returns its result, counting it as an open modal loop.
int run_pmifc_modal(QDialog& dialog);

// Counts a modal loop of another kind (a wait for a worker thread) for as long as it lives.
class PmifcModalScope {
public:
    PmifcModalScope();
    ~PmifcModalScope();
    PmifcModalScope(const PmifcModalScope&) = delete;
    PmifcModalScope& operator=(const PmifcModalScope&) = delete;
};

// How many modal loops are open.
int pmifc_modal_depth();
// Called each time the last open modal loop has ended.
void set_pmifc_modal_end(std::function<void()> callback);

}  // namespace pm
