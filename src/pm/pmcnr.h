// The selection windows: the tree window, which shows every scanned drive (or the backup set's
// tree) as a tree of drives and folders whose icons tell whether each is not, partly or fully
// selected, and the folder windows, which list the files of one folder in a details, icon or text
// view where the views' own selection is the file selection.
//
// Both windows are views over models of the file-set nodes, never copies of them. The tree model
// hangs one small record per drive and folder it has shown on the nodes (a folder's records are
// made when the folder is first opened in the view); the folder model lists the file nodes of its
// folder. The three views of a folder window share one model and one selection model: a click
// toggles a file, Space toggles the current one, and each change goes straight into the file set,
// whose partly selected states propagate up to the root. Icons follow each node's live state; a
// change refreshes one range of rows per parent, and the tree window's title shows the selected
// total of all trees in bytes.
//
// The tree window lives inside the main window's client area: Enter (or a double click) opens a
// folder window (once per folder), Space selects or deselects the current folder with everything
// below it, and its menus hold the folder commands and the file filters. Closing it asks the
// cancel question of the main window. Folder windows are windows of their own; they go with the
// tree window. Nothing can be dropped on either window.
//
// Threads: user-interface thread only. The trees are not touched by any worker while these
// windows exist.
#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QFrame>
#include <QIcon>
#include <QItemSelection>
#include <QMainWindow>
#include <QPointer>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fileset/ccfilset.h"
#include "platform/basetypes.h"

class QAbstractItemView;
class QAction;
class QItemSelectionModel;
class QLabel;
class QMenu;
class QStackedWidget;
class QTableView;
class QTreeView;

namespace pm {

class MainWindow;
class FolderWindow;

// Commands of the tree window's menus (1100, 1101) and of the folder window's (1200, 1201).
inline constexpr int PMCNR_CMD_GLOBALFILTERS = 1111;
inline constexpr int PMCNR_CMD_SELECTFOLDER = 1112;
inline constexpr int PMCNR_CMD_DESELECTFOLDER = 1113;
inline constexpr int PMCNR_CMD_FILEFILTERS = 1114;
inline constexpr int PMCNR_CMD_DETAILSVIEW = 1211;
inline constexpr int PMCNR_CMD_ICONVIEW = 1212;
inline constexpr int PMCNR_CMD_TEXTVIEW = 1213;

// The views of a folder window.
inline constexpr ULONG PMCNR_VIEW_DETAILS = 1;
inline constexpr ULONG PMCNR_VIEW_ICON = 2;
inline constexpr ULONG PMCNR_VIEW_TEXT = 3;

// The view new folder windows open in: the one chosen last.
extern ULONG pmifc_folderview;

// The icon row of a node's state: 0 not selected, 1 partly selected, 2 selected.
int pmcnr_icon_state(CCFILSET_HANDLE node);
// The bytes selected at and below `root`, summed in 64 bits (every selected file and folder adds
// its size; unselected folders are not entered). No recursion: trees may be deep.
std::uint64_t pmcnr_selected_bytes(CCFILSET_HANDLE root);
// The attribute text of a file: R, A, H, S or "-" for read-only, archived, hidden, system.
QString pmcnr_attrib_text(ULONG attrib);
// "Selection Window - 1,234 Total Bytes Selected".
QString pmcnr_title(std::uint64_t bytes);

// A model of the selection windows: its items are selected, never edited, dragged or dropped on.
template <class Model>
class PmcnrModel : public Model {
  public:
    using Model::Model;
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }
    Qt::DropActions supportedDropActions() const override { return Qt::IgnoreAction; }
    bool canDropMimeData(const QMimeData*, Qt::DropAction, int, int,
                         const QModelIndex&) const override {
        return false;
    }
};

// The drives and folders of the tree window.
class PmcnrTreeModel final : public PmcnrModel<QAbstractItemModel> {
    Q_OBJECT

  public:
    // One shown drive or folder. Its subfolders' records are made when the view first asks for
    // them and then stay until the model goes, so that the views' indexes can point at them.
    struct Record {
        CCFILSET_HANDLE node = nullptr;
        Record* parent = nullptr;            // null for a drive
        std::unique_ptr<Record[]> children;  // the subfolders, once made
        ULONG count = 0;                     // number of subfolders made
        ULONG row = 0;                       // row under the parent
        bool built = false;                  // the subfolders' records are made
        bool cursored = false;               // a folder window is open on it
    };

    explicit PmcnrTreeModel(QObject* parent = nullptr);
    ~PmcnrTreeModel() override;

    // Adds a drive record for `tree`, shown as `name` with what the drive stands for.
    void add_tree(CCFILSET_HANDLE tree, const QString& name, const QString& place);
    // The trees shown, in order.
    std::vector<CCFILSET_HANDLE> trees() const;
    Record* record_of(const QModelIndex& index) const;
    QModelIndex index_of(const Record* record) const;
    // The drive name ("C:") of the drive `record` lies on.
    QString drive_name(const Record* record) const;
    // Marks the record whose folder window is open.
    void set_cursored(Record* record, bool on);
    // Shows every state again: one range per parent whose rows exist.
    void refresh();
    // Shows the states of `record` and its ancestors again (a file below it changed).
    void refresh_path(const Record* record);
    // Bytes the records hold (for the benchmark of their cost per node).
    std::size_t record_bytes() const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    void build(Record& record) const;

