// The tree: module set-up, node blocks, insertion, destruction, accessors and paths.
#include "fileset/ccfilset.h"

#include <cstring>

#include "core/ccqueue.h"
#include "core/memmgr.h"
#include "fileset/ccfilset_private.h"

// The heap from which every node block is carved. init_ccfilset creates it and deinit_ccfilset
// releases it.
MEMMGR_HEAP CCFILSET_HEAP;
// Guards both init and deinit. A second init is refused with CCFILSET_RC_NO_MEMORY instead of
// being accepted.
BOOL CcfilsetInitCalled = FALSE;

namespace {

// The queue module's heap is created together with the node heap, because every directory node
// owns a queue.
constexpr ULONG kQueueHeapSize = CCQUEUE_HEAP_SIZE;
constexpr char kRootName[] = "\\";

// Only the first two characters are compared, so any node named exactly "\" is treated as the root
// when separators are placed.
bool is_root_name(PCSZ name) { return name[0] == '\\' && name[1] == '\0'; }

// One heap block per node: the node, then the directory record of a directory, then the name
// with its terminating zero. Asking for exactly this keeps a file node with an 8-character name
// at 97 bytes.
ULONG node_block_size(bool is_dir, std::size_t name_length) {
    // free_node recomputes this size from DirInfo and the stored name. A node's name and whether
    // it is a directory must therefore never change after allocation, or the free would pass the
    // wrong size.
    return static_cast<ULONG>(sizeof(CCFILSET_HANDLE_TYPE) +
                              (is_dir ? sizeof(CCFILSET_DIR_INFO_TYPE) : 0) + name_length + 1);
}

// Allocates and fills a node with its directory record and queue; links nothing.
CCFILSET_RET new_node(PCSZ name, bool is_dir, CCFILSET_HANDLE* out) {
    const std::size_t length = std::strlen(name);
    PBYTE bytes = memmgr_bytes(node_block_size(is_dir, length), &CCFILSET_HEAP);
    if (bytes == nullptr) return CCFILSET_RC_NO_MEMORY;
    auto* node = reinterpret_cast<CCFILSET_HANDLE>(bytes);
    CCFILSET_DIR_INFO_HANDLE dir_info = nullptr;
    // The name sits right after the node struct. In a directory it sits after the directory
    // record, giving the layout [node][dir record][name\0].
    PSZ stored_name = reinterpret_cast<PSZ>(bytes + sizeof(CCFILSET_HANDLE_TYPE));
    if (is_dir) {
        dir_info = reinterpret_cast<CCFILSET_DIR_INFO_HANDLE>(stored_name);
        stored_name += sizeof(CCFILSET_DIR_INFO_TYPE);
        *dir_info = CCFILSET_DIR_INFO_TYPE{};
        dir_info->LastDir = FALSE;
        // When the queue cannot be created, the block is returned with the same computed size, so
        // nothing stays allocated.
        if (ccqueue_create_queue(&dir_info->Queue) != CCQUEUE_OK) {
            memmgr_free_bytes(bytes, node_block_size(is_dir, length), &CCFILSET_HEAP);
            return CCFILSET_RC_QUEUE;
        }
    }
    std::memcpy(stored_name, name, length + 1);
    *node = CCFILSET_HANDLE_TYPE{};
    node->Name = stored_name;
    node->Selected = CCFILSET_NOT_SELECTED;
    node->DirInfo = dir_info;
    node->LastNodeFlag = FALSE;
    node->LastEntryFlag = FALSE;
    *out = node;
    return CCFILSET_RC_OK;
}

// Releases one node whose children are gone: its walk, its queue and its block.
CCFILSET_RET free_node(CCFILSET_HANDLE node) {
    const bool is_dir = node->DirInfo != nullptr;
    if (is_dir) {
        // The walk is released before the queue is destroyed. If either step fails, the block is
        // not freed.
        if (ccfilset_release_walk(node->DirInfo) != CCFILSET_RC_OK) return CCFILSET_RC_FAILED;
        if (ccqueue_destroy_queue(node->DirInfo->Queue) != CCQUEUE_OK) return CCFILSET_RC_QUEUE;
    }
    const ULONG size = node_block_size(is_dir, std::strlen(node->Name));
    if (memmgr_free_bytes(node, size, &CCFILSET_HEAP) != MEMMGR_OK) return CCFILSET_RC_FAILED;
    return CCFILSET_RC_OK;
}

CCFILSET_RET insert_node(CCFILSET_HANDLE dir_handle, PCSZ name, bool is_dir, ULONG attrib,
                         CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                         CVTIME_TIMESTAMP write_time, ULONG FileSize, ULONG FileAlloc,
                         ULONG xattrib, FDLOGIC_HVOLENTRY CurrentEntry, ULONG FileState,
                         PCCFILSET_HANDLE file_handle) {
    if (dir_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    CCFILSET_DIR_INFO_HANDLE parent_info = dir_handle->DirInfo;
    if (parent_info == nullptr) return CCFILSET_RC_NOT_DIR;
    // Callers copy names into 300-byte buffers; a longer name could never be read back safely.
    if (name == nullptr || std::strlen(name) >= CCFILSET_MAXNAME) return CCFILSET_RC_FAILED;

    CCFILSET_HANDLE node = nullptr;
    // Failures from new_node (no memory, queue) are passed back unchanged.
    if (const CCFILSET_RET rc = new_node(name, is_dir, &node); rc != CCFILSET_RC_OK) return rc;
    node->Parent = dir_handle;
    node->Attrib = attrib;
    node->TimeCr = create_time;
    node->TimeRead = read_time;
    node->TimeWrite = write_time;
    node->FileSize = FileSize;
    node->FileAlloc = FileAlloc;
    node->Xattrib = xattrib;
    node->CurrentEntry = CurrentEntry;
    node->FileState = FileState;

    // Children are appended at FilesTail, so a listing returns them in insertion order without
    // walking the list. Next of the new node is already null from new_node.
    if (parent_info->Files == nullptr) {
        parent_info->Files = node;
    } else {
        parent_info->FilesTail->Next = node;
    }
    parent_info->FilesTail = node;
    // Directories and files are counted separately.
    if (is_dir) {
        ++parent_info->NumDirs;
    } else {
        ++parent_info->NumFiles;
    }
    // The new handle is optional output; the node is linked into the tree either way.
    if (file_handle != nullptr) *file_handle = node;
    return CCFILSET_RC_OK;
}

}  // namespace

CCFILSET_RET init_ccfilset(ULONG heapsize) {
    if (CcfilsetInitCalled) return CCFILSET_RC_NO_MEMORY;
    if (init_memmgr(heapsize, &CCFILSET_HEAP) != MEMMGR_OK) return CCFILSET_RC_NO_MEMORY;
    // When the queue module fails to start, the node heap is released again so that a later init
    // can retry from scratch.
    if (init_ccqueue(kQueueHeapSize) != CCQUEUE_OK) {
        deinit_memmgr(&CCFILSET_HEAP);
        return CCFILSET_RC_NO_MEMORY;
    }
    CcfilsetInitCalled = TRUE;
    return CCFILSET_RC_OK;
}

CCFILSET_RET deinit_ccfilset() {
    if (!CcfilsetInitCalled) return CCFILSET_RC_NOT_INIT;
    // When the heap cannot be released, the flag stays TRUE and the queue module is left running.
    // Once the flag is cleared, a queue deinit failure still returns NO_MEMORY even though the
    // module now counts as uninitialised.
    if (deinit_memmgr(&CCFILSET_HEAP) != MEMMGR_OK) return CCFILSET_RC_NO_MEMORY;
    CcfilsetInitCalled = FALSE;
    if (deinit_ccqueue() != CCQUEUE_OK) return CCFILSET_RC_NO_MEMORY;
    return CCFILSET_RC_OK;
}

CCFILSET_RET get_ccfilset_heap_stats(PULONG alloccount, PULONG freecount) {
    if (!CcfilsetInitCalled) return CCFILSET_RC_NOT_INIT;
    // Counts come from the node heap only, not the queue heap.
    if (get_memmgr_stats(alloccount, freecount, &CCFILSET_HEAP) != MEMMGR_OK) {
        return CCFILSET_RC_FAILED;
    }
    return CCFILSET_RC_OK;
}

CCFILSET_RET create_ccfilset_dirtree(PCCFILSET_HANDLE tree_handle) {
    if (!CcfilsetInitCalled) return CCFILSET_RC_NOT_INIT;
    if (tree_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    CCFILSET_HANDLE root = nullptr;
    // The root gets no Parent. destroy_ccfilset_dirtree relies on that to accept it, and path
    // building relies on it to stop.
    if (const CCFILSET_RET rc = new_node(kRootName, true, &root); rc != CCFILSET_RC_OK) return rc;
    // The root's FileState is fixed at 1, while inserted nodes take theirs from the caller.
    root->FileState = 1;
    *tree_handle = root;
    return CCFILSET_RC_OK;
}

CCFILSET_RET destroy_ccfilset_dirtree(CCFILSET_HANDLE dir_node) {
    if (dir_node == nullptr) return CCFILSET_RC_NULL_HANDLE;
    // Only a root may be destroyed, so a subtree cannot be released on its own.
    if (dir_node->Parent != nullptr) return CCFILSET_RC_NOT_ROOT;
    if (dir_node->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    // Depth first without recursion or a stack: a directory hands its first child down and
    // drops it from its list, and a node without children left is freed on the way back up.
    // A directory of a hundred thousand entries must not cost a hundred thousand frames.
    CCFILSET_HANDLE node = dir_node;
    // Trace for root R with children A (a directory holding x) and B. A is unlinked and visited,
    // then x; x is freed and the loop returns to A. A now has no children and is freed, returning
    // to R. B is unlinked, freed, and the loop returns to R, which is freed and the function
    // returns OK.
    for (;;) {
        CCFILSET_DIR_INFO_HANDLE info = node->DirInfo;
        if (info != nullptr && info->Files != nullptr) {
            CCFILSET_HANDLE child = info->Files;
            info->Files = child->Next;
            node = child;
            continue;
        }
        // Parent must be read before free_node, since the node's block goes back to the heap.
        CCFILSET_HANDLE parent = node->Parent;
        const CCFILSET_RET rc = free_node(node);
        if (rc != CCFILSET_RC_OK) {
            // A queue failure is reported as such only for the node passed in. Any other failure,
            // or a queue failure below it, becomes CCFILSET_RC_FAILED, and the tree is left partly
            // freed.
            return (rc == CCFILSET_RC_QUEUE && node == dir_node) ? CCFILSET_RC_QUEUE
                                                                 : CCFILSET_RC_FAILED;
        }
        if (node == dir_node) return CCFILSET_RC_OK;
        node = parent;
    }
}

CCFILSET_RET insert_ccfilset_file(CCFILSET_HANDLE dir_handle, PCSZ name, ULONG attrib,
                                  CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                                  CVTIME_TIMESTAMP write_time, ULONG FileSize, ULONG FileAlloc,
                                  ULONG xattrib, FDLOGIC_HVOLENTRY CurrentEntry, ULONG FileState,
                                  PCCFILSET_HANDLE file_handle) {
    // A thin wrapper; the file and directory inserts differ only in the is_dir flag passed down.
    return insert_node(dir_handle, name, false, attrib, create_time, read_time, write_time,
                       FileSize, FileAlloc, xattrib, CurrentEntry, FileState, file_handle);
}

CCFILSET_RET insert_ccfilset_dir(CCFILSET_HANDLE dir_handle, PCSZ name, ULONG attrib,
                                 CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                                 CVTIME_TIMESTAMP write_time, ULONG FileSize, ULONG FileAlloc,
                                 ULONG xattrib, FDLOGIC_HVOLENTRY CurrentEntry, ULONG FileState,
                                 PCCFILSET_HANDLE file_handle) {
    return insert_node(dir_handle, name, true, attrib, create_time, read_time, write_time,
                       FileSize, FileAlloc, xattrib, CurrentEntry, FileState, file_handle);
}

// ---- Accessors ------------------------------------------------------------------------------

CCFILSET_RET get_ccfilset_file_info(CCFILSET_HANDLE file_handle, PSZ name, PULONG attrib,
                                    CVTIME_PTIMESTAMP create_time, CVTIME_PTIMESTAMP read_time,
                                    CVTIME_PTIMESTAMP write_time, PULONG FileSize,
                                    PULONG FileAlloc, PULONG /*xattrib*/, LONG* selected,
                                    PBOOL directory, FDLOGIC_HVOLENTRY* CurrentEntry,
                                    PULONG FileState, PCCFILSET_HANDLE parent) {
    // Every output pointer is optional. The xattrib output is never written.
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    // `name` must hold the stored name. Inserts keep names shorter than CCFILSET_MAXNAME.
    if (name != nullptr) std::strcpy(name, file_handle->Name);
    if (attrib != nullptr) *attrib = file_handle->Attrib;
    if (create_time != nullptr) *create_time = file_handle->TimeCr;
    if (read_time != nullptr) *read_time = file_handle->TimeRead;
    if (write_time != nullptr) *write_time = file_handle->TimeWrite;
    if (FileSize != nullptr) *FileSize = file_handle->FileSize;
    if (FileAlloc != nullptr) *FileAlloc = file_handle->FileAlloc;
    if (selected != nullptr) *selected = file_handle->Selected;
    if (directory != nullptr) *directory = file_handle->DirInfo != nullptr ? TRUE : FALSE;
    if (CurrentEntry != nullptr) *CurrentEntry = file_handle->CurrentEntry;
    if (FileState != nullptr) *FileState = file_handle->FileState;
    if (parent != nullptr) *parent = file_handle->Parent;
    return CCFILSET_RC_OK;
}

CCFILSET_RET get_ccfilset_file_name(CCFILSET_HANDLE file_handle, PSZ name) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    // Unlike get_ccfilset_file_info, `name` must not be null here, because only the handle is
    // checked.
    std::strcpy(name, file_handle->Name);
    return CCFILSET_RC_OK;
}

// This and the other single-field getters check only the handle, so the output pointer must be
// non-null.
CCFILSET_RET get_ccfilset_file_attrib(CCFILSET_HANDLE file_handle, PULONG attrib) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *attrib = file_handle->Attrib;
    return CCFILSET_RC_OK;
}

CCFILSET_RET get_ccfilset_file_size(CCFILSET_HANDLE file_handle, PULONG size) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *size = file_handle->FileSize;
    return CCFILSET_RC_OK;
}

