/*
 * Clamps each input to 0 to 100 and repaints only on change; the paint draws a rounded frame, a
 * fill as wide as the value's share of the inner bar, then each tick's mark and centred label
 * below the bar.
 */
#include "pm/pmribbon.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace pm {

PmRibbon::PmRibbon(QWidget* parent) : QWidget(parent) {}

void PmRibbon::set_value(int percent) {
    percent = std::clamp(percent, 0, 100);
    // An unchanged value skips the repaint.
    if (percent == value_) return;
    value_ = percent;
    update();
}

void PmRibbon::add_tick(int position, const QString& label) {
    ticks_.push_back({std::clamp(position, 0, 100), label});
    update();
}

void PmRibbon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics metrics(font());
    // With ticks the bar takes the upper part and the labels stand below it, clear of each other
    // and of the edges: the outer labels are aligned to the ends of the bar.
    const int label_height = ticks_.empty() ? 0 : metrics.height() + 4;
    // The bar is one text line high at most and 6 px at least: height 30 with font height 16 gives
    // label_height 20 and a 10 px bar.
    const int bar_height = std::max(6, std::min(height() - label_height, metrics.height()));
    // Half the wider of the first- and last-added labels insets both ends, so their centred text
    // stays inside the widget.
    const int side = ticks_.empty() ? 0 : std::max(metrics.horizontalAdvance(ticks_.front().label),
                                                   metrics.horizontalAdvance(ticks_.back().label)) / 2;
    const QRectF bar(0.5 + side, 0.5, width() - 1.0 - 2 * side, bar_height - 1.0);
    const QPalette& pal = palette();
    p.setPen(QPen(pal.color(QPalette::Mid), 1));
    p.setBrush(pal.color(QPalette::Base));
    p.drawRoundedRect(bar, 3, 3);
    if (value_ > 0) {
        QRectF fill = bar.adjusted(1.5, 1.5, -1.5, -1.5);
        // A value of 50 on an inner width of 200 fills 100.
        fill.setWidth(fill.width() * value_ / 100.0);
        p.setPen(Qt::NoPen);
        p.setBrush(isEnabled() ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid));
        p.drawRoundedRect(fill, 2, 2);
    }
    p.setPen(pal.color(QPalette::WindowText));
    for (const Tick& tick : ticks_) {
        const double x = bar.left() + bar.width() * tick.position / 100.0;
        p.drawLine(QPointF(x, bar.bottom() + 1), QPointF(x, bar.bottom() + 4));
        const int w = metrics.horizontalAdvance(tick.label);
        // The label is centred on the tick's x.
        const QRectF text(x - w / 2.0, bar.bottom() + 4, w, metrics.height());
        p.drawText(text, Qt::AlignCenter, tick.label);
    }
}

}  // namespace pm
