/*
 * The selection window. TreeWindow shows the file-set trees as a lazily built tree of folder
 * Records; opening a folder creates a FolderWindow, whose PmcnrFolderModel lists that folder's
 * plain files in four views sharing one selection model. Changes made in either window call the
 * file-set select and deselect functions, then redraw the state icons, the open folder selections
 * and the byte total in the title. A failing file-set call ends the program through
 * fatal_pmifc_error. The globals pmifc_folderview and pmifc_current_dir_selected carry the last
 * chosen view and the tree's current folder.
 */
#include "pm/pmcnr.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/cvtime.h"
#include "opctl/pmport.h"
#include "opctl/pmtxt.h"
#include "pm/pmbox.h"
#include "pm/pmdlg.h"
#include "pm/pmfilter.h"
#include "pm/pmicons.h"
#include "pm/pmifc.h"
#include "pm/pmmain.h"

namespace pm {

using namespace opctl;

// The view the next folder window opens in; set_view stores each choice here, so later windows
// start in the last view used.
ULONG pmifc_folderview = PMCNR_VIEW_DETAILS;

namespace {

// Where a failing file-set call of these windows ends the program.
constexpr ULONG kFatalSelectFolder = 0x10160;
constexpr ULONG kFatalDeselectFolder = 0x10161;
constexpr ULONG kFatalSelectFile = 0x10162;
constexpr ULONG kFatalDeselectFile = 0x10163;
constexpr ULONG kFatalView = 0x10164;

// The split bar of the details view stands after "Name", this far from the left.
constexpr int kSplitPosition = 150;

// Indexed by PmcnrFolderModel's column order, so the titles must stay in step with the Column
// values.
constexpr std::array<const char*, PmcnrFolderModel::kColumns> kColumnTitles = {"Icon",
                                                                               "Name",
                                                                               "Size",
                                                                               "Last write date",
                                                                               "Last write time",
                                                                               "Last access date",
                                                                               "Last access time",
                                                                               "Creation date",
                                                                               "Creation time",
                                                                               "Flags"};

// Prints the value in decimal, then inserts separators with insert_pmifc_commas; 40 bytes hold the
// 20 digits of the largest 64-bit value plus its commas.
QString grouped(std::uint64_t value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    insert_pmifc_commas(buffer, sizeof buffer);
    return QString::fromLatin1(buffer);
}

// The whole stamp is decoded, but only year, month and day are printed, as zero-padded YYYY-MM-DD.
QString date_text(CVTIME_TIMESTAMP stamp) {
    UCHAR hour = 0, min = 0, sec = 0, day = 0, month = 0;
    USHORT year = 0;
    decode_cvtime_timestamp(stamp, &hour, &min, &sec, &day, &month, &year);
    return QString::asprintf("%04u-%02u-%02u", unsigned(year), unsigned(month), unsigned(day));
}

QString time_text(CVTIME_TIMESTAMP stamp) {
    UCHAR hour = 0, min = 0, sec = 0, day = 0, month = 0;
    USHORT year = 0;
    decode_cvtime_timestamp(stamp, &hour, &min, &sec, &day, &month, &year);
    return QString::asprintf("%02u:%02u:%02u", unsigned(hour), unsigned(min), unsigned(sec));
}

// Items drawn without their icon: the name column of the details view, the text view.
class NoIconDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    // Clears the decoration flag, the icon and its size, so no space is kept for an icon and the
    // text starts at the cell's left edge.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->features &= ~QStyleOptionViewItem::HasDecoration;
        option->icon = QIcon();
        option->decorationSize = QSize();
    }
};

// The keys of a view: the Menu key and Shift+F10 open the context menu at the current item, a
// right click at the item under the pointer; `space` (when given) takes Space.
class ViewKeys final : public QObject {
  public:
    using Show = std::function<void(const QModelIndex&, const QPoint&)>;
    // The filter is installed on both the view and its viewport, so context-menu and key events
    // are caught whichever of the two receives them; the ViewKeys object is a child of the view
    // and dies with it.
    ViewKeys(QAbstractItemView* view, Show show, std::function<void()> space = {})
        : QObject(view), view_(view), show_(std::move(show)), space_(std::move(space)) {
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
        view->setContextMenuPolicy(Qt::DefaultContextMenu);
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ContextMenu) {
            auto* menu = static_cast<QContextMenuEvent*>(event);
            // Keyboard-reason context events go through keyboard(), so the menu is placed at the
            // current item just as for the Menu key.
            if (menu->reason() == QContextMenuEvent::Keyboard) {
                keyboard();
            } else {
                show_(view_->indexAt(view_->viewport()->mapFromGlobal(menu->globalPos())),
                      menu->globalPos());
            }
            // Returning true keeps the view's own context handling from running as well.
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Menu ||
                (key->key() == Qt::Key_F10 && (key->modifiers() & Qt::ShiftModifier))) {
                keyboard();
                return true;
            }
            // Only a plain Space is taken; Ctrl+Space and other combinations still reach the view.
            if (space_ && key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
                space_();
                return true;
            }
        }
        return false;
    }

  private:
    void keyboard() {
        const QModelIndex current = view_->currentIndex();
        // Without a current item the menu opens at the top-left corner of the viewport.
        const QPoint at = current.isValid() ? view_->visualRect(current).center() : QPoint(0, 0);
        show_(current, view_->viewport()->mapToGlobal(at));
    }

    QAbstractItemView* view_;
    Show show_;
    std::function<void()> space_;
};

