// The file set: the in-memory tree of one scanned drive or of one backup set read back from its
// index, with the selection state of every entry and the selection walk that fixes the order
// in which entries go to the media.
//
// A directory's children hang in one singly linked list, files and subdirectories intermixed,
// in insertion order (a tail pointer keeps appending constant-time). Every directory keeps
// counters of its selected children, and its own state (0 not, 1 fully, 2 partly selected)
// follows from them; a change travels up the tree until an ancestor's state stays the same.
// The walk hands out the selected entries directory group by directory group: first the
// selected children of the walk's root in list order, then the group of its first selected
// subdirectory, that subdirectory's own subdirectory groups (depth first), then the next
// subdirectory's group; the last entry of each group is marked (LastNodeFlag).
//
// Nodes, names, directory records and walk records live in the module heap; each node is one
// heap block holding the node, its directory record (directories only) and its name. A tree is
// freed only as a whole, through its root. Every function returning CCFILSET_RET gives 0 on
// success and one of the codes below otherwise.
//
// Threads: no locks. A tree is built by one thread, then its selection is changed by the user
// interface thread and walked by an operation thread, never at the same time. The module heap
// is shared by all trees, so trees are created and destroyed from one thread at a time.
#pragma once

#include "core/ccqueue.h"
#include "core/cvtime.h"
#include "platform/basetypes.h"

using CCFILSET_RET = ULONG;
inline constexpr CCFILSET_RET CCFILSET_RC_OK = 0;
inline constexpr CCFILSET_RET CCFILSET_RC_FAILED = 1;       // a dependent step failed
inline constexpr CCFILSET_RET CCFILSET_RC_NO_MEMORY = 2;    // heap or queue set-up, allocation
inline constexpr CCFILSET_RET CCFILSET_RC_NOT_DIR = 3;      // a directory was required
inline constexpr CCFILSET_RET CCFILSET_RC_IS_DIR = 4;       // a file was required
inline constexpr CCFILSET_RET CCFILSET_RC_NOT_INIT = 6;     // module not initialised
inline constexpr CCFILSET_RET CCFILSET_RC_NULL_HANDLE = 7;  // a NULL node handle was passed
inline constexpr CCFILSET_RET CCFILSET_RC_NOT_ROOT = 8;     // destruction of a non-root node
inline constexpr CCFILSET_RET CCFILSET_RC_QUEUE = 11;       // a queue or walk operation failed

// Values of a node's Selected field.
inline constexpr SHORT CCFILSET_NOT_SELECTED = 0;
inline constexpr SHORT CCFILSET_SELECTED = 1;
inline constexpr SHORT CCFILSET_PART_SELECTED = 2;  // directories only
// Results of the two summary functions only; never stored in Selected.
inline constexpr SHORT CCFILSET_NO_FILES = 9;
inline constexpr SHORT CCFILSET_NO_DIRS = 10;

// Name buffers of callers hold 300 bytes; longer names are refused at insertion.
inline constexpr ULONG CCFILSET_MAXNAME = 300;
// Smallest buffer ccfilset_build_complete_path accepts.
inline constexpr ULONG CCFILSET_MINPATHBUFFER = 261;

// The index entry a node of a restore tree stands for (owned by the floppy logical layer).
struct FDLOGIC_VOLENTRY;
using FDLOGIC_HVOLENTRY = FDLOGIC_VOLENTRY*;

struct CCFILSET_HANDLE_TYPE;
using CCFILSET_HANDLE = CCFILSET_HANDLE_TYPE*;
using PCCFILSET_HANDLE = CCFILSET_HANDLE*;

// The selection walk under way on a tree (module-private layout).
struct CCFILSET_WALK_TYPE;
using CCFILSET_WALK_HANDLE = CCFILSET_WALK_TYPE*;

// Directory information, owned by its directory node. Invariants: NumFiles and NumDirs count
// the file and directory nodes of the child list; FilesSelected <= NumFiles; DirsSelected +
// DirsPartSelected <= NumDirs; after every public operation the selection counters match the
// children's states.
struct CCFILSET_DIR_INFO_TYPE {
    ULONG NumDirs;
    ULONG NumFiles;
    ULONG FilesSelected;     // file children whose Selected is 1
    ULONG DirsSelected;      // subdirectories whose Selected is 1
    ULONG DirsPartSelected;  // subdirectories whose Selected is 2
    CCFILSET_HANDLE Files;   // head of the child list; NULL for an empty directory
    CCFILSET_HANDLE FilesTail;  // last node of the child list; meaningful while Files is not NULL
    BOOL LastDir;               // FALSE at creation; not used further
    // Work queue of node handles for the tree builders (subdirectories still to be filled);
    // created empty with the directory and left empty by a completed build.
    CCQUEUE_HANDLE Queue;
    // The walk started on this directory as the root of a walk; NULL when none is under way.
    CCFILSET_WALK_HANDLE Walk;
};
using CCFILSET_DIR_INFO_HANDLE = CCFILSET_DIR_INFO_TYPE*;

