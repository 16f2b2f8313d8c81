/*
 * Shows each file-set tree as a top-level drive item with the entries of its root below it. Each
 * item keeps its node's handle in column 0 under kHandleRole. insert_tree builds the items and
 * refresh redraws the icons and the drive's check box from the file-set selection. Both run under
 * filling_, so that the itemChanged signals they cause are ignored. Checking or unchecking a
 * drive's box reaches toggled, which changes the selection of that whole tree and then refreshes.
 */
#include "pm/pmtree.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "opctl/pmport.h"
#include "pm/pmdlg.h"
#include "pm/pmicons.h"
#include "pm/pmmain.h"

namespace pm {

namespace {

// The role one past Qt::UserRole holds the node's CCFILSET_HANDLE as a void pointer; handle_of
// reads it back, so every item handle_of is used on must have had it set by insert_tree.
constexpr int kHandleRole = Qt::UserRole + 1;

CCFILSET_HANDLE handle_of(const QTreeWidgetItem* item) {
    return static_cast<CCFILSET_HANDLE>(item->data(0, kHandleRole).value<void*>());
}

// The icon index of a node's selection: the tree holds 0 none, 1 all, 2 part; the icons are
// ordered none, part, all.
int state_of(CCFILSET_HANDLE node) {
    LONG selected = 0;
    get_ccfilset_file_select(node, &selected);
    return selected == 1 ? 2 : selected == 2 ? 1 : 0;
}

}  // namespace

TreeWindow::TreeWindow(MainWindow& main, QWidget* client) : QFrame(client), main_(main), view_(new QTreeWidget(this)) {
    setObjectName(QStringLiteral("tree1100"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Files to select"), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("tree1100.close"));
    bar->addWidget(title, 1);
    bar->addWidget(close);
    layout->addLayout(bar);
    layout->addWidget(view_, 1);
    view_->setObjectName(QStringLiteral("tree1100.view"));
    view_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
    view_->setUniformRowHeights(true);
    view_->header()->setStretchLastSection(false);
    view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    view_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // Every change of an item arrives here, including the ones refresh and insert_tree make
    // themselves; toggled filters them.
    connect(view_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) { toggled(item); });
    // The Close button does not close the frame itself: it sends the cancel message through the
    // main window.
    connect(close, &QPushButton::clicked, this, [this] { main_.send_user_message(opctl::PMIFC_MSG_CANCEL, 0); });
    relayout();
    show();
}

void TreeWindow::relayout() {
    // Without a parent nothing moves; a 400x300 client gives the frame 384x284 at (8,8).
    if (QWidget* client = parentWidget()) setGeometry(client->rect().adjusted(8, 8, -8, -8));
}

void TreeWindow::insert_tree(CCFILSET_HANDLE tree, const QString& name, const QString& place) {
    filling_ = true;
    // With place "/mnt/a" the drive reads "C:  /mnt/a"; with an empty place it is just the name.
    auto* drive = new QTreeWidgetItem(view_, {place.isEmpty() ? name : name + QStringLiteral("  ") + place});
    drive->setData(0, kHandleRole, QVariant::fromValue<void*>(tree));
    drive->setFlags(drive->flags() | Qt::ItemIsUserCheckable);
    CCFILSET_HANDLE child = nullptr;
    // Only the root's direct entries get items; deeper levels of the tree are not listed.
    for (find_ccfilset_first(tree, &child); child != nullptr; find_ccfilset_next(&child)) {
        char entry[CCFILSET_MAXNAME] = {};
        get_ccfilset_file_name(child, entry);
        BOOL dir = FALSE;
        is_ccfilset_dir(child, &dir);
        ULONG size = 0;
        get_ccfilset_file_size(child, &size);
        // A directory leaves the size column empty.
        auto* item = new QTreeWidgetItem(drive, {pmdlg_display_name(entry), dir ? QString() : QString::number(size)});
        item->setData(0, kHandleRole, QVariant::fromValue<void*>(child));
    }
    drive->setExpanded(true);
    // filling_ is cleared before refresh, which sets and clears it again itself.
    filling_ = false;
    refresh();
}

void TreeWindow::refresh() {
    filling_ = true;
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* drive = view_->topLevelItem(i);
        const int state = state_of(handle_of(drive));
        drive->setIcon(0, pmifc_state_icon(true, state));
        // The drive's box mirrors its icon index: 2 checked, 1 partly checked, 0 unchecked.
        drive->setCheckState(0, state == 2 ? Qt::Checked : state == 1 ? Qt::PartiallyChecked : Qt::Unchecked);
        for (int j = 0; j < drive->childCount(); ++j) {
            QTreeWidgetItem* item = drive->child(j);
            BOOL dir = FALSE;
            is_ccfilset_dir(handle_of(item), &dir);
            const int child_state = state_of(handle_of(item));
            // A directory's icon shows its selection; a file always gets the default file icon,
            // whatever its state.
            item->setIcon(0, dir ? pmifc_state_icon(false, child_state)
                                 : load_pmifc_icon(PMICON_DEFAULT_FILE));
        }
    }
    filling_ = false;
}

void TreeWindow::toggled(QTreeWidgetItem* item) {
    // Ignores programmatic changes and any child item, which has no check box; only a drive's box
    // acts.
    if (filling_ || item->parent() != nullptr) return;
    CCFILSET_HANDLE root = handle_of(item);
    // Both Checked and PartiallyChecked select the whole tree.
    if (item->checkState(0) == Qt::Unchecked) {
        deselect_ccfilset_dir(root);
    } else {
        select_ccfilset_dir(root, nullptr, 0, 1);
    }
    // Redraws so that the box and the icons show the selection the file-set code now holds.
    refresh();
}

}  // namespace pm