// Nothing is dragged out of the views, nor dropped on them.
void refuse_drops(QAbstractItemView* view) {
    view->setDragEnabled(false);
    view->setAcceptDrops(false);
    view->viewport()->setAcceptDrops(false);
    view->setDragDropMode(QAbstractItemView::NoDragDrop);
}

// Appends the whole rows `first` to `last` of `model` to `selection`.
void add_rows(QItemSelection& selection, const QAbstractItemModel& model, int first, int last) {
    selection.append(
        QItemSelectionRange(model.index(first, 0), model.index(last, model.columnCount() - 1)));
}

QAction* action_of(const std::vector<std::pair<int, QAction*>>& actions, int id) {
    for (const auto& [item, action] : actions) {
        if (item == id) return action;
    }
    return nullptr;
}

}  // namespace

// 2 for fully selected, 1 for partly selected, 0 otherwise; the tree model adds this to its icon
// index.
int pmcnr_icon_state(CCFILSET_HANDLE node) {
    return node->Selected == CCFILSET_SELECTED        ? 2
           : node->Selected == CCFILSET_PART_SELECTED ? 1
                                                      : 0;
}

// Walks the subtree depth-first without recursion, through DirInfo->Files, Next and Parent. It
// counts and descends only into nodes that are not NOT_SELECTED, so an unselected folder is
// skipped whole. The root's own FileSize is included. For example, a selected root holding a
// selected file of 10 bytes and an unselected file of 5 gives the root's size plus 10.
std::uint64_t pmcnr_selected_bytes(CCFILSET_HANDLE root) {
    if (root == nullptr || root->Selected == CCFILSET_NOT_SELECTED) return 0;
    std::uint64_t total = root->FileSize;
    CCFILSET_HANDLE node = root->DirInfo != nullptr ? root->DirInfo->Files : nullptr;
    while (node != nullptr) {
        if (node->Selected != CCFILSET_NOT_SELECTED) {
            total += node->FileSize;
            if (node->DirInfo != nullptr && node->DirInfo->Files != nullptr) {
                node = node->DirInfo->Files;
                continue;
            }
        }
        // The next sibling, else the next sibling of the nearest ancestor that has one.
        while (node != root && node->Next == nullptr) node = node->Parent;
        node = node == root ? nullptr : node->Next;
    }
    return total;
}

QString pmcnr_attrib_text(ULONG attrib) {
    // Four characters with '-' for each bit that is not set; attrib 0x21 gives "RA--".
    QString text(4, u'-');
    if (attrib & 0x01) text[0] = u'R';
    if (attrib & 0x20) text[1] = u'A';
    if (attrib & 0x02) text[2] = u'H';
    if (attrib & 0x04) text[3] = u'S';
    return text;
}

QString pmcnr_title(std::uint64_t bytes) {
    return QStringLiteral("Selection Window - ") + grouped(bytes) +
           QStringLiteral(" Total Bytes Selected");
}

// ---- Tree model ---------------------------------------------------------------------------------

PmcnrTreeModel::PmcnrTreeModel(QObject* parent) : PmcnrModel(parent) {
    // Index 0 to 2 holds the folder icons and 3 to 5 the drive icons, each in the order of
    // pmcnr_icon_state; data() picks from them the same way.
    for (int i = 0; i < 6; ++i) icons_[std::size_t(i)] = pmifc_state_icon(i >= 3, i % 3);
}

PmcnrTreeModel::~PmcnrTreeModel() = default;

void PmcnrTreeModel::add_tree(CCFILSET_HANDLE tree, const QString& name, const QString& place) {
    // A drive's row equals its position in drives_, names_ and places_, and the three vectors grow
    // together.
    const int row = int(drives_.size());
    beginInsertRows({}, row, row);
    auto record = std::make_unique<Record>();
    record->node = tree;
    record->row = ULONG(row);
    drives_.push_back(std::move(record));
    names_.push_back(name);
    places_.push_back(place);
    endInsertRows();
}

std::vector<CCFILSET_HANDLE> PmcnrTreeModel::trees() const {
    std::vector<CCFILSET_HANDLE> out;
    for (const auto& drive : drives_) out.push_back(drive->node);
    return out;
}

// index() and index_of() both store the Record pointer as the index's internal pointer.
PmcnrTreeModel::Record* PmcnrTreeModel::record_of(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Record*>(index.internalPointer()) : nullptr;
}

QModelIndex PmcnrTreeModel::index_of(const Record* record) const {
    // The row stored in the record lets an index be rebuilt without searching the parent.
    return record != nullptr ? createIndex(int(record->row), 0, const_cast<Record*>(record))
                             : QModelIndex();
}

QString PmcnrTreeModel::drive_name(const Record* record) const {
    while (record->parent != nullptr) record = record->parent;
    return names_[record->row];
}

void PmcnrTreeModel::set_cursored(Record* record, bool on) {
    record->cursored = on;
    const QModelIndex index = index_of(record);
    // Only FontRole changes, so views redraw the bold state without touching icons or text.
    emit dataChanged(index, index, {Qt::FontRole});
}

