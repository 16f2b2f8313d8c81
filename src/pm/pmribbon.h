// A read-only progress ribbon (0 to 100) with optional tick marks and their labels below it: the
// progress bars of the progress window and of the format dialog.
//
// Threads: user-interface thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <vector>

namespace pm {

class PmRibbon : public QWidget {
    Q_OBJECT

public:
    explicit PmRibbon(QWidget* parent = nullptr);

    // Moves the ribbon to `percent` (clamped to 0 to 100).
    void set_value(int percent);
    int value() const { return value_; }
    // Adds a tick at `position` (0 to 100) with `label` under it.
    void add_tick(int position, const QString& label);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Tick {
        int position;
        QString label;
    };
    int value_ = 0;
    std::vector<Tick> ticks_;
};

}  // namespace pm
