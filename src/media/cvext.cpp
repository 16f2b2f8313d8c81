/*
 * Builds and parses the extension stream of a backup set. CVEXT_WRITER appends records, each a
 * kind byte, a 2-byte little-endian length and a body, after an 8-byte header whose entry count
 * finish() fills in. cvext_decode walks those records with bounds checks. Records before the first
 * ENTRY go to the set's defaults, and later ones go to the map entry of the current number.
 * cvext_read fetches the first index entry's data through the fdlogic file calls and decodes it,
 * and cvext_move_first relinks the writing volume's entry list so that entry comes first.
 * CVEXT_HASHER wraps a streaming XXH3 128-bit state.
 */
#include "media/cvext.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace {

// Appends the low `bytes` bytes of v, least significant first: v = 0x0102 with bytes 2 gives 02
// 01.
void put_le(std::vector<BYTE>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(BYTE(v >> (8 * i)));
}

// Folds from the highest byte down, so bytes 02 01 give 0x0102; the caller must have `bytes`
// readable at p.
std::uint64_t get_le(const BYTE* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A length-prefixed name of at most 255 bytes; false when it does not fit the record.
bool get_name(const BYTE*& p, const BYTE* end, std::string& out) {
    // Even the length byte must lie inside the record. p has moved past it when the name then
    // fails, but every caller gives up on false.
    if (p >= end) return false;
    const std::size_t n = *p++;
    if (std::size_t(end - p) < n) return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
}

// At least 10 bytes: uid 4, gid 4 and the two length bytes of empty names. The final p == end
// rejects trailing bytes, so user "ab" with an empty group needs exactly 8 + 3 + 1 = 12.
bool decode_owner(const BYTE* p, std::size_t len, CVEXT_OWNER& out) {
    if (len < 10) return false;
    const BYTE* end = p + len;
    out.uid = ULONG(get_le(p, 4));
    out.gid = ULONG(get_le(p + 4, 4));
    p += 8;
    return get_name(p, end, out.user) && get_name(p, end, out.group) && p == end;
}

// One record of a known kind into `meta`, of entry `number`; false when its length or contents
// are not valid.
bool decode_known(BYTE kind, const BYTE* p, std::size_t len, ULONG number, CVEXT_META& meta) {
    switch (kind) {
        case CVEXT_KIND_MODE:
            if (len != 2) return false;
            // Keeps the 12 permission bits; the writer puts bits 8 to 11 in the low nibble of the
            // second byte.
            meta.mode = USHORT(get_le(p, 2) & 07777);
            meta.present |= CVEXT_HAS_MODE;
            return true;
        case CVEXT_KIND_OWNER:
            if (!decode_owner(p, len, meta.owner)) return false;
            meta.present |= CVEXT_HAS_OWNER;
            return true;
        case CVEXT_KIND_TIMES: {
            if (len != 24) return false;
            // Layout: mtime seconds at 0 to 7 and its ns at 8 to 11, atime seconds at 12 to 19 and
            // its ns at 20 to 23. Both ns values are checked before any field is set.
            const ULONG mns = ULONG(get_le(p + 8, 4)), ans = ULONG(get_le(p + 20, 4));
            if (mns >= 1000000000u || ans >= 1000000000u) return false;
            // The unsigned bits are taken as signed, so times before the epoch that the writer
            // cast to uint64 come back unchanged.
            meta.mtime = std::int64_t(get_le(p, 8));
            meta.mtime_ns = mns;
            meta.atime = std::int64_t(get_le(p + 12, 8));
            meta.atime_ns = ans;
            meta.present |= CVEXT_HAS_TIMES;
            return true;
        }
        case CVEXT_KIND_CHECKSUM:
            // Another algorithm is a kind of checksum this reader cannot check: left out.
            if (len != 1 + CVEXT_CHECKSUM_SIZE || p[0] != CVEXT_CHECKSUM_XXH3_128) return false;
            std::memcpy(meta.checksum.data(), p + 1, CVEXT_CHECKSUM_SIZE);
            meta.present |= CVEXT_HAS_CHECKSUM;
            return true;
        case CVEXT_KIND_LINK:
            // Any bytes a link may hold, however they point: the restore writes them as the
            // link's contents and never follows them.
            if (len == 0 || len > CVEXT_LINK_MAX || std::memchr(p, 0, len) != nullptr) return false;
            meta.link.assign(reinterpret_cast<const char*>(p), len);
            meta.present |= CVEXT_HAS_LINK;
            return true;
        case CVEXT_KIND_NODE:
            // The node kind byte must lie in CVEXT_NODE_FIFO..CVEXT_NODE_BLOCK, that is 1 to 3.
            if (len != 9 || p[0] < CVEXT_NODE_FIFO || p[0] > CVEXT_NODE_BLOCK) return false;
            meta.node = p[0];
            meta.major = ULONG(get_le(p + 1, 4));
            meta.minor = ULONG(get_le(p + 5, 4));
            meta.present |= CVEXT_HAS_NODE;
            return true;
        case CVEXT_KIND_HARDLINK: {
            // Only an entry before this one can have been restored first: never itself, never
            // the extension entry.
            const ULONG first = len == 4 ? ULONG(get_le(p, 4)) : 0;
            // For entry 5, first links 1 to 4 are accepted; `number` is the decoder's current
            // entry number.
            if (first == 0 || first >= number) return false;
            meta.first_link = first;
            meta.present |= CVEXT_HAS_HARDLINK;
            return true;
        }
        case CVEXT_KIND_SPARSE:
            // A pure flag: any body makes the record malformed.
            if (len != 0) return false;
            meta.present |= CVEXT_HAS_SPARSE;
            return true;
        // cvext_decode handles ENTRY itself and calls here only for kinds that is_known accepts.
        default:
            return false;
    }
}

// Names longer than 255 bytes are cut to 255 so their length fits the one byte that get_name
// reads.
std::vector<BYTE> encode_owner(const CVEXT_OWNER& owner) {
    std::vector<BYTE> data;
    put_le(data, owner.uid, 4);
    put_le(data, owner.gid, 4);
    for (const std::string* name : {&owner.user, &owner.group}) {
        const std::size_t n = std::min<std::size_t>(name->size(), 255);
        data.push_back(BYTE(n));
        data.insert(data.end(), name->begin(), name->begin() + std::ptrdiff_t(n));
    }
    return data;
}

// The range covers kinds 0x02 to 0x05 (MODE through CHECKSUM). It must match decode_known's cases,
// because a kind listed here but not handled there counts as damaged.
bool is_known(BYTE kind) {
    return (kind >= CVEXT_KIND_MODE && kind <= CVEXT_KIND_CHECKSUM) || kind == CVEXT_KIND_LINK ||
           kind == CVEXT_KIND_NODE || kind == CVEXT_KIND_HARDLINK || kind == CVEXT_KIND_SPARSE;
}

}  // namespace