// Called lazily, from index() and rowCount(). It runs once per record, because `built` is set
// first. The children array has NumDirs slots, and only entries with DirInfo become child records;
// the walk stops after NumDirs folders, and `count` holds how many were found. The array is never
// rebuilt, so Record pointers held by folders_ and built_ stay valid. Registering in built_ lets
// refresh() and record_bytes() reach every built level.
void PmcnrTreeModel::build(Record& record) const {
    record.built = true;
    const CCFILSET_DIR_INFO_HANDLE info = record.node->DirInfo;
    if (info == nullptr || info->NumDirs == 0) return;
    record.children = std::make_unique<Record[]>(info->NumDirs);
    ULONG n = 0;
    for (CCFILSET_HANDLE child = info->Files; child != nullptr && n < info->NumDirs;
         child = child->Next) {
        if (child->DirInfo == nullptr) continue;
        Record& sub = record.children[n];
        sub.node = child;
        sub.parent = &record;
        sub.row = n++;
    }
    record.count = n;
    built_.push_back(&record);
}

void PmcnrTreeModel::refresh() {
    // Only DecorationRole is signalled, because a selection change alters the state icons and
    // nothing else.
    if (!drives_.empty())
        emit dataChanged(index(0, 0), index(int(drives_.size()) - 1, 0), {Qt::DecorationRole});
    // Levels never built need no signal, because no view has asked for their rows yet.
    for (const Record* parent : built_) {
        if (parent->count == 0) continue;
        const QModelIndex first = index_of(&parent->children[0]);
        const QModelIndex last = index_of(&parent->children[parent->count - 1]);
        emit dataChanged(first, last, {Qt::DecorationRole});
    }
}

// Walks from the record up to its drive, so the partly-selected icons of every ancestor follow a
// change made in one folder.
void PmcnrTreeModel::refresh_path(const Record* record) {
    for (; record != nullptr; record = record->parent) {
        const QModelIndex index = index_of(record);
        emit dataChanged(index, index, {Qt::DecorationRole});
    }
}

// An estimate of the records' memory: one Record per drive, plus, for each built level, its child
// array and its pointer in built_.
std::size_t PmcnrTreeModel::record_bytes() const {
    std::size_t bytes = drives_.size() * sizeof(Record);
    for (const Record* parent : built_) bytes += parent->count * sizeof(Record) + sizeof(Record*);
    return bytes;
}

QModelIndex PmcnrTreeModel::index(int row, int column, const QModelIndex& parent) const {
    // The tree has one column; any other column, or a negative row, gives an invalid index.
    if (row < 0 || column != 0) return {};
    if (!parent.isValid()) {
        return std::size_t(row) < drives_.size()
                   ? createIndex(row, 0, drives_[std::size_t(row)].get())
                   : QModelIndex();
    }
    Record* record = record_of(parent);
    // The first request for a folder's children builds them.
    if (!record->built) build(*record);
    return ULONG(row) < record->count ? createIndex(row, 0, &record->children[std::size_t(row)])
                                      : QModelIndex();
}

QModelIndex PmcnrTreeModel::parent(const QModelIndex& child) const {
    const Record* record = record_of(child);
    return record != nullptr ? index_of(record->parent) : QModelIndex();
}

int PmcnrTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return int(drives_.size());
    if (parent.column() != 0) return 0;
    Record* record = record_of(parent);
    if (!record->built) build(*record);
    return int(record->count);
}

int PmcnrTreeModel::columnCount(const QModelIndex&) const { return 1; }

// Answers from NumDirs without building, so expand arrows appear before a folder's child records
// exist.
bool PmcnrTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return !drives_.empty();
    const Record* record = record_of(parent);
    return record->node->DirInfo != nullptr && record->node->DirInfo->NumDirs > 0;
}

QVariant PmcnrTreeModel::data(const QModelIndex& index, int role) const {
    const Record* record = record_of(index);
    if (record == nullptr) return {};
    const bool drive = record->parent == nullptr;
    switch (role) {
        case Qt::DisplayRole:
            if (drive) {
                const QString& place = places_[record->row];
                // A drive row shows its name, three spaces and its place, or just the name when
                // the place is empty.
                return place.isEmpty() ? names_[record->row]
                                       : names_[record->row] + QStringLiteral("   ") + place;
            }
            return pmdlg_display_name(record->node->Name);
        case Qt::DecorationRole:
            // A partly selected drive, for example, takes icon 3 + 1 = 4.
            return icons_[std::size_t((drive ? 3 : 0) + pmcnr_icon_state(record->node))];
        case Qt::FontRole: {
            // Bold marks a folder whose folder window is open; open_folder and folder_closed
            // switch `cursored`.
            if (!record->cursored) return {};
            QFont font;
            font.setBold(true);
            return font;
        }
        case Qt::ToolTipRole:
            return drive ? QVariant(places_[record->row]) : QVariant();
        default:
            return {};
    }
}

// ---- Folder model -------------------------------------------------------------------------------

PmcnrFolderModel::PmcnrFolderModel(CCFILSET_HANDLE folder, bool from_set, QObject* parent)
    : PmcnrModel(parent), folder_(folder), from_set_(from_set) {
    // Entries with DirInfo are subfolders and are skipped, so the rows are the folder's plain
    // files in list order.
    if (folder->DirInfo != nullptr) {
        files_.reserve(folder->DirInfo->NumFiles);
        for (CCFILSET_HANDLE child = folder->DirInfo->Files; child != nullptr;
             child = child->Next) {
            if (child->DirInfo == nullptr) files_.push_back(child);
        }
    }
}

int PmcnrFolderModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(files_.size());
}

int PmcnrFolderModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

// The statics are shared by every folder model. Icons are cached by lowercased extension, so
// "A.TXT" and "b.txt" cost one lookup. A name without a dot, or whose only dot is its first
// character, uses the empty extension as its key.
QIcon PmcnrFolderModel::icon_of(CCFILSET_HANDLE file) const {
    // The files of a backup set are not on this machine: they keep the program's file icon.
    static const QIcon fallback = load_pmifc_icon(PMICON_DEFAULT_FILE);
    if (from_set_) return fallback;
    // The desktop's icon for the kind of file the name tells, once per extension.
    static QHash<QString, QIcon> by_extension;
    const QString name = pmdlg_display_name(file->Name);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    if (auto found = by_extension.constFind(extension); found != by_extension.constEnd())
        return *found;
    static const QMimeDatabase mimes;
    // MatchExtension looks at the name only, and the file is never opened.
    const QMimeType type = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    // Falls back from the type's own icon, to its generic icon, to the program's file icon; the
    // result is cached whichever of these it is.
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull()) icon = fallback;
    by_extension.insert(extension, icon);
    return icon;
}

QVariant PmcnrFolderModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // Rows map one to one onto files_, in the order the constructor found them.
    const CCFILSET_HANDLE file = files_[std::size_t(index.row())];
    const auto column = Column(index.column());
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                case Icon:
                    // The Icon column has no text, only the decoration below.
                    return {};
                case Name:
                    return pmdlg_display_name(file->Name);
                case Size:
                    return grouped(file->FileSize);
                case WriteDate:
                    return date_text(file->TimeWrite);
                case WriteTime:
                    return time_text(file->TimeWrite);
                case AccessDate:
                    return date_text(file->TimeRead);
                case AccessTime:
                    return time_text(file->TimeRead);
                case CreateDate:
                    return date_text(file->TimeCr);
                case CreateTime:
                    return time_text(file->TimeCr);
                case Flags:
                    return pmcnr_attrib_text(file->Attrib);
            }
            return {};
        case Qt::DecorationRole:
            // The Name column carries the icon too, so the icon view, which shows only that
            // column, draws it; the details view's left pane hides it there with NoIconDelegate.
            return column == Icon || column == Name ? QVariant(icon_of(file)) : QVariant();
        case Qt::TextAlignmentRole:
            if (column == Size) return int(Qt::AlignRight | Qt::AlignVCenter);
            if (column == Name || column == Flags) return int(Qt::AlignLeft | Qt::AlignVCenter);
            return int(Qt::AlignCenter);
        default:
            return {};
    }
}

QVariant PmcnrFolderModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal headers have text; the vertical headers are hidden by the folder window
    // anyway.
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
    if (role == Qt::DisplayRole) return QString::fromLatin1(kColumnTitles[std::size_t(section)]);
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
    return {};
}

// ---- Tree window --------------------------------------------------------------------------------

TreeWindow::TreeWindow(MainWindow& main, QWidget* client)
    : QFrame(client),
      main_(main),
      model_(new PmcnrTreeModel(this)),
      view_(new QTreeView(this)),
      title_(new QLabel(this)),
      context_(new QMenu(this)) {
    setObjectName(QStringLiteral("tree1100"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);

    // The title bar of the frame, with its close button.
    auto* bar = new QWidget(this);
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Highlight);
    auto* bar_layout = new QHBoxLayout(bar);
    // The title text is inset by one average character width on the left.
    const int pad = fontMetrics().averageCharWidth();
    bar_layout->setContentsMargins(pad, 2, 2, 2);
    title_->setObjectName(QStringLiteral("tree1100.title"));
    title_->setForegroundRole(QPalette::HighlightedText);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    auto* close = new QToolButton(bar);
    close->setObjectName(QStringLiteral("tree1100.close"));
    close->setText(QStringLiteral("\u2715"));
    close->setToolTip(QStringLiteral("Close"));
    close->setAutoRaise(true);
    bar_layout->addWidget(title_, 1);
    bar_layout->addWidget(close);
    layout->addWidget(bar);
    // The close button does not close the frame itself; it sends PMIFC_MSG_CANCEL to the main
    // window, which decides what happens.
    connect(close, &QToolButton::clicked, this,
            [this] { main_.send_user_message(PMIFC_MSG_CANCEL, 0); });

    // Menu 1100 and the context menu 1101.
    auto* menus = new QMenuBar(this);
    menus->setNativeMenuBar(false);
    menus->setObjectName(QStringLiteral("tree1100.menu"));
    QMenu* options = menus->addMenu(pmdlg_text("O~ptions"));
    options->setObjectName(QStringLiteral("menu1110"));
    // in_bar and in_context choose the menus an action appears in; one QAction serves both, so
    // enabling it updates both menus.
    struct Item {
        int id;
        const char* text;
        bool in_bar, in_context;
    };
    constexpr std::array<Item, 4> kItems = {{
        {PMCNR_CMD_GLOBALFILTERS, "~Global file filters...", true, false},
        {PMCNR_CMD_FILEFILTERS, "~File filters...", false, true},
        {PMCNR_CMD_SELECTFOLDER, "~Select folder", true, true},
        {PMCNR_CMD_DESELECTFOLDER, "~Deselect folder", true, true},
    }};
    for (const Item& item : kItems) {
        auto* action = new QAction(pmdlg_text(item.text), this);
        action->setObjectName(QStringLiteral("menu%1").arg(item.id));
        const int id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { command(id); });
        if (item.in_bar) options->addAction(action);
        if (item.in_context) context_->addAction(action);
        // actions_ lets menu_action find an action by command id.
        actions_.emplace_back(item.id, action);
    }
    context_->setObjectName(QStringLiteral("menu1101"));
    layout->addWidget(menus);

    view_->setObjectName(QStringLiteral("tree1100.2010"));
    view_->setModel(model_);
    view_->setHeaderHidden(true);
    view_->setUniformRowHeights(true);
    // Activation (a double click or Enter) opens the folder window instead of expanding the item.
    view_->setExpandsOnDoubleClick(false);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    refuse_drops(view_);
    layout->addWidget(view_, 1);
    // Space toggles the current folder's selection through toggle_current.
    new ViewKeys(
        view_,
        [this](const QModelIndex& index, const QPoint& where) { show_context_menu(index, where); },
        [this] { toggle_current(); });
    connect(view_, &QTreeView::activated, this,
            [this](const QModelIndex& index) { open_folder(index); });
    connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { current_changed(); });

    // Cleared first; current_changed then sets it from the current index, and with none yet it
    // also disables select and deselect.
    pmifc_current_dir_selected = nullptr;
    current_changed();
    update_title();
    relayout();
    show();
    view_->setFocus();
}

