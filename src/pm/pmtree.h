// A stand-in for the tree window until the selection windows exist: it lists each tree that was
// read (the drive and, below it, the entries of its root) with their selection state, and a
// drive's box selects or deselects that whole drive. Closing it asks the cancel question
// (0x1003), as the tree window does.
//
// Threads: user-interface thread only.
#pragma once

#include <QFrame>

#include "fileset/ccfilset.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace pm {

class MainWindow;

class TreeWindow final : public QFrame {
    Q_OBJECT

public:
    TreeWindow(MainWindow& main, QWidget* client);
    // Inserts one tree (0x1001) under `name` ("C:"); `place` is what the drive stands for.
    void insert_tree(CCFILSET_HANDLE tree, const QString& name, const QString& place);
    // Shows the selection states again (0x1010).
    void refresh();
    // Fits the window to the main window's client area (0x100E).
    void relayout();
    QTreeWidget* view() const { return view_; }

private:
    void toggled(QTreeWidgetItem* item);

    MainWindow& main_;
    QTreeWidget* view_;
    bool filling_ = false;
};

}  // namespace pm