// ---- Writer -----------------------------------------------------------------------------------

CVEXT_WRITER::CVEXT_WRITER() {
    // The count is written as zero here and patched in place by finish().
    bytes_.assign(std::begin(CVEXT_MAGIC), std::end(CVEXT_MAGIC));
    put_le(bytes_, 0, 4);
}

// A USHORT length limits a body to 65535 bytes. Every typed method below ends here.
void CVEXT_WRITER::record(BYTE kind, const BYTE* data, USHORT length) {
    bytes_.push_back(kind);
    put_le(bytes_, length, 2);
    bytes_.insert(bytes_.end(), data, data + length);
}

// This must come before any entry() so the decoder files it under the set's defaults. The stored
// copy lets owner() skip entries that match.
void CVEXT_WRITER::set_default_owner(const CVEXT_OWNER& owner) {
    default_owner_ = owner;
    const std::vector<BYTE> data = encode_owner(owner);
    record(CVEXT_KIND_OWNER, data.data(), USHORT(data.size()));
}

// Written little-endian. last_ stays 0 until an entry is started, which is what has_entries()
// tests; number 0 is the extension entry itself and the decoder rejects it.
void CVEXT_WRITER::entry(ULONG number) {
    BYTE data[4];
    for (int i = 0; i < 4; ++i) data[i] = BYTE(number >> (8 * i));
    record(CVEXT_KIND_ENTRY, data, 4);
    last_ = number;
}

void CVEXT_WRITER::mode(USHORT bits) {
    // Mode bits above 07777 are dropped by the mask on the high byte.
    const BYTE data[2] = {BYTE(bits & 0xFF), BYTE((bits >> 8) & 0x0F)};
    record(CVEXT_KIND_MODE, data, 2);
}

void CVEXT_WRITER::owner(const CVEXT_OWNER& owner) {
    // Equality compares uid, gid and both names. A skipped entry decodes without CVEXT_HAS_OWNER.
    if (owner == default_owner_) return;
    const std::vector<BYTE> data = encode_owner(owner);
    record(CVEXT_KIND_OWNER, data.data(), USHORT(data.size()));
}

void CVEXT_WRITER::times(std::int64_t mtime, ULONG mtime_ns, std::int64_t atime, ULONG atime_ns) {
    std::vector<BYTE> data;
    // The signed seconds keep their two's-complement bits. 8 + 4 + 8 + 4 = 24 bytes is the length
    // the decoder demands.
    put_le(data, std::uint64_t(mtime), 8);
    put_le(data, mtime_ns, 4);
    put_le(data, std::uint64_t(atime), 8);
    put_le(data, atime_ns, 4);
    record(CVEXT_KIND_TIMES, data.data(), USHORT(data.size()));
}