// Deleting the folder windows does not run their closeEvent, so folder_closed is not called; the
// map is cleared here instead.
TreeWindow::~TreeWindow() {
    // The folder windows go first: they point into the model.
    for (auto& [record, folder] : folders_) delete folder.data();
    folders_.clear();
    // Reset so the global no longer names a node of the trees once this window has gone.
    pmifc_current_dir_selected = nullptr;
}

void TreeWindow::relayout() {
    // The frame fills its parent's client area; call this again whenever the parent's size
    // changes.
    if (QWidget* client = parentWidget()) setGeometry(client->rect());
}

void TreeWindow::insert_tree(CCFILSET_HANDLE tree, const QString& name, const QString& place) {
    model_->add_tree(tree, name, place);
    // Each new drive is shown expanded one level, and the first drive becomes current when nothing
    // is.
    view_->expand(model_->index(model_->rowCount() - 1, 0));
    if (!view_->currentIndex().isValid()) view_->setCurrentIndex(model_->index(0, 0));
    update_title();
}

// Used after a selection change made from the tree. It redraws every built row's icon, resets the
// selection of every open folder window from the set, then recomputes the title.
void TreeWindow::refresh() {
    model_->refresh();
    for (auto& [record, folder] : folders_) {
        // A QPointer is null once its window has been deleted on close.
        if (folder) folder->refresh();
    }
    update_title();
}

void TreeWindow::update_title() {
    std::uint64_t bytes = 0;
    // The title total sums the selected bytes over every drive's tree.
    for (CCFILSET_HANDLE tree : model_->trees()) bytes += pmcnr_selected_bytes(tree);
    const QString text = pmcnr_title(bytes);
    title_->setText(text);
    setWindowTitle(text);
}

QString TreeWindow::title() const { return title_->text(); }

QAction* TreeWindow::menu_action(int id) const { return action_of(actions_, id); }

void TreeWindow::current_changed() {
    const PmcnrTreeModel::Record* record = model_->record_of(view_->currentIndex());
    pmifc_current_dir_selected = record != nullptr ? record->node : nullptr;
    // Without a current record there is no folder to select or deselect.
    menu_action(PMCNR_CMD_SELECTFOLDER)->setEnabled(record != nullptr);
    menu_action(PMCNR_CMD_DESELECTFOLDER)->setEnabled(record != nullptr);
}

void TreeWindow::toggle_current() {
    const PmcnrTreeModel::Record* record = model_->record_of(view_->currentIndex());
    if (record == nullptr) return;
    // A fully selected folder is deselected; a partly selected or unselected one is selected, so
    // Space on a partly selected folder selects all of it.
    command(record->node->Selected == CCFILSET_SELECTED ? PMCNR_CMD_DESELECTFOLDER
                                                        : PMCNR_CMD_SELECTFOLDER);
}

