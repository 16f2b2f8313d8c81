// Selection: select and deselect with their propagation to the root, the name matcher and the
// selection statistics.
#include <cstring>
#include <vector>

#include "fileset/ccfilset.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Tests one entry against a filter: 1 for a bad `on_after`, else 0 with `passes` set.
CCFILSET_RET apply_filter(CCFILSET_HANDLE node, PCSZ pattern, CVTIME_TIMESTAMP time,
                          USHORT on_after, bool* passes) {
    *passes = true;
    if (pattern == nullptr) return CCFILSET_RC_OK;
    if (on_after == 1) {
        if (node->TimeWrite < time) *passes = false;
    } else if (on_after == 0) {
        if (node->TimeWrite >= time) *passes = false;
    } else {
        return CCFILSET_RC_FAILED;
    }
    if (*passes && !ccfilset_compare_names(pattern, node->Name)) *passes = false;
    return CCFILSET_RC_OK;
}

// The state a directory takes from its summaries; an empty directory keeps the state it was
// given directly.
SHORT combined_state(SHORT files, SHORT dirs, SHORT old) {
    if (files == CCFILSET_NO_FILES && dirs == CCFILSET_NO_DIRS) return old;
    if (files == CCFILSET_NO_FILES) return dirs;
    if (dirs == CCFILSET_NO_DIRS) return files;
    if (files == dirs) return files;  // both 0, both 1, or both 2
    return CCFILSET_PART_SELECTED;
}

// Moves one subdirectory's count from its previous state to its new one.
void adjust_counters(CCFILSET_DIR_INFO_HANDLE info, SHORT prev, SHORT now) {
    if (prev == CCFILSET_SELECTED) --info->DirsSelected;
    if (prev == CCFILSET_PART_SELECTED) --info->DirsPartSelected;
    if (now == CCFILSET_SELECTED) ++info->DirsSelected;
    if (now == CCFILSET_PART_SELECTED) ++info->DirsPartSelected;
}

// An empty directory is selected or deselected directly and counted in its parent.
CCFILSET_RET set_empty_dir_state(CCFILSET_HANDLE node, SHORT state) {
    const SHORT prev = node->Selected;
    node->Selected = state;
    if (node->Parent == nullptr) return CCFILSET_RC_OK;
    return ccfilset_set_gparent_dir_state(node->Parent, prev, state) == CCFILSET_RC_OK
               ? CCFILSET_RC_OK
               : CCFILSET_RC_FAILED;
}

// Counts the selected entries of the list starting at `first` (of `first` alone unless
// `whole_list`) and of every list below them, by a stack of its own: a tree may nest folders as
// deep as it has entries.
void count_lists(CCFILSET_HANDLE first, bool whole_list, PULONG num_files, PULONG num_dirs_full,
                 PULONG num_dirs_part, PULONG total_bytes) {
    std::vector<CCFILSET_HANDLE> next(1, first);  // per list open: its entry to count next
    while (!next.empty()) {
        CCFILSET_HANDLE node = next.back();
        if (node == nullptr) {
            next.pop_back();
            continue;
        }
        next.back() = next.size() == 1 && !whole_list ? nullptr : node->Next;
        if (node->Selected == CCFILSET_NOT_SELECTED) continue;
        if (node->DirInfo == nullptr) {
            ++*num_files;
        } else if (node->Selected == CCFILSET_SELECTED) {
            ++*num_dirs_full;
        } else {
            ++*num_dirs_part;
        }
        *total_bytes += node->FileSize;
        if (node->DirInfo != nullptr) next.push_back(node->DirInfo->Files);
    }
}

// Calls `leaf` for every file and empty folder below the folder `top` (or for `top` itself when
// it is empty) in the tree's order, passing over the folders `done` says need nothing; by a stack
// of its own. Stops at the first answer that is not CCFILSET_RC_OK and returns it.
template <class Done, class Leaf>
CCFILSET_RET for_each_leaf(CCFILSET_HANDLE top, Done done, Leaf leaf) {
    std::vector<CCFILSET_HANDLE> next;  // per folder open: its entry to visit next
    auto enter = [&](CCFILSET_HANDLE dir) {
        if (done(dir)) return CCFILSET_RC_OK;
        if (dir->DirInfo->Files == nullptr) return leaf(dir);
        next.push_back(dir->DirInfo->Files);
        return CCFILSET_RC_OK;
    };
    if (const CCFILSET_RET rc = enter(top); rc != CCFILSET_RC_OK) return rc;
    while (!next.empty()) {
        CCFILSET_HANDLE node = next.back();
        if (node == nullptr) {
            next.pop_back();
            continue;
        }
        next.back() = node->Next;
        const CCFILSET_RET rc = node->DirInfo != nullptr ? enter(node) : leaf(node);
        if (rc != CCFILSET_RC_OK) return rc;
    }
    return CCFILSET_RC_OK;
}

}  // namespace