void CVEXT_WRITER::checksum(const std::array<BYTE, CVEXT_CHECKSUM_SIZE>& digest) {
    BYTE data[1 + CVEXT_CHECKSUM_SIZE];
    data[0] = CVEXT_CHECKSUM_XXH3_128;
    std::memcpy(data + 1, digest.data(), CVEXT_CHECKSUM_SIZE);
    // 17 bytes: the algorithm byte, then the digest.
    record(CVEXT_KIND_CHECKSUM, data, sizeof data);
}

// Targets longer than CVEXT_LINK_MAX are cut to that length.
void CVEXT_WRITER::link(const std::string& target) {
    record(CVEXT_KIND_LINK, reinterpret_cast<const BYTE*>(target.data()),
           USHORT(std::min<std::size_t>(target.size(), CVEXT_LINK_MAX)));
}

// 9 bytes: the node kind, then major and minor, 4 bytes each.
void CVEXT_WRITER::node(BYTE node, ULONG major, ULONG minor) {
    std::vector<BYTE> data{node};
    put_le(data, major, 4);
    put_le(data, minor, 4);
    record(CVEXT_KIND_NODE, data.data(), USHORT(data.size()));
}

void CVEXT_WRITER::hardlink(ULONG first) {
    std::vector<BYTE> data;
    put_le(data, first, 4);
    record(CVEXT_KIND_HARDLINK, data.data(), USHORT(data.size()));
}

void CVEXT_WRITER::sparse() { record(CVEXT_KIND_SPARSE, nullptr, 0); }

// Patches bytes 4 to 7 in place. The reference stays valid while the writer lives, and a second
// call only rewrites the count.
const std::vector<BYTE>& CVEXT_WRITER::finish(ULONG entrycount) {
    for (int i = 0; i < 4; ++i) bytes_[4 + i] = BYTE(entrycount >> (8 * i));
    return bytes_;
}

// ---- Reader -----------------------------------------------------------------------------------

void cvext_decode(const BYTE* data, std::size_t length, CVEXT_SET& out) {
    // Emptied first, so a null, short or wrongly tagged buffer leaves present FALSE and everything
    // else empty.
    out = CVEXT_SET{};
    if (data == nullptr || length < CVEXT_HEADER_SIZE ||
        std::memcmp(data, CVEXT_MAGIC, sizeof CVEXT_MAGIC) != 0) {
        return;
    }
    out.present = TRUE;
    out.entrycount = ULONG(get_le(data + 4, 4));
    const BYTE* p = data + CVEXT_HEADER_SIZE;
    const BYTE* end = data + length;
    // Records seen before the first ENTRY land in the set's defaults.
    CVEXT_META* current = &out.defaults;
    bool in_entry = false;
    ULONG last = 0;
    while (p < end) {
        // A partial record head counts as one damaged record and ends decoding.
        if (std::size_t(end - p) < CVEXT_RECORD_HEAD) {
            ++out.damaged;
            return;
        }
        const BYTE kind = p[0];
        // For example, a head of 02 02 00 is a MODE record with a 2-byte body.
        const std::size_t len = std::size_t(get_le(p + 1, 2));
        p += CVEXT_RECORD_HEAD;
        if (std::size_t(end - p) < len) {
            ++out.damaged;  // cut off: nothing after it can be trusted to be whole
            return;
        }
        const BYTE* body = p;
        p += len;
        if (kind == CVEXT_KIND_ENTRY) {
            const ULONG number = len == 4 ? ULONG(get_le(body, 4)) : 0;
            // Numbers rise, and 0 is the extension entry itself: anything else is no longer
            // the sequence the writer made, and the rest is left out.
            if (len != 4 || number == 0 || (in_entry && number <= last)) {
                ++out.damaged;
                return;
            }
            last = number;
            in_entry = true;
            // Numbers strictly rise, so each ENTRY creates a fresh map slot.
            current = &out.entries[number];
            continue;
        }
        if (is_known(kind)) {
            // Set-wide, only the owner has a meaning.
            if (!in_entry && kind != CVEXT_KIND_OWNER) {
                ++out.unknown;
                continue;
            }
            // The record decodes into a copy, so one that fails halfway, such as an owner whose
            // uid is read before a bad name, leaves the entry's facts untouched.
            CVEXT_META scratch = *current;
            // Only HARDLINK uses `last`, and it is never decoded set-wide.
            if (decode_known(kind, body, len, last, scratch)) {
                *current = std::move(scratch);
            } else {
                ++out.damaged;
            }
            continue;
        }
        // An unknown kind is skipped by its length. A critical one inside an entry marks that
        // entry refused; before any ENTRY it is only counted.
        ++out.unknown;
        if ((kind & CVEXT_KIND_CRITICAL) != 0 && in_entry) current->refused = TRUE;
    }
}