// One entry of a tree. A node is a directory exactly when DirInfo is not NULL. The root is a
// directory named by a single backslash with Parent and Next NULL.
struct CCFILSET_HANDLE_TYPE {
    PSZ Name;         // own name without path; stored in the node's block, never changed
    SHORT Selected;   // 0, 1 or 2; written only by the selection operations
    ULONG Attrib;     // 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory, 0x20 archived
    CVTIME_TIMESTAMP TimeCr;
    CVTIME_TIMESTAMP TimeRead;
    CVTIME_TIMESTAMP TimeWrite;  // the date filter compares against this one
    ULONG FileSize;
    ULONG FileAlloc;
    ULONG Xattrib;  // size of the complete EA list; stored and refreshed, not interpreted
    CCFILSET_HANDLE Next;    // next sibling; NULL at the end of the list
    CCFILSET_HANDLE Parent;  // NULL only for the root
    CCFILSET_DIR_INFO_HANDLE DirInfo;
    BOOL LastNodeFlag;   // set by the walk: TRUE when handed out as the last of its group
    BOOL LastEntryFlag;  // FALSE; nothing sets it
    FDLOGIC_HVOLENTRY CurrentEntry;  // restore trees: the index entry; NULL for drive trees
    ULONG FileState;                 // restore trees: the entry's state; 0 drive trees, root 1
    // A symbolic link (a file node): a drive tree's link is recorded with its target, never
    // followed; a restore tree's entry has a target among the set's extension records.
    BOOL IsLink;
    // A FIFO or device node (a file node), recorded and restored the way a link is.
    BOOL IsNode;
};

// ---- Module set-up ------------------------------------------------------------------------

// Creates the module heap of `heapsize` bytes and the queue module (4,000,000 bytes). 0; 2 when
// either cannot be set up (also when the module is already initialised; nothing changes then).
CCFILSET_RET init_ccfilset(ULONG heapsize);
// Releases the heap (every tree with it) and the queue module. 0; 6 not initialised; 2 when a
// release fails.
CCFILSET_RET deinit_ccfilset();
// Bytes handed out and returned by the module heap since init_ccfilset. 0; 6 not initialised.
CCFILSET_RET get_ccfilset_heap_stats(PULONG alloccount, PULONG freecount);

// ---- Trees ---------------------------------------------------------------------------------

// Creates a root (name "\", FileState 1, everything else 0, empty child list and queue).
// 0; 6 not initialised; 2 allocation failed; 11 the queue could not be created.
CCFILSET_RET create_ccfilset_dirtree(PCCFILSET_HANDLE tree_handle);
// Frees the whole tree below and including the root `dir_node`, with any walk left on it.
// 0; 7 NULL; 8 not a root; 1 a free failed; 11 the root's queue could not be released.
CCFILSET_RET destroy_ccfilset_dirtree(CCFILSET_HANDLE dir_node);

// Append a file (directory) node named `name` at the end of `dir_handle`'s child list and
// return it through `file_handle`. The node is unselected; the parent's selection state and
// counters are not touched. 0; 7 `dir_handle` NULL; 3 it is a file; 1 `name` NULL or of
// CCFILSET_MAXNAME bytes or more; 2 allocation failed; 11 (directories) queue creation failed.
// A failed insertion leaves the tree unchanged.
CCFILSET_RET insert_ccfilset_file(CCFILSET_HANDLE dir_handle, PCSZ name, ULONG attrib,
                                  CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                                  CVTIME_TIMESTAMP write_time, ULONG FileSize, ULONG FileAlloc,
                                  ULONG xattrib, FDLOGIC_HVOLENTRY CurrentEntry, ULONG FileState,
                                  PCCFILSET_HANDLE file_handle);
CCFILSET_RET insert_ccfilset_dir(CCFILSET_HANDLE dir_handle, PCSZ name, ULONG attrib,
                                 CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                                 CVTIME_TIMESTAMP write_time, ULONG FileSize, ULONG FileAlloc,
                                 ULONG xattrib, FDLOGIC_HVOLENTRY CurrentEntry, ULONG FileState,
                                 PCCFILSET_HANDLE file_handle);

// ---- Accessors (7 for a NULL node, else 0 unless stated) ------------------------------------

