/*
 * Turns a CliFilter into the selection flags of a file-set tree through the file-set calls.
 * parse_cli_date checks a date strictly and encodes midnight of that day. find_cli_path walks a
 * path's parts down from the root by exact name. apply_cli_filter clears the root, selects each
 * pattern with the date at every start node, deselects matching names anywhere below the root, and
 * finally deselects the leave-out paths. Exclusions and leave-outs run last so that no later
 * selection step brings back what they remove.
 */
#include "cli/clifilter.h"

#include <cstdio>

namespace cli {

namespace {

// Leap-year rule: within 1970..2097 only 2000 needs the century test, and it passes the test for
// 400, so it is a leap year.
bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned last_day(unsigned month, unsigned year) {
    if (month == 2) return is_leap(year) ? 29 : 28;
    return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

std::string name_of(CCFILSET_HANDLE node) {
    char name[CCFILSET_MAXNAME] = {};
    get_ccfilset_file_name(node, name);
    return name;
}

bool is_dir(CCFILSET_HANDLE node) {
    BOOL dir = FALSE;
    is_ccfilset_dir(node, &dir);
    return dir != FALSE;
}

// Selects what passes `pattern` and the date at `node`: a folder's entries, or the file itself.
CCFILSET_RET select_at(CCFILSET_HANDLE node, const std::string& pattern, CVTIME_TIMESTAMP since) {
    return is_dir(node) ? select_ccfilset_dir(node, pattern.c_str(), since, 1)
                        : select_ccfilset_file(node, pattern.c_str(), since, 1);
}

// Deselects every entry below `dir` whose name matches one of `patterns`.
CCFILSET_RET exclude_below(CCFILSET_HANDLE dir, const std::vector<std::string>& patterns) {
    // By a stack of its own: a set's index may nest folders as deep as it has entries.
    std::vector<CCFILSET_HANDLE> next(1, nullptr);  // per folder open: its entry to look at next
    // The stack starts with one slot holding the first entry of `dir`. Each slot is the next
    // sibling to look at in one open folder.
    find_ccfilset_first(dir, &next.back());
    while (!next.empty()) {
        CCFILSET_HANDLE child = next.back();
        if (child == nullptr) {
            next.pop_back();
            continue;
        }
        // The slot is advanced before the child is handled, so it already points at the sibling
        // when a subfolder's slot is pushed above it.
        find_ccfilset_next(&next.back());
        const std::string name = name_of(child);
        bool excluded = false;
        for (const std::string& pattern : patterns) {
            excluded = excluded || ccfilset_compare_names(pattern.c_str(), name.c_str()) != FALSE;
        }
        const bool dir_child = is_dir(child);
        // An excluded folder is deselected whole and is not descended into. Only a folder that is
        // kept and still selected is searched further; an unselected folder has nothing left to
        // deselect.
        if (excluded) {
            const CCFILSET_RET rc =
                dir_child ? deselect_ccfilset_dir(child) : deselect_ccfilset_file(child);
            if (rc != CCFILSET_RC_OK) return rc;
        } else if (LONG selected = 0; dir_child &&
                                      get_ccfilset_file_select(child, &selected) == 0 &&
                                      selected != CCFILSET_NOT_SELECTED) {
            next.push_back(nullptr);
            find_ccfilset_first(child, &next.back());
        }
    }
    return CCFILSET_RC_OK;
}

}  // namespace

std::string parse_cli_date(const std::string& text, CVTIME_TIMESTAMP& stamp) {
    unsigned year = 0, month = 0, day = 0;
    int end = 0;
    const std::string wrong = "\"" + text + "\" is not a date YYYY-MM-DD from 1970 to 2097";
    // A length of 10, three converted numbers and %n reaching 10 together rule out trailing text.
    if (text.size() != 10 ||
        std::sscanf(text.c_str(), "%4u-%2u-%2u%n", &year, &month, &day, &end) != 3 || end != 10 ||
        text[4] != '-' || text[7] != '-') {
        return wrong;
    }
    // sscanf's %u accepts a sign inside its width, so "2024-+1-01" would parse as January; the
    // digit test at every position except the separators refuses it.
    for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[at] < '0' || text[at] > '9') return wrong;
    }
    // The day limit comes from last_day, so 2023-02-29 is refused and 2024-02-29 is accepted.
    if (year < 1970 || year > 2097 || month < 1 || month > 12 || day < 1 ||
        day > last_day(month, year)) {
        return wrong;
    }
    encode_cvtime_timestamp(&stamp, 0, 0, 0, UCHAR(day), UCHAR(month), USHORT(year));
    return {};
}

CCFILSET_HANDLE find_cli_path(CCFILSET_HANDLE root, const std::string& path) {
    std::size_t at = 0;
    // A leading letter and colon is skipped whatever the letter; it is not compared with the
    // tree's drive.
    if (path.size() >= 2 && path[1] == ':') at = 2;
    CCFILSET_HANDLE node = root;
    while (node != nullptr && at < path.size()) {
        const std::size_t end = path.find_first_of("\\/", at);
        const std::string part =
            path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? path.size() : end + 1;
        // Empty parts from doubled, leading or trailing separators are skipped, so "\DOCS//A.TXT"
        // finds the same node as "DOCS\A.TXT".
        if (part.empty()) continue;
        // A part that follows a file's name finds nothing. A name that is not among the folder's
        // entries leaves child null, which ends the loop and returns null.
        if (!is_dir(node)) return nullptr;
        CCFILSET_HANDLE child = nullptr;
        find_ccfilset_first(node, &child);
        while (child != nullptr && name_of(child) != part) find_ccfilset_next(&child);
        node = child;
    }
    return node;
}

std::string apply_cli_filter(CCFILSET_HANDLE root, const CliFilter& filter) {
    std::vector<CCFILSET_HANDLE> starts;
    for (const std::string& path : filter.paths) {
        CCFILSET_HANDLE node = find_cli_path(root, path);
        if (node == nullptr) return "\"" + path + "\" is not in the tree";
        starts.push_back(node);
    }
    if (starts.empty()) starts.push_back(root);
    const std::vector<std::string> include =
        filter.include.empty() ? std::vector<std::string>{"*.*"} : filter.include;

    // Clearing from the root first makes the result depend on the filter alone, not on any earlier
    // selection.
    if (deselect_ccfilset_dir(root) != CCFILSET_RC_OK) return "the selection could not be cleared";
    for (const std::string& pattern : include) {
        for (CCFILSET_HANDLE start : starts) {
            if (select_at(start, pattern, filter.since) != CCFILSET_RC_OK) {
                return "the entries matching \"" + pattern + "\" could not be selected";
            }
        }
    }
    // Exclusions are searched from the root rather than from the start nodes, so a matching name
    // is deselected wherever the patterns selected it.
    if (!filter.exclude.empty() && exclude_below(root, filter.exclude) != CCFILSET_RC_OK) {
        return "the excluded entries could not be deselected";
    }
    for (const std::string& path : filter.leave_out) {
        CCFILSET_HANDLE node = find_cli_path(root, path);
        if (node == nullptr || node == root) continue;
        if ((is_dir(node) ? deselect_ccfilset_dir(node) : deselect_ccfilset_file(node)) !=
            CCFILSET_RC_OK) {
            return "\"" + path + "\" could not be left out";
        }
    }
    return {};
}

}  // namespace cli