    std::vector<std::unique_ptr<Record>> drives_;
    std::vector<QString> names_, places_;
    mutable std::vector<Record*> built_;  // records whose subfolders were made
    std::array<QIcon, 6> icons_;          // folder and drive in the three states
};

// The files of one folder: the ten columns of the details view.
class PmcnrFolderModel final : public PmcnrModel<QAbstractTableModel> {
    Q_OBJECT

  public:
    enum Column {
        Icon,
        Name,
        Size,
        WriteDate,
        WriteTime,
        AccessDate,
        AccessTime,
        CreateDate,
        CreateTime,
        Flags
    };
    static constexpr int kColumns = 10;

    // `from_set`: the folder belongs to a backup set's tree (its files have no icons of their own).
    PmcnrFolderModel(CCFILSET_HANDLE folder, bool from_set, QObject* parent = nullptr);
    CCFILSET_HANDLE node(int row) const { return files_[std::size_t(row)]; }
    CCFILSET_HANDLE folder() const { return folder_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    QIcon icon_of(CCFILSET_HANDLE file) const;

    CCFILSET_HANDLE folder_;
    bool from_set_;
    std::vector<CCFILSET_HANDLE> files_;
};

class TreeWindow final : public QFrame {
    Q_OBJECT

  public:
    TreeWindow(MainWindow& main, QWidget* client);
    ~TreeWindow() override;

    // Inserts one tree (0x1001) under `name` ("C:"); `place` is what the drive stands for.
    void insert_tree(CCFILSET_HANDLE tree, const QString& name, const QString& place);
    // Shows every selection state again, in this window and the open folder windows (0x1010).
    void refresh();
    // Fits the window to the main window's client area (0x100E).
    void relayout();
    // Recomputes the title from the selected bytes of all trees (0x1019).
    void update_title();
    QString title() const;
    // Runs command `id` of the menus on the current record.
    void command(int id);
    // Opens the folder window of the record at `index`, or activates the one open (Enter).
    FolderWindow* open_folder(const QModelIndex& index);
    // The folder window open on `node`; null when none.
    FolderWindow* folder_window(CCFILSET_HANDLE node) const;
    // A file of the folder window on `record` changed; `state_changed`: the folder's own state
    // changed with it.
    void folder_changed(const PmcnrTreeModel::Record* record, bool state_changed);
    void folder_closed(PmcnrTreeModel::Record* record);
    // Shows the context menu (1101) for the record at `index` (invalid: no record) at `where`.
    void show_context_menu(const QModelIndex& index, const QPoint& where);

    QTreeView* view() const { return view_; }
    PmcnrTreeModel* model() const { return model_; }
    QAction* menu_action(int id) const;
    QMenu* context_menu() const { return context_; }

  private:
    void current_changed();
    void toggle_current();

    MainWindow& main_;
    PmcnrTreeModel* model_;
    QTreeView* view_;
    QLabel* title_;
    QMenu* context_;
    std::vector<std::pair<int, QAction*>> actions_;
    std::unordered_map<const PmcnrTreeModel::Record*, QPointer<FolderWindow>> folders_;
};

class FolderWindow final : public QMainWindow {
    Q_OBJECT

  public:
    FolderWindow(TreeWindow& tree, PmcnrTreeModel::Record* record, const QString& title,
                 bool from_set);
    ~FolderWindow() override;

    // Switches to view 1 (details), 2 (icon) or 3 (text), and makes it the view new folder
    // windows open in (0x1009).
    void set_view(ULONG view);
    ULONG current_view() const { return current_view_; }
    // Shows the files' selection again from their nodes (0x1010).
    void refresh();
    PmcnrTreeModel::Record* record() const { return record_; }
    PmcnrFolderModel* model() const { return model_; }
    QItemSelectionModel* selection() const { return selection_; }
    // The views: the two panes of the details view, the icon view and the text view.
    QTableView* details_left() const { return left_; }
    QTableView* details_right() const { return right_; }
    QAbstractItemView* icon_view() const { return icons_; }
    QAbstractItemView* text_view() const { return text_; }
    QAction* menu_action(int id) const;
    QMenu* context_menu() const { return context_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void selection_changed(const QItemSelection& selected, const QItemSelection& deselected);

    TreeWindow& tree_;
    PmcnrTreeModel::Record* record_;
    PmcnrFolderModel* model_;
    QItemSelectionModel* selection_;
    QStackedWidget* pages_;
    QTableView* left_;
    QTableView* right_;
    QAbstractItemView* icons_;
    QAbstractItemView* text_;
    QMenu* context_;
    std::vector<std::pair<int, QAction*>> actions_;
    ULONG current_view_ = 0;
    bool syncing_ = false;
};

}  // namespace pm
