// What the desktop program's tests share: a scratch home with C: and an image-set A: bound, the
// presentation heaps set up once, a recorder that answers boxes instead of a person, fake scan and
// operation threads behind the operations seam, and screenshots with a check for clipped
// controls.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/ccinit.h"
#include "core/rsltmgr.h"
#include "fileset/ccfilset.h"
#include "opctl/pmops.h"
#include "opctl/pmport.h"
#include "opctl/pmtxt.h"
#include "platform/drives.h"
#include "pm/pmbox.h"
#include "pm/pmformat.h"
#include "pm/pmifc.h"

namespace pmtest {

// A folder of its own under CORVANE_TEST_TMP, bound as the home, C: and the image set of A:.
inline std::filesystem::path scratch(const QString& name) {
    const char* base = std::getenv("CORVANE_TEST_TMP");
    const std::filesystem::path dir =
        std::filesystem::path(base != nullptr ? base : "/tmp") / ("pm_" + name.toStdString());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "c");
    platform::set_home_dir(dir.string());
    platform::DriveTable& table = platform::DriveTable::instance();
    table.reset_defaults();
    table.bind_drive('C', (dir / "c").string());
    table.bind_floppy('A', (dir / "A").string() + "/");
    reset_ccconfg();
    load_ccinit_config(nullptr);  // no profile open: every default
    return dir;
}

// The heaps of the presentation layer, set up once per test program.
inline void init_heaps() {
    if (pm::pmifc_heap.InitCalled == FALSE) {
        QVERIFY(init_memmgr(pm::PMIFC_HEAP_RESERVE, &pm::pmifc_heap) == 0);
        QVERIFY(init_ccfilset(pm::PMIFC_FILESET_RESERVE) == 0);
        pm::log_pmifc_message(&pm::pmifc_message_log, nullptr, pm::PMIFC_LOGCREATE);
    }
}

// What the program's start sets up for the real threads, and takes down at its end: the result
// records of the engine steps and the texts' variants. For initTestCase and cleanupTestCase.
inline void start_real_threads() {
    QCOMPARE(init_rsltmgr(RSLTMGR_HEAP_SIZE), TRUE);
    set_pmtxt_variant_source(&query_pmtxt_variant);
}
inline void end_real_threads() {
    set_pmtxt_variant_source(nullptr);
    deinit_rsltmgr();
}

// Answers boxes instead of a person and remembers what they said. Without a queued answer a box
// takes its escape button (the cautious one), unless `show` asks for it to be shown.
class BoxRecorder {
  public:
    BoxRecorder() {
        pm::set_pmifc_box_hook(
            [this](const pm::PMIFC_BOX& box, QMessageBox& widget) -> std::optional<USHORT> {
                boxes.push_back(box);
                if (show) {
                    show = false;
                    shown = &widget;
                    return std::nullopt;
                }
                if (!answers.empty()) {
                    const USHORT answer = answers.front();
                    answers.pop_front();
                    return answer;
                }
                return opctl::pmifc_buttons_of(box.style).cautious;
            });
    }
    ~BoxRecorder() { pm::set_pmifc_box_hook(nullptr); }
    bool saw(const QString& text) const {
        for (const pm::PMIFC_BOX& box : boxes) {
            if (box.text.contains(text)) return true;
        }
        return false;
    }

    std::vector<pm::PMIFC_BOX> boxes;
    std::deque<USHORT> answers;
    bool show = false;
    QMessageBox* shown = nullptr;
};

// A tree of a drive: a folder with two files and a file at the root.
inline CCFILSET_HANDLE make_tree() {
    CCFILSET_HANDLE root = nullptr;
    create_ccfilset_dirtree(&root);
    CCFILSET_HANDLE dir = nullptr, file = nullptr;
    insert_ccfilset_dir(root, "DOCS", 0x10, 0, 0, 0, 0, 0, 0, nullptr, 0, &dir);
    insert_ccfilset_file(dir, "A.TXT", 0x20, 0, 0, 0, 1000, 1024, 0, nullptr, 0, &file);
    insert_ccfilset_file(dir, "B.TXT", 0x20, 0, 0, 0, 2000, 2048, 0, nullptr, 0, &file);
    insert_ccfilset_file(root, "README", 0x20, 0, 0, 0, 300, 512, 0, nullptr, 0, &file);
    return root;
}

// Scan and operation threads that do what the real ones do towards the main window: the scan
// builds a tree per drive and posts 0x1006; the operation opens the progress window and runs
// until the abort flag is up (or, `stubborn`, until `release` is set), or until `finish` is set,
// when it posts 0x1012. An optional request is posted first and its answer kept.
class FakeOperations final : public opctl::PmifcOperations {
  public:
    ~FakeOperations() override { join(); }

