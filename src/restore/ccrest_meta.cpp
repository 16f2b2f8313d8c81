// What the restore does with the set's extension records (media/cvext.h): the permission bits,
// owner and times to the nanosecond that files and folders get, and the check of each file's
// data against its checksum. A set without them restores as one written before they existed.
#include <sys/stat.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/hostmeta.h"
#include "restore/ccrest.h"
#include "restore/ccrest_private.h"

// The restore's part of the extension: the decoded records and the current item's.
struct CCREST_META {
    CVEXT_SET set;
    std::unordered_map<const FDLOGIC_VOLENTRY*, const CVEXT_META*> by_entry;
    const CVEXT_META* item = nullptr;  // the current item's records; null without
    CVEXT_HASHER hasher;               // the current file's data as it is read
    bool checksum_failed = false;      // the current file's data did not match its checksum
    ULONG umask = 022;                 // the process's when the session opened
    bool root = false;                 // the process may set owners and set-id bits
    // Hard links: the entries later links name as their first (by entry, their numbers), and
    // those of them this restore put in place as files, by number.
    std::unordered_map<const FDLOGIC_VOLENTRY*, ULONG> firsts;
    std::unordered_map<ULONG, ccrest_detail::CCREST_FIRST_LINK> restored;
    bool link_decided = false;                                // for the current item
    const ccrest_detail::CCREST_FIRST_LINK* link_to = nullptr;  // made as a link to this
};

namespace {

std::mutex options_mutex;
BOOL same_permissions = FALSE;
BOOL keep_damaged = FALSE;
BOOL read_extension = TRUE;

void meta_log(const std::string& line) {
    // The session's log sink (ccrest_tree.cpp) is reached through set_ccrest_log's owner.
    ccrest_detail::ccrest_log_line(line);
}

// The owner to give an object: by name first, then by number, as recorded.
void owner_change(const CVEXT_OWNER& o, platform::HostMetaChange& c) {
    c.set_owner = true;
    c.uid = o.uid;
    c.gid = o.gid;
    platform::user_number(o.user, c.uid);
    platform::group_number(o.group, c.gid);
}

}  // namespace

void ccrest_set_meta_options(BOOL same_perms, BOOL keep) {
    std::lock_guard lock(options_mutex);
    same_permissions = same_perms;
    keep_damaged = keep;
}

void ccrest_set_extension(BOOL read) {
    std::lock_guard lock(options_mutex);
    read_extension = read;
}

const CVEXT_META* ccrest_entry_meta(CCREST_HREST h, CCFILSET_HANDLE node) {
    if (h == nullptr || h->Meta == nullptr || node == nullptr) return nullptr;
    auto it = h->Meta->by_entry.find(node->CurrentEntry);
    return it != h->Meta->by_entry.end() ? it->second : nullptr;
}

BOOL ccrest_entry_owner(CCREST_HREST h, CCFILSET_HANDLE node, CVEXT_OWNER& owner) {
    const CVEXT_META* meta = ccrest_entry_meta(h, node);
    if (meta == nullptr) return FALSE;
    const CVEXT_META& from = (meta->present & CVEXT_HAS_OWNER) != 0 ? *meta : h->Meta->set.defaults;
    if ((from.present & CVEXT_HAS_OWNER) == 0) return FALSE;
    owner = from.owner;
    return TRUE;
}

BOOL ccrest_has_extension(CCREST_HREST h) {
    return h != nullptr && h->Meta != nullptr && h->Meta->set.present ? TRUE : FALSE;
}

BOOL ccrest_checksum_failed(CCREST_HREST h) {
    return h != nullptr && h->Meta != nullptr && h->Meta->checksum_failed ? TRUE : FALSE;
}