void TreeWindow::command(int id) {
    const PmcnrTreeModel::Record* record = model_->record_of(view_->currentIndex());
    switch (id) {
        // Runs the filter dialog with pmifc_current_dir_selected cleared, so it opens with no
        // folder, then sets the global again from the current index.
        case PMCNR_CMD_GLOBALFILTERS:
            pmifc_current_dir_selected = nullptr;
            command(PMCNR_CMD_FILEFILTERS);
            current_changed();
            break;
        case PMCNR_CMD_SELECTFOLDER:
            if (record == nullptr) return;
            // Any nonzero return ends the program with kFatalSelectFolder.
            if (select_ccfilset_dir(record->node, nullptr, 0, 1) != 0) {
                fatal_pmifc_error(PMTXT_MSG_FATAL, kFatalSelectFolder);
            }
            refresh();
            break;
        case PMCNR_CMD_DESELECTFOLDER:
            if (record == nullptr) return;
            if (deselect_ccfilset_dir(record->node) != 0)
                fatal_pmifc_error(PMTXT_MSG_FATAL, kFatalDeselectFolder);
            refresh();
            break;
        case PMCNR_CMD_FILEFILTERS: {
            FilterDialog dialog(window(), pmifc_current_dir_selected, model_->trees());
            // The trees are redrawn only when the dialog returns 1.
            if (run_pmifc_modal(dialog) == 1) refresh();
            break;
        }
        default:
            break;
    }
}

void TreeWindow::show_context_menu(const QModelIndex& index, const QPoint& where) {
    QAction* preset = nullptr;
    // A right click on an item makes it current and presets the action that would toggle it; on
    // empty space no action is preset. Either way current_changed updates the enabled items.
    if (const PmcnrTreeModel::Record* record = model_->record_of(index)) {
        view_->setCurrentIndex(index);
        preset = menu_action(record->node->Selected == CCFILSET_SELECTED ? PMCNR_CMD_DESELECTFOLDER
                                                                         : PMCNR_CMD_SELECTFOLDER);
    }
    current_changed();
    context_->setDefaultAction(preset);
    // The preset action is placed under the pointer and marked as the menu's default.
    context_->popup(where, preset);
}

FolderWindow* TreeWindow::open_folder(const QModelIndex& index) {
    PmcnrTreeModel::Record* record = model_->record_of(index);
    if (record == nullptr) return nullptr;
    // operator[] inserts a null QPointer for a record seen for the first time. A window deleted on
    // close also leaves its pointer null, so in both cases a new window is made.
    QPointer<FolderWindow>& folder = folders_[record];
    if (!folder) {
        model_->set_cursored(record, true);
        char path[4096] = {};
        // The title is the drive name followed by the folder's full path, built in a 4096-byte
        // buffer.
        ccfilset_build_complete_path(record->node, path, sizeof path, 0);
        folder =
            new FolderWindow(*this, record, model_->drive_name(record) + pmdlg_display_name(path),
                             main_.operation() == PMIFC_OP_RESTORE);
    }
    folder->show();
    folder->raise();
    folder->activateWindow();
    return folder;
}

// A linear search over the open windows; a record whose window has been deleted is skipped.
FolderWindow* TreeWindow::folder_window(CCFILSET_HANDLE node) const {
    for (const auto& [record, folder] : folders_) {
        if (record->node == node && folder) return folder.data();
    }
    return nullptr;
}

// state_changed means the folder's own Selected value changed; only then are its icon and its
// ancestors' icons redrawn. The title total is recomputed either way.
void TreeWindow::folder_changed(const PmcnrTreeModel::Record* record, bool state_changed) {
    if (state_changed) model_->refresh_path(record);
    update_title();
}

// Called from the folder window's closeEvent; it forgets the window and takes the bold off the
// tree row.
void TreeWindow::folder_closed(PmcnrTreeModel::Record* record) {
    folders_.erase(record);
    model_->set_cursored(record, false);
}

// ---- Folder window ------------------------------------------------------------------------------

