/*
 * Prints what a backup or restore would do with the selection in a tree, without running either.
 * walk_selected visits the selected entries depth first. cli_node_path builds each entry's drive
 * path from its Parent links. The backup plan lists the entries, then asks the backup for its
 * estimate and the configuration for the device and parity count. The restore plan asks the
 * restore, file by file, which of five outcomes it would choose, and sums them.
 */
#include "cli/clidryrun.h"

#include <cstdio>
#include <functional>
#include <ostream>
#include <vector>

#include "backup/ccback.h"
#include "cli/cliport.h"
#include "core/ccconfg.h"
#include "restore/ccrest.h"

namespace cli {

namespace {

// Calls `visit` for every selected entry below `dir`, in the tree's order, each folder before
// what it holds.
void walk_selected(CCFILSET_HANDLE dir, const std::function<void(CCFILSET_HANDLE)>& visit) {
    // Nothing is visited for a null handle or for a node that holds no folder list.
    if (dir == nullptr || dir->DirInfo == nullptr) return;
    // By a stack of its own: a tree may nest folders as deep as it has entries.
    std::vector<CCFILSET_HANDLE> next(1, dir->DirInfo->Files);  // per folder open: its next entry
    while (!next.empty()) {
        CCFILSET_HANDLE n = next.back();
        if (n == nullptr) {
            next.pop_back();
            continue;
        }
        // The top slot moves on to the next sibling before the entry is visited, so when a
        // folder's list is pushed above it, the walk resumes at that sibling once the list runs
        // out. A deselected folder is never pushed, so its whole subtree is skipped.
        next.back() = n->Next;
        if (n->Selected == CCFILSET_NOT_SELECTED) continue;
        visit(n);
        if (n->DirInfo != nullptr) next.push_back(n->DirInfo->Files);
    }
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string cli_node_path(char drive, CCFILSET_HANDLE node) {
    std::vector<const char*> names;
    // The root is the node without a parent and adds no name. Names are gathered from the leaf
    // upward and appended in reverse: A.TXT in DOCS under the root on drive C gives C:\DOCS\A.TXT.
    for (CCFILSET_HANDLE n = node; n != nullptr && n->Parent != nullptr; n = n->Parent)
        names.push_back(n->Name);
    std::string path = std::string(1, drive) + ":";
    if (names.empty()) return path + "\\";
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += std::string("\\") + *it;
    return path;
}

bool print_cli_backup_plan(char drive, CCFILSET_HANDLE tree, std::ostream& out,
                           std::ostream& err) {
    walk_selected(tree, [&](CCFILSET_HANDLE n) {
        const bool folder = n->DirInfo != nullptr;
        char size[24];
        std::snprintf(size, sizeof size, "%12s  ",
                      folder ? "<DIR>" : std::to_string(n->FileSize).c_str());
        out << size << printable(cli_node_path(drive, n)) << (folder ? "\\" : "") << '\n';
    });
    const CCBACK_ESTIMATE estimate = ccback_estimate_set(drive, tree);
    USHORT physical = 0;
    get_physical_backup_device(&physical);
    out << "Would back up " << plural(estimate.files, "file", "files") << " and "
        << plural(estimate.folders, "folder", "folders") << ", "
        << plural(estimate.data_bytes, "byte", "bytes") << ", with an index of "
        << plural(estimate.index_bytes, "byte", "bytes") << ": about "
        << plural(estimate.disks, "disk", "disks") << " of "
        << media_name(map_ccconfg_device_to_mediaid(physical));
    UCHAR parity = 0;
    get_ccconfg_parity(&parity);
    if (parity != 0) out << " and " << plural(parity, "parity disk", "parity disks");
    out << " (stored as it is; compression may need fewer).\n";
    out << std::flush;
    // The listing and sums are flushed to `out` before the reason goes to `err`, so on a shared
    // terminal the refusal appears after them.
    if (std::string why; !ccback_index_fits(drive, tree, why)) {
        err << why << '\n';
        return false;
    }
    return true;
}

void print_cli_restore_plan(char drive, CCFILSET_HANDLE tree, ULONG policy, std::ostream& out) {
    constexpr const char* kWords[] = {"new", "replace", "keep", "ask", "refused"};
    std::uint64_t counts[5] = {};
    walk_selected(tree, [&](CCFILSET_HANDLE n) {
        // Folders are walked through but neither listed nor counted; only files get a plan.
        if (n->DirInfo != nullptr) return;
        const std::string target = cli_node_path(drive, n);
        // The plan value indexes both counts and kWords directly, so it must lie in 0..4, in the
        // order new, replace, keep, ask, refused.
        const auto plan = std::size_t(ccrest_plan_file(target.c_str(), n, policy));
        ++counts[plan];
        char word[16];
        std::snprintf(word, sizeof word, "%-8s ", kWords[plan]);
        out << word << printable(target) << '\n';
    });
    out << "Would restore " << plural(counts[0], "new file", "new files") << ", replace "
        << counts[1] << ", keep " << counts[2] << " as they are, ask about " << counts[3]
        << "; " << counts[4] << " cannot be replaced.\n"
        << std::flush;
}

}  // namespace cli
