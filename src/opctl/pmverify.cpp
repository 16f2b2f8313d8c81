/*
 * Checks a backup set by driving the restore engine in read-only mode over the selected entries,
 * then turns what the engine and the floppy layer met into a report and the words that print it.
 * run_pmverify_check takes the index facts from the session, lets a Check open, read and close
 * each entry while it records damage and per-disk byte losses, and then builds the disk lines from
 * the floppy layer's read check and the highest block in use. check_pmverify_set does this for the
 * console inside an OpenSet, which ends the session and frees the tree however the check ends.
 * start_pmverify_thread does it on the desktop's operation thread, ends the session and posts the
 * outcome.
 */
#include "opctl/pmverify.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/abort.h"
#include "core/ccconfg.h"
#include "opctl/pmrest.h"
#include "opctl/pmrslt.h"
#include "opctl/pmtxt.h"

namespace opctl {

namespace {

// A null result is read as code 0, so callers can compare codes without testing for null first.
ULONG code_of(RSLTMGR_HRESULT r) { return r != nullptr ? get_rsltmgr_code(r) : 0; }

// Block ids are zero-padded to five digits: id 42 gives "BLK00042.CVB".
std::string block_name(ULONG blockid) {
    char name[24];
    std::snprintf(name, sizeof name, "BLK%05lu.CVB", static_cast<unsigned long>(blockid));
    return name;
}

// One check: the engine steps over the selection, the evaluation of what they answer, and the
// report of what was found.
class Check {
  public:
    // The report is held by reference and must outlive the check; `comparison` may be null when no
    // folder is compared.
    Check(CCREST_HREST h, PMVERIFY_REPORT& report, PmverifyComparison* comparison)
        : h_(h), report_(report), comparison_(comparison) {}

    // Every selected entry of the tree, read; false when the check stopped before the end.
    bool run() {
        // A set with nothing selected counts as a check run to its end with nothing read. Any
        // other failure of the first step goes to the evaluation and ends the check as stopped.
        // The inner loop repeats the find-next step while the evaluation asks for it, and
        // NO_MORE_FILES is the only normal end.
        RSLTMGR_HRESULT r = ccrest_find_first_selected(h_);
        if (code_of(r) == CCREST_RC_NOTHING_SELECTED) {  // a set of nothing
            destroy_rsltmgr_result(r);
            return true;
        }
        if (code_of(r) != CCREST_RC_OK) {
            evaluate(r);  // the walk cannot start
            return false;
        }
        destroy_rsltmgr_result(r);
        for (;;) {
            item();
            if (!more_ || get_abort_status() != FALSE) return false;
            bool repeat = true;
            while (repeat) {
                r = ccrest_find_next_selected(h_);
                if (code_of(r) == CCREST_RC_NO_MORE_FILES) {
                    destroy_rsltmgr_result(r);
                    return true;
                }
                repeat = evaluate(r);
                if (!more_) return false;
            }
        }
    }

    // The disks on which data was lost, with the bytes.
    std::vector<std::pair<ULONG, std::uint64_t>> losses;

  private:
    // Hands a result to the evaluation, as the restore thread does; whether to repeat the step.
    bool evaluate(RSLTMGR_HRESULT r) {
        // Once the evaluation clears `more`, more_ stays false for the rest of the check. skip_
        // only ever turns on here and is cleared again at the start of each item.
        ULONG skip = PMRSLT_SKIP_NONE;
        BOOL more = TRUE;
        const BOOL repeat = eval_pmrslt(r, &skip, &more);
        if (more == FALSE) more_ = false;
        if (skip != PMRSLT_SKIP_NONE) skip_ = true;
        return repeat != FALSE;
    }

    // Each damaged entry is recorded against the current path, and its lost bytes go to losses,
    // which pmverify_disk_reports later sums per disk.
    void damaged(ULONG disk, std::string why, std::uint64_t bytes) {
        report_.damaged.push_back({path_, disk, std::move(why)});
        losses.emplace_back(disk, bytes);
    }

