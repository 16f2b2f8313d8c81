// corvane: the desktop program. Everything it does lives in the presentation modules; this file
// only makes the application object and hands over the operation threads.
#include <QApplication>

#include <string>
#include <vector>

#include "opctl/pmthreads.h"
#include "platform/process.h"
#include "pm/pmifc.h"
#include "pm/pmmain.h"

int main(int argc, char** argv) {
    platform::prepare_process();
    QApplication app(argc, argv);  // takes the window system's own options out of argv
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(QStringLiteral("corvane"));
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The scan and operation threads. The desktop pauses before the box that ends an operation,
    // so that the progress window shows the final figures.
    opctl::PmifcThreads operations({.end_pause = true, .on_thread_end = {}});
    return pm::main_pmifc_window(pm::parse_pmifc_args(args), operations);
}
