// The backup threads: the scan that reads the chosen drives into file-set trees, and the backup
// operation thread that writes the selection of each tree to a backup set, drive after drive:
// it asks for the first floppy (an image-set folder inserts it by itself), checks it and formats
// it if need be, starts an engine session and drives it entry by entry through the evaluation.
//
// Threads: each body runs on its own worker thread started by PmifcThreads, one at a time; they
// reach the front end only through the run's port and the message services.
#pragma once

#include "backup/ccback.h"
#include "opctl/pmthreads.h"

namespace opctl {

// The scan: a tree per drive of run.trees (pmifc_drive, pmifc_tree_num) into pmifc_tree, then
// 0x1006; the drives whose scan failed are named in one box afterwards (their slots stay null).
// After an abort every tree made is destroyed and nothing is posted. Fatal errors: (11, 0x20001)
// a drive that cannot be made the default, (11, 0x20002) a tree that cannot be created, (11,
// 0x20003) one that cannot be destroyed, (16, 0x20004) 0x1006 that cannot be posted.
void build_pmback_tree(PMIFC_RUN& run);

// The backup of the selection of every tree of run.trees. Trees without a selection (or
// without a tree) are passed over; when no tree has one, "No files are selected for backup." is
// shown and no disk is asked for or written. Posts 0x1013 (the progress window of the tree being
// backed up) and, at the end, 0x1012 when it finished or 0x1003 (mp1 1) when it did not.
void start_pmback_thread(PMIFC_RUN& run);

}  // namespace opctl