CCFILSET_RET select_ccfilset_file(CCFILSET_HANDLE file, PCSZ wild, CVTIME_TIMESTAMP time,
                                  USHORT on_after) {
    if (file == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (file->DirInfo != nullptr) return CCFILSET_RC_IS_DIR;
    if (file->Selected == CCFILSET_SELECTED) return CCFILSET_RC_OK;
    bool passes = true;
    if (apply_filter(file, wild, time, on_after, &passes) != CCFILSET_RC_OK) {
        return CCFILSET_RC_FAILED;
    }
    if (!passes) return CCFILSET_RC_OK;
    file->Selected = CCFILSET_SELECTED;
    if (file->Parent == nullptr) return CCFILSET_RC_OK;
    ++file->Parent->DirInfo->FilesSelected;
    return ccfilset_update_dir_node(file->Parent) == CCFILSET_RC_OK ? CCFILSET_RC_OK
                                                                    : CCFILSET_RC_FAILED;
}

CCFILSET_RET deselect_ccfilset_file(CCFILSET_HANDLE file) {
    if (file == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (file->DirInfo != nullptr) return CCFILSET_RC_IS_DIR;
    if (file->Selected == CCFILSET_NOT_SELECTED) return CCFILSET_RC_OK;
    file->Selected = CCFILSET_NOT_SELECTED;
    if (file->Parent == nullptr) return CCFILSET_RC_OK;
    --file->Parent->DirInfo->FilesSelected;
    return ccfilset_update_dir_node(file->Parent) == CCFILSET_RC_OK ? CCFILSET_RC_OK
                                                                    : CCFILSET_RC_FAILED;
}

CCFILSET_RET select_ccfilset_dir(CCFILSET_HANDLE node, PCSZ name, CVTIME_TIMESTAMP time,
                                 USHORT on_after) {
    if (node == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (node->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    // A folder's own state follows from the recomputations its files and empty folders trigger.
    const CCFILSET_RET rc = for_each_leaf(
        node, [](CCFILSET_HANDLE dir) { return dir->Selected == CCFILSET_SELECTED; },
        [&](CCFILSET_HANDLE leaf) {
            if (leaf->DirInfo == nullptr) return select_ccfilset_file(leaf, name, time, on_after);
            bool passes = true;
            if (apply_filter(leaf, name, time, on_after, &passes) != CCFILSET_RC_OK) {
                return CCFILSET_RC_FAILED;
            }
            return passes ? set_empty_dir_state(leaf, CCFILSET_SELECTED) : CCFILSET_RC_OK;
        });
    return rc == CCFILSET_RC_OK ? CCFILSET_RC_OK : CCFILSET_RC_FAILED;
}

CCFILSET_RET deselect_ccfilset_dir(CCFILSET_HANDLE node) {
    if (node == nullptr) return CCFILSET_RC_NULL_HANDLE;
    if (node->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    return for_each_leaf(
        node, [](CCFILSET_HANDLE dir) { return dir->Selected == CCFILSET_NOT_SELECTED; },
        [](CCFILSET_HANDLE leaf) {
            return leaf->DirInfo == nullptr ? deselect_ccfilset_file(leaf)
                                            : set_empty_dir_state(leaf, CCFILSET_NOT_SELECTED);
        });
}

SHORT ccfilset_file_state(CCFILSET_HANDLE dir) {
    if (dir == nullptr || dir->DirInfo == nullptr || dir->DirInfo->NumFiles == 0) {
        return CCFILSET_NO_FILES;
    }
    const CCFILSET_DIR_INFO_TYPE& info = *dir->DirInfo;
    if (info.FilesSelected == info.NumFiles) return CCFILSET_SELECTED;
    if (info.FilesSelected == 0) return CCFILSET_NOT_SELECTED;
    return CCFILSET_PART_SELECTED;
}

SHORT ccfilset_dir_state(CCFILSET_HANDLE dir) {
    if (dir == nullptr || dir->DirInfo == nullptr || dir->DirInfo->NumDirs == 0) {
        return CCFILSET_NO_DIRS;
    }
    const CCFILSET_DIR_INFO_TYPE& info = *dir->DirInfo;
    if (info.DirsSelected == info.NumDirs) return CCFILSET_SELECTED;
    if (info.DirsSelected == 0 && info.DirsPartSelected == 0) return CCFILSET_NOT_SELECTED;
    return CCFILSET_PART_SELECTED;
}

CCFILSET_RET ccfilset_update_dir_node(CCFILSET_HANDLE dir) {
    if (dir == nullptr) return CCFILSET_RC_OK;
    if (dir->DirInfo == nullptr) return CCFILSET_RC_NOT_DIR;
    // Walks up instead of recursing through the parent adjustment: the same steps, one frame.
    for (;;) {
        const SHORT old = dir->Selected;
        const SHORT now = combined_state(ccfilset_file_state(dir), ccfilset_dir_state(dir), old);
        dir->Selected = now;
        CCFILSET_HANDLE parent = dir->Parent;
        if (parent == nullptr || old == now) return CCFILSET_RC_OK;
        if (parent->DirInfo == nullptr) return CCFILSET_RC_FAILED;
        adjust_counters(parent->DirInfo, old, now);
        dir = parent;
    }
}

CCFILSET_RET ccfilset_set_gparent_dir_state(CCFILSET_HANDLE dir, SHORT prev_select_state,
                                            SHORT new_select_state) {
    if (dir == nullptr) return CCFILSET_RC_OK;
    if (dir->DirInfo == nullptr) return CCFILSET_RC_FAILED;
    if (prev_select_state == new_select_state) return CCFILSET_RC_OK;
    adjust_counters(dir->DirInfo, prev_select_state, new_select_state);
    return ccfilset_update_dir_node(dir) == CCFILSET_RC_OK ? CCFILSET_RC_OK : CCFILSET_RC_FAILED;
}

BOOL ccfilset_compare_names(PCSZ wildcard, PCSZ file_name) {
    if (wildcard == nullptr || file_name == nullptr) return FALSE;
    if (std::strcmp(wildcard, "*.*") == 0 || std::strcmp(wildcard, "*") == 0) return TRUE;
    const std::size_t pattern_length = std::strlen(wildcard);
    if (pattern_length == 0) return FALSE;

    // Both texts are read through upper-casing accessors instead of being copied: the stored
    // name and the caller's pattern stay as they are. A pattern ending in a period sees the
    // name with a period appended, so "ABC." matches a name without extension.
    const std::size_t name_length = std::strlen(file_name);
    const bool append_period = wildcard[pattern_length - 1] == '.';
    auto P = [&](std::size_t i) { return i < pattern_length ? upper(wildcard[i]) : '\0'; };
    auto M = [&](std::size_t i) {
        if (i < name_length) return upper(file_name[i]);
        return (i == name_length && append_period) ? '.' : '\0';
    };

    // Greedy matching that remembers only the last star; the name position never moves back.
    std::size_t w = 0;
    std::size_t n = 0;
    std::size_t s = 0;
    bool match = true;
    bool star = false;
    bool question = false;
    bool end = false;
    while (!end && (match || star)) {
        const char c = P(w);
        if (c == '*') {
            star = true;
            s = w;
            ++w;
        }
        if (c == '?') question = true;
        if (c == '\0') end = true;
        match = (P(w) == M(n)) || question;
        question = false;
        if (P(w) != '\0') ++w;
        if (M(n) != '\0') {
            ++n;
        } else {
            end = true;
        }
        if (!match && star) w = s;
        // The name is used up: what is left of the pattern must be stars and question marks.
        // A literal mismatch without a star to retry from stays a mismatch ("A?" never matches
        // "B" just because the name ended there).
        if (M(n) == '\0' && P(w) != '\0' && (match || star)) {
            match = true;
            while (P(w) != '\0' && match) {
                match = P(w) == '*' || P(w) == '?';
                ++w;
            }
            end = true;
        }
    }
    return match ? TRUE : FALSE;
}

CCFILSET_RET ccfilset_get_select_stats(CCFILSET_HANDLE node, PULONG num_files,
                                       PULONG num_dirs_full, PULONG num_dirs_part,
                                       PULONG total_bytes) {
    if (node == nullptr) return CCFILSET_RC_NULL_HANDLE;
    *num_files = 0;
    *num_dirs_full = 0;
    *num_dirs_part = 0;
    *total_bytes = 0;
    count_lists(node, false, num_files, num_dirs_full, num_dirs_part, total_bytes);
    return CCFILSET_RC_OK;
}

CCFILSET_RET ccfilset_get_select_stats_main(CCFILSET_HANDLE node, PULONG num_files,
                                            PULONG num_dirs_full, PULONG num_dirs_part,
                                            PULONG total_bytes) {
    count_lists(node, true, num_files, num_dirs_full, num_dirs_part, total_bytes);
    return CCFILSET_RC_OK;
}