    std::string create_pmback_tree(opctl::PmifcPort& main, opctl::PMIFC_TREES& trees) override {
        ++scans;
        if (!refuse.empty()) return refuse;
        join();
        opctl::pmifc_thread_active = TRUE;
        worker = std::thread([&main, &trees, this] {
            for (LONG i = 0; i < trees.pmifc_tree_num; ++i) {
                trees.pmifc_tree[std::size_t(i)] = skip_tree == i ? nullptr : make_tree();
            }
            opctl::PMIFC_POST done;
            done.msg = opctl::PMIFC_MSG_SHOWTREES;
            main.post_pmifc_message(std::move(done));
            opctl::pmifc_thread_active = FALSE;
        });
        return {};
    }
    std::string create_pmrest_tree(opctl::PmifcPort& main, opctl::PMIFC_TREES& trees,
                                   UCHAR drive) override {
        restore_drive = drive;
        return create_pmback_tree(main, trees);
    }
    std::string start_pmback(opctl::PmifcPort& main, opctl::PMIFC_TREES&) override {
        ++starts;
        if (!refuse_start.empty()) return refuse_start;
        join();
        opctl::pmifc_thread_active = TRUE;
        worker = std::thread([&main, this] {
            opctl::PMIFC_POST open;
            open.msg = opctl::PMIFC_MSG_PROGRESS;
            open.mp1 = 1;
            open.mp2 = progress_tree;
            main.post_pmifc_message(std::move(open));
            if (!request.empty()) {
                opctl::PMIFC_POST box;
                box.msg = opctl::PMIFC_MSG_SHOWMESSAGE;
                box.request = std::make_unique<opctl::PMIFC_MESSAGE>();
                box.request->psz_message = request;
                box.request->buttons = opctl::MB_OKCANCEL;
                answer =
                    opctl::request_pmifc_answer(main, std::move(box), opctl::pmifc_message_reply);
            }
            while (!finish) {
                if (get_abort_status() != FALSE && !stubborn) break;
                if (release) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (finish) {
                opctl::PMIFC_POST done;
                done.msg = opctl::PMIFC_MSG_OPDONE;
                main.post_pmifc_message(std::move(done));
            }
            opctl::pmifc_thread_active = FALSE;
        });
        return {};
    }
    std::string start_pmrest(opctl::PmifcPort& main, opctl::PMIFC_TREES& trees) override {
        return start_pmback(main, trees);
    }
    std::string start_pmverify(opctl::PmifcPort& main, opctl::PMIFC_TREES& trees) override {
        ++verifies;
        return start_pmback(main, trees);
    }
    const opctl::PMVERIFY_REPORT* pmverify_report() const override { return report; }
    void end_pmrest() override { ++ended_restores; }
    bool get_pmifc_stats(SHORT, CCFILSET_HANDLE tree, opctl::PMIFC_STATS& out) override {
        asked_tree = tree;
        out = stats;
        return true;
    }
    void join() {
        if (worker.joinable()) worker.join();
    }

    std::thread worker;
    std::string refuse, refuse_start, request;
    std::atomic<bool> finish{false}, stubborn{false}, release{false};
    std::atomic<ULONG> answer{0};
    LONG skip_tree = -1;
    ULONG progress_tree = 0;
    int scans = 0, starts = 0, ended_restores = 0, verifies = 0;
    const opctl::PMVERIFY_REPORT* report = nullptr;  // what the check left, when a test gives one
    UCHAR restore_drive = 0;
    opctl::PMIFC_STATS stats;
    CCFILSET_HANDLE asked_tree = nullptr;
};

// Runs `act` on the dialog named `name` as soon as it is shown (modally, by the code under test).
// Plays the user at the format dialog a backup asks for while `user` runs: presses Format, and
// closes the dialog once the disk is formatted.
inline void answer_format_dialogs(QTimer& user) {
    QObject::connect(&user, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<pm::FormatDialog*>(widget);
            if (dialog == nullptr || !dialog->isVisible() || dialog->formatting()) continue;
            if (dialog->formatted()) {
                dialog->findChild<QAbstractButton*>(QStringLiteral("dlg4500.4008"))->click();
            } else {
                dialog->start_format();
            }
        }
    });
    user.start(50);
}

inline void when_shown(const QString& name, std::function<void(QDialog&)> act) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, name, act = std::move(act)] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (dialog == nullptr || widget->objectName() != name || !widget->isVisible()) continue;
            timer->stop();
            timer->deleteLater();
            act(*dialog);
            return;
        }
    });
    timer->start(10);
}

// The controls of `window` that do not lie inside their parent, or whose text does not fit.
inline QStringList clipped_controls(QWidget* window) {
    QStringList clipped;
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(window) || child->parentWidget() == nullptr || child->isWindow())
            continue;
        const QRect parent = child->parentWidget()->rect();
        if (!parent.contains(child->geometry()))
            clipped << child->objectName() + QStringLiteral(" (outside)");
        const QFontMetrics metrics(child->font());
        int needed = 0;
        if (auto* label = qobject_cast<QLabel*>(child);
            label != nullptr && !label->wordWrap() && label->pixmap().isNull()) {
            needed = metrics.horizontalAdvance(label->text().remove(u'&'));
        } else if (auto* button = qobject_cast<QAbstractButton*>(child);
                   button != nullptr && !button->text().isEmpty()) {
            needed = metrics.horizontalAdvance(button->text().remove(u'&'));
            if (qobject_cast<QCheckBox*>(child) != nullptr ||
                qobject_cast<QRadioButton*>(child) != nullptr) {
                needed += child->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 4;
            } else {
                needed += 8;
            }
            if (child->height() < metrics.height())
                clipped << child->objectName() + QStringLiteral(" (too low)");
        }
        if (needed > child->width()) clipped << child->objectName() + QStringLiteral(" (text)");
    }
    return clipped;
}

// Saves a picture of `window` into the build folder as NAME@SCALE.png.
inline void save_screenshot(QWidget* window, const QString& name) {
    const QString dir = QStringLiteral(CORVANE_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    QVERIFY(window->grab().save(QStringLiteral("%1/%2@%3.png").arg(dir, name, scale)));
}

}  // namespace pmtest