FolderWindow::FolderWindow(TreeWindow& tree, PmcnrTreeModel::Record* record, const QString& title,
                           bool from_set)
    : QMainWindow(&tree, Qt::Window),
      tree_(tree),
      record_(record),
      model_(new PmcnrFolderModel(record->node, from_set, this)),
      selection_(new QItemSelectionModel(model_, this)),
      pages_(new QStackedWidget(this)),
      left_(new QTableView),
      right_(new QTableView),
      icons_(new QListView),
      text_(new QListView),
      context_(new QMenu(this)) {
    setObjectName(QStringLiteral("folder1200"));
    // The window deletes itself after closing, which nulls the tree's QPointer to it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    setWindowIcon(load_pmifc_icon(PMICON_MAIN));

    // Menu 1200 and the context menu 1201 hold the same three views.
    QMenu* options = menuBar()->addMenu(pmdlg_text("O~ptions"));
    options->setObjectName(QStringLiteral("menu1210"));
    context_->setObjectName(QStringLiteral("menu1201"));
    auto* group = new QActionGroup(this);
    constexpr std::array<std::pair<int, const char*>, 3> kViews = {{
        {PMCNR_CMD_DETAILSVIEW, "~Details view"},
        {PMCNR_CMD_ICONVIEW, "~Icon view"},
        {PMCNR_CMD_TEXTVIEW, "~Text view"},
    }};
    for (const auto& [id, text] : kViews) {
        auto* action = group->addAction(pmdlg_text(text));
        action->setObjectName(QStringLiteral("menu%1").arg(id));
        action->setCheckable(true);
        // Maps a command id to a view value by its offset from PMCNR_CMD_DETAILSVIEW, so the
        // command ids and the view values must run in the same order.
        const ULONG view = ULONG(id - PMCNR_CMD_DETAILSVIEW) + PMCNR_VIEW_DETAILS;
        connect(action, &QAction::triggered, this, [this, view] { set_view(view); });
        options->addAction(action);
        context_->addAction(action);
        actions_.emplace_back(id, action);
    }

    // The details view: two panes split after "Name", scrolled together.
    auto* split = new QSplitter(Qt::Horizontal);
    split->setObjectName(QStringLiteral("folder1200.2010"));
    split->setChildrenCollapsible(false);
    const QFontMetrics metrics(font());
    // Rows are the font height plus 6 pixels, and at least 20.
    const int row_height = std::max(metrics.height() + 6, 20);
    left_->setObjectName(QStringLiteral("folder1200.2010.left"));
    right_->setObjectName(QStringLiteral("folder1200.2010.right"));
    for (QTableView* pane : {left_, right_}) {
        pane->setModel(model_);
        // All four views share this one selection model, so a selection made in any of them shows
        // in the others.
        pane->setSelectionModel(selection_);
        pane->setSelectionBehavior(QAbstractItemView::SelectRows);
        pane->verticalHeader()->hide();
        pane->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        pane->verticalHeader()->setDefaultSectionSize(row_height);
        pane->horizontalHeader()->setHighlightSections(false);
        pane->horizontalHeader()->setSectionsClickable(false);
        pane->setShowGrid(false);
        pane->setWordWrap(false);
        pane->setIconSize(QSize(16, 16));
        pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        split->addWidget(pane);
    }
    // The left pane keeps only Icon and Name and the right pane hides those two, so side by side
    // they show the whole row.
    for (int column = PmcnrFolderModel::Size; column < PmcnrFolderModel::kColumns; ++column)
        left_->hideColumn(column);
    right_->hideColumn(PmcnrFolderModel::Icon);
    right_->hideColumn(PmcnrFolderModel::Name);
    // Only the right pane shows a vertical scroll bar. The two connections keep both panes at the
    // same offset; setValue with an unchanged value emits nothing, so they do not loop.
    left_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    left_->setItemDelegateForColumn(PmcnrFolderModel::Name, new NoIconDelegate(left_));
    left_->setColumnWidth(PmcnrFolderModel::Icon, 16 + 3 * metrics.averageCharWidth());
    left_->horizontalHeader()->setStretchLastSection(true);
    // Every date and time column is as wide as the widest title, "Last access date", plus two
    // characters.
    const int date_width = metrics.horizontalAdvance(QStringLiteral("Last access date")) +
                           2 * metrics.averageCharWidth();
    // The size column fits a ten-digit grouped number plus two characters.
    right_->setColumnWidth(PmcnrFolderModel::Size,
                           metrics.horizontalAdvance(QStringLiteral("4,294,967,295")) +
                               2 * metrics.averageCharWidth());
    for (int column = PmcnrFolderModel::WriteDate; column <= PmcnrFolderModel::CreateTime;
         ++column) {
        right_->setColumnWidth(column, date_width);
    }
    right_->horizontalHeader()->setStretchLastSection(true);
    connect(left_->verticalScrollBar(), &QScrollBar::valueChanged, right_->verticalScrollBar(),
            &QScrollBar::setValue);
    connect(right_->verticalScrollBar(), &QScrollBar::valueChanged, left_->verticalScrollBar(),
            &QScrollBar::setValue);
    // Extra width goes to the right pane; the left pane starts at kSplitPosition pixels.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({kSplitPosition, 4 * kSplitPosition});

    // The icon view and the text view, flowed.
    auto* icon_list = static_cast<QListView*>(icons_);
    icon_list->setObjectName(QStringLiteral("folder1200.2010.icon"));
    icon_list->setViewMode(QListView::IconMode);
    icon_list->setIconSize(QSize(32, 32));
    // Each icon-view cell is 14 characters wide and tall enough for a 32-pixel icon plus three
    // lines of text.
    icon_list->setGridSize(QSize(14 * metrics.averageCharWidth(), 32 + 3 * metrics.height()));
    icon_list->setWordWrap(true);
    icon_list->setTextElideMode(Qt::ElideMiddle);
    auto* text_list = static_cast<QListView*>(text_);
    text_list->setObjectName(QStringLiteral("folder1200.2010.text"));
    text_list->setViewMode(QListView::ListMode);
    // The text view fills columns from top to bottom and wraps into the next column.
    text_list->setFlow(QListView::TopToBottom);
    text_list->setWrapping(true);
    text_list->setItemDelegate(new NoIconDelegate(text_list));
    for (QListView* list : {icon_list, text_list}) {
        list->setModel(model_);
        // The list views show and select only the Name cell, which is why selection_changed
        // decides a row's state from that column.
        list->setModelColumn(PmcnrFolderModel::Name);
        list->setSelectionModel(selection_);
        list->setMovement(QListView::Static);
        list->setResizeMode(QListView::Adjust);
        // Names differ in length: each item takes its own size, laid out in batches so that a
        // large folder opens at once.
        list->setUniformItemSizes(false);
        list->setLayoutMode(QListView::Batched);
    }
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(left_),
                                    static_cast<QAbstractItemView*>(right_), icons_, text_}) {
        // MultiSelection toggles an item on each click, without modifier keys.
        view->setSelectionMode(QAbstractItemView::MultiSelection);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        refuse_drops(view);
        // The folder windows' context menu holds only the view choices, so it opens at the pointer
        // whatever the item.
        new ViewKeys(view,
                     [this](const QModelIndex&, const QPoint& where) { context_->popup(where); });
    }
    pages_->addWidget(split);
    pages_->addWidget(icons_);
    pages_->addWidget(text_);
    setCentralWidget(pages_);

    connect(selection_, &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                selection_changed(selected, deselected);
            });
    // The selection is taken from the set before a view is chosen; refresh sets syncing_, so
    // selection_changed does not write it back.
    refresh();
    set_view(pmifc_folderview);
    resize(110 * metrics.averageCharWidth(), 20 * row_height);
}