namespace ccrest_detail {

bool meta_open(CCREST_HREST h) {
    h->Meta = new (std::nothrow) CCREST_META;
    if (h->Meta == nullptr) return false;
    CCREST_META& m = *h->Meta;
    m.umask = platform::process_umask();
    m.root = platform::running_as_root();
    {
        std::lock_guard lock(options_mutex);
        if (!read_extension) return true;
    }
    ULONG disk = 0;
    const ULONG st = cvext_read(h->Volhandle, m.set, &disk);
    if (st != FDLOGIC_RC_OK) {
        m.set = CVEXT_SET{};
        meta_log("The permissions, owners, times and checksums recorded with the set cannot be "
                 "read" + std::string(st == FDLOGIC_RC_NOT_FOUND
                                          ? " from the disk in the drive (disk " +
                                                std::to_string(disk) + " holds them)"
                                          : "") +
                 "; its files are restored without them.");
        return true;
    }
    if (m.set.damaged != 0) {
        meta_log(std::to_string(m.set.damaged) +
                 " of the records of permissions, owners, times and checksums of the set are "
                 "damaged; the entries they describe are restored without them.");
    }
    if (m.set.unknown != 0) {
        meta_log(std::to_string(m.set.unknown) +
                 " records of the set are of kinds this version of Corvane does not know; they "
                 "were passed over.");
    }
    ULONG number = 0;
    std::vector<FDLOGIC_HVOLENTRY> order;
    bool links = false;
    for (FDLOGIC_HVOLENTRY e = h->Volhandle->first_entry; e != nullptr; e = e->next, ++number) {
        order.push_back(e);
        auto it = m.set.entries.find(number);
        if (it == m.set.entries.end()) continue;
        m.by_entry.emplace(e, &it->second);
        links = links || (it->second.present & CVEXT_HAS_HARDLINK) != 0;
    }
    // A number beyond the index names nothing (the decoder took only numbers below the link's).
    for (const auto& [n, meta] : m.set.entries) {
        if (links && (meta.present & CVEXT_HAS_HARDLINK) != 0 && meta.first_link < order.size())
            m.firsts.emplace(order[meta.first_link], meta.first_link);
    }
    return true;
}

void meta_close(CCREST_HREST h) {
    delete h->Meta;
    h->Meta = nullptr;
}

void meta_item(CCREST_HREST h) {
    if (h->Meta == nullptr) return;
    h->Meta->item = ccrest_entry_meta(h, h->CurrentFile);
    h->Meta->hasher.reset();
    h->Meta->checksum_failed = false;
    h->Meta->link_decided = false;
    h->Meta->link_to = nullptr;
}

const CCREST_FIRST_LINK* meta_hardlink(CCREST_HREST h) {
    CCREST_META* m = h->Meta;
    if (m == nullptr || m->item == nullptr) return nullptr;
    if (m->link_decided) return m->link_to;
    m->link_decided = true;
    const CCFILSET_HANDLE node = h->CurrentFile;
    if (h->ReadOnly || h->IsDir || node->IsLink || node->IsNode ||
        (m->item->present & CVEXT_HAS_HARDLINK) == 0)
        return nullptr;
    // Only a file this restore put in place: a first link left out of the selection, not
    // restored, a folder, a link or the entry itself never is one. Then the later link gets
    // its own data.
    auto it = m->restored.find(m->item->first_link);
    if (it == m->restored.end()) return nullptr;
    // A first link that replaced a file waits in the batch: it takes its place now.
    put_batch(h);
    platform::HostMeta there;
    if (platform::query_path_meta(it->second.path.c_str(), there) != NO_ERROR ||
        there.dev != it->second.dev || there.ino != it->second.ino)
        return nullptr;
    m->link_to = &it->second;
    return m->link_to;
}

void meta_hardlink_failed(CCREST_HREST h) {
    if (h->Meta != nullptr) h->Meta->link_to = nullptr;
}

void meta_first_link(CCREST_HREST h) {
    CCREST_META* m = h->Meta;
    if (m == nullptr || h->ReadOnly || h->FileHandle == 0) return;
    auto it = m->firsts.find(h->CurrentFile->CurrentEntry);
    if (it == m->firsts.end()) return;
    platform::HostMeta facts;
    if (platform::query_handle_meta(h->FileHandle, facts) != NO_ERROR) return;
    m->restored[it->second] = {h->TargetName, facts.dev, facts.ino};
}

bool meta_sparse(CCREST_HREST h) {
    return h->Meta != nullptr && h->Meta->item != nullptr && !h->ReadOnly &&
           (h->Meta->item->present & CVEXT_HAS_SPARSE) != 0;
}

const CVEXT_META* meta_entry_special(CCREST_HREST h, FDLOGIC_HVOLENTRY entry) {
    if (h == nullptr || h->Meta == nullptr) return nullptr;
    auto it = h->Meta->by_entry.find(entry);
    if (it == h->Meta->by_entry.end() ||
        (it->second->present & (CVEXT_HAS_LINK | CVEXT_HAS_NODE)) == 0)
        return nullptr;
    return it->second;
}

const std::string* meta_link(CCREST_HREST h) {
    // Only an entry without data is a link: a LINK record on a file's or folder's entry is
    // not taken for one.
    if (h->Meta == nullptr || h->Meta->item == nullptr || !h->CurrentFile->IsLink ||
        (h->Meta->item->present & CVEXT_HAS_LINK) == 0)
        return nullptr;
    return &h->Meta->item->link;
}

const CVEXT_META* meta_node(CCREST_HREST h) {
    if (h->Meta == nullptr || h->Meta->item == nullptr || !h->CurrentFile->IsNode ||
        (h->Meta->item->present & CVEXT_HAS_NODE) == 0)
        return nullptr;
    return h->Meta->item;
}

bool meta_refused(CCREST_HREST h) {
    return h->Meta != nullptr && h->Meta->item != nullptr && h->Meta->item->refused;
}

void meta_data(CCREST_HREST h, const BYTE* data, ULONG length) {
    if (h->Meta != nullptr && h->Meta->item != nullptr &&
        (h->Meta->item->present & CVEXT_HAS_CHECKSUM) != 0) {
        h->Meta->hasher.update(data, length);
    }
}

bool meta_checksum_ok(CCREST_HREST h) {
    CCREST_META* m = h->Meta;
    if (m == nullptr || m->item == nullptr || (m->item->present & CVEXT_HAS_CHECKSUM) == 0)
        return true;
    if (m->hasher.digest() == m->item->checksum) return true;
    m->checksum_failed = true;
    return false;
}

bool meta_has_times(CCREST_HREST h) {
    return h->Meta != nullptr && h->Meta->item != nullptr &&
           (h->Meta->item->present & CVEXT_HAS_TIMES) != 0;
}

platform::HostMetaChange meta_change(CCREST_HREST h, bool dir) {
    platform::HostMetaChange c;
    if (h->Meta == nullptr) return c;
    const CVEXT_META* item = h->Meta->item;
    const bool root = h->Meta->root;
    const ULONG umask = h->Meta->umask;
    BOOL same = FALSE;
    {
        std::lock_guard lock(options_mutex);
        same = same_permissions;
    }
    const bool recorded = item != nullptr && (item->present & CVEXT_HAS_MODE) != 0;
    // Without a recorded mode a file gets what a new one gets here, the umask's default; a
    // folder keeps what it was made with.
    ULONG mode = dir ? 0777 : 0666;
    if (recorded) {
        mode = item->mode;
        if (!root && !same) mode &= ~umask;
    } else {
        mode &= ~umask;
    }
    // Set-id bits come back only for root: anyone else would hand out their own rights.
    if (!root) mode &= ~ULONG(S_ISUID | S_ISGID);
    if (!dir && (h->CurrentFile->Attrib & FILE_READONLY) != 0) mode &= ~ULONG(0222);
    c.set_mode = recorded || !dir;
    c.mode = mode;
    if (root && h->Meta->set.present) {
        const CVEXT_META& owner_of =
            item != nullptr && (item->present & CVEXT_HAS_OWNER) != 0 ? *item
                                                                       : h->Meta->set.defaults;
        if ((owner_of.present & CVEXT_HAS_OWNER) != 0) owner_change(owner_of.owner, c);
    }
    if (item != nullptr && (item->present & CVEXT_HAS_TIMES) != 0) {
        c.set_times = true;
        c.mtime = item->mtime;
        c.mtime_ns = item->mtime_ns;
        c.atime = item->atime;
        c.atime_ns = item->atime_ns;
    }
    return c;
}

bool meta_keep_damaged(CCREST_HREST h) {
    std::lock_guard lock(options_mutex);
    return keep_damaged && !h->ReadOnly && h->Meta != nullptr && h->Meta->checksum_failed;
}

}  // namespace ccrest_detail
