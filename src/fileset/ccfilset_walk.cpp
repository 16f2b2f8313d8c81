// The selection walk. The groups are kept as one array of node handles in the module heap,
// each group's entries followed by a NULL handle, instead of a queue element per entry: a
// million selected entries cost 8 MB here, where queues of copied handles would overflow the
// 4 MB queue heap at about a hundred thousand.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/memmgr.h"
#include "fileset/ccfilset.h"
#include "fileset/ccfilset_private.h"

// A growable array of node handles in the module heap.
struct HandleArray {
    CCFILSET_HANDLE* Items;
    ULONG Capacity;
    ULONG Count;
};

struct CCFILSET_WALK_TYPE {
    HandleArray Entries;  // the groups in walk order, each ended by a NULL handle
    ULONG Next;           // next handle to hand out, or the start of the next group to open
    ULONG GroupEnd;       // end of the open group's entries
    ULONG GroupStop;      // index of the NULL that ends the open group
    BOOL GroupOpen;
    // Directories left out when their parent's group was opened, whose groups are still
    // ahead; the next one in walk order on top.
    HandleArray Dropped;
    CCFILSET_HANDLE SkipRoot;  // the left-out directory whose groups are being skipped
};

namespace {

constexpr ULONG kMinCapacity = 64;
constexpr ULONG kMaxCapacity = std::numeric_limits<ULONG>::max() / sizeof(CCFILSET_HANDLE);

CCFILSET_RET reserve(HandleArray* array, std::size_t needed) {
    if (needed <= array->Capacity) return CCFILSET_RC_OK;
    if (needed > kMaxCapacity) return CCFILSET_RC_QUEUE;
    std::size_t capacity = std::max<std::size_t>(2 * std::size_t{array->Capacity}, kMinCapacity);
    capacity = std::min<std::size_t>(std::max(capacity, needed), kMaxCapacity);
    const auto bytes = static_cast<ULONG>(capacity * sizeof(CCFILSET_HANDLE));
    PBYTE block = memmgr_bytes(bytes, &CCFILSET_HEAP);
    if (block == nullptr) return CCFILSET_RC_QUEUE;
    auto* items = reinterpret_cast<CCFILSET_HANDLE*>(block);
    if (array->Items != nullptr) {
        std::memcpy(items, array->Items, array->Count * sizeof(CCFILSET_HANDLE));
        if (memmgr_free_bytes(array->Items, array->Capacity * sizeof(CCFILSET_HANDLE),
                              &CCFILSET_HEAP) != MEMMGR_OK) {
            memmgr_free_bytes(block, bytes, &CCFILSET_HEAP);
            return CCFILSET_RC_QUEUE;
        }
    }
    array->Items = items;
    array->Capacity = static_cast<ULONG>(capacity);
    return CCFILSET_RC_OK;
}

CCFILSET_RET push(HandleArray* array, CCFILSET_HANDLE node) {
    if (array->Count == array->Capacity) {
        if (const CCFILSET_RET rc = reserve(array, std::size_t{array->Count} + 1);
            rc != CCFILSET_RC_OK) {
            return rc;
        }
    }
    array->Items[array->Count++] = node;
    return CCFILSET_RC_OK;
}

CCFILSET_RET release(HandleArray* array) {
    if (memmgr_free_bytes(array->Items, array->Capacity * sizeof(CCFILSET_HANDLE),
                          &CCFILSET_HEAP) != MEMMGR_OK) {
        return CCFILSET_RC_FAILED;
    }
    *array = HandleArray{};
    return CCFILSET_RC_OK;
}

CCFILSET_RET walk_of(CCFILSET_HANDLE root, CCFILSET_WALK_HANDLE* walk) {
    CCFILSET_DIR_INFO_HANDLE info = root->DirInfo;
    if (info->Walk == nullptr) {
        info->Walk = memmgr_new<CCFILSET_WALK_TYPE>(&CCFILSET_HEAP);
        if (info->Walk == nullptr) return CCFILSET_RC_QUEUE;
    }
    *walk = info->Walk;
    return CCFILSET_RC_OK;
}

// Handles the groups of the list starting at `node` will take, their NULL ends included; by a
// stack of its own, as every walk of the tree: a tree may nest folders as deep as it has entries.
std::size_t handles_needed(CCFILSET_HANDLE node) {
    std::size_t count = 0;
    std::vector<CCFILSET_HANDLE> lists(1, node);
    while (!lists.empty()) {
        CCFILSET_HANDLE list = lists.back();
        lists.pop_back();
        if (list == nullptr) continue;
        ++count;
        for (CCFILSET_HANDLE entry = list; entry != nullptr; entry = entry->Next) {
            if (entry->Selected == CCFILSET_NOT_SELECTED) continue;
            ++count;
            if (entry->DirInfo != nullptr) lists.push_back(entry->DirInfo->Files);
        }
    }
    return count;
}

// The first selected directory of the list from `entry` on, or null.
CCFILSET_HANDLE next_selected_dir(CCFILSET_HANDLE entry) {
    while (entry != nullptr && (entry->Selected == CCFILSET_NOT_SELECTED || entry->DirInfo == nullptr))
        entry = entry->Next;
    return entry;
}

// The group of a list: its selected entries, then the end of the group.
CCFILSET_RET push_group(CCFILSET_HANDLE list, CCFILSET_WALK_HANDLE walk) {
    for (CCFILSET_HANDLE entry = list; entry != nullptr; entry = entry->Next) {
        if (entry->Selected == CCFILSET_NOT_SELECTED) continue;
        if (const CCFILSET_RET rc = push(&walk->Entries, entry); rc != CCFILSET_RC_OK) return rc;
    }
    return push(&walk->Entries, nullptr);
}

// The group of a list first, then the groups below each of its selected directories in list
// order: a directory's own entry always comes before its group, and its group before the
// group of the next directory of the same list.
CCFILSET_RET build_groups(CCFILSET_HANDLE node, CCFILSET_WALK_HANDLE walk) {
    if (node == nullptr) return CCFILSET_RC_OK;
    if (const CCFILSET_RET rc = push_group(node, walk); rc != CCFILSET_RC_OK) return rc;
    std::vector<CCFILSET_HANDLE> dirs(1, next_selected_dir(node));  // per list: its next folder
    while (!dirs.empty()) {
        CCFILSET_HANDLE dir = dirs.back();
        if (dir == nullptr) {
            dirs.pop_back();
            continue;
        }
        dirs.back() = next_selected_dir(dir->Next);
        CCFILSET_HANDLE list = dir->DirInfo->Files;
        if (list == nullptr) continue;
        if (const CCFILSET_RET rc = push_group(list, walk); rc != CCFILSET_RC_OK) return rc;
        dirs.push_back(next_selected_dir(list));
    }
    return CCFILSET_RC_OK;
}

bool is_within(CCFILSET_HANDLE node, CCFILSET_HANDLE ancestor) {
    for (; node != nullptr; node = node->Parent) {
        if (node == ancestor) return true;
    }
    return false;
}

// Opens the next group that has something to hand out; `opened` false when none is left.
//
// The restore side pairs every directory entry that has children with exactly one group
// that follows, so a change of the selection since the walk was built is applied only where
// it keeps that pairing: entries deselected by the time their group opens are left out one by
// one, and a directory left out this way takes its own groups and those below it with it.
// A group whose directory was already handed out is never left empty: if everything in it has
// been deselected since, it is handed out as it was built.
CCFILSET_RET open_group(CCFILSET_WALK_HANDLE walk, CCFILSET_HANDLE walk_root, bool* opened) {
    *opened = false;
    CCFILSET_HANDLE* entries = walk->Entries.Items;
    while (walk->Next < walk->Entries.Count) {
        const ULONG start = walk->Next;
        ULONG stop = start;
        ULONG still_selected = 0;
        for (; stop < walk->Entries.Count && entries[stop] != nullptr; ++stop) {
            if (entries[stop]->Selected != CCFILSET_NOT_SELECTED) ++still_selected;
        }
        walk->Next = stop + 1;
        if (stop == start) continue;
        CCFILSET_HANDLE owner = entries[start]->Parent;
        if (walk->SkipRoot != nullptr && is_within(owner, walk->SkipRoot)) continue;
        walk->SkipRoot = nullptr;
        HandleArray& dropped = walk->Dropped;
        if (dropped.Count > 0 && dropped.Items[dropped.Count - 1] == owner) {
            walk->SkipRoot = owner;
            --dropped.Count;
            continue;
        }
        ULONG end = stop;
        const bool as_built = still_selected == 0 && owner != walk_root;
        if (!as_built && still_selected < stop - start) {
            // Pushed from the back, so the first left-out directory of the list, whose groups
            // come first, ends on top.
            for (ULONG i = stop; i-- > start;) {
                CCFILSET_HANDLE entry = entries[i];
                if (entry->Selected != CCFILSET_NOT_SELECTED || entry->DirInfo == nullptr ||
                    entry->DirInfo->Files == nullptr) {
                    continue;
                }
                if (const CCFILSET_RET rc = push(&dropped, entry); rc != CCFILSET_RC_OK) {
                    return rc;
                }
            }
            end = start;
            for (ULONG i = start; i < stop; ++i) {
                if (entries[i]->Selected != CCFILSET_NOT_SELECTED) entries[end++] = entries[i];
            }
            if (end == start) continue;
        }
        walk->Next = start;
        walk->GroupEnd = end;
        walk->GroupStop = stop;
        walk->GroupOpen = TRUE;
        *opened = true;
        return CCFILSET_RC_OK;
    }
    return CCFILSET_RC_OK;
}

}  // namespace