    // With no current entry the disk is 0, and pmverify_disk_reports adds such losses to no disk.
    ULONG entry_disk() const {
        return h_->CurrentEntry != nullptr ? h_->CurrentEntry->diskseqid : 0;
    }

    // Only the data lengths of the EAs are summed, so an entry without EAs gives 0.
    std::uint64_t ea_bytes() const {
        std::uint64_t n = 0;
        if (h_->CurrentEntry == nullptr) return 0;
        for (FDLOGIC_HEAENTRY ea = h_->CurrentEntry->ealist; ea != nullptr; ea = ea->next) {
            n += ea->eadatalen;
        }
        return n;
    }

    // Why a read that failed in the step just run failed: the block the layer could not load
    // when one failed since `failures`, else a place outside the set's blocks.
    std::pair<ULONG, std::string> read_damage(ULONG failures) const {
        // If the failure count is the same as before the step, or no block is recorded as failed,
        // the failure was not a block load, so it is blamed on the entry's own disk.
        const FDLOGIC_READCHECK& check = query_fdlogic_readcheck();
        if (check.failures == failures || check.lastfailed == 0) {
            return {entry_disk(), "the index places its data outside the set's blocks"};
        }
        const ULONG block = check.lastfailed;
        // Blocks are numbered from 1 with maxblockid per disk: with 11 per disk, block 23 gives
        // (22 / 11) + 1 = disk 3.
        const ULONG disk = (block - 1) / h_->Volhandle->maxblockid + 1;
        const auto found = check.blocks.find(block);
        // A block missing from the map is taken as status 0, which gives the generic "cannot be
        // read" text unless 0 matches one of the codes tested.
        const ULONG status = found != check.blocks.end() ? found->second.status : 0;
        const std::string name = block_name(block);
        if (status == FDLOGIC_RC_NOT_FOUND) return {disk, "block file " + name + " is missing"};
        if (status == FDLOGIC_RC_UNCORRECTABLE) {
            return {disk, "block " + name + " is damaged beyond correction"};
        }
        return {disk, "block " + name + " cannot be read"};
    }

