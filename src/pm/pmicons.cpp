/*
 * Draws the program's icons as vector shapes through a QIconEngine, so each icon is painted fresh
 * at whatever size and pixel ratio is asked for. Every drawing helper works in a 32 x 32 grid. The
 * engine's paint moves and scales the painter so that the grid fills the target rectangle, then
 * picks helpers by icon id. Folder and drive ids share one body each and differ only in a badge,
 * chosen from the id's offset to the first state id. load_pmifc_icon builds an engine only for ids
 * in the known list, and pmifc_state_icon maps a folder or drive and a state onto those ids.
 */
#include "pm/pmicons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>

#include <array>

namespace pm {

namespace {

// Every shape is drawn in a 32 x 32 design grid scaled to the requested size.
constexpr double kGrid = 32.0;

// The outline pen colour shared by the folder, drive, file and floppy shapes.
const QColor kOutline(0x30, 0x38, 0x48);

// Draws a badge in the lower-right quarter of the grid; the circle spans 17 to 31 on both axes.
// State 0 draws nothing, state 2 draws a circle with a tick, and any other value (1 from the
// callers) draws a circle with a bar.
void draw_badge(QPainter& p, int state) {
    if (state == 0) return;
    const QRectF circle(17, 17, 14, 14);
    p.setPen(QPen(Qt::white, 1.5));
    // State 2 gets one fill; every other non-zero state gets the other.
    p.setBrush(state == 2 ? QColor(0x2e, 0x9d, 0x3e) : QColor(0xe0, 0x8a, 0x1c));
    p.drawEllipse(circle);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (state == 2) {
        QPainterPath tick;
        tick.moveTo(20.5, 24.2);
        tick.lineTo(23.2, 27.0);
        tick.lineTo(27.8, 21.2);
        p.drawPath(tick);
    } else {
        p.drawLine(QPointF(20.5, 24.0), QPointF(27.5, 24.0));
    }
}

// The tab outline is drawn first and the front flap is painted over it, so the tab shows only
// above y 13.
void draw_folder(QPainter& p) {
    QPainterPath back;
    back.moveTo(2, 8);
    back.lineTo(12, 8);
    back.lineTo(15, 11);
    back.lineTo(29, 11);
    back.lineTo(29, 26);
    back.lineTo(2, 26);
    back.closeSubpath();
    p.setPen(QPen(kOutline, 1));
    p.setBrush(QColor(0xd9, 0xa4, 0x2c));
    p.drawPath(back);
    p.setBrush(QColor(0xf4, 0xc8, 0x4a));
    p.drawRoundedRect(QRectF(2, 13, 27, 13), 1.5, 1.5);
}

void draw_drive(QPainter& p) {
    p.setPen(QPen(kOutline, 1));
    // The gradient runs vertically from y 10 to y 24, the top and bottom of the rounded body
    // below.
    QLinearGradient body(0, 10, 0, 24);
    body.setColorAt(0, QColor(0xd8, 0xdc, 0xe2));
    body.setColorAt(1, QColor(0x9a, 0xa2, 0xae));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(2, 10, 28, 14), 2.5, 2.5);
    p.setPen(QPen(QColor(0x5c, 0x64, 0x70), 1));
    p.drawLine(QPointF(5, 20), QPointF(17, 20));
    // With no pen, the indicator dot is drawn without an outline.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3c, 0xc8, 0x50));
    p.drawEllipse(QRectF(24, 18.5, 3, 3));
}

// A page with a folded corner: the body path cuts the top-right corner from (19,3) to (26,10), the
// fold path shades that corner, and four ruled lines stand for text.
void draw_file(QPainter& p) {
    QPainterPath page;
    page.moveTo(7, 3);
    page.lineTo(19, 3);
    page.lineTo(26, 10);
    page.lineTo(26, 29);
    page.lineTo(7, 29);
    page.closeSubpath();
    p.setPen(QPen(kOutline, 1));
    p.setBrush(Qt::white);
    p.drawPath(page);
    QPainterPath fold;
    fold.moveTo(19, 3);
    fold.lineTo(19, 10);
    fold.lineTo(26, 10);
    p.setBrush(QColor(0xdd, 0xe3, 0xea));
    p.drawPath(fold);
    p.setPen(QPen(QColor(0x9a, 0xa6, 0xb4), 1.2));
    for (int y : {14, 18, 22, 26}) p.drawLine(QPointF(10, y), QPointF(23, y));
}

// A floppy disk filling `r` (in grid units).
void draw_floppy(QPainter& p, const QRectF& r, const QColor& colour) {
    // u is one grid unit in the caller's coordinates, so every offset below scales with r. For r
    // 22 wide, u is 22/32 = 0.6875, and the pen width follows it. Only the width is used, so r is
    // taken as square.
    const double u = r.width() / kGrid;
    p.setPen(QPen(kOutline, 1.0 * u));
    p.setBrush(colour);
    QPainterPath body;
    body.moveTo(r.left() + 1 * u, r.top() + 1 * u);
    // The top-right corner is cut by 4 units, which gives the disk its notched outline.
    body.lineTo(r.right() - 5 * u, r.top() + 1 * u);
    body.lineTo(r.right() - 1 * u, r.top() + 5 * u);
    body.lineTo(r.right() - 1 * u, r.bottom() - 1 * u);
    body.lineTo(r.left() + 1 * u, r.bottom() - 1 * u);
    body.closeSubpath();
    p.drawPath(body);
    // Shutter with its window.
    p.setBrush(QColor(0xc8, 0xce, 0xd6));
    p.drawRect(QRectF(r.left() + 8 * u, r.top() + 1 * u, 15 * u, 10 * u));
    p.setBrush(kOutline);
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(r.left() + 18 * u, r.top() + 3 * u, 3 * u, 6 * u));
    // Label.
    p.setPen(QPen(kOutline, 1.0 * u));
    p.setBrush(QColor(0xfb, 0xfb, 0xf6));
    p.drawRect(QRectF(r.left() + 5 * u, r.top() + 15 * u, 22 * u, 15 * u));
    p.setPen(QPen(QColor(0x5a, 0x8c, 0xd8), 1.2 * u));
    for (double y : {19.5, 23.0, 26.5}) {
        p.drawLine(QPointF(r.left() + 8 * u, r.top() + y * u), QPointF(r.left() + 24 * u, r.top() + y * u));
    }
}

