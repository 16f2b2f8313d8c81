#include "cli/cliverify.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include "cli/cliinterrupt.h"
#include "cli/cliops.h"
#include "cli/cliport.h"
#include "cli/cliverify_private.h"
#include "core/abort.h"
#include "core/ccconfg.h"
#include "core/memmgr.h"
#include "core/rsltmgr.h"
#include "opctl/pmops.h"
#include "opctl/pmport.h"
#include "opctl/pmrest.h"
#include "opctl/pmrslt.h"
#include "cli/clirepair.h"
#include "opctl/pmthreads.h"
#include "opctl/pmtxt.h"
#include "platform/dosinfo.h"
#include "platform/drives.h"

namespace cli {

const char* const kVerifyUsage =
    "  corvane-cli verify [--against C:[PATH]] [--json] SET\n"
    "  corvane-cli verify [--against C:[PATH]] [--json]\n"
    "\n"
    "Reads the backup set SET (an image-set folder, an image file or a floppy device), or the\n"
    "set in the backup drive, as a restore would - the last disk's index, then every disk in\n"
    "order - and checks every block's check rows, every compressed unit and every entry's data\n"
    "and EAs to their recorded sizes. Nothing is written: no disk, no file.\n"
    "\n"
    "The report has a line per disk (block files present/expected, rows the check rows\n"
    "corrected, blocks that could not be read, bytes of entry data lost to them), the entries\n"
    "that a restore cannot bring back exactly (path, disk, why) and a summary; --json prints\n"
    "the same as one JSON document on standard output.\n"
    "--against C:[PATH] also compares every entry with the drive's folder: content, size,\n"
    "last-write time, attributes and EAs; entries on one side only are listed.\n"
    "The backup drive is the floppy drive that --floppy or CORVANE_DRIVES bound last, else the\n"
    "one of the profile (A: unless it names B:). Disk requests are asked on the terminal;\n"
    "--unattended takes every default and gives up on a disk that does not come.\n"
    "--progress=json writes the progress as in backup.\n"
    "Exit status: 0 every entry reads exactly (corrected rows are fine), 3 some entries are\n"
    "damaged or differ, 1 the set cannot be read, holds no entries (a backup that ended before\n"
    "it recorded any) or the check was cancelled, 2 usage error.\n";

namespace {

using namespace verify;

struct VerifyArgs {
    std::string against;  // "C:", "C:\DIR"; empty: no comparison
    bool json = false;
    bool unattended = false;
    std::string progress;  // --progress line|json
    std::string set;       // SET: bound as A: for this check
};

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// "C:", "C:\DIR", "c:/dir/" as the drive-letter folder "C:\DIR"; empty when it names no hard
// drive letter.
std::string against_folder(std::string value) {
    if (value.size() < 2 || value[1] != ':') return {};
    const char letter = upper(value[0]);
    if (letter < 'C' || letter > 'Z') return {};
    std::replace(value.begin(), value.end(), '/', '\\');
    std::string path = value.substr(2);
    if (!path.empty() && path.front() != '\\') path.insert(path.begin(), '\\');
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return std::string(1, letter) + ":" + path;
}

// The modules a restore session stands on, for the length of the check.
class EngineModules {
  public:
    EngineModules() {
        ok_ = init_rsltmgr(RSLTMGR_HEAP_SIZE) == TRUE;
        ok_ = init_ccfilset(CCFILSET_HEAP_SIZE) == CCFILSET_RC_OK && ok_;
    }
    ~EngineModules() {
        deinit_ccfilset();
        deinit_rsltmgr();
    }
    EngineModules(const EngineModules&) = delete;
    EngineModules& operator=(const EngineModules&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// The port and the evaluation's settings of one check, restored at its end.
class Evaluation {
  public:
    Evaluation(ConsolePort& port, bool unattended) {
        opctl::reset_pmrslt();
        opctl::set_pmrslt_port(&port);
        opctl::pmifc_delayon.store(unattended ? TRUE : FALSE);
        // The messages speak of a verify ("Verify of floppy disk canceled.").
        opctl::pmifc_operation.store(opctl::PMIFC_OP_VERIFY);
        set_pmtxt_variant_source(&query_pmtxt_variant);
    }
    ~Evaluation() {
        set_pmtxt_variant_source(nullptr);
        opctl::pmifc_operation.store(opctl::PMIFC_OP_NONE);
        opctl::set_pmrslt_port(nullptr);
        opctl::pmifc_delayon.store(FALSE);
    }
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;
};

// The set as the restore's tree build opens it: its session and the tree of its index, ended
// however the check ends.
class OpenSet {
  public:
    // Asks for the last disk and reads the index as a restore to drive `srcdrive` does; a
    // session that did not open leaves `h` null.
    OpenSet(ConsolePort& port, char srcdrive) {
        trees_.pmifc_tree_num = 1;
        trees_.pmifc_drive[0] = UCHAR(srcdrive);
        opctl::PMIFC_RUN run{&port, &trees_, &settings_, &outcome_};
        opctl::build_pmrest_tree(run, UCHAR(srcdrive), h);
        tree = trees_.pmifc_tree[0];
    }
    ~OpenSet() {
        if (h != nullptr) {
            if (RSLTMGR_HRESULT end = deinit_ccrest(h)) destroy_rsltmgr_result(end);
        }
        if (tree != nullptr) destroy_ccfilset_dirtree(tree);
    }
    OpenSet(const OpenSet&) = delete;
    OpenSet& operator=(const OpenSet&) = delete;

    CCREST_HREST h = nullptr;
    CCFILSET_HANDLE tree = nullptr;

  private:
    opctl::PMIFC_TREES trees_;
    opctl::PMIFC_SETTINGS settings_;
    opctl::PMIFC_OUTCOME outcome_;
};

ULONG code_of(RSLTMGR_HRESULT r) { return r != nullptr ? get_rsltmgr_code(r) : 0; }

std::string block_name(ULONG blockid) {
    char name[24];
    std::snprintf(name, sizeof name, "BLK%05lu.CVB", static_cast<unsigned long>(blockid));
    return name;
}

// One check: the engine steps over the whole set, the evaluation of what they answer, and the
// report of what was found.
class Check {
  public:
    Check(CCREST_HREST h, Report& report, Comparison* comparison)
        : h_(h), report_(report), comparison_(comparison) {}

    // Every entry of the tree, read; false when the check stopped before the end.
    bool run() {
        RSLTMGR_HRESULT r = ccrest_find_first_selected(h_);
        if (code_of(r) == CCREST_RC_NOTHING_SELECTED) {  // a set of nothing
            destroy_rsltmgr_result(r);
            return true;
        }
        if (code_of(r) != CCREST_RC_OK) {
            evaluate(r);  // the walk cannot start
            return false;
        }
        destroy_rsltmgr_result(r);
        for (;;) {
            item();
            if (!more_ || get_abort_status() != FALSE) return false;
            bool repeat = true;
            while (repeat) {
                r = ccrest_find_next_selected(h_);
                if (code_of(r) == CCREST_RC_NO_MORE_FILES) {
                    destroy_rsltmgr_result(r);
                    return true;
                }
                repeat = evaluate(r);
                if (!more_) return false;
            }
        }
    }

    // The disks on which data was lost, with the bytes.
    std::vector<std::pair<ULONG, std::uint64_t>> losses;

  private:
    // Hands a result to the evaluation, as the restore thread does; whether to repeat the step.
    bool evaluate(RSLTMGR_HRESULT r) {
        ULONG skip = opctl::PMRSLT_SKIP_NONE;
        BOOL more = TRUE;
        const BOOL repeat = opctl::eval_pmrslt(r, &skip, &more);
        if (more == FALSE) more_ = false;
        if (skip != opctl::PMRSLT_SKIP_NONE) skip_ = true;
        return repeat != FALSE;
    }

    void damaged(ULONG disk, std::string why, std::uint64_t bytes) {
        report_.damaged.push_back({path_, disk, std::move(why)});
        losses.emplace_back(disk, bytes);
    }

    ULONG entry_disk() const {
        return h_->CurrentEntry != nullptr ? h_->CurrentEntry->diskseqid : 0;
    }

    std::uint64_t ea_bytes() const {
        std::uint64_t n = 0;
        if (h_->CurrentEntry == nullptr) return 0;
        for (FDLOGIC_HEAENTRY ea = h_->CurrentEntry->ealist; ea != nullptr; ea = ea->next) {
            n += ea->eadatalen;
        }
        return n;
    }

    // Why a read that failed in the step just run failed: the block the layer could not load
    // when one failed since `failures`, else a place outside the set's blocks.
    std::pair<ULONG, std::string> read_damage(ULONG failures) const {
        const FDLOGIC_READCHECK& check = query_fdlogic_readcheck();
        if (check.failures == failures || check.lastfailed == 0) {
            return {entry_disk(), "the index places its data outside the set's blocks"};
        }
        const ULONG block = check.lastfailed;
        const ULONG disk = (block - 1) / h_->Volhandle->maxblockid + 1;
        const auto found = check.blocks.find(block);
        const ULONG status = found != check.blocks.end() ? found->second.status : 0;
        const std::string name = block_name(block);
        if (status == FDLOGIC_RC_NOT_FOUND) return {disk, "block file " + name + " is missing"};
        if (status == FDLOGIC_RC_UNCORRECTABLE) {
            return {disk, "block " + name + " is damaged beyond correction"};
        }
        return {disk, "block " + name + " cannot be read"};
    }

    // Open, read and close the current item.
    void item() {
        CCFILSET_HANDLE node = h_->CurrentFile;
        char path[CCREST_PATHSIZE];
        if (ccfilset_build_complete_path(node, path, sizeof path, 0) != CCFILSET_RC_OK) path[0] = 0;
        path_ = path;
        skip_ = false;
        if (comparison_ != nullptr) comparison_->begin_item(node, path_);
        const std::uint64_t size = node->DirInfo != nullptr ? 0 : node->FileSize;

        bool repeat = true;
        while (repeat && more_) {
            RSLTMGR_HRESULT r = ccrest_open_restore(h_, CCREST_OVERWRITE_YES);
            const ULONG code = code_of(r);
            if (code == CCREST_RC_INVALID_NAME || code == CCREST_RC_CORRUPTED) {
                destroy_rsltmgr_result(r);
                damaged(entry_disk(),
                        code == CCREST_RC_CORRUPTED
                            ? "the backup recorded it as possibly incomplete"
                            : "a name on its path cannot be created in a folder",
                        size + ea_bytes());
                skip_ = true;
                break;
            }
            repeat = evaluate(r);
        }
        bool data_whole = false, eas_whole = false;
        if (more_ && !skip_) {
            repeat = true;
            while (repeat && more_) {
                const ULONG failures = query_fdlogic_readcheck().failures;
                RSLTMGR_HRESULT r = ccrest_restore_file(h_);
                const ULONG code = code_of(r);
                if (code == CCREST_RC_OK) {
                    destroy_rsltmgr_result(r);
                    data_whole = eas_whole = true;
                    break;
                }
                if (code == CCREST_RC_CORRUPTED || code == CCREST_RC_EA_FAILED) {
                    destroy_rsltmgr_result(r);
                    const bool block = query_fdlogic_readcheck().failures != failures;
                    const auto [disk, why] = read_damage(failures);
                    if (code == CCREST_RC_CORRUPTED && ccrest_checksum_failed(h_)) {
                        damaged(entry_disk(),
                                "its data does not match the checksum recorded at the backup",
                                size + ea_bytes());
                        skip_ = true;
                    } else if (code != CCREST_RC_EA_FAILED) {
                        damaged(disk, "its data cannot be read: " + why, size + ea_bytes());
                        skip_ = true;
                    } else if (block) {
                        data_whole = true;  // the data is whole; the EAs are what is lost
                        damaged(disk, "its EAs cannot be read: " + why, ea_bytes());
                    } else {
                        data_whole = true;
                        damaged(entry_disk(), "its EA records cannot be restored", ea_bytes());
                    }
                    break;
                }
                repeat = evaluate(r);
            }
        }
        repeat = true;
        while (repeat && more_) repeat = evaluate(ccrest_close_restore(h_));
        if (comparison_ != nullptr && more_) {
            comparison_->end_item(data_whole, eas_whole, report_.differences);
        }
        if (data_whole && eas_whole) ++report_.items_read;
    }

    CCREST_HREST h_;
    Report& report_;
    Comparison* comparison_;
    std::string path_;
    bool more_ = true;
    bool skip_ = false;
};

// The highest block id the set is known to use: the blocks loaded or found on its disks, and
// where its entries and EAs begin.
ULONG last_block(FDLOGIC_HVOLUME vol, ULONG disks) {
    const FDLOGIC_READCHECK& check = query_fdlogic_readcheck();
    ULONG last = check.blocks.empty() ? 0 : check.blocks.rbegin()->first;
    for (const auto& [disk, ids] : check.diskfiles) {
        if (!ids.empty()) last = std::max(last, ids.back());
    }
    for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) {
        if (e->bytecount != 0) last = std::max(last, e->blockid);
        for (FDLOGIC_HEAENTRY ea = e->ealist; ea != nullptr; ea = ea->next) {
            if (ea->bytecount != 0) last = std::max(last, ea->blockid);
        }
    }
    return std::min<std::uint64_t>(last, std::uint64_t(disks) * vol->maxblockid);
}

// The check on the worker: opens the set in floppy drive `letter` as a restore does, reads it
// all and fills `report` (`base`: the folder to compare with, or empty). False when the set
// could not be opened. The tree goes to `progress_tree` while it is read.
bool check_set(ConsolePort& port, char letter, const std::string& base, Report& report,
               std::atomic<CCFILSET_HANDLE>& progress_tree) {
    OpenSet set(port, base.empty() ? 'C' : base[0]);
    CCREST_HREST h = set.h;
    if (h == nullptr || set.tree == nullptr) return false;
    select_ccfilset_dir(set.tree, nullptr, 0, 1);
    ULONG files = 0, dirs = 0, part = 0;
    ccrest_get_stats(set.tree, &files, &dirs, &part, nullptr, nullptr, nullptr, nullptr, TRUE);
    // The count includes the root, which is no entry of the set.
    report.items = files + dirs + part - (dirs + part != 0 ? 1 : 0);
    report.disks = h->Diskseqid;
    report.comprid = h->Volhandle->comprid;
    report.mediaid = h->Volhandle->mediaid;
    report.index_damaged = ccrest_set_damaged(h) != FALSE;
    report.index_from_copy = h->Volhandle->indexcopy != FALSE;
    report.checksums = ccrest_has_extension(h) != FALSE;
    // Both index files, while the last disk is still in the drive.
    if (FDLOGIC_INDEXSTATE state; query_fdlogic_indexstate(letter, &state) == FDLOGIC_RC_OK) {
        report.index_files = state;
    }
    for (FDLOGIC_HVOLENTRY e = h->Volhandle->first_entry; e != nullptr; e = e->next) {
        ++report.index_entries;
    }
    if (h->Volhandle->diskcountdamaged) report.bad_disk_count = h->Volhandle->headerdisks;
    for (const std::string& path : ccrest_duplicates(h)) {
        report.damaged.push_back(
            {path, report.disks,
             "its folder's listing names it a second time: the first entry of the name is the "
             "one restored"});
    }

    std::unique_ptr<Comparison> comparison;  // goes before the session
    if (!base.empty()) {
        comparison = std::make_unique<Comparison>(base);
        comparison->set_session(h);
    }
    ccrest_set_readonly(h, comparison.get());
    Check check(h, report, comparison.get());
    progress_tree = set.tree;
    opctl::post_pmifc_user(port, opctl::PMIFC_MSG_PROGRESS, 1, 0);
    report.cancelled = !check.run();
    opctl::post_pmifc_user(port, opctl::PMIFC_MSG_PROGRESS, 0);
    progress_tree = nullptr;
    if (comparison && !report.cancelled) comparison->list_added(report.differences);
    report.disk_reports =
        disk_reports(query_fdlogic_readcheck(), report.disks, h->Volhandle->maxblockid,
                     last_block(h->Volhandle, report.disks), check.losses);
    return true;
}

int run_verify(const VerifyArgs& args, CliContext& outer) {
    CliCommon common = outer.common;
    CliContext context{outer.console, common, outer.app, outer.command};
    if (!args.set.empty()) common.floppies.push_back(cli_set_binding(args.set, false));
    CliStart start;
    if (int rc = start_cli_command(context, start); rc != CLI_EXIT_OK) return rc;

    char letter = start.floppy_named;
    if (letter == 0) {
        UCHAR device = 0;
        get_logical_backup_device(&device);
        letter = device == 'B' ? 'B' : 'A';
    }
    if (!platform::DriveTable::instance().floppy(letter)) {
        return cli_usage_error(context, std::string(1, letter) +
                                            ": is not bound to a floppy image, image set or "
                                            "device (--floppy " +
                                            letter + "=PATH)");
    }
    set_logical_backup_device(UCHAR(letter));
    platform::FloppyRunLock lock;
    if (int rc = lock_cli_floppy(context, letter, platform::FloppyLockKind::kShared, lock);
        rc != CLI_EXIT_OK) {
        return rc;
    }
    if (cli_no_set_in(context, letter)) return CLI_EXIT_FAILED;

    std::string base;
    if (!args.against.empty()) {
        base = against_folder(args.against);
        platform::EntryKind kind{};
        FILESTATUS3 info{};
        if (base.empty() ||
            platform::query_entry((base.size() == 2 ? base + "\\" : base).c_str(), kind, info) !=
                NO_ERROR ||
            kind != platform::EntryKind::Directory) {
            return cli_usage_error(context, "--against \"" + args.against +
                                                "\" is not a folder of a hard drive (C: to Z:)");
        }
    }

    // With --json standard output holds the document alone: the port's lines go to standard
    // error.
    Console port_console{context.console.in, args.json ? context.console.err : context.console.out,
                         context.console.err, context.console.err_is_terminal};
    InterruptCatcher interrupt;
    ConsolePort port(port_console);
    if (cli_progress_json(args.progress)) port.set_progress_json("verify");
    Evaluation evaluation(port, args.unattended);
    EngineModules modules;
    if (!modules.ok()) return CLI_EXIT_FAILED;

    Report report;
    report.drive = letter;
    report.against = base;
    // The progress line shows the restore engine's figures, as the restore command does (the
    // threads object starts no thread here; it only reads them).
    std::atomic<CCFILSET_HANDLE> progress_tree{nullptr};
    opctl::PmifcThreads figures;
    port.set_progress_source([&](ULONG, opctl::PMIFC_STATS& stats) {
        CCFILSET_HANDLE tree = progress_tree.load();
        return tree != nullptr && figures.get_pmifc_stats(opctl::PMIFC_OP_RESTORE, tree, stats);
    });
    // The check runs on a worker, as a restore does, with SIGINT blocked so that Ctrl-C reaches
    // this thread, which serves the worker's questions and the progress line.
    std::atomic<bool> done{false};
    bool opened = false;
    sigset_t interrupt_signal, before;
    InterruptCatcher::stop_signals(interrupt_signal);
    pthread_sigmask(SIG_BLOCK, &interrupt_signal, &before);
    std::thread worker([&] {
        try {
            opened = check_set(port, letter, base, report, progress_tree);
        } catch (const opctl::PMRSLT_THREAD_END&) {
            // The evaluation has reported the internal error; the set could not be checked.
        }
        done = true;
        port.wake();
    });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    port.serve_until([&done] { return done.load(); });
    worker.join();

    if (!opened) {
        port.note("The set in " + std::string(1, letter) + ": cannot be read.");
        return CLI_EXIT_FAILED;
    }
    if (args.json) {
        print_json(report, context.console.out);
    } else {
        print_text(report, context.console.out);
        print_cli_parity(letter, context.console.out);
    }
    context.console.out << std::flush;
    return exit_status_of(report);
}

}  // namespace

CliRunner declare_cli_verify(CLI::App& sub) {
    auto args = std::make_shared<VerifyArgs>();
    sub.add_option("SET", args->set,
                   "the set: an image-set folder, an image file or a floppy device (default:\n"
                   "the one in the backup drive)")
        ->type_name("");
    sub.add_option("--against", args->against,
                   "also compares every entry with this folder of a hard drive")
        ->type_name("C:[PATH]");
    sub.add_flag("--json", args->json, "prints the report as one JSON document");
    sub.add_flag("--unattended", args->unattended,
                 "asks nothing: every question takes its default, a disk that does not come\n"
                 "ends the check");
    add_cli_progress_option(sub, args->progress);
    return [args](CliContext& context) { return run_verify(*args, context); };
}

}  // namespace cli
