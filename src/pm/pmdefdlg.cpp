/*
 * Builds a template dialog whose push buttons only end it with a result. It optionally shows a
 * path in control 6801 and treats Esc as that template's Cancel.
 */
#include "pm/pmdefdlg.h"

#include <QPlainTextEdit>
#include <QPushButton>

namespace pm {

DefaultDialog::DefaultDialog(const PMDLG_TEMPLATE& tmpl, QWidget* parent, const QString& creation_data)
    : PmDialog(tmpl, parent) {
    if (auto* path = control_as<QPlainTextEdit>(6801); path != nullptr && !creation_data.isEmpty()) {
        path->setPlainText(creation_data);
    }
    for (const PMDLG_ITEM& item : tmpl.items) {
        auto* button = control_as<QPushButton>(item.id);
        if (button == nullptr || item.id == 0) continue;
        const int id = item.id;
        connect(button, &QPushButton::clicked, this, [this, id] {
            done(id == 1 ? 1 : (id >= 6803 && id <= 6806) ? id : 2);
        });
    }
    // Focus starts on No in the overwrite question, and on id 1 elsewhere.
    if (QWidget* preset = control(tmpl.id == 6800 ? 6804 : 1)) preset->setFocus();
}

void DefaultDialog::reject() { done(control(6806) != nullptr ? 6806 : 2); }

}  // namespace pm