CCFILSET_RET ccfilset_release_walk(CCFILSET_DIR_INFO_HANDLE dir_info) {
    CCFILSET_WALK_HANDLE walk = dir_info->Walk;
    if (walk == nullptr) return CCFILSET_RC_OK;
    if (release(&walk->Entries) != CCFILSET_RC_OK || release(&walk->Dropped) != CCFILSET_RC_OK ||
        memmgr_delete(walk, &CCFILSET_HEAP) != MEMMGR_OK) {
        return CCFILSET_RC_FAILED;
    }
    dir_info->Walk = nullptr;
    return CCFILSET_RC_OK;
}

CCFILSET_RET ccfilset_build_traversal_struct(CCFILSET_HANDLE node, CCFILSET_HANDLE walk_root) {
    if (walk_root == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (walk_root->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    CCFILSET_WALK_HANDLE walk = nullptr;
    if (const CCFILSET_RET rc = walk_of(walk_root, &walk); rc != CCFILSET_RC_OK) return rc;
    return build_groups(node, walk);
}

CCFILSET_RET find_ccfilset_first_selected_preorder(CCFILSET_HANDLE tree_handle,
                                                   PCCFILSET_HANDLE first_selected) {
    if (tree_handle == nullptr || first_selected == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (tree_handle->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    *first_selected = nullptr;
    if (ccfilset_release_walk(tree_handle->DirInfo) != CCFILSET_RC_OK) return CCFILSET_RC_QUEUE;

    // Sized once up front: growing by doubling would leave the smaller blocks behind in the
    // heap's free lists.
    CCFILSET_HANDLE list = tree_handle->DirInfo->Files;
    const std::size_t needed = handles_needed(list);
    CCFILSET_WALK_HANDLE walk = nullptr;
    CCFILSET_RET rc = walk_of(tree_handle, &walk);
    if (rc == CCFILSET_RC_OK) rc = reserve(&walk->Entries, needed);
    if (rc == CCFILSET_RC_OK) rc = build_groups(list, walk);
    if (rc != CCFILSET_RC_OK) {
        ccfilset_release_walk(tree_handle->DirInfo);
        return CCFILSET_RC_QUEUE;
    }
    return find_ccfilset_next_selected_preorder(tree_handle, first_selected);
}

CCFILSET_RET find_ccfilset_next_selected_preorder(CCFILSET_HANDLE tree_handle,
                                                  PCCFILSET_HANDLE next_selected) {
    if (tree_handle == nullptr || next_selected == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (tree_handle->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    *next_selected = nullptr;
    CCFILSET_WALK_HANDLE walk = tree_handle->DirInfo->Walk;
    if (walk == nullptr) return CCFILSET_RC_OK;
    if (!walk->GroupOpen) {
        bool opened = false;
        if (open_group(walk, tree_handle, &opened) != CCFILSET_RC_OK) return CCFILSET_RC_QUEUE;
        if (!opened) {
            return ccfilset_release_walk(tree_handle->DirInfo) == CCFILSET_RC_OK
                       ? CCFILSET_RC_OK
                       : CCFILSET_RC_QUEUE;
        }
    }
    CCFILSET_HANDLE node = walk->Entries.Items[walk->Next++];
    if (walk->Next == walk->GroupEnd) {
        node->LastNodeFlag = TRUE;
        walk->GroupOpen = FALSE;
        walk->Next = walk->GroupStop + 1;
    } else {
        node->LastNodeFlag = FALSE;
    }
    *next_selected = node;
    return CCFILSET_RC_OK;
}