// Copies the name into `name` (CCFILSET_MAXNAME bytes always suffice) and returns the fields;
// `selected` is Selected widened, `directory` whether the node is a directory. `xattrib` is
// left untouched. Output pointers that are NULL are skipped.
CCFILSET_RET get_ccfilset_file_info(CCFILSET_HANDLE file_handle, PSZ name, PULONG attrib,
                                    CVTIME_PTIMESTAMP create_time, CVTIME_PTIMESTAMP read_time,
                                    CVTIME_PTIMESTAMP write_time, PULONG FileSize,
                                    PULONG FileAlloc, PULONG xattrib, LONG* selected,
                                    PBOOL directory, FDLOGIC_HVOLENTRY* CurrentEntry,
                                    PULONG FileState, PCCFILSET_HANDLE parent);
CCFILSET_RET get_ccfilset_file_name(CCFILSET_HANDLE file_handle, PSZ name);
CCFILSET_RET get_ccfilset_file_attrib(CCFILSET_HANDLE file_handle, PULONG attrib);
CCFILSET_RET get_ccfilset_file_size(CCFILSET_HANDLE file_handle, PULONG size);
CCFILSET_RET get_ccfilset_write_date(CCFILSET_HANDLE file_handle, CVTIME_PTIMESTAMP WrTime);
CCFILSET_RET get_ccfilset_current_entry(CCFILSET_HANDLE file_handle,
                                        FDLOGIC_HVOLENTRY* CurrentEntry);
CCFILSET_RET get_ccfilset_parent(CCFILSET_HANDLE file_handle, PCCFILSET_HANDLE parent);
CCFILSET_RET get_ccfilset_file_select(CCFILSET_HANDLE file_handle, LONG* selected);
CCFILSET_RET is_ccfilset_dir(CCFILSET_HANDLE file_handle, PBOOL isdir);
// LastNodeFlag and LastEntryFlag.
CCFILSET_RET get_ccfilset_islastdir(CCFILSET_HANDLE file_handle, PBOOL IsLastDir,
                                    PBOOL IsLastEntry);
// TRUE when the directory's child list is empty; 3 for a file.
CCFILSET_RET ccfilset_is_empty_dir(CCFILSET_HANDLE dir_handle, PBOOL is_empty);
// The head of the child list (NULL for an empty directory); 3 for a file. With
// find_ccfilset_next this lists a directory:
//   for (find_ccfilset_first(dir, &h); h != NULL; find_ccfilset_next(&h)) ...
CCFILSET_RET find_ccfilset_first(CCFILSET_HANDLE dir_handle, PCCFILSET_HANDLE file_handle);
// Replaces *file_handle by its next sibling (NULL at the end); 7 when the pointer or the
// handle it holds is NULL.
CCFILSET_RET find_ccfilset_next(PCCFILSET_HANDLE file_handle);
// Overwrites attribute, the three timestamps, size, allocation and EA size.
CCFILSET_RET update_ccfilset_node_info(CCFILSET_HANDLE file_handle, ULONG attrib,
                                       CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                                       CVTIME_TIMESTAMP write_time, ULONG FileSize,
                                       ULONG FileAlloc, ULONG xattrib);

// Writes the node's path from the root into `buff`: "\" for the root, "\DIR" for a
// first-level directory, "\DIR\SUB\FILE.EXT" below; no drive letter, no trailing backslash.
// Callers pass `level` 0 and get the rest of the buffer cleared to zero bytes. A `level` above
// 0 appends the path with a trailing backslash (none after the root) to the text already in
// `buff`, as for a directory on the way. A NULL node gives the empty text. 1 when `buff_length`
// is below CCFILSET_MINPATHBUFFER (level 0) or the text does not fit `buff_length` bytes with
// its terminating zero; the buffer is left untouched then. Never writes past `buff_length`.
CCFILSET_RET ccfilset_build_complete_path(CCFILSET_HANDLE handle, PSZ buff, ULONG buff_length,
                                          ULONG level);

// ---- Selection --------------------------------------------------------------------------------
//
// A filter is a name pattern (`name`/`wild`, NULL for none) with a date: with `on_after` 1 an
// entry passes when its TimeWrite is at or after `time`, with 0 when it is before it; the
// comparison is unsigned on the timestamp values. Without a pattern the date is not tested
// either. The name test is ccfilset_compare_names.

// Selects every entry below `node` that passes the filter, child by child in list order; an
// empty directory is itself tested and selected. A fully selected directory is left as it is.
// 0; 7 NULL; 3 a file; 1 a step below failed (also a bad `on_after` with a pattern).
CCFILSET_RET select_ccfilset_dir(CCFILSET_HANDLE node, PCSZ name, CVTIME_TIMESTAMP time,
                                 USHORT on_after);
