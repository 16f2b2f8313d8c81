// Where the main window starts the scan and operation threads: the tree table it shares with the
// tree builders and the progress window, and the one interface through which it starts them.
//
// The desktop program owns a PmifcOperations and calls it from the user-interface thread only:
// the Select-files commands call create_pmback_tree / create_pmrest_tree (Restore and Verify
// both read the set's index), Start (and the unattended timer) calls start_pmback / start_pmrest
// / start_pmverify, a cancelled restore or check calls end_pmrest, and
// the progress window reads the figures once a second through get_pmifc_stats. A thread that is
// started sets pmifc_thread_active while it lives and clears it as its last act; it talks to the
// main window only by posting to the port it was given (0x1006 trees ready, 0x1012 operation
// done, 0x1013 progress window, the requests of the evaluation) and stops at the abort flag.
//
// Threads: the tree table is written by the scan thread while the main window is in stage 6
// (reading trees; the window does not read the table then) and read by the operation thread and
// the progress window while it is in stage 8. Only the user-interface thread changes which trees
// the table holds otherwise (destroying, forgetting).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fileset/ccfilset.h"
#include "opctl/pmport.h"
#include "platform/basetypes.h"

namespace opctl {

inline constexpr int PMIFC_MAX_TREES = 32;
inline constexpr ULONG PMIFC_LABEL_SIZE = 256;
inline constexpr ULONG PMIFC_NAME_SIZE = 300;

// The trees of the drives taking part in a backup or a restore.
struct PMIFC_TREES {
    std::array<CCFILSET_HANDLE, PMIFC_MAX_TREES> pmifc_tree{};  // root per drive; null = none
    LONG pmifc_tree_num = 0;                                    // entries in use
    std::array<UCHAR, PMIFC_MAX_TREES + 1> pmifc_drive{};       // letter per tree (zero-ended)
    std::array<std::array<char, PMIFC_LABEL_SIZE>, PMIFC_MAX_TREES> pmifc_sz_label{};  // labels
    LONG pmifc_current_tree = 0;          // the tree the commands start from (always 0)
    ULONG pmifc_progress_tree_index = 0;  // the tree the progress window reports on
};

// The figures of a running backup or restore, for the progress window. Byte counts are 64-bit:
// a selection of many files passes 4 GiB long before any single file could.
struct PMIFC_STATS {
    ULONG total_num_files = 0;  // files selected
    ULONG num_dirs_full = 0;    // directories fully selected
    ULONG num_dirs_part = 0;    // directories partly selected
    std::uint64_t total_bytes_selected = 0;
    std::uint64_t total_bytes_written = 0;
    ULONG total_items_written = 0;
    std::array<char, PMIFC_NAME_SIZE> sz_current_name{};  // path without drive letter
};

struct PMVERIFY_REPORT;

// The scan and operation threads as the main window starts them. Each start returns an empty
// string when the thread runs, otherwise why it could not be started (shown to the user; the
// main window then stays where it was).
class PmifcOperations {
public:
    virtual ~PmifcOperations() = default;

    // Starts the scan thread over the first `trees.pmifc_tree_num` drives of `trees.pmifc_drive`:
    // it creates a tree per drive into `trees.pmifc_tree` (with its label) and posts 0x1006 to
    // `main` when all are read.
    virtual std::string create_pmback_tree(PmifcPort& main, PMIFC_TREES& trees) = 0;
    // Starts the thread that reads the index of the backup set in the backup drive into
    // `trees.pmifc_tree[0]`, to be restored to drive `drive`; posts 0x1006 when it is read, or
    // gives up with 0x100C (stage 5, operation 1) and 0x1011 (close the wait window).
    virtual std::string create_pmrest_tree(PmifcPort& main, PMIFC_TREES& trees, UCHAR drive) = 0;
    // Starts the backup of the selection of every tree of `trees`; the thread opens the progress
    // window (0x1013) and posts 0x1012 when it has ended normally.
    virtual std::string start_pmback(PmifcPort& main, PMIFC_TREES& trees) = 0;
    // Starts the restore of the selection of `trees.pmifc_tree[0]` to `trees.pmifc_drive[0]`.
    virtual std::string start_pmrest(PmifcPort& main, PMIFC_TREES& trees) = 0;
    // Starts the check of the selection of `trees.pmifc_tree[0]`, the set read by
    // create_pmrest_tree (opctl/pmverify.h): nothing is written; the thread opens the progress
    // window (0x1013) and posts 0x1012 at every end, after which pmverify_report holds what it
    // found.
    virtual std::string start_pmverify(PmifcPort& main, PMIFC_TREES& trees) = 0;
    // The report of the check that ended last; null when none has run. Read it while no thread
    // runs.
    virtual const PMVERIFY_REPORT* pmverify_report() const = 0;
    // Releases the restore session of the set that was read (a restore or check cancelled
    // before Start).
    virtual void end_pmrest() = 0;
    // The figures of `tree` in operation `operation` (PMIFC_OP_BACKUP, PMIFC_OP_RESTORE or
    // PMIFC_OP_VERIFY, whose figures are the restore engine's: bytes read count as written);
    // false when there are none.
    virtual bool get_pmifc_stats(SHORT operation, CCFILSET_HANDLE tree, PMIFC_STATS& stats) = 0;
};

}  // namespace opctl