CCFILSET_RET get_ccfilset_write_date(CCFILSET_HANDLE file_handle, CVTIME_PTIMESTAMP WrTime) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *WrTime = file_handle->TimeWrite;
    return CCFILSET_RC_OK;
}

CCFILSET_RET get_ccfilset_current_entry(CCFILSET_HANDLE file_handle,
                                        FDLOGIC_HVOLENTRY* CurrentEntry) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *CurrentEntry = file_handle->CurrentEntry;
    return CCFILSET_RC_OK;
}

CCFILSET_RET get_ccfilset_parent(CCFILSET_HANDLE file_handle, PCCFILSET_HANDLE parent) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *parent = file_handle->Parent;
    return CCFILSET_RC_OK;
}

CCFILSET_RET get_ccfilset_file_select(CCFILSET_HANDLE file_handle, LONG* selected) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *selected = file_handle->Selected;
    return CCFILSET_RC_OK;
}

CCFILSET_RET is_ccfilset_dir(CCFILSET_HANDLE file_handle, PBOOL isdir) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *isdir = file_handle->DirInfo != nullptr ? TRUE : FALSE;
    return CCFILSET_RC_OK;
}

// new_node sets both flags to FALSE.
CCFILSET_RET get_ccfilset_islastdir(CCFILSET_HANDLE file_handle, PBOOL IsLastDir,
                                    PBOOL IsLastEntry) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *IsLastDir = file_handle->LastNodeFlag;
    *IsLastEntry = file_handle->LastEntryFlag;
    return CCFILSET_RC_OK;
}