FolderWindow::~FolderWindow() {
    // What the views and the model do as they go is no change of the selection.
    disconnect(selection_, nullptr, this, nullptr);
}

QAction* FolderWindow::menu_action(int id) const { return action_of(actions_, id); }

void FolderWindow::set_view(ULONG view) {
    // A view value outside the details-to-text range ends the program with kFatalView.
    if (view < PMCNR_VIEW_DETAILS || view > PMCNR_VIEW_TEXT)
        fatal_pmifc_error(PMTXT_MSG_BADPARAM, kFatalView);
    if (view != current_view_) {
        pages_->setCurrentIndex(int(view - PMCNR_VIEW_DETAILS));
        current_view_ = view;
    }
    // The menu item is checked even when the view is unchanged, so a new window's menu shows the
    // view it opened in.
    menu_action(PMCNR_CMD_DETAILSVIEW + int(view - PMCNR_VIEW_DETAILS))->setChecked(true);
    pmifc_folderview = view;
}

void FolderWindow::refresh() {
    QItemSelection selected;
    const int rows = model_->rowCount();
    // Groups consecutive fully selected rows into ranges; with rows 0, 1, 2 and 5 selected, the
    // ranges are 0-2 and 5-5. Rows in any other state stay unselected.
    for (int row = 0; row < rows;) {
        if (model_->node(row)->Selected != CCFILSET_SELECTED) {
            ++row;
            continue;
        }
        const int first = row;
        while (row < rows && model_->node(row)->Selected == CCFILSET_SELECTED) ++row;
        add_rows(selected, *model_, first, row - 1);
    }
    syncing_ = true;
    // ClearAndSelect replaces the whole selection; syncing_ makes selection_changed ignore the
    // signals this raises.
    selection_->select(selected, QItemSelectionModel::ClearAndSelect);
    syncing_ = false;
}

void FolderWindow::selection_changed(const QItemSelection& selected,
                                     const QItemSelection& deselected) {
    if (syncing_) return;
    // Collects every row touched by either change, sorted and without duplicates, since one row
    // can appear in both lists.
    std::vector<int> rows;
    for (const QItemSelection* change : {&selected, &deselected}) {
        for (const QItemSelectionRange& range : *change) {
            for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
        }
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    const CCFILSET_HANDLE folder = model_->folder();
    // Remembered so the tree can be told afterwards whether the folder's own state changed.
    const SHORT before = folder->Selected;
    // A row counts as selected when its name is: the list views toggle only that column. The
    // whole row then follows, so that every view shows the same.
    QItemSelection on, off;
    const auto is_on = [this](int row) {
        return selection_->isSelected(model_->index(row, PmcnrFolderModel::Name));
    };
    const auto apply = [this](int row, bool want) {
        const CCFILSET_HANDLE file = model_->node(row);
        if (want && file->Selected != CCFILSET_SELECTED) {
            if (select_ccfilset_file(file, nullptr, 0, 1) != 0)
                fatal_pmifc_error(PMTXT_MSG_FATAL, kFatalSelectFile);
        } else if (!want && file->Selected != CCFILSET_NOT_SELECTED) {
            if (deselect_ccfilset_file(file) != 0)
                fatal_pmifc_error(PMTXT_MSG_FATAL, kFatalDeselectFile);
        }
    };
    // Works through runs of consecutive rows that want the same state. With rows 3, 4 and 7, where
    // 3 and 4 are on and 7 is off, rows 3 and 4 are selected in the set and range 3-4 goes to
    // `on`, then 7 is deselected and goes to `off`.
    for (std::size_t i = 0; i < rows.size();) {
        const int first = rows[i++];
        const bool want = is_on(first);
        apply(first, want);
        int last = first;
        while (i < rows.size() && rows[i] == last + 1 && is_on(rows[i]) == want) {
            last = rows[i++];
            apply(last, want);
        }
        add_rows(want ? on : off, *model_, first, last);
    }
    // Whole-row ranges bring every column, and so every view, in line with the Name cell; syncing_
    // keeps these changes from calling this method again.
    syncing_ = true;
    selection_->select(on, QItemSelectionModel::Select);
    selection_->select(off, QItemSelectionModel::Deselect);
    syncing_ = false;
    // The tree redraws the ancestors' icons only when the folder's own state changed; the title
    // total is updated either way.
    tree_.folder_changed(record_, folder->Selected != before);
}

void FolderWindow::closeEvent(QCloseEvent* event) {
    // Accepting the event lets WA_DeleteOnClose delete the window afterwards. The tree forgets it
    // first, and focus returns to the main window.
    event->accept();
    tree_.folder_closed(record_);
    if (QWidget* main = tree_.window()) main->activateWindow();
}

}  // namespace pm
