// The selection windows on a large drive: a tree of 200,000 folders (all under one folder, the
// widest case a view can be asked to show) and a folder of 100,000 files. Each figure is one user
// action through the real windows (offscreen): opening the tree window, expanding the folder of
// 200,000 rows, scrolling a page, selecting the root with the icons' refresh and the title's
// total, opening the large folder window and selecting all its files. The goal is 100 ms for
// each; the records the tree model adds per folder are reported in bytes (goal: 64).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>

#include "fileset/ccfilset.h"
#include "pm/pmcnr.h"
#include "pm/pmifc.h"
#include "pm/pmmain.h"

namespace {

constexpr int kFolders = 200000;
constexpr int kFiles = 100000;

CCFILSET_HANDLE add(CCFILSET_HANDLE dir, bool folder, char kind, int number) {
    char name[24];  // room for any int the format could print
    std::snprintf(name, sizeof name, "%c%07d.DAT", kind, number);
    CCFILSET_HANDLE node = nullptr;
    const CCFILSET_RET rc =
        folder ? insert_ccfilset_dir(dir, name, 0x10, 0, 0, 0, 0, 0, 0, nullptr, 0, &node)
               : insert_ccfilset_file(dir, name, 0x20, 0, 0, 0, 3000, 4096, 0, nullptr, 0, &node);
    if (rc != CCFILSET_RC_OK) std::abort();
    return node;
}

// A drive with FOLDERS (200,000 subfolders) and FILES (100,000 files).
CCFILSET_HANDLE make_drive() {
    CCFILSET_HANDLE root = nullptr;
    if (create_ccfilset_dirtree(&root) != CCFILSET_RC_OK) std::abort();
    CCFILSET_HANDLE folders = add(root, true, 'D', 0);
    CCFILSET_HANDLE files = add(root, true, 'F', 0);
    for (int i = 0; i < kFolders; ++i) add(folders, true, 'd', i);
    for (int i = 0; i < kFiles; ++i) add(files, false, 'f', i);
    return root;
}

// The windows are shown over a tree made here: no thread is started.
class NoThreads final : public opctl::PmifcOperations {
  public:
    std::string create_pmback_tree(opctl::PmifcPort&, opctl::PMIFC_TREES&) override {
        return "no threads";
    }
    std::string create_pmrest_tree(opctl::PmifcPort&, opctl::PMIFC_TREES&, UCHAR) override {
        return "no threads";
    }
    std::string start_pmback(opctl::PmifcPort&, opctl::PMIFC_TREES&) override {
        return "no threads";
    }
    std::string start_pmrest(opctl::PmifcPort&, opctl::PMIFC_TREES&) override {
        return "no threads";
    }
    std::string start_pmverify(opctl::PmifcPort&, opctl::PMIFC_TREES&) override {
        return "no threads";
    }
    const opctl::PMVERIFY_REPORT* pmverify_report() const override { return nullptr; }
    void end_pmrest() override {}
    bool get_pmifc_stats(SHORT, CCFILSET_HANDLE, opctl::PMIFC_STATS&) override { return false; }
};

// The program's windows over one large drive.
struct Fixture {
    Fixture() {
        static bool ready = false;
        if (!ready) {
            init_memmgr(pm::PMIFC_HEAP_RESERVE, &pm::pmifc_heap);
            init_ccfilset(pm::PMIFC_FILESET_RESERVE);
            pm::log_pmifc_message(&pm::pmifc_message_log, nullptr, pm::PMIFC_LOGCREATE);
            ready = true;
        }
        window = std::make_unique<pm::MainWindow>(operations);
        window->resize(800, 600);
        window->show();
        window->trees().pmifc_tree[0] = make_drive();
        window->trees().pmifc_drive[0] = 'C';
        window->trees().pmifc_tree_num = 1;
    }
    ~Fixture() {
        window->send_user_message(opctl::PMIFC_MSG_DESTROYTREEWIN);
        window->send_user_message(opctl::PMIFC_MSG_DESTROYTREES);
    }
    void show_trees() {
        window->send_user_message(opctl::PMIFC_MSG_SETSTATE, pm::PMIFC_STAGE_READTREE,
                                  opctl::PMIFC_OP_BACKUP);
        window->send_user_message(opctl::PMIFC_MSG_SHOWTREES);
        QCoreApplication::processEvents();
    }
    pm::TreeWindow& tree() { return *window->tree_window(); }
    QModelIndex drive() { return tree().model()->index(0, 0); }
    QModelIndex child(int row) { return tree().model()->index(row, 0, drive()); }
    void paint() {
        tree().view()->viewport()->repaint();
        QCoreApplication::processEvents();
    }

    NoThreads operations;
    std::unique_ptr<pm::MainWindow> window;
};

void BM_TreeWindowOpen(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        f.show_trees();
        f.paint();
        state.PauseTiming();
        f.window->send_user_message(opctl::PMIFC_MSG_DESTROYTREEWIN);
        state.ResumeTiming();
    }
}

void BM_TreeExpandWideFolder(benchmark::State& state) {
    Fixture f;
    f.show_trees();
    std::size_t bytes = 0;
    for (auto _ : state) {
        f.tree().view()->expand(f.child(0));
        f.paint();
        state.PauseTiming();
        bytes = f.tree().model()->record_bytes();
        f.window->send_user_message(opctl::PMIFC_MSG_DESTROYTREEWIN);
        f.show_trees();
        state.ResumeTiming();
    }
    state.counters["record_bytes_per_folder"] = double(bytes) / double(kFolders + 3);
}

void BM_TreeScrollPage(benchmark::State& state) {
    Fixture f;
    f.show_trees();
    f.tree().view()->expand(f.child(0));
    QScrollBar* bar = f.tree().view()->verticalScrollBar();
    int step = 0;
    for (auto _ : state) {
        step = (step + 997) % 200;
        bar->setValue(bar->maximum() / 200 * step);
        f.paint();
    }
}

void BM_TreeSelectRoot(benchmark::State& state) {
    Fixture f;
    f.show_trees();
    f.tree().view()->expand(f.child(0));
    f.tree().open_folder(f.child(1));
    f.tree().view()->setCurrentIndex(f.drive());
    for (auto _ : state) {
        f.tree().command(pm::PMCNR_CMD_SELECTFOLDER);
        f.paint();
        state.PauseTiming();
        f.tree().command(pm::PMCNR_CMD_DESELECTFOLDER);
        state.ResumeTiming();
    }
}

void BM_FolderWindowOpen(benchmark::State& state) {
    Fixture f;
    f.show_trees();
    for (auto _ : state) {
        pm::FolderWindow* folder = f.tree().open_folder(f.child(1));
        folder->details_right()->viewport()->repaint();
        QCoreApplication::processEvents();
        state.PauseTiming();
        delete folder;
        f.tree().folder_closed(f.tree().model()->record_of(f.child(1)));
        state.ResumeTiming();
    }
}

void BM_FolderSelectAllFiles(benchmark::State& state) {
    Fixture f;
    f.show_trees();
    pm::FolderWindow* folder = f.tree().open_folder(f.child(1));
    for (auto _ : state) {
        folder->details_left()->selectAll();
        folder->details_right()->viewport()->repaint();
        QCoreApplication::processEvents();
        state.PauseTiming();
        folder->details_left()->clearSelection();
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_TreeWindowOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeExpandWideFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeScrollPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeSelectRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderWindowOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderSelectAllFiles)->Unit(benchmark::kMillisecond);

// The application lives in main's frame: as a static it would be destroyed at exit after the
// toolkit's own statics that its destructor still uses, and the process would end in a crash.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
