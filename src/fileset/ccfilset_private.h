// Shared between the files of the file-set module only: the module heap and the walk's
// release, which tree destruction needs.
#pragma once

#include "core/memmgr.h"
#include "fileset/ccfilset.h"

extern MEMMGR_HEAP CCFILSET_HEAP;
extern BOOL CcfilsetInitCalled;

// Frees the walk kept on a directory, if any, and clears its Walk. 0, or 1 when a free failed.
CCFILSET_RET ccfilset_release_walk(CCFILSET_DIR_INFO_HANDLE dir_info);