// Deselects a directory and everything below it. 0; 7 NULL; 3 a file; 1 a step failed.
CCFILSET_RET deselect_ccfilset_dir(CCFILSET_HANDLE node);
// Selects one file if it passes the filter; an entry that fails it stays unselected (0).
// 0; 7 NULL; 4 a directory; 1 `wild` given with `on_after` neither 0 nor 1, or propagation
// failed.
CCFILSET_RET select_ccfilset_file(CCFILSET_HANDLE file, PCSZ wild, CVTIME_TIMESTAMP time,
                                  USHORT on_after);
CCFILSET_RET deselect_ccfilset_file(CCFILSET_HANDLE file);

// Recomputes a directory's state from its counters and passes a change up to the root.
// 0 (also for NULL); 3 a file; 1 propagation failed.
CCFILSET_RET ccfilset_update_dir_node(CCFILSET_HANDLE dir);
// Summary of the file children: 9 none, 1 all selected, 0 none selected, 2 otherwise.
// NULL or a file node counts as a directory without children.
SHORT ccfilset_file_state(CCFILSET_HANDLE dir);
// Summary of the subdirectories: 10 none, 1 all fully selected, 0 none selected or partly
// selected, 2 otherwise.
SHORT ccfilset_dir_state(CCFILSET_HANDLE dir);
// Adjusts `dir`'s counters for one subdirectory that changed from `prev_select_state` to
// `new_select_state`, then recomputes `dir`. 0 for NULL or equal states; 1 `dir` is a file or
// the recomputation failed.
CCFILSET_RET ccfilset_set_gparent_dir_state(CCFILSET_HANDLE dir, SHORT prev_select_state,
                                            SHORT new_select_state);
// TRUE when `file_name` matches `wildcard`, case-insensitively for a-z. "*" and "*.*" match
// everything; "?" matches one character, or none at the end of the name; "*" matches greedily
// and only the last star is retried; a pattern ending in "." matches a name without
// extension. Neither string is changed.
BOOL ccfilset_compare_names(PCSZ wildcard, PCSZ file_name);
// Counts the selection at and below `node`: selected files, fully and partly selected
// directories (unselected directories are not entered) and the FileSize of every counted node.
// The outputs are set to 0 first. 0; 7 NULL.
CCFILSET_RET ccfilset_get_select_stats(CCFILSET_HANDLE node, PULONG num_files,
                                       PULONG num_dirs_full, PULONG num_dirs_part,
                                       PULONG total_bytes);
// The worker: adds the counts of the sibling list that starts at `node` (NULL: an empty list)
// and of everything selected below it to the outputs. 0.
CCFILSET_RET ccfilset_get_select_stats_main(CCFILSET_HANDLE node, PULONG num_files,
                                            PULONG num_dirs_full, PULONG num_dirs_part,
                                            PULONG total_bytes);

// ---- Selection walk -------------------------------------------------------------------------
//
// The engine's loop:
//   find_ccfilset_first_selected_preorder(root, &node);
//   while (node != NULL) { ...process node...; find_ccfilset_next_selected_preorder(root, &node); }
// One walk per tree at a time: starting a walk discards what an unfinished one left. The
// walk's entries are fixed when it starts (entries selected later are not handed out), and
// the group of the walk's root is opened at once. A later group is opened when the walk
// reaches it; entries deselected by then are left out of it, and a directory left out takes
// its own groups with it. A group whose directory was already handed out is handed out as
// built even if everything in it was deselected since, so that every directory entry with
// children is followed by its group. The tree must not grow while a walk is under way.

// Builds the walk over the tree below `tree_handle` and returns its first entry (NULL when
// nothing is selected). 0; 7 NULL; 3 a file; 11 the walk could not be built.
CCFILSET_RET find_ccfilset_first_selected_preorder(CCFILSET_HANDLE tree_handle,
                                                   PCCFILSET_HANDLE first_selected);
// The next entry of the walk, NULL when it is complete (the walk's memory is released then).
// Sets the entry's LastNodeFlag. 0 (also with NULL); 7 NULL; 3 a file.
CCFILSET_RET find_ccfilset_next_selected_preorder(CCFILSET_HANDLE tree_handle,
                                                  PCCFILSET_HANDLE next_selected);
// Appends to the walk kept on `walk_root` the group of the child list starting at `node` and
// the groups of everything selected below it (an empty list adds nothing). 0; 7 `walk_root`
// NULL; 3 `walk_root` a file; 11 the walk's memory ran out.
CCFILSET_RET ccfilset_build_traversal_struct(CCFILSET_HANDLE node, CCFILSET_HANDLE walk_root);