bool cvext_is_extension_entry(const FDLOGIC_VOLENTRY* e) {
    // Every condition must hold. The name is compared over its exact length, without a terminator.
    return e != nullptr && e->filestate == 2 && (e->flags & 0x04) == 0 && (e->flags & 0x20) == 0 &&
           e->name != nullptr && e->namesize == sizeof CVEXT_ENTRY_NAME - 1 &&
           std::memcmp(e->name, CVEXT_ENTRY_NAME, e->namesize) == 0;
}

ULONG cvext_read(FDLOGIC_HVOLUME vol, CVEXT_SET& out, PULONG disknum) {
    out = CVEXT_SET{};
    if (vol == nullptr || !cvext_is_extension_entry(vol->first_entry)) return FDLOGIC_RC_OK;
    FDLOGIC_HVOLENTRY e = vol->first_entry;
    // An oversized claim is refused before anything is allocated.
    if (e->bytecount > CVEXT_MAX_SIZE) return FDLOGIC_RC_INDEX_DAMAGED;
    // Data shorter than a header is treated as no extension, and `out` stays empty.
    if (e->bytecount < CVEXT_HEADER_SIZE) return FDLOGIC_RC_OK;
    std::vector<BYTE> bytes;
    try {
        bytes.resize(e->bytecount);
    } catch (const std::bad_alloc&) {
        return FDLOGIC_RC_NO_MEMORY;
    }
    FDLOGIC_HFILE fh = nullptr;
    if (ULONG st = openread_fdlogic_file(vol, &fh, e); st != FDLOGIC_RC_OK) return st;
    ULONG got_total = 0;
    ULONG status = FDLOGIC_RC_OK;
    // A read may return fewer bytes than asked for, so it repeats. got is clamped so the total
    // never passes bytecount. CORRECTED counts as success, and a zero-byte successful read becomes
    // BAD_MEDIA, so the loop always ends.
    while (got_total < e->bytecount) {
        ULONG got = 0;
        status = read_fdlogic_file(fh, bytes.data() + got_total, e->bytecount - got_total, disknum,
                                   &got);
        got_total += std::min(got, e->bytecount - got_total);
        if (status == FDLOGIC_RC_CORRECTED) status = FDLOGIC_RC_OK;
        if (status != FDLOGIC_RC_OK) break;
        if (got == 0) {
            status = FDLOGIC_RC_BAD_MEDIA;
            break;
        }
    }
    // The file is closed on every path once opened, including after a read error, before the
    // status is returned.
    close_fdlogic_file(vol, fh, 0);
    if (status != FDLOGIC_RC_OK) return status;
    cvext_decode(bytes.data(), bytes.size(), out);
    return FDLOGIC_RC_OK;
}

// Finds the entry before current_entry and makes it the tail, then puts ext at the head. A->B->C
// with ext C becomes C->A->B with current_entry B. If ext is not in the list, nothing changes.
void cvext_move_first(FDLOGIC_HVOLUME vol) {
    FDLOGIC_HVOLENTRY ext = vol->current_entry;
    if (ext == nullptr) return;
    if (vol->first_entry == ext) {
        ext->flags |= 0x40;  // alone: the whole root listing
        return;
    }
    FDLOGIC_HVOLENTRY before = vol->first_entry;
    while (before != nullptr && before->next != ext) before = before->next;
    if (before == nullptr) return;
    before->next = nullptr;
    ext->next = vol->first_entry;
    vol->first_entry = ext;
    vol->current_entry = before;
}

// ---- Hasher -----------------------------------------------------------------------------------

CVEXT_HASHER::CVEXT_HASHER() : state_(XXH3_createState()) { reset(); }

CVEXT_HASHER::~CVEXT_HASHER() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

// state_ may be null when creation failed. Every method then does nothing, and digest() returns
// zeros.
void CVEXT_HASHER::reset() {
    if (state_ != nullptr) XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

void CVEXT_HASHER::update(const BYTE* data, std::size_t length) {
    if (state_ != nullptr && length > 0)
        XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data, length);
}

// Reading the digest leaves the state as it is, so more updates may follow.
std::array<BYTE, CVEXT_CHECKSUM_SIZE> CVEXT_HASHER::digest() const {
    std::array<BYTE, CVEXT_CHECKSUM_SIZE> out{};
    if (state_ == nullptr) return out;
    XXH128_canonical_t canon;
    XXH128_canonicalFromHash(&canon, XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_)));
    std::memcpy(out.data(), canon.digest, CVEXT_CHECKSUM_SIZE);
    return out;
}
