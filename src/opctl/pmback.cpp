#include "opctl/pmback.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "fileset/ccfilset.h"
#include "opctl/pmformat.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"
#include "platform/floppy_imageset.h"

namespace opctl {

namespace {

bool aborted() { return get_abort_status() != FALSE; }

LONG tree_count(const PMIFC_TREES& trees) {
    return std::clamp<LONG>(trees.pmifc_tree_num, 0, PMIFC_MAX_TREES);
}

// Whether anything of `tree` is selected (the root counts as a directory when it is).
bool has_selection(CCFILSET_HANDLE tree) {
    if (tree == nullptr) return false;
    ULONG files = 0, full = 0, part = 0, bytes = 0;
    return ccfilset_get_select_stats(tree, &files, &full, &part, &bytes) == 0 && full + part > 0;
}

// The backup engine's current entry as "C:\DIR\FILE".
std::string current_entry(char letter) {
    std::string name(CCMAXPATH, '\0');
    ccback_get_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name.data(), 0);
    return std::string(1, letter) + ":" + name.c_str();
}

// Destroys every tree of the scan (after an abort).
void destroy_trees(PMIFC_TREES& trees) {
    for (LONG i = 0; i < tree_count(trees); ++i) {
        CCFILSET_HANDLE& tree = trees.pmifc_tree[static_cast<std::size_t>(i)];
        if (tree == nullptr) continue;
        if (destroy_ccfilset_dirtree(tree) != 0) fatal_pmrslt_error(PMTXT_MSG_FATAL, 0x20003);
        tree = nullptr;
    }
}

// The media prompt of one drive: asks for the floppy (an autoloader inserts it by itself),
// checks it, offers to format an unformatted one. True when a usable floppy is in the drive.
bool ask_for_floppy(const std::string& prompt, char device) {
    const bool autoloader = is_pmformat_autoloader(device);
    while (!aborted()) {
        if (autoloader) {
            load_pmformat_first_disk(device);
        } else if (show_pmrslt_message(PMTXT_TITLE_MAIN, prompt.c_str(),
                                       MB_OKCANCEL | MB_INFORMATION, MBID_OK) != MBID_OK) {
            return false;
        }
        switch (set_pmformat_media()) {
            case PMFORMAT_MEDIA_USABLE:
                if (may_write_over_pmrslt_disk(device, 1)) return true;
                break;
            case PMFORMAT_MEDIA_ERROR:
                if (show_pmrslt_message(PMTXT_TITLE_MAIN,
                                        load_pmifc_text(PMTXT_MSG_MEDIAERROR).c_str(),
                                        MB_OKCANCEL | MB_INFORMATION, MBID_CANCEL) != MBID_OK) {
                    return false;
                }
                break;
            default:
                // Yes formats and asks again, and so does No; Cancel gives up.
                if (offer_pmrslt_format(PMTXT_MSG_UNFORMATTED, MB_YESNOCANCEL | MB_INFORMATION,
                                        MBID_CANCEL) == MBID_CANCEL) {
                    return false;
                }
                break;
        }
    }
    return false;
}

// Before a set is written into an image-set folder that holds one already: says which set is
// there (its disks and when its last disk was written) and asks whether to replace it. True
// when the folder holds no set or the answer is Yes (unattended: Yes, the run was set up to
// back up at its time).
bool may_replace_set(char device) {
    const auto set = platform::open_floppy_imageset(device);
    const ULONG disks = set ? set->last_disk() : 0;
    if (disks == 0) return true;
    struct stat info {};
    char when[64] = "at an unknown time";
    if (::stat(set->disk_path(disks).c_str(), &info) == 0) {
        std::tm local{};
        localtime_r(&info.st_mtime, &local);
        std::strftime(when, sizeof when, "on %m-%d-%Y at %I:%M %p", &local);
    }
    const std::string folder = std::filesystem::path(set->disk_path(1)).parent_path().string();
    const std::string message = "The image-set folder " + folder + " already holds a backup set of " +
                                std::to_string(disks) + (disks == 1 ? " disk" : " disks") +
                                ", written " + when + ".  Replace it with the new backup set?";
    post_pmrslt_message(message.c_str());
    return show_pmrslt_message(PMTXT_TITLE_MAIN, message.c_str(), MB_YESNO | MB_WARNING | MB_DEFBUTTON2,
                               MBID_YES) == MBID_YES;
}

// The engine session of one drive, entry by entry, and its end.
void back_up_tree(PMIFC_RUN& run, LONG index, char letter) {
    PMIFC_TREES& trees = *run.trees;
    CCFILSET_HANDLE tree = trees.pmifc_tree[static_cast<std::size_t>(index)];
    CCBACK_HBACK handle = nullptr;
    PmifcStepper step(*run.outcome, [letter] { return current_entry(letter); });
    step.run([&] {
        return init_ccback(letter, trees.pmifc_sz_label[static_cast<std::size_t>(index)].data(),
                           &handle, tree);
    });
    if (ccback_session_active() == FALSE) return;
    post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 1, static_cast<ULONG>(index));
    if (step.fmore != FALSE) step.run([&] { return ccback_find_first_selected(handle); });
    const std::string processing = load_pmifc_text(PMTXT_MSG_PROCESSING);
    while (step.fmore != FALSE) {
        post_pmrslt_message((processing + "  " + current_entry(letter)).c_str());
        step.run([&] { return ccback_open_backup(handle); });
        if (step.fmore != FALSE && step.fskip == PMRSLT_SKIP_NONE) {
            step.run([&] { return ccback_backup_file(handle); });
        }
        if (step.fskip == PMRSLT_SKIP_NONE)
            step.run([&] { return ccback_close_backup(handle, 0); });
        if (step.fmore != FALSE && step.fskip == PMRSLT_SKIP_FILE) {
            step.run([&] { return skip_ccback_file(handle); });
        }
        if (step.fmore != FALSE) step.run([&] { return ccback_find_next_selected(handle); });
    }
    if (handle != nullptr && handle->IndexRefused != FALSE) {
        // The walk ended before the selection did: the set holds only what came before.
        const std::string why =
            "The index of the set is full: the backup ended before the whole selection was "
            "written.  Back up fewer folders per set.";
        post_pmrslt_message(why.c_str());
        show_pmrslt_message(PMTXT_TITLE_MAIN, why.c_str(), MB_OK | MB_WARNING, MBID_OK);
        run.outcome->stopped_early = true;
    }
    step.run([&] { return deinit_ccback(handle); });
    if (ccback_session_active() != FALSE) {
        // A request of the session end was cancelled: this last call releases everything.
        set_abort_status(TRUE);
        destroy_rsltmgr_result(deinit_ccback(handle));
    }
}

}  // namespace