// A directory counts as empty when its child list is empty; NumFiles and NumDirs are not
// consulted.
CCFILSET_RET ccfilset_is_empty_dir(CCFILSET_HANDLE dir_handle, PBOOL is_empty) {
    if (dir_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (dir_handle->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    *is_empty = dir_handle->DirInfo->Files == nullptr ? TRUE : FALSE;
    return CCFILSET_RC_OK;
}

// An empty directory hands back null.
CCFILSET_RET find_ccfilset_first(CCFILSET_HANDLE dir_handle, PCCFILSET_HANDLE file_handle) {
    if (dir_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (dir_handle->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    *file_handle = dir_handle->DirInfo->Files;
    return CCFILSET_RC_OK;
}

// After the last child the handle becomes null, and a further call then returns
// CCFILSET_RC_NULL_HANDLE.
CCFILSET_RET find_ccfilset_next(PCCFILSET_HANDLE file_handle) {
    if (file_handle == nullptr || *file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *file_handle = (*file_handle)->Next;
    return CCFILSET_RC_OK;
}

// Name, selection, parent, CurrentEntry and FileState are left untouched.
CCFILSET_RET update_ccfilset_node_info(CCFILSET_HANDLE file_handle, ULONG attrib,
                                       CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                                       CVTIME_TIMESTAMP write_time, ULONG FileSize,
                                       ULONG FileAlloc, ULONG xattrib) {
    if (file_handle == nullptr) return CCFILSET_RC_NULL_HANDLE;
    file_handle->Attrib = attrib;
    file_handle->TimeCr = create_time;
    file_handle->TimeRead = read_time;
    file_handle->TimeWrite = write_time;
    file_handle->FileSize = FileSize;
    file_handle->FileAlloc = FileAlloc;
    file_handle->Xattrib = xattrib;
    return CCFILSET_RC_OK;
}

// ---- Paths ------------------------------------------------------------------------------------

CCFILSET_RET ccfilset_build_complete_path(CCFILSET_HANDLE handle, PSZ buff, ULONG buff_length,
                                          ULONG level) {
    if (buff == nullptr) return CCFILSET_RC_FAILED;
    std::size_t start = 0;
    // Level 0 writes a fresh path and needs at least CCFILSET_MINPATHBUFFER bytes. A higher level
    // appends after the text already in `buff`, which must end with a zero inside buff_length.
    if (level == 0) {
        if (buff_length < CCFILSET_MINPATHBUFFER) return CCFILSET_RC_FAILED;
    } else {
        start = strnlen(buff, buff_length);
        if (start == buff_length) return CCFILSET_RC_FAILED;
    }

    // Every node on the way contributes its name, and a backslash after it unless it is the
    // root or the node asked for (which gets one too above level 0).
    auto separator_after = [&](CCFILSET_HANDLE node) {
        // Example: at level 0, the file FILE.TXT in DIR under the root gives "\DIR\FILE.TXT". At
        // level 1 the same node gives "\DIR\FILE.TXT\", appended after the existing text.
        return (node != handle || level > 0) && !is_root_name(node->Name);
    };
    // The first pass only measures, so a path that does not fit fails before any byte is written.
    std::size_t length = 0;
    for (CCFILSET_HANDLE node = handle; node != nullptr; node = node->Parent) {
        length += std::strlen(node->Name) + (separator_after(node) ? 1 : 0);
        // The >= comparison keeps a byte free for the terminating zero. With the example above,
        // the length is 8 + 4 + 1 = 13, so start + 13 must be below buff_length.
        if (start + length >= buff_length) return CCFILSET_RC_FAILED;
    }

    // Filled from the end, so the path is written once, without recursion.
    std::size_t position = start + length;
    buff[position] = '\0';
    // The walk goes from the node up to the root, so each name is placed in front of the text
    // already written, ending at position `start`.
    for (CCFILSET_HANDLE node = handle; node != nullptr; node = node->Parent) {
        if (separator_after(node)) buff[--position] = '\\';
        const std::size_t name_length = std::strlen(node->Name);
        position -= name_length;
        std::memcpy(buff + position, node->Name, name_length);
    }
    if (level == 0) {
        // Only at level 0, the rest of the buffer after the terminator is zeroed. The earlier
        // check guarantees start + length + 1 does not exceed buff_length, so the count cannot go
        // negative.
        std::memset(buff + start + length + 1, 0, buff_length - (start + length + 1));
    }
    return CCFILSET_RC_OK;
}