    // Open, read and close the current item.
    void item() {
        CCFILSET_HANDLE node = h_->CurrentFile;
        char path[CCREST_PATHSIZE];
        // If the path cannot be built, the entry is recorded with an empty path instead of
        // stopping the check.
        if (ccfilset_build_complete_path(node, path, sizeof path, 0) != CCFILSET_RC_OK) path[0] = 0;
        path_ = path;
        skip_ = false;
        if (comparison_ != nullptr) comparison_->begin_item(node, path_);
        // A folder counts no data bytes, so only its EA bytes can be lost.
        const std::uint64_t size = node->DirInfo != nullptr ? 0 : node->FileSize;

        // INVALID_NAME and CORRUPTED from the open are recorded as damage to the whole entry and
        // skip its read. Any other result goes to the evaluation, which may ask for a disk and
        // repeat the open.
        bool repeat = true;
        while (repeat && more_) {
            RSLTMGR_HRESULT r = ccrest_open_restore(h_, CCREST_OVERWRITE_YES);
            const ULONG code = code_of(r);
            if (code == CCREST_RC_INVALID_NAME || code == CCREST_RC_CORRUPTED) {
                destroy_rsltmgr_result(r);
                damaged(entry_disk(),
                        code == CCREST_RC_CORRUPTED
                            ? "the backup recorded it as possibly incomplete"
                            : "a name on its path cannot be created in a folder",
                        size + ea_bytes());
                skip_ = true;
                break;
            }
            repeat = evaluate(r);
        }
        // Both flags start false, so an entry counts as read only when ccrest_restore_file
        // returned OK.
        bool data_whole = false, eas_whole = false;
        if (more_ && !skip_) {
            repeat = true;
            while (repeat && more_) {
                // The failure count is sampled before each attempt, so read_damage can tell
                // whether this attempt failed to load a block.
                const ULONG failures = query_fdlogic_readcheck().failures;
                RSLTMGR_HRESULT r = ccrest_restore_file(h_);
                const ULONG code = code_of(r);
                if (code == CCREST_RC_OK) {
                    destroy_rsltmgr_result(r);
                    data_whole = eas_whole = true;
                    break;
                }
                if (code == CCREST_RC_CORRUPTED || code == CCREST_RC_EA_FAILED) {
                    destroy_rsltmgr_result(r);
                    const bool block = query_fdlogic_readcheck().failures != failures;
                    const auto [disk, why] = read_damage(failures);
                    // A checksum mismatch blames the entry's disk for all its bytes. A CORRUPTED
                    // result without one blames the failing block's disk. An EA failure loses only
                    // the EA bytes, blamed on the block's disk when a block failed and on the
                    // entry's disk otherwise; its data still counts as whole.
                    if (code == CCREST_RC_CORRUPTED && ccrest_checksum_failed(h_)) {
                        damaged(entry_disk(),
                                "its data does not match the checksum recorded at the backup",
                                size + ea_bytes());
                        skip_ = true;
                    } else if (code != CCREST_RC_EA_FAILED) {
                        damaged(disk, "its data cannot be read: " + why, size + ea_bytes());
                        skip_ = true;
                    } else if (block) {
                        data_whole = true;  // the data is whole; the EAs are what is lost
                        damaged(disk, "its EAs cannot be read: " + why, ea_bytes());
                    } else {
                        data_whole = true;
                        damaged(entry_disk(), "its EA records cannot be restored", ea_bytes());
                    }
                    break;
                }
                repeat = evaluate(r);
            }
        }
        // The close is run even for a skipped item, repeating while the evaluation asks, and is
        // left out only when the check has stopped.
        repeat = true;
        while (repeat && more_) repeat = evaluate(ccrest_close_restore(h_));
        // A stopped check leaves the entry's comparison unfinished, so it adds no difference for
        // that entry.
        if (comparison_ != nullptr && more_) {
            comparison_->end_item(data_whole, eas_whole, report_.differences);
        }
        if (data_whole && eas_whole) ++report_.items_read;
    }

    CCREST_HREST h_;
    PMVERIFY_REPORT& report_;
    PmverifyComparison* comparison_;
    std::string path_;
    bool more_ = true;
    bool skip_ = false;
};

// The highest block id the set is known to use: the blocks loaded or found on its disks, and
// where its entries and EAs begin.
ULONG last_block(FDLOGIC_HVOLUME vol, ULONG disks) {
    // The block map is ordered, so rbegin gives its highest id. Each disk's list adds its last id,
    // and entries and EAs add their block only when they hold bytes.
    const FDLOGIC_READCHECK& check = query_fdlogic_readcheck();
    ULONG last = check.blocks.empty() ? 0 : check.blocks.rbegin()->first;
    for (const auto& [disk, ids] : check.diskfiles) {
        if (!ids.empty()) last = std::max(last, ids.back());
    }
    for (FDLOGIC_HVOLENTRY e = vol->first_entry; e != nullptr; e = e->next) {
        if (e->bytecount != 0) last = std::max(last, e->blockid);
        for (FDLOGIC_HEAENTRY ea = e->ealist; ea != nullptr; ea = ea->next) {
            if (ea->bytecount != 0) last = std::max(last, ea->blockid);
        }
    }
    // The result is capped at disks × maxblockid (33 for 3 disks of 11 blocks), so it never names
    // a block past the last disk.
    return std::min<std::uint64_t>(last, std::uint64_t(disks) * vol->maxblockid);
}

// The set as the restore's tree build opens it: its session and the tree of its index, ended
// however the check ends.
class OpenSet {
  public:
    // Asks for the last disk and reads the index as a restore to drive `srcdrive` does; a
    // session that did not open leaves `h` null.
    OpenSet(PmifcPort& port, char srcdrive) {
        // The tree build is run for one tree in slot 0. Its settings and outcome belong to this
        // object, so the caller never sees them.
        trees_.pmifc_tree_num = 1;
        trees_.pmifc_drive[0] = UCHAR(srcdrive);
        PMIFC_RUN run{&port, &trees_, &settings_, &outcome_};
        build_pmrest_tree(run, UCHAR(srcdrive), h);
        // The tree is taken out of slot 0 so that the destructor owns it.
        tree = trees_.pmifc_tree[0];
    }
    // The session is ended before its tree is destroyed, and either one may be null on its own. A
    // non-null result from the deinit is destroyed.
    ~OpenSet() {
        if (h != nullptr) {
            if (RSLTMGR_HRESULT end = deinit_ccrest(h)) destroy_rsltmgr_result(end);
        }
        if (tree != nullptr) destroy_ccfilset_dirtree(tree);
    }
    // A copy would end the same session and destroy the same tree a second time.
    OpenSet(const OpenSet&) = delete;
    OpenSet& operator=(const OpenSet&) = delete;