void build_pmback_tree(PMIFC_RUN& run) {
    PMIFC_TREES& trees = *run.trees;
    set_abort_status(FALSE);
    post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 0);
    const LONG count = tree_count(trees);
    for (LONG i = 0; i < count; ++i) trees.pmifc_tree[static_cast<std::size_t>(i)] = nullptr;
    const PmifcEngineLog engine_log(&set_ccback_log);
    const PmifcEngineNotes notes(*run.outcome);

    for (LONG i = 0; i < count && !aborted(); ++i) {
        CCFILSET_HANDLE& tree = trees.pmifc_tree[static_cast<std::size_t>(i)];
        if (ccback_set_default_drive(static_cast<char>(
                trees.pmifc_drive[static_cast<std::size_t>(i)])) != CCBACK_SCAN_OK) {
            if (!aborted()) fatal_pmrslt_error(PMTXT_MSG_FATAL, 0x20001);
            break;
        }
        if (create_ccfilset_dirtree(&tree) != 0) {
            tree = nullptr;
            if (!aborted()) fatal_pmrslt_error(PMTXT_MSG_FATAL, 0x20002);
            break;
        }
        if (ccback_build(tree) != CCBACK_SCAN_OK && !aborted()) {
            destroy_ccfilset_dirtree(tree);
            tree = nullptr;
        }
    }
    if (aborted()) {
        destroy_trees(trees);
        run.outcome->end = PMIFC_END::kCancelled;
        return;
    }
    if (!post_pmifc_user(*run.hwnd, PMIFC_MSG_SHOWTREES)) {
        fatal_pmrslt_error(PMTXT_MSG_POSTERROR, 0x20004);
    }
    std::string letters;
    int unreadable = 0;
    for (LONG i = 0; i < count; ++i) {
        if (trees.pmifc_tree[static_cast<std::size_t>(i)] != nullptr) continue;
        if (unreadable++ > 0) letters += ", ";
        letters += static_cast<char>(trees.pmifc_drive[static_cast<std::size_t>(i)]);
    }
    if (unreadable > 0) {
        const std::string message = load_pmifc_text(unreadable == 1 ? PMTXT_MSG_TREEUNREADABLE
                                                                    : PMTXT_MSG_TREESUNREADABLE) +
                                    "  " + letters + ".";
        show_pmrslt_message(PMTXT_TITLE_ERROR, message.c_str(), MB_OK | MB_WARNING, MBID_OK);
    }
    run.outcome->end = PMIFC_END::kFinished;
}