void draw_product(QPainter& p) {
    // The three disks are staggered, and each later call paints over the earlier ones, so the disk
    // at (10,0) lies in front.
    draw_floppy(p, QRectF(0, 6, 22, 22), QColor(0x8a, 0x3b, 0x3b));
    draw_floppy(p, QRectF(5, 3, 23, 23), QColor(0x2f, 0x6b, 0x3a));
    draw_floppy(p, QRectF(10, 0, 22, 22), QColor(0x1f, 0x4e, 0x8c));
}

class DrawnIconEngine final : public QIconEngine {
public:
    explicit DrawnIconEngine(int id) : id_(id) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // save and restore keep the caller's painter state. The scale maps the 32-unit grid onto
        // rect: a 64 x 48 rect scales by 2 across and 1.5 down.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        painter->scale(rect.width() / kGrid, rect.height() / kGrid);
        // Disabled icons get reduced opacity instead of a separate drawing.
        if (mode == QIcon::Disabled) painter->setOpacity(0.45);
        draw(*painter);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // The pixmap holds size * scale device pixels. Because its device pixel ratio is set, it
        // is painted in logical units, so paint maps the grid onto size and the extra density
        // gives the sharper result.
        QPixmap pixmap(size * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // The id is the engine's only state, so a clone needs nothing else.
    QIconEngine* clone() const override { return new DrawnIconEngine(id_); }
    QString key() const override { return QStringLiteral("corvane-drawn"); }

private:
    void draw(QPainter& p) const {
        switch (id_) {
            case PMICON_MAIN:
                draw_floppy(p, QRectF(0, 0, kGrid, kGrid), QColor(0x1f, 0x4e, 0x8c));
                break;
            case PMICON_FOLDER_NOT_SELECTED:
            case PMICON_FOLDER_PART_SELECTED:
            case PMICON_FOLDER_SELECTED:
                draw_folder(p);
                // The offset from the first folder id gives the badge state: 2100 gives 0, 2101
                // gives 1 and 2102 gives 2.
                draw_badge(p, id_ - PMICON_FOLDER_NOT_SELECTED);
                break;
            case PMICON_DRIVE_NOT_SELECTED:
            case PMICON_DRIVE_PART_SELECTED:
            case PMICON_DRIVE_SELECTED:
                draw_drive(p);
                draw_badge(p, id_ - PMICON_DRIVE_NOT_SELECTED);
                break;
            case PMICON_DEFAULT_FILE:
                draw_file(p);
                break;
            case PMICON_PRODUCT:
                draw_product(p);
                break;
            // Unlisted ids draw nothing; load_pmifc_icon creates engines only for the ids in
            // kIcons.
            default:
                break;
        }
    }

    int id_;
};

// The ids load_pmifc_icon accepts.
constexpr std::array<int, 9> kIcons = {
    PMICON_MAIN,          PMICON_FOLDER_NOT_SELECTED, PMICON_FOLDER_PART_SELECTED,
    PMICON_FOLDER_SELECTED, PMICON_DRIVE_NOT_SELECTED, PMICON_DRIVE_PART_SELECTED,
    PMICON_DRIVE_SELECTED, PMICON_DEFAULT_FILE,       PMICON_PRODUCT,
};

}  // namespace

QIcon load_pmifc_icon(int id) {
    for (int known : kIcons) {
        // QIcon takes ownership of the engine. An id outside the list falls through to a null
        // QIcon.
        if (known == id) return QIcon(new DrawnIconEngine(id));
    }
    return {};
}

QIcon pmifc_state_icon(bool drive, int state) {
    const int base = drive ? PMICON_DRIVE_NOT_SELECTED : PMICON_FOLDER_NOT_SELECTED;
    // state is clamped to 0..2, so state 5 gives the selected icon and -1 gives the not-selected
    // one.
    return load_pmifc_icon(base + std::clamp(state, 0, 2));
}

}  // namespace pm
