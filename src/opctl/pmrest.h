// The restore threads: the tree build that asks for the last disk of the set (an image-set
// folder inserts it by itself), opens the restore session and reads the set's index into a
// file-set tree; the restore operation thread that restores the selection of that tree item by
// item through the evaluation; and the close that releases a session the user abandoned.
//
// A restore never creates a disk while it looks for one (reading an image set never does), and
// data placed on a disk beyond the set's last one is damage of its item (the engine reports it
// corrupted): nobody is asked for a disk that cannot exist.
//
// Threads: each body runs on its own worker thread started by PmifcThreads, one at a time; the
// session opened by the tree build is used by the operation thread or the close after it.
#pragma once

#include "opctl/pmthreads.h"
#include "restore/ccrest.h"

namespace opctl {

// The tree build: the set in the backup drive into run.trees->pmifc_tree[0], for a restore to
// drive `drive`; the session goes to `handle`. Posts 0x1006 when the tree is read; when the set
// was not opened (Cancel, no set) it closes what it opened and posts 0x1011 (0), 0x100C (5, 1)
// and 0x1013 (0). Fatal errors: (16, 0x30001) 0x1006 that cannot be posted, (11, 0x30002) a build
// that failed without an abort, (11, 0x30003) a tree that cannot be destroyed, (16, 0x30004) one
// that cannot be created.
void build_pmrest_tree(PMIFC_RUN& run, UCHAR drive, CCREST_HREST& handle);

// The restore of the selection of run.trees->pmifc_tree[0] with session `handle`, which it
// closes at the end. Posts 0x1013 for the progress window and 0x1012 at the end (0x1003 with
// mp1 1 as well when the user confirmed a cancel).
void start_pmrest_thread(PMIFC_RUN& run, CCREST_HREST& handle);

// Closes `handle` if there is one (repeating the close while the evaluation asks) and sets it
// null.
void end_pmrest_thread(CCREST_HREST& handle);

}  // namespace opctl