void start_pmback_thread(PMIFC_RUN& run) {
    PMIFC_TREES& trees = *run.trees;
    const PmifcEngineLog engine_log(&set_ccback_log);
    const PmifcEngineNotes notes(*run.outcome);
    post_pmrslt_message(load_pmifc_text(PMTXT_MSG_STARTED).c_str());
    post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 0);
    pmifc_holdprogresstime.store(FALSE);

    const LONG count = tree_count(trees);
    // The thread cancelled the backup itself: at a media prompt, or because nothing is selected.
    bool send_cancel_message = false;
    bool any = false;
    for (LONG i = 0; i < count; ++i)
        any = any || has_selection(trees.pmifc_tree[static_cast<std::size_t>(i)]);
    if (!any) {
        // Nothing to back up: no disk is asked for, and none is touched.
        const std::string message = load_pmifc_text(PMTXT_MSG_NOFILES);
        post_pmrslt_message(message.c_str());
        show_pmrslt_message(PMTXT_TITLE_MAIN, message.c_str(), MB_OK | MB_WARNING, MBID_OK);
        set_abort_status(TRUE);
        send_cancel_message = true;
    }

    UCHAR device = 'A';
    get_logical_backup_device(&device);
    const std::string startdrive = load_pmifc_text(PMTXT_MSG_STARTDRIVE);
    const std::string tomedia = load_pmifc_text(PMTXT_MSG_TOMEDIA);
    const std::string insert = load_pmifc_text(PMTXT_MSG_INSERTMEDIA);
    bool set_written = false;  // a drive of this run has written a set to the backup drive
    for (LONG i = 0; i < count && !aborted(); ++i) {
        if (!has_selection(trees.pmifc_tree[static_cast<std::size_t>(i)])) continue;
        const char letter = static_cast<char>(trees.pmifc_drive[static_cast<std::size_t>(i)]);
        char line[600];
        std::snprintf(line, sizeof line, "%s %c: %s %c:.", startdrive.c_str(), letter,
                      tomedia.c_str(), static_cast<char>(device));
        post_pmrslt_message(line);
        std::optional<PmformatSetFolder> own_folder;
        if (set_written && is_pmformat_autoloader(static_cast<char>(device))) {
            own_folder.emplace(static_cast<char>(device), letter);
            post_pmrslt_message((std::string("The backup set of drive ") + letter +
                                 ": goes to the folder " + own_folder->path() + ".")
                                    .c_str());
        }
        // A selection whose index cannot fit one disk is refused before any disk is touched.
        if (std::string why;
            !ccback_index_fits(letter, trees.pmifc_tree[static_cast<std::size_t>(i)], why)) {
            post_pmrslt_message(why.c_str());
            show_pmrslt_message(PMTXT_TITLE_MAIN, why.c_str(), MB_OK | MB_WARNING, MBID_OK);
            run.outcome->stopped_early = true;
            set_abort_status(TRUE);
            break;
        }
        if (is_pmformat_autoloader(static_cast<char>(device)) &&
            !may_replace_set(static_cast<char>(device))) {
            set_abort_status(TRUE);
        } else if (!ask_for_floppy(std::string(line) + "  " + insert, static_cast<char>(device))) {
            set_abort_status(TRUE);
        }
        if (aborted()) {
            send_cancel_message = true;
            post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 0);
            break;
        }
        back_up_tree(run, i, letter);
        set_written = true;
    }

    const bool finished = end_pmifc_operation(run);
    if (finished) post_pmifc_user(*run.hwnd, PMIFC_MSG_OPDONE);
    // A cancel of the thread's own (a media prompt, the evaluation's cancel question) takes the
    // front end back to the selection. A cancel of the front end's own is answered there already.
    if (send_cancel_message || pmrslt_cancel_message.load() != FALSE) {
        post_pmifc_user(*run.hwnd, PMIFC_MSG_CANCEL, 1);
    }
    if (aborted()) post_pmifc_user(*run.hwnd, PMIFC_MSG_PROGRESS, 0);
    set_abort_status(FALSE);
    pmifc_holdprogresstime.store(TRUE);
}

}  // namespace opctl
