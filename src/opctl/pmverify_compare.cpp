// The comparison of a set with a folder of a hard drive: each entry's content as the restore
// engine reads it against the drive's file, its size, last-write time (at the two-second
// resolution of the drive's times), attributes and EAs, and what the set's extension records
// hold (mode, owner, a link's target, the last-write time to the nanosecond); then the drive's
// entries the set does not hold. The drive is only read.
#include "opctl/pmverify.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/ccea.h"
#include "core/cvtime.h"
#include "platform/dosfind.h"
#include "platform/dosinfo.h"
#include "platform/hostmeta.h"
#include "restore/ccrest.h"

namespace opctl {

namespace {

// Only the read-only, hidden and system bits are compared; any other attribute bit, the folder bit
// among them, is masked out on both sides.
constexpr ULONG kCompared = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM;

// Round-trips a set time through the packed date and time, whose seconds field holds seconds / 2.
// A time at 10:15:37 comes back as 10:15:36, and anything finer than a second is dropped, so it
// matches what the drive reports.
CVTIME_TIMESTAMP at_two_seconds(CVTIME_TIMESTAMP t) {
    FDATE date{};
    FTIME time{};
    cvtime_to_fdatetime(t, &date, &time);
    return cvtime_from_fdatetime(date, time);
}

using EaList = std::vector<std::pair<std::string, std::vector<BYTE>>>;

// The EAs of `path` on the drive, by name; false when they cannot be read.
bool host_eas(const std::string& path, EaList& out) {
    out.clear();
    CCEA_HANDLE list = nullptr;
    if (ccea_create_handle(&list, CCEA_BUFFER_SIZE, CCEA_BUFFER_SIZE) != CCEA_OK) return false;
    RSLTMGR_HRESULT r = ccea_read_eas(list, path.c_str(), 0);
    // A null result is treated as code 0, and the two accepted codes below decide whether that
    // counts as success.
    const ULONG code = r != nullptr ? get_rsltmgr_code(r) : 0;
    if (r != nullptr) destroy_rsltmgr_result(r);
    // An entry with no EAs is a success with an empty list.
    bool ok = code == CCEA_RC_OK || code == CCEA_RC_NO_EAS;
    if (code == CCEA_RC_OK) {
        char name[CCEA_MAXNAME];
        ULONG namelength = 0, length = 0;
        USHORT type = 0;
        for (CCEA_RET rc = get_first_ea_info(list, name, &namelength, &length, &type);
             rc == CCEA_OK; rc = get_next_ea_info(list, name, &namelength, &length, &type)) {
            std::vector<BYTE> value(length);
            // A value that cannot be read marks the whole reading as failed, but its entry is
            // still added and the walk goes on to the end of the list.
            if (get_ea_data(list, value.data(), length) != CCEA_OK) ok = false;
            out.emplace_back(std::string(name, namelength), std::move(value));
        }
    }
    ccea_destroy_handle(list);
    // Sorting by name (then value) makes the comparison with the set's EAs in end_item independent
    // of either side's listing order.
    std::sort(out.begin(), out.end());
    return ok;
}

}  // namespace

// Trailing backslashes are stripped because item paths begin with one: a base of "C:\" becomes
// "C:", and joining it with "\DIR" gives "C:\DIR".
PmverifyComparison::PmverifyComparison(std::string base) : base_(std::move(base)) {
    while (!base_.empty() && base_.back() == '\\') base_.pop_back();
}

PmverifyComparison::~PmverifyComparison() { close_host(); }

// A handle of 0 marks "no file open", so calling this again from begin_item, end_item or the
// destructor does nothing.
void PmverifyComparison::close_host() {
    if (host_ != 0) DosClose(host_);
    host_ = 0;
}

// Called before the restore engine's data and EA callbacks for an item, and before end_item.
// Recording the path in seen_ keeps list_added from reporting it. Only plain files are opened,
// because folders, links and special nodes have no content to compare. A failed open leaves host_
// at 0, which end_item reports as "content" when the data came whole.
void PmverifyComparison::begin_item(CCFILSET_HANDLE node, const std::string& path) {
    close_host();
    node_ = node;
    path_ = path;
    seen_.insert(path);
    content_differs_ = false;
    compared_ = 0;
    eas_.clear();
    if (node->DirInfo != nullptr || node->IsLink || node->IsNode) return;
    ULONG action = 0;
    if (DosOpen((base_ + path).c_str(), &host_, &action, 0, FILE_NORMAL,
                OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR) {
        host_ = 0;
    }
}

// Each chunk from the restore engine is matched against the next `length` bytes of the drive's
// file. Once one chunk differs, later chunks are skipped. If the drive file ends early, for
// example with 1000 bytes left for a 4096-byte chunk, then have is 1000 and the content is marked
// as different.
void PmverifyComparison::ccrest_data(const BYTE* data, ULONG length) {
    if (host_ == 0 || content_differs_) return;
    buffer_.resize(length);
    ULONG have = 0;
    while (have < length) {
        ULONG got = 0;
        // A read of zero bytes means the end of the file; stopping there keeps the loop from
        // spinning.
        if (DosRead(host_, buffer_.data() + have, length - have, &got) != NO_ERROR || got == 0)
            break;
        have += got;
    }
    if (have != length || std::memcmp(buffer_.data(), data, length) != 0) content_differs_ = true;
    compared_ += have;
}

// The set's EAs are collected in arrival order; end_item sorts them before comparing.
void PmverifyComparison::ccrest_ea(PCSZ name, const BYTE* value, ULONG length) {
    eas_.emplace_back(name, std::vector<BYTE>(value, value + length));
}

// Builds at most one difference record per item, listing every aspect that differs, and adds it
// only when that list is not empty. data_whole and eas_whole say whether the engine delivered all
// of the content and all of the EAs, and only then are those judged.
void PmverifyComparison::end_item(bool data_whole, bool eas_whole, std::vector<PMVERIFY_DIFFERENCE>& out) {
    const std::string host = base_ + path_;
    PMVERIFY_DIFFERENCE d{path_, {}};
    platform::EntryKind kind{};
    FILESTATUS3 info{};
    if (platform::query_entry(host.c_str(), kind, info) != NO_ERROR) {
        d.what.push_back("missing on the drive");
    } else if (node_->IsLink || node_->IsNode) {
        // A link in the set must be a link on the drive, and a special node must be an entry of
        // the "other" kind; only when the kinds agree are the extension records compared.
        if (kind != (node_->IsLink ? platform::EntryKind::Link : platform::EntryKind::Other)) {
            d.what.push_back("kind");
        } else {
            compare_records(host, d.what);
        }
    } else if ((kind == platform::EntryKind::Directory) != (node_->DirInfo != nullptr) ||
               kind == platform::EntryKind::Link || kind == platform::EntryKind::Other) {
        d.what.push_back("kind");
    } else {
        const bool file = node_->DirInfo == nullptr;
        // Size is checked first, and a size difference suppresses the content report, since the
        // content would differ anyway. For content, host_ == 0 means the drive file could not be
        // opened.
        if (file && info.cbFile != node_->FileSize) {
            d.what.push_back("size");
        } else if (file && data_whole && (host_ == 0 || content_differs_)) {
            d.what.push_back("content");
        }
        // Recorded to the nanosecond, the time is compared so below.
        const CVEXT_META* meta = ccrest_entry_meta(session_, node_);
        // The two-second comparison applies only when no record holds times, so "time" can come
        // from here or from compare_records, never from both.
        if ((meta == nullptr || (meta->present & CVEXT_HAS_TIMES) == 0) &&
            cvtime_from_fdatetime(info.fdateLastWrite, info.ftimeLastWrite) !=
                at_two_seconds(node_->TimeWrite)) {
            d.what.push_back("time");
        }
        if ((info.attrFile & kCompared) != (node_->Attrib & kCompared)) {
            d.what.push_back("attributes");
        }
        compare_records(host, d.what);
        EaList there;
        // EAs are compared only when the engine delivered all of them; a drive whose EAs cannot be
        // read counts as different.
        if (eas_whole) {
            std::sort(eas_.begin(), eas_.end());
            if (!host_eas(host, there) || there != eas_) d.what.push_back("EAs");
        }
    }
    close_host();
    if (!d.what.empty()) out.push_back(std::move(d));
}

// Does nothing for an entry without an extension record. The drive is queried to match the set
// entry's kind (a link's target, a special node's type and numbers, or plain metadata). Any failed
// query reports "unreadable" and stops further checks. Mode is not compared for links.
void PmverifyComparison::compare_records(const std::string& host, std::vector<std::string>& what) const {
    const CVEXT_META* meta = ccrest_entry_meta(session_, node_);
    if (meta == nullptr) return;
    const bool link = node_->IsLink != FALSE;
    platform::HostMeta there;
    std::string target;
    platform::HostNode special;
    const APIRET rc = link             ? platform::query_link(host.c_str(), target, there)
                      : node_->IsNode ? platform::query_node(host.c_str(), special, there)
                                      : platform::query_path_meta(host.c_str(), there);
    if (rc != NO_ERROR) {
        what.push_back("unreadable");
        return;
    }
    if (link && target != meta->link) what.push_back("link target");
    if (node_->IsNode && (special.type != meta->node || special.major != meta->major ||
                          special.minor != meta->minor)) {
        what.push_back("kind");
    }
    if (!link && (meta->present & CVEXT_HAS_MODE) != 0 && there.mode != meta->mode)
        what.push_back("mode");
    CVEXT_OWNER owner;
    // Ownership is compared only when running as root and the set holds an owner for the entry.
    if (platform::running_as_root() && ccrest_entry_owner(session_, node_, owner)) {
        // As the restore gives it: by name where this system knows the name, else by number.
        ULONG uid = owner.uid, gid = owner.gid;
        platform::user_number(owner.user, uid);
        platform::group_number(owner.group, gid);
        if (there.uid != uid || there.gid != gid) what.push_back("owner");
    }
    if ((meta->present & CVEXT_HAS_TIMES) != 0 &&
        (there.mtime != meta->mtime || there.mtime_ns != meta->mtime_ns)) {
        what.push_back("time");
    }
}

// Walks the drive's tree from the base with an explicit stack, and must run after every item of
// the set has passed begin_item. An entry whose path is not in seen_ is reported once as "not in
// the set", and an unseen folder is not entered, so its contents are not reported one by one. Only
// folders that are in the set are descended into.
void PmverifyComparison::list_added(std::vector<PMVERIFY_DIFFERENCE>& out) {
    // Folders still to list, relative to the base ("" is the base itself).
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
        HDIR hdir = HDIR_CREATE;
        FILEFINDBUF3 found{};
        ULONG count = 1;
        const std::string spec = base_ + folder + "\\*";
        // Asking for hidden, system and folder entries makes those appear in the listing too;
        // entries are fetched one at a time.
        APIRET rc = DosFindFirst(spec.c_str(), &hdir, FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY,
                                 &found, sizeof found, &count, FIL_STANDARD);
        while (rc == NO_ERROR && count == 1) {
            entries.emplace_back(std::string(found.achName, found.cchName),
                                 (found.attrFile & FILE_DIRECTORY) != 0);
            count = 1;
            rc = DosFindNext(hdir, &found, sizeof found, &count);
        }
        DosFindClose(hdir);
        // Depth first, in the listing's order, as the entries are reported.
        std::vector<std::string> below;
        for (const auto& [name, is_folder] : entries) {
            const std::string path = folder + "\\" + name;
            if (!seen_.contains(path)) {
                out.push_back({path, {"not in the set"}});
            } else if (is_folder) {
                below.push_back(path);
            }
        }
        // The subfolders are pushed in reverse so that the first one in listing order is popped
        // next, which keeps the walk depth-first in listing order.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
}

}  // namespace opctl
