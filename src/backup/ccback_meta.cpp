// What the backup records beside the index: the facts of each entry the index has no field for
// (permission bits, owner, times to the nanosecond, the checksum of its data), gathered while
// the entries are written and written at the session's end as the data of the set's extension
// entry (media/cvext.h), which then goes to the head of the index.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "backup/ccback_private.h"
#include "platform/hostmeta.h"

namespace {
std::atomic<BOOL> write_extension{TRUE};
}  // namespace

void set_ccback_extension(BOOL write) { write_extension = write; }

namespace ccback_detail {

namespace {

CVEXT_OWNER owner_of(ULONG uid, ULONG gid) {
    return {uid, gid, platform::user_name(uid), platform::group_name(gid)};
}

// Upper bound of the stream bytes that `bytes` of data take when compressed (LZS codes a byte it
// cannot match in 9 bits), with a block's end marker.
std::uint64_t worst_stream_bytes(std::uint64_t bytes) { return bytes + bytes / 8 + 64; }

// Stream bytes the current disk can still take without asking for another.
std::uint64_t room_on_disk(FDLOGIC_HVOLUME v) {
    const std::uint64_t blocks_after = v->endblockid >= ULONG(v->blockid)
                                           ? v->endblockid - ULONG(v->blockid)
                                           : 0;
    const std::uint64_t in_block = v->blockend > v->blockpos ? v->blockend - v->blockpos : 0;
    // The last block must keep room for the end of its unit.
    return blocks_after * FDLOGIC_DATA_AREA + in_block;
}

}  // namespace

RSLTMGR_HRESULT ccback_meta_start(CCBACK_HBACK h) {
    if (!write_extension) return nullptr;
    h->Meta = new (std::nothrow) CCBACK_META;
    if (h->Meta == nullptr) return ccback_internal("10010001");
    h->Meta->writer.set_default_owner(owner_of(ULONG(::geteuid()), ULONG(::getegid())));
    return nullptr;
}

void ccback_meta_end(CCBACK_HBACK h) {
    delete h->Meta;
    h->Meta = nullptr;
}

void ccback_meta_recorded(CCBACK_HBACK h, PCSZ path) {
    CCBACK_META* m = h->Meta;
    if (m == nullptr) return;
    m->current = ++m->recorded;
    m->hasher.reset();
    const APIRET rc = h->IsDir || path == nullptr ? platform::query_path_meta(path, m->facts)
                                                  : platform::query_handle_meta(h->FileHandle,
                                                                                m->facts);
    m->facts_valid = path != nullptr && rc == NO_ERROR;
}

bool ccback_meta_active(CCBACK_HBACK h) { return h->Meta != nullptr; }

void ccback_meta_special(CCBACK_HBACK h, const platform::HostMeta& facts, const std::string& target,
                         const platform::HostNode& node) {
    CCBACK_META* m = h->Meta;
    if (m == nullptr) return;
    m->current = ++m->recorded;
    m->facts = facts;
    m->facts_valid = true;
    m->link = target;
    m->node = node;
}

void ccback_meta_placeholder(CCBACK_HBACK h) {
    if (h->Meta == nullptr) return;
    h->Meta->current = ++h->Meta->recorded;
    h->Meta->facts_valid = false;
}

void ccback_meta_data(CCBACK_HBACK h, const BYTE* data, ULONG length) {
    if (h->Meta != nullptr) h->Meta->hasher.update(data, length);
}

void ccback_meta_closed(CCBACK_HBACK h, ULONG state) {
    CCBACK_META* m = h->Meta;
    if (m == nullptr || !m->facts_valid) return;
    m->facts_valid = false;
    const platform::HostMeta& f = m->facts;
    CVEXT_WRITER& w = m->writer;
    w.entry(m->current);
    if (!m->link.empty()) {
        // A link's own mode means nothing here: its target, owner and times are its facts.
        w.link(m->link);
        m->link.clear();
        w.owner(owner_of(f.uid, f.gid));
        w.times(f.mtime, f.mtime_ns, f.atime, f.atime_ns);
        return;
    }
    const bool special = m->node.type != 0;
    if (special) {
        w.node(BYTE(m->node.type), m->node.major, m->node.minor);
        m->node = {};
    }
    w.mode(USHORT(f.mode));
    w.owner(owner_of(f.uid, f.gid));
    w.times(f.mtime, f.mtime_ns, f.atime, f.atime_ns);
    if (h->IsDir || special) return;
    // Only data recorded as complete has a checksum: it is the sum of exactly its bytes.
    if (state == CCBACK_STATE_COMPLETE) w.checksum(m->hasher.digest());
    if (f.holes) w.sparse();
    // A further name of a file recorded before is restored as a link to it; its data is still
    // written whole, for readers that do not know the record and for a restore without the first.
    if (f.nlink > 1) {
        const auto key = std::make_pair(f.dev, f.ino);
        if (auto it = m->first_links.find(key); it != m->first_links.end()) {
            w.hardlink(it->second);
        } else if (state == CCBACK_STATE_COMPLETE) {
            m->first_links.emplace(key, m->current);
        }
    }
}

ULONG ccback_meta_index_bytes() {
    return write_extension ? entry_index_bytes(CVEXT_ENTRY_NAME) : 0;
}

RSLTMGR_HRESULT ccback_write_extension(CCBACK_HBACK h, BOOL aborted) {
    CCBACK_META* m = h->Meta;
    if (m == nullptr || m->written) return nullptr;
    if (!m->open) {
        // A set of nothing needs no extension.
        if (!m->writer.has_entries()) {
            m->written = true;
            return nullptr;
        }
        m->bytes = m->writer.finish(m->recorded + 1);
        // After a cancel only the disk in the drive is written: an extension that might need
        // another disk is left out, and the set restores as one without it.
        if (aborted && worst_stream_bytes(m->bytes.size()) > room_on_disk(h->Volhandle)) {
            log_line("The backup was cancelled: the permissions, owners, times and checksums of "
                     "its files are not recorded (they did not fit on the disk in the drive).");
            m->written = true;
            return nullptr;
        }
        const ULONG size = ULONG(m->bytes.size());
        const ULONG st = openwrite_fdlogic_file(h->Volhandle, &h->Fhandle, CVEXT_ENTRY_NAME,
                                                ULONG(std::strlen(CVEXT_ENTRY_NAME)),
                                                CVEXT_ENTRY_FLAGS, CVEXT_ENTRY_ATTRIB, 0, 0, 0,
                                                size);
        if (st != FDLOGIC_RC_OK) return ccback_floppy_error(h, st);
        m->open = true;
        m->pos = 0;
    }
    if (const ULONG st =
            rewrite_failed_disk(h, h->FileWriteError, h->Fhandle, rewrite_fdlogic_file)) {
        return ccback_floppy_error(h, st);
    }
    while (m->pos < m->bytes.size()) {
        ULONG taken = 0;
        const ULONG left = ULONG(m->bytes.size() - m->pos);
        const ULONG st =
            write_fdlogic_file(h->Fhandle, m->bytes.data() + m->pos, left, &h->Disknum, &taken);
        m->pos += std::min(taken, left);
        if (st == FDLOGIC_RC_OK) continue;
        if (st != FDLOGIC_RC_DISK_FULL && st != FDLOGIC_RC_NOT_FOUND) h->FileWriteError = TRUE;
        return ccback_floppy_error(h, st);
    }
    close_fdlogic_file(h->Volhandle, h->Fhandle, CCBACK_STATE_SKIPPED);
    h->Fhandle = nullptr;
    cvext_move_first(h->Volhandle);
    m->open = false;
    m->written = true;
    return nullptr;
}

}  // namespace ccback_detail
