// The report window of a check of the set in the backup drive (Verify > Start verify): what the
// set is, its index files, a table with a line per disk (block files present/expected, rows the
// check rows corrected, blocks that could not be read, bytes of entry data lost to them), the
// entries that a restore cannot bring back exactly (path, disk, why) and the summary, in the
// words of `corvane-cli verify` (opctl/pmverify.h).
//
// Threads: user-interface thread only. The window keeps a copy of the report: it stays open,
// and readable, while the next operation runs.
#pragma once

#include <QDialog>

#include "opctl/pmverify.h"

class QLabel;
class QTreeWidget;

namespace pm {

class VerifyReportWindow final : public QDialog {
    Q_OBJECT

public:
    // A window over `parent` (not modal), deleted when it is closed.
    VerifyReportWindow(QWidget* parent, const opctl::PMVERIFY_REPORT& report);

    QTreeWidget* disks() const { return disks_; }
    QTreeWidget* damaged() const { return damaged_; }
    // The line above the table that says what the check found.
    QLabel* verdict() const { return verdict_; }

private:
    QTreeWidget* disks_;
    QTreeWidget* damaged_;
    QLabel* verdict_;
};

}  // namespace pm