    CCREST_HREST h = nullptr;
    CCFILSET_HANDLE tree = nullptr;

  private:
    PMIFC_TREES trees_;
    PMIFC_SETTINGS settings_;
    PMIFC_OUTCOME outcome_;
};

}  // namespace

// Cancellation and emptiness are tested first, so a cancelled check that found damage is still
// kIncomplete.
PMVERIFY_VERDICT pmverify_verdict(const PMVERIFY_REPORT& r) {
    // A set without an entry is what a backup leaves that ended before it recorded any: there is
    // nothing in it to restore, which is no clean set.
    if (r.cancelled || r.index_entries == 0) return PMVERIFY_VERDICT::kIncomplete;
    if (r.index_damaged || !r.damaged.empty() || !r.differences.empty()) {
        return PMVERIFY_VERDICT::kDamaged;
    }
    return PMVERIFY_VERDICT::kExact;
}

// Only disks whose block-file count is known and below what is expected add to missing: 9 of 11
// adds 2, and "?" adds nothing.
PMVERIFY_TOTALS pmverify_totals(const PMVERIFY_REPORT& r) {
    PMVERIFY_TOTALS t;
    for (const PMVERIFY_DISK& d : r.disk_reports) {
        t.rows += d.rows_corrected;
        t.unreadable += d.blocks_unreadable;
        t.bytes += d.bytes_affected;
        if (d.present && *d.present < d.expected) t.missing += d.expected - *d.present;
    }
    return t;
}

const char* pmverify_method_name(ULONG comprid) {
    // Every method id other than LZS is named "stored".
    return comprid == FDLOGIC_COMPR_LZS ? "LZS" : "stored";
}

const char* pmverify_media_name(ULONG mediaid) {
    // Any media id other than 1, 2 and 4 prints as "1.44M".
    switch (mediaid) {
        case 1:
            return "360K";
        case 2:
            return "720K";
        case 4:
            return "1.2M";
        default:
            return "1.44M";
    }
}

const char* pmverify_index_state_name(ULONG state) {
    switch (state) {
        case FDLOGIC_INDEX_CLEAN:
            return "clean";
        case FDLOGIC_INDEX_CORRECTED:
            return "corrected";
        case FDLOGIC_INDEX_UNREADABLE:
            return "unreadable";
        default:
            // ABSENT and any unknown state both print "absent".
            return "absent";
    }
}

namespace {

// "BAKINDEX.CVR corrected (3 rows corrected, 120 entries)".
std::string index_file_text(const char* name, const FDLOGIC_INDEXFILESTATE& f) {
    // An absent file gets no parentheses, and the rows part appears only when rows are non-zero: 0
    // rows with 120 entries gives "NAME clean (120 entries)".
    std::string text = std::string(name) + " " + pmverify_index_state_name(f.state);
    if (f.state == FDLOGIC_INDEX_ABSENT) return text;
    text += " (";
    if (f.rows != 0) text += std::to_string(f.rows) + " rows corrected, ";
    return text + std::to_string(f.entries) + " entries)";
}

}  // namespace

// The heading has two to four lines: the set line and the data-check line always, and the
// disk-count and index-file lines only when those optionals are set.
std::vector<std::string> pmverify_heading(const PMVERIFY_REPORT& r) {
    std::vector<std::string> lines;
    lines.push_back("Set in " + std::string(1, r.drive) + ": " + std::to_string(r.disks) +
                    (r.disks == 1 ? " disk" : " disks") + ", " + pmverify_media_name(r.mediaid) +
                    ", " + pmverify_method_name(r.comprid) + ", " +
                    std::to_string(r.index_entries) + " index entries" +
                    (r.index_damaged ? " (the index is damaged: entries after the damage are "
                                       "not known)"
                                     : ""));
    if (r.bad_disk_count) {
        lines.push_back("The index gives the set's number of disks as " +
                        std::to_string(*r.bad_disk_count) +
                        ", which no set of this kind has: it is damaged.");
    }
    if (r.index_files) {
        lines.push_back("Index files: " + index_file_text(FDLOGIC_INDEX_NAME, r.index_files->index) +
                        ", " + index_file_text(FDLOGIC_INDEX_COPY_NAME, r.index_files->copy) +
                        (r.index_from_copy ? "; the entries were read from the copy" : ""));
    }
    lines.push_back(r.checksums ? "File data: checked by the check rows and each file's checksum"
                                : "File data: checked by the check rows only (the set records no "
                                  "checksums)");
    return lines;
}

std::string pmverify_block_files(const PMVERIFY_DISK& d) {
    // A disk whose count is unknown shows "?" before the slash.
    return (d.present ? std::to_string(*d.present) : std::string("?")) + "/" +
           std::to_string(d.expected);
}

std::vector<std::string> pmverify_summary(const PMVERIFY_REPORT& r) {
    const PMVERIFY_TOTALS t = pmverify_totals(r);
    std::string summary = "Summary: " + std::to_string(r.items_read) + " of " +
                          std::to_string(r.items) + " entries read exactly, " +
                          std::to_string(r.damaged.size()) + " cannot be restored exactly; " +
                          std::to_string(t.rows) + " rows corrected, " +
                          std::to_string(t.unreadable) + " blocks unreadable, " +
                          std::to_string(t.missing) + " block files missing, " +
                          std::to_string(t.bytes) + " bytes affected";
    // Differences are counted only when a folder was named, so a plain check never reports "0
    // differences".
    if (!r.against.empty()) summary += "; " + std::to_string(r.differences.size()) + " differences";
    summary += r.cancelled ? ". The check was cancelled before its end." : ".";
    std::vector<std::string> lines{summary};
    if (r.index_entries == 0) {
        lines.emplace_back(
            "The set holds no entries: the backup that wrote it ended before it recorded any, and "
            "nothing can be restored from it.");
    }
    return lines;
}

std::vector<PMVERIFY_DISK> pmverify_disk_reports(
    const FDLOGIC_READCHECK& check, ULONG disks, ULONG maxblockid, ULONG lastblock,
    const std::vector<std::pair<ULONG, std::uint64_t>>& losses) {
    std::vector<PMVERIFY_DISK> out;
    for (ULONG disk = 1; disk <= disks; ++disk) {
        PMVERIFY_DISK d;
        d.disk = disk;
        // Disk d holds ids (d−1)×maxblockid+1 to d×maxblockid, capped at lastblock. With 11 per
        // disk and lastblock 25, disk 3 expects 23 to 25, which is 3 files. Disk 4 starts at 34,
        // which is past 25, so it expects 0.
        const ULONG first = (disk - 1) * maxblockid + 1;
        const ULONG last = std::min(disk * maxblockid, lastblock);
        d.expected = last >= first ? last - first + 1 : 0;
        ULONG found = 0;
        // Only blocks that some load actually met are in the map; those loads that did not end
        // NOT_FOUND count as found, and both uncorrectable and read-error blocks count as
        // unreadable.
        for (auto it = check.blocks.lower_bound(first);
             it != check.blocks.end() && it->first <= last; ++it) {
            const ULONG status = it->second.status;
            d.rows_corrected += it->second.rowscorrected;
            if (status == FDLOGIC_RC_UNCORRECTABLE || status == FDLOGIC_RC_READ_ERROR) {
                ++d.blocks_unreadable;
            }
            if (status != FDLOGIC_RC_NOT_FOUND) ++found;
        }
        // A disk's own file listing wins over the loads. With neither a listing nor a found block,
        // and blocks expected, present stays empty and prints as "?".
        if (const auto listed = check.diskfiles.find(disk); listed != check.diskfiles.end()) {
            d.present = ULONG(std::count_if(listed->second.begin(), listed->second.end(),
                                            [&](ULONG id) { return id >= first && id <= last; }));
        } else if (found != 0 || d.expected == 0) {
            // Not listed (no floppy drive, or the disk never came): what the loads found.
            d.present = found;
        }
        // Losses on disk 0 or on a disk number past `disks` match no line and are dropped.
        for (const auto& [where, bytes] : losses) {
            if (where == disk) d.bytes_affected += bytes;
        }
        out.push_back(d);
    }
    return out;
}

void run_pmverify_check(PmifcPort& port, CCREST_HREST h, CCFILSET_HANDLE tree, char letter,
                        const std::string& base, PMVERIFY_REPORT& report,
                        std::atomic<CCFILSET_HANDLE>* progress_tree) {
    report.drive = letter;
    report.against = base;
    ULONG files = 0, dirs = 0, part = 0;
    // With 5 files, 2 folders and no partial entries, the set holds 6 items.
    ccrest_get_stats(tree, &files, &dirs, &part, nullptr, nullptr, nullptr, nullptr, TRUE);
    // The count includes the root, which is no entry of the set.
    report.items = files + dirs + part - (dirs + part != 0 ? 1 : 0);
    // The disk count is taken from the session's Diskseqid.
    report.disks = h->Diskseqid;
    report.comprid = h->Volhandle->comprid;
    report.mediaid = h->Volhandle->mediaid;
    report.index_damaged = ccrest_set_damaged(h) != FALSE;
    report.index_from_copy = h->Volhandle->indexcopy != FALSE;
    report.checksums = ccrest_has_extension(h) != FALSE;
    // Both index files, while the last disk is still in the drive.
    if (FDLOGIC_INDEXSTATE state; query_fdlogic_indexstate(letter, &state) == FDLOGIC_RC_OK) {
        report.index_files = state;
    }
    // Index entries are counted by walking the volume's entry list, so a damaged index counts only
    // the entries read before the damage.
    for (FDLOGIC_HVOLENTRY e = h->Volhandle->first_entry; e != nullptr; e = e->next) {
        ++report.index_entries;
    }
    // The header's disk count is kept only when the volume flags it as damaged.
    if (h->Volhandle->diskcountdamaged) report.bad_disk_count = h->Volhandle->headerdisks;
    // Duplicates are recorded against the last disk and add no bytes to losses.
    for (const std::string& path : ccrest_duplicates(h)) {
        report.damaged.push_back(
            {path, report.disks,
             "its folder's listing names it a second time: the first entry of the name is the "
             "one restored"});
    }

    std::unique_ptr<PmverifyComparison> comparison;  // goes before the session's reads end
    if (!base.empty()) {
        comparison = std::make_unique<PmverifyComparison>(base);
        comparison->set_session(h);
    }
    // During the reads, the session hands what it reads to the comparison, or to no reader when no
    // folder is named.
    ccrest_set_readonly(h, comparison.get());
    Check check(h, report, comparison.get());
    // The tree is published to the progress display only while the entries are read, and it is
    // cleared after the end post.
    if (progress_tree != nullptr) *progress_tree = tree;
    post_pmifc_user(port, PMIFC_MSG_PROGRESS, 1, 0);
    report.cancelled = !check.run();
    post_pmifc_user(port, PMIFC_MSG_PROGRESS, 0);
    if (progress_tree != nullptr) *progress_tree = nullptr;
    // A stopped check has not seen every entry, so the folder's unseen entries would wrongly read
    // as added; they are listed only after a full run.
    if (comparison && !report.cancelled) comparison->list_added(report.differences);
    // The disk lines are built after the reads, when the floppy layer's read check holds
    // everything the loads met.
    report.disk_reports =
        pmverify_disk_reports(query_fdlogic_readcheck(), report.disks, h->Volhandle->maxblockid,
                              last_block(h->Volhandle, report.disks), check.losses);
    // The reads are over: the session no longer feeds the comparison, which ends here.
    ccrest_set_readonly(h, nullptr);
}

bool check_pmverify_set(PmifcPort& port, char letter, const std::string& base,
                        PMVERIFY_REPORT& report, std::atomic<CCFILSET_HANDLE>& progress_tree) {
    OpenSet set(port, base.empty() ? 'C' : base[0]);
    // If either one failed to open, OpenSet's destructor ends whichever did open.
    if (set.h == nullptr || set.tree == nullptr) return false;
    // Every entry is selected, so the walk covers the whole set.
    select_ccfilset_dir(set.tree, nullptr, 0, 1);
    run_pmverify_check(port, set.h, set.tree, letter, base, report, &progress_tree);
    return true;
}

void start_pmverify_thread(PMIFC_RUN& run, CCREST_HREST& handle, PMVERIFY_REPORT& report) {
    // The report is reset first, so nothing from an earlier check is mixed into this one.
    report = PMVERIFY_REPORT{};
    const PmifcEngineLog engine_log(&set_ccrest_log);
    // Both the session and the tree from the tree build are needed; without them nothing is read,
    // and the report is marked as cancelled.
    if (handle != nullptr && run.trees->pmifc_tree[0] != nullptr) {
        post_pmrslt_message(load_pmifc_text(PMTXT_MSG_STARTED).c_str());
        // The device defaults to 'A', and any logical device other than 'B' is checked as drive A.
        UCHAR device = 'A';
        get_logical_backup_device(&device);
        run_pmverify_check(*run.hwnd, handle, run.trees->pmifc_tree[0],
                           device == 'B' ? 'B' : 'A', std::string(), report);
        run.outcome->set_damaged = report.index_damaged;
    } else {
        // No set was read: nothing was checked, which is no finished check.
        report.cancelled = true;
    }
    // The session is ended on both paths before the result is posted.
    end_pmrest_thread(handle);
    // The report window, not a box after a pause, tells the result: the progress window has
    // closed already.
    const bool finished = !report.cancelled && get_abort_status() == FALSE &&
                          pmrslt_cancel_message.load() == FALSE;
    report.cancelled = !finished;
    post_pmrslt_message(
        load_pmifc_text(finished ? PMTXT_MSG_FINISHED : PMTXT_MSG_CANCELED).c_str());
    run.outcome->end = finished ? PMIFC_END::kFinished : PMIFC_END::kCancelled;
    post_pmifc_user(*run.hwnd, PMIFC_MSG_OPDONE);
    if (pmrslt_cancel_message.load() != FALSE) post_pmifc_user(*run.hwnd, PMIFC_MSG_CANCEL, 1);
    // The abort status is cleared last, so the next operation does not start aborted.
    set_abort_status(FALSE);
}

}  // namespace opctl
