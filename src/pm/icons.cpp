// corvane-icons DIR SIZE...: writes the program's main icon as DIR/NxN/apps/corvane.png for each
// size, for the desktop's menus and the install target.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>

#include "pm/pmicons.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: corvane-icons DIR SIZE...\n");
        return 2;
    }
    const QIcon icon = pm::load_pmifc_icon(pm::PMICON_MAIN);
    for (int i = 2; i < argc; ++i) {
        const int size = QString::fromUtf8(argv[i]).toInt();
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(QString::fromUtf8(argv[1])).arg(size);
        QDir().mkpath(folder);
        if (!icon.pixmap(QSize(size, size), 1.0).save(folder + QStringLiteral("/corvane.png"))) {
            std::fprintf(stderr, "corvane-icons: cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
