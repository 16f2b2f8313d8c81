/*
 * Describes each dialog as a template of items laid out in dialog units, with y counted up from
 * the bottom edge. PmDialog builds real Qt widgets from such a template. Its constructor sizes the
 * dialog from the font and creates one widget per item in template order. It names each widget
 * "dlg<template>.<item>" so that control finds it again, and sets tab order and label buddies from
 * that same order. Radios are grouped by the titled frames that contain them. The overrides handle
 * Tab keys, mnemonic shortcuts on push buttons and closing the window.
 */
#include "pm/pmdlg.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>

#include <array>
#include <cmath>
#include <vector>

#include "pm/pmicons.h"
#include "pm/pmribbon.h"

namespace pm {

namespace {

using enum PmCtl;

// Progress Indicator Display.
constexpr std::array kProgressItems = {
    PMDLG_ITEM{3201, TextWrap, "", 8, 57, 296, 27},
    PMDLG_ITEM{0, Text, "Current file:", 8, 84, 56, 8},
    PMDLG_ITEM{0, TextRight, "Items selected:", 0, 33, 80, 8},
    PMDLG_ITEM{3210, Text, "", 88, 33, 64, 8},
    PMDLG_ITEM{0, TextRight, "Bytes selected:", 0, 24, 80, 8},
    PMDLG_ITEM{3211, Text, "", 88, 24, 64, 8},
    PMDLG_ITEM{0, TextRight, "Bytes transfered:", 0, 15, 80, 8},
    PMDLG_ITEM{3212, Text, "", 88, 15, 64, 8},
    PMDLG_ITEM{0, TextRight, "Bytes remaining:", 0, 6, 80, 8},
    PMDLG_ITEM{3213, Text, "", 88, 6, 64, 8},
    PMDLG_ITEM{0, Group, "", 152, 6, 8, 40},
    PMDLG_ITEM{0, TextRight, "Items processed:", 160, 33, 88, 8},
    PMDLG_ITEM{3220, Text, "", 256, 33, 40, 8},
    PMDLG_ITEM{0, TextRight, "Percent completed:", 160, 24, 88, 8},
    PMDLG_ITEM{3221, Text, "", 256, 24, 40, 8},
    PMDLG_ITEM{0, TextRight, "Time estimated:", 160, 15, 88, 8},
    PMDLG_ITEM{3222, Text, "", 256, 15, 48, 8},
    PMDLG_ITEM{0, TextRight, "Time ellapsed:", 160, 6, 88, 8},
    PMDLG_ITEM{3223, Text, "", 256, 6, 48, 8},
    PMDLG_ITEM{3230, Ribbon, "", 8, 44, 296, 16},
};

// Corvane - Settings. The labels without a place of their own stand above or below the control
// they name.
constexpr std::array kSettingsItems = {
    PMDLG_ITEM{0, Group, "Locked Files", 4, 88, 76, 60},
    PMDLG_ITEM{0, Text, "Retry Count", 12, 130, 60, 8},
    PMDLG_ITEM{3011, Spin, "", 12, 116, 36, 12},
    PMDLG_ITEM{3013, Check, "Prompt", 12, 92, 52, 10},
    PMDLG_ITEM{0, Group, "Errors", 84, 88, 80, 60},
    PMDLG_ITEM{0, Text, "Retry Count", 92, 130, 60, 8},
    PMDLG_ITEM{3031, Spin, "", 92, 116, 36, 12},
    PMDLG_ITEM{3033, Check, "Logging ON", 88, 102, 68, 10},
    PMDLG_ITEM{3032, Check, "Prompt", 88, 92, 56, 10},
    PMDLG_ITEM{0, Group, "Overwrite", 168, 104, 112, 44},
    PMDLG_ITEM{3021, Radio, "Yes", 176, 120, 39, 10},
    PMDLG_ITEM{3023, Radio, "Prompt", 220, 120, 52, 10},
    PMDLG_ITEM{3022, Radio, "No", 176, 108, 39, 10},
    PMDLG_ITEM{3024, Radio, "If Newer", 220, 108, 52, 10},
    PMDLG_ITEM{3080, TextCenter, "", 168, 88, 112, 12},
    PMDLG_ITEM{0, Group, "Backup", 4, 4, 92, 80},
    PMDLG_ITEM{0, Text, "Backup Device:", 12, 64, 76, 8},
    PMDLG_ITEM{3041, DropList, "", 12, 4, 76, 59},
    PMDLG_ITEM{0, Text, "Compression:", 12, 36, 76, 8},
    PMDLG_ITEM{3042, Slider, "", 8, 20, 80, 12},
    PMDLG_ITEM{0, Text, "none", 8, 9, 30, 8},
    PMDLG_ITEM{0, TextRight, "MAX", 58, 9, 30, 8},
    PMDLG_ITEM{0, Group, "Unattended", 100, 4, 132, 80},
    PMDLG_ITEM{0, Text, "hour", 108, 65, 32, 8},
    PMDLG_ITEM{3061, Spin, "", 108, 52, 28, 12},
    PMDLG_ITEM{0, Text, "minute", 144, 65, 36, 8},
    PMDLG_ITEM{3062, Spin, "", 144, 52, 28, 12},
    PMDLG_ITEM{3067, Radio, "AM", 184, 58, 32, 10},
    PMDLG_ITEM{3068, Radio, "PM", 184, 47, 32, 10},
    PMDLG_ITEM{0, Text, "month", 108, 41, 32, 8},
    PMDLG_ITEM{3063, Spin, "", 108, 28, 28, 12},
    PMDLG_ITEM{0, Text, "day", 144, 41, 32, 8},
    PMDLG_ITEM{3064, Spin, "", 144, 28, 28, 12},
    PMDLG_ITEM{0, Text, "year", 180, 41, 32, 8},
    PMDLG_ITEM{3066, Spin, "", 180, 28, 44, 12},
    PMDLG_ITEM{3065, Check, "Enable Unattended", 108, 12, 116, 10},
    PMDLG_ITEM{1, DefPush, "~Save", 240, 64, 40, 14},
    PMDLG_ITEM{3081, Push, "~Default", 240, 44, 40, 14},
    PMDLG_ITEM{2, Push, "~Cancel", 240, 24, 40, 14},
    PMDLG_ITEM{3082, Push, "~Help", 240, 4, 40, 14},
    // Parity disks after a set (image-set folders, floppy drives): a row above the groups.
    PMDLG_ITEM{0, Text, "Parity disks:", 12, 156, 60, 8},
    PMDLG_ITEM{3043, Spin, "", 76, 154, 28, 12},
    PMDLG_ITEM{0, Text, "(image sets: that many disks may be lost)", 112, 156, 168, 8},
};

// Corvane - Floppy Format. 4020 shows what the chosen drive letter stands for on this machine.
constexpr std::array kFormatItems = {
    PMDLG_ITEM{0, Text, "Format as:", 8, 76, 52, 8},
    PMDLG_ITEM{4007, DropList, "", 8, 20, 68, 55},
    PMDLG_ITEM{0, Text, "Drive:", 92, 76, 32, 8},
    PMDLG_ITEM{1404, Radio, "A", 92, 64, 20, 10},
    PMDLG_ITEM{1405, Radio, "B", 116, 64, 20, 10},
    PMDLG_ITEM{4020, Text, "", 8, 54, 136, 8},
    PMDLG_ITEM{0, Text, "Progress:", 8, 44, 44, 8},
    PMDLG_ITEM{4009, Text, "", 56, 44, 28, 8},
    PMDLG_ITEM{4503, Ribbon, "", 12, 22, 128, 20},
    PMDLG_ITEM{4501, DefPush, "~Format", 8, 4, 40, 14},
    PMDLG_ITEM{4502, Push, "~Cancel", 56, 4, 40, 14},
    PMDLG_ITEM{4008, Push, "~Done", 104, 4, 40, 14},
};

// Product Information.
constexpr std::array kProductItems = {
    PMDLG_ITEM{6711, Icon, "6711", 10, 96, 52, 56},
    PMDLG_ITEM{6712, Title, "Corvane", 70, 124, 122, 30},
    PMDLG_ITEM{6713, Text, "TM", 193, 146, 16, 8},
    PMDLG_ITEM{6714, Text, "Pre-Release demo version 0.91", 72, 114, 156, 8},
    PMDLG_ITEM{6715, Text, "Files kept safe on floppy disks.", 72, 100, 160, 8},
    PMDLG_ITEM{6716, TextWrap,
               "This program is an unfinished demonstration.  It is not meant for the real "
               "safekeeping of data.",
               10, 30, 216, 56},
    PMDLG_ITEM{1, DefPush, "~Ok", 98, 6, 40, 14},
};

// Overwrite.
constexpr std::array kOverwriteItems = {
    PMDLG_ITEM{6802, Icon, "question", 8, 56, 20, 18},
    PMDLG_ITEM{6807, TextWrap, "This file already exists, do you wish to overwrite?", 34, 56, 150, 18},
    PMDLG_ITEM{6801, MultiLine, "", 8, 24, 176, 28},
    PMDLG_ITEM{6803, Push, "~Yes", 8, 4, 40, 14},
    PMDLG_ITEM{6804, DefPush, "~No", 52, 4, 40, 14},
    PMDLG_ITEM{6805, Push, "~Settings", 96, 4, 44, 14},
    PMDLG_ITEM{6806, Push, "~Cancel", 144, 4, 40, 14},
};

// File filters. The group frame comes first so that the fields it holds lie above it.
constexpr std::array kFilterItems = {
    PMDLG_ITEM{6710, Group, "Date Filter", 2, 28, 187, 35},
    PMDLG_ITEM{101, Text, "Name Filter:", 3, 111, 54, 8},
    PMDLG_ITEM{3001, MultiEdit, "", 3, 70, 187, 40},
    PMDLG_ITEM{103, Text, "Modified Since:", 26, 42, 67, 8},
    PMDLG_ITEM{3002, Entry, "", 97, 42, 14, 8},
    PMDLG_ITEM{107, TextCenter, "/", 112, 42, 8, 8},
    PMDLG_ITEM{3003, Entry, "", 121, 42, 15, 8},
    PMDLG_ITEM{108, TextCenter, "/", 137, 42, 8, 8},
    PMDLG_ITEM{3004, Entry, "", 145, 42, 23, 8},
    PMDLG_ITEM{114, Text, "Mo  /", 96, 31, 24, 8},
    PMDLG_ITEM{115, Text, "Day /", 120, 31, 24, 8},
    PMDLG_ITEM{116, Text, "Year", 146, 31, 24, 8},
    PMDLG_ITEM{1, DefPush, "~OK", 9, 4, 40, 14},
    PMDLG_ITEM{2, Push, "~Cancel", 55, 4, 40, 14},
    PMDLG_ITEM{3005, Push, "~Default", 101, 4, 40, 14},
    PMDLG_ITEM{3006, Push, "~Help", 147, 4, 37, 14},
};

// The drive dialogs. Their lists name each drive with the folder or image it stands for, so
// they are wider than a list of bare letters would need.
constexpr std::array kDrivesItems = {
    PMDLG_ITEM{3402, Text, "Highlight the drives to be backed up.", 8, 80, 164, 8},
    PMDLG_ITEM{3403, Text, "Drives", 8, 70, 60, 8},
    PMDLG_ITEM{3401, List, "", 8, 24, 164, 46},
    PMDLG_ITEM{1, DefPush, "~Ok", 8, 4, 40, 14},
    PMDLG_ITEM{2, Push, "~Cancel", 56, 4, 40, 14},
};

// Uses the same list id 3401 as the drives dialog. Its text wraps over two lines, so the dialog is
// 8 units taller.
constexpr std::array kRestoreDriveItems = {
    PMDLG_ITEM{6602, TextWrap, "Select the drive that files are to be restored to.", 8, 80, 164, 16},
    PMDLG_ITEM{6603, Text, "Drive", 8, 70, 60, 8},
    PMDLG_ITEM{3401, List, "", 8, 24, 164, 46},
    PMDLG_ITEM{1, DefPush, "~Ok", 8, 4, 40, 14},
    PMDLG_ITEM{2, Push, "~Cancel", 56, 4, 40, 14},
};

// The text kinds that can serve as the label of the control after them; Title is not among them.
bool is_label(PmCtl kind) {
    return kind == Text || kind == TextRight || kind == TextCenter || kind == TextWrap;
}

// The kinds that get a place in the tab order and can become a label's buddy.
bool takes_focus(PmCtl kind) {
    switch (kind) {
        case Push: case DefPush: case Check: case Radio: case Spin: case DropList: case Slider:
        case MultiLine: case MultiEdit: case Entry: case List:
            return true;
        default:
            return false;
    }
}

// Tests whole containment in template units; a radio touching the frame's edges still counts as
// inside.
bool inside(const PMDLG_ITEM& group, const PMDLG_ITEM& item) {
    return item.x >= group.x && item.y >= group.y && item.x + item.cx <= group.x + group.cx &&
           item.y + item.cy <= group.y + group.cy;
}

}  // namespace

// Sizes are in dialog units. Each id prefixes the object names of its widgets, so controls of
// different templates never share a name.
const PMDLG_TEMPLATE PMDLG_PROGRESS{3200, "Progress Indicator Display", 312, 105, kProgressItems};
const PMDLG_TEMPLATE PMDLG_SETTINGS{3100, "Corvane - Settings", 284, 170, kSettingsItems};
const PMDLG_TEMPLATE PMDLG_FORMAT{4500, "Corvane - Floppy Format", 152, 88, kFormatItems};
const PMDLG_TEMPLATE PMDLG_PRODUCT{6710, "Product Information", 236, 160, kProductItems};
const PMDLG_TEMPLATE PMDLG_OVERWRITE{6800, "Overwrite", 192, 80, kOverwriteItems};
const PMDLG_TEMPLATE PMDLG_FILTER{3000, "File filters", 195, 125, kFilterItems};
const PMDLG_TEMPLATE PMDLG_DRIVES{3400, "Corvane", 180, 92, kDrivesItems};
const PMDLG_TEMPLATE PMDLG_RESTOREDRIVE{6600, "Corvane", 180, 100, kRestoreDriveItems};

// Turns the template's '~' mnemonic marker into Qt's '&' and doubles a literal '&' so it shows as
// itself. For example, "~Save" becomes "&Save" and "A&B" becomes "A&&B".
QString pmdlg_text(const char* text) {
    QString out;
    for (const QChar c : QString::fromUtf8(text)) {
        if (c == u'~') {
            out += u'&';
        } else if (c == u'&') {
            out += QStringLiteral("&&");
        } else {
            out += c;
        }
    }
    return out;
}

QString pmdlg_display_name(const char* bytes) { return QString::fromUtf8(bytes); }

// One x unit is a quarter of the average character width, and one y unit an eighth of the line
// height. The dialog widens to fit its title when the title needs more room, and indent_ shifts
// every item right by half the extra, keeping the content centred. Example: 180 units at 1.75 px
// is 315 px, and a title needing 355 px gives an indent of 20.
PmDialog::PmDialog(const PMDLG_TEMPLATE& tmpl, QWidget* parent) : QDialog(parent), tmpl_(tmpl) {
    setObjectName(QStringLiteral("dlg%1").arg(tmpl.id));
    setWindowTitle(QString::fromUtf8(tmpl.title));
    const QFontMetricsF metrics(font());
    xunit_ = metrics.averageCharWidth() / 4.0;
    yunit_ = metrics.height() / 8.0;
    const int width = int(std::lround(tmpl.cx * xunit_));
    const int wide = std::max(width, title_width(windowTitle(), font()));
    indent_ = (wide - width) / 2;
    setFixedSize(wide, int(std::lround(tmpl.cy * yunit_)));
    // A dialog of fixed size can be moved and closed, nothing else.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    // order collects the focusable widgets in template order. groups holds each titled frame seen
    // so far, with a button group created only when a radio first lands inside it.
    std::vector<QWidget*> order;
    std::vector<std::pair<const PMDLG_ITEM*, QButtonGroup*>> groups;
    QButtonGroup* loose = nullptr;  // radios outside every group frame
    // An unnamed label becomes the buddy of the next focusable widget only when that widget
    // directly follows it, so the label's mnemonic focuses that control.
    QLabel* pending_label = nullptr;
    // The item's position in the template, used to name items whose id is 0.
    int row = 0;
    for (const PMDLG_ITEM& item : tmpl.items) {
        QWidget* widget = nullptr;
        const QString text = pmdlg_text(item.text);
        switch (item.kind) {
            case Text: case TextRight: case TextCenter: case TextWrap: case Title: {
                auto* label = new QLabel(text, this);
                label->setAlignment((item.kind == TextRight    ? Qt::AlignRight
                                     : item.kind == TextCenter ? Qt::AlignHCenter
                                                               : Qt::AlignLeft) |
                                    (item.kind == TextWrap ? Qt::AlignTop : Qt::AlignVCenter));
                label->setWordWrap(item.kind == TextWrap);
                label->setTextFormat(Qt::PlainText);
                // A Title is drawn bold at 3.2 times the dialog's font size.
                if (item.kind == Title) {
                    QFont big = font();
                    big.setPointSizeF(font().pointSizeF() * 3.2);
                    big.setBold(true);
                    label->setFont(big);
                }
                widget = label;
                break;
            }
            case Group:
                // An untitled group is drawn as a vertical separator and never collects radios.
                // Only titled groups become group boxes that radios can join.
                if (item.text[0] == '\0') {
                    auto* line = new QFrame(this);
                    line->setFrameShape(QFrame::VLine);
                    line->setFrameShadow(QFrame::Sunken);
                    widget = line;
                } else {
                    widget = new QGroupBox(text, this);
                    // A frame is registered as it is met, so a radio joins a frame only when that
                    // frame comes before it in the template.
                    groups.emplace_back(&item, nullptr);
                }
                break;
            case Push: case DefPush: {
                auto* button = new QPushButton(text, this);
                // Auto-default is off for every button, and only DefPush is the default.
                button->setAutoDefault(false);
                button->setDefault(item.kind == DefPush);
                // Watched by eventFilter, so a mnemonic also moves the focus to the button.
                button->installEventFilter(this);
                widget = button;
                break;
            }
            case Check:
                widget = new QCheckBox(text, this);
                break;
            case Radio: {
                auto* radio = new QRadioButton(text, this);
                // The radios of one group frame are exclusive among themselves only.
                QButtonGroup* group = nullptr;
                // When frames nest, the last listed frame that contains the radio wins.
                for (auto& [frame, buttons] : groups) {
                    if (inside(*frame, item)) {
                        if (buttons == nullptr) buttons = new QButtonGroup(this);
                        group = buttons;
                    }
                }
                if (group == nullptr) {
                    // All radios outside every titled frame share one group.
                    if (loose == nullptr) loose = new QButtonGroup(this);
                    group = loose;
                }
                // The item id becomes the button's id within its group.
                group->addButton(radio, item.id);
                widget = radio;
                break;
            }
            case Spin:
                widget = new QSpinBox(this);
                break;
            case DropList:
                widget = new QComboBox(this);
                break;
            case Slider: {
                auto* slider = new QSlider(Qt::Horizontal, this);
                slider->setTickPosition(QSlider::TicksBelow);
                widget = slider;
                break;
            }
            case Ribbon:
                widget = new PmRibbon(this);
                break;
            case MultiLine: {
                auto* edit = new QPlainTextEdit(this);
                edit->setReadOnly(true);
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                widget = edit;
                break;
            }
            case MultiEdit: {
                auto* edit = new QPlainTextEdit(this);
                edit->setTabChangesFocus(true);
                widget = edit;
                break;
            }
            case Entry:
                widget = new QLineEdit(this);
                break;
            case List:
                widget = new QListWidget(this);
                break;
            case Icon: {
                auto* label = new QLabel(this);
                label->setAlignment(Qt::AlignCenter);
                const QString name = QString::fromUtf8(item.text);
                const QSize size(int(item.cx * xunit_), int(item.cy * yunit_));
                // The pixmap is a square of the smaller side, so the icon keeps its shape.
                const int side = std::min(size.width(), size.height());
                // "question" takes the style's standard question icon. Any other text is read as a
                // number for load_pmifc_icon, and text that is not a number gives 0.
                const QIcon icon = name == u"question"
                                       ? style()->standardIcon(QStyle::SP_MessageBoxQuestion)
                                       : load_pmifc_icon(name.toInt());
                label->setPixmap(icon.pixmap(QSize(side, side), devicePixelRatioF()));
                widget = label;
                break;
            }
        }
        // Unnamed items get "s" and their row, such as dlg3100.s1 for the first "Retry Count"
        // label. Such names never match an id that control looks up.
        widget->setObjectName(item.id != 0 ? QStringLiteral("dlg%1.%2").arg(tmpl.id).arg(item.id)
                                           : QStringLiteral("dlg%1.s%2").arg(tmpl.id).arg(row));
        QRect rect = unit_rect(item.x, item.y, item.cx, item.cy);
        if (item.kind == DropList) {
            // The template's height includes the list that drops down; the field is at its top.
            rect.setHeight(std::max(widget->sizeHint().height(), int(std::lround(12 * yunit_))));
        } else if (item.kind == Entry) {
            // The template's rectangle is the text; the field's frame stands around it.
            const QPoint centre = rect.center();
            // The field is grown to the line edit's minimum height and centred again on the
            // template's centre line, so the text sits where the template put it.
            rect.setHeight(std::max(rect.height(), widget->minimumSizeHint().height()));
            rect.moveCenter(QPoint(rect.center().x(), centre.y()));
        }
        widget->setGeometry(rect);

        if (takes_focus(item.kind)) {
            if (pending_label != nullptr) pending_label->setBuddy(widget);
            order.push_back(widget);
        }
        // Only unnamed labels wait for a buddy. Any other item, a group frame included, clears the
        // waiting label.
        pending_label = is_label(item.kind) && item.id == 0 ? static_cast<QLabel*>(widget) : nullptr;
        ++row;
    }
    // Tab order follows the template's order, not the position on screen.
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

// Looks among direct children only, by template id and item id. It returns nullptr when no such
// item exists, which callers such as DefaultDialog test for.
QWidget* PmDialog::control(int id) const {
    return findChild<QWidget*>(QStringLiteral("dlg%1.%2").arg(tmpl_.id).arg(id),
                               Qt::FindDirectChildrenOnly);
}

// The title is measured bold at 1.15 times the font size, plus six line heights of room. The
// constructor widens the dialog to this width when it exceeds the template's.
int PmDialog::title_width(const QString& title, const QFont& font) {
    QFont bold = font;
    bold.setBold(true);
    bold.setPointSizeF(font.pointSizeF() * 1.15);
    const QFontMetrics metrics(bold);
    return metrics.horizontalAdvance(title) + 6 * metrics.height();
}

// Turns a bottom-up template rectangle into a top-down pixel one, with top = (template height - y
// - cy) units. In the settings dialog, 170 units high, the parity row at y 156 and 8 high starts 6
// units down. Each edge is rounded on its own, so items that touch in the template also touch on
// screen. The minus one turns the exclusive right and bottom into QRect's inclusive corners.
QRect PmDialog::unit_rect(int x, int y, int cx, int cy) const {
    const int left = indent_ + int(std::lround(x * xunit_));
    const int top = int(std::lround((tmpl_.cy - y - cy) * yunit_));
    const int right = indent_ + int(std::lround((x + cx) * xunit_));
    const int bottom = int(std::lround((tmpl_.cy - y) * yunit_));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// Walks the focus chain from the focused widget and stops at the first candidate. With no focus at
// all, or after a full circle without a candidate, Qt's own handling runs.
bool PmDialog::focusNextPrevChild(bool next) {
    QWidget* const from = focusWidget();
    if (from == nullptr) return QDialog::focusNextPrevChild(next);
    const auto group_of = [](QWidget* widget) -> QButtonGroup* {
        auto* radio = qobject_cast<QRadioButton*>(widget);
        return radio != nullptr ? radio->group() : nullptr;
    };
    QButtonGroup* const own = group_of(from);
    QWidget* widget = from;
    do {
        widget = next ? widget->nextInFocusChain() : widget->previousInFocusChain();
        // Skips widgets of other windows, disabled widgets and widgets hidden within this dialog.
        if (widget->window() != this || !widget->isEnabled() || !widget->isVisibleTo(this)) continue;
        // Qt takes the Tab focus from the radios of a group other than the one last focused,
        // whichever is checked now: the group's own rule decides here.
        if (QButtonGroup* group = group_of(widget)) {
            if (group == own) continue;  // the press leaves the group
            // From outside a group, only its checked radio takes focus. With none checked, the
            // first radio met in the chain takes it.
            if (group->checkedButton() != nullptr && group->checkedButton() != widget) continue;
            if (widget->focusPolicy() == Qt::NoFocus) continue;
        } else if (!(widget->focusPolicy() & Qt::TabFocus)) {
            continue;
        }
        widget->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    } while (widget != from);
    return QDialog::focusNextPrevChild(next);
}

// On a mnemonic shortcut, an enabled push button takes focus first. QDialog's handling then goes
// on, so the event is passed on rather than consumed here.
bool PmDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Shortcut) {
        if (auto* button = qobject_cast<QPushButton*>(watched); button != nullptr && button->isEnabled()) {
            button->setFocus(Qt::ShortcutFocusReason);
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The close is always ignored and close_requested decides what happens. A subclass that wants the
// window to go must end the dialog itself, as SettingsDialog::save does with done.
void PmDialog::closeEvent(QCloseEvent* event) {
    event->ignore();
    close_requested();
}

}  // namespace pm
