// Dialogs whose buttons simply end them: the product information (6710) and the overwrite
// question (6800) that the restore's evaluation asks through the main window. A button ends the
// dialog with result 1 for id 1, with its own id for 6803 to 6806, and 2 for any other; Esc
// ends it as Cancel (2, or 6806 in the overwrite question).
//
// Threads: user-interface thread only.
#pragma once

#include <QString>

#include "pm/pmdlg.h"

namespace pm {

class DefaultDialog final : public PmDialog {
    Q_OBJECT

public:
    // `creation_data` (when not empty) is the text of control 6801 (the file's path).
    DefaultDialog(const PMDLG_TEMPLATE& tmpl, QWidget* parent, const QString& creation_data = {});

protected:
    void reject() override;
};

}  // namespace pm
