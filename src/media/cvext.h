// The extension records of a backup set: per-entry facts the index has no field for (permission
// bits, owner, times to the nanosecond, a checksum of the entry's data), carried in the data
// stream of one extra entry record so that the index itself does not grow by them.
//
// The extension entry is the first entry record of the index: state 2 (a reader that knows only
// the index takes it for a placeholder and passes over it), entry flags without 0x04 (which every
// entry of a backed-up file or directory has, so no user's file can be taken for it), the name
// CVEXT_ENTRY_NAME, no EAs. Its data is the extension: a header and then records, each a kind
// byte, a 2-byte length and that many bytes (docs/format.md, section 6). An ENTRY record names
// the entry (by its position in the index, the extension entry being 0) that the records after
// it describe; records before the first ENTRY describe the set (the owner most entries share).
// Kinds with bit 0x80 set are critical: a reader that does not know one must not restore its entry
// as if the record were not there. Other unknown kinds are skipped and counted.
//
// Everything read is untrusted: a record that runs past the end, a length that does not suit its
// kind, entry numbers that do not rise, a time with 10^9 nanoseconds or more -- the decoder stops
// or leaves the record out and counts it, and never reads outside the bytes it was given.
//
// Threads: no shared state; a writer or a decoded set belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/fdlogic.h"
#include "platform/basetypes.h"

inline constexpr char CVEXT_ENTRY_NAME[] = ".corvane-meta";
inline constexpr BYTE CVEXT_MAGIC[4] = {'C', 'V', 'E', 'X'};
inline constexpr ULONG CVEXT_HEADER_SIZE = 8;  // magic, entry count
inline constexpr ULONG CVEXT_RECORD_HEAD = 3;  // kind, 2-byte length
// Flags and attribute of the extension entry: 0x01 and 0x02 (not read-only), never 0x04.
inline constexpr UCHAR CVEXT_ENTRY_FLAGS = 0x03;
inline constexpr ULONG CVEXT_ENTRY_ATTRIB = 0x06;  // hidden, system
// The largest extension a reader takes in: far more than an index of one disk can describe.
inline constexpr ULONG CVEXT_MAX_SIZE = 64u << 20;

// Record kinds.
inline constexpr BYTE CVEXT_KIND_ENTRY = 0x01;     // 4: entry number
inline constexpr BYTE CVEXT_KIND_MODE = 0x02;      // 2: the 12 permission bits
inline constexpr BYTE CVEXT_KIND_OWNER = 0x03;     // 4 uid, 4 gid, 1+n user, 1+n group
inline constexpr BYTE CVEXT_KIND_TIMES = 0x04;     // 8+4 mtime, 8+4 atime (s, ns)
inline constexpr BYTE CVEXT_KIND_CHECKSUM = 0x05;  // 1 algorithm, 16 digest
inline constexpr BYTE CVEXT_KIND_HARDLINK = 0x08;  // 4: the number of the file's first link
inline constexpr BYTE CVEXT_KIND_SPARSE = 0x09;    // 0: the file had holes
inline constexpr BYTE CVEXT_KIND_LINK = 0x86;      // critical: the target of a symbolic link
inline constexpr BYTE CVEXT_KIND_NODE = 0x87;      // critical: 1 kind, 4 major, 4 minor
inline constexpr BYTE CVEXT_KIND_CRITICAL = 0x80;  // bit: unknown means "do not restore"

inline constexpr BYTE CVEXT_CHECKSUM_XXH3_128 = 1;
inline constexpr ULONG CVEXT_CHECKSUM_SIZE = 16;
// A link target: 1 to 4095 bytes (what a link of this system holds), no zero byte.
inline constexpr ULONG CVEXT_LINK_MAX = 4095;

// Which facts a CVEXT_META holds.
inline constexpr ULONG CVEXT_HAS_MODE = 0x01;
inline constexpr ULONG CVEXT_HAS_OWNER = 0x02;
inline constexpr ULONG CVEXT_HAS_TIMES = 0x04;
inline constexpr ULONG CVEXT_HAS_CHECKSUM = 0x08;
inline constexpr ULONG CVEXT_HAS_LINK = 0x10;  // the entry is a symbolic link
inline constexpr ULONG CVEXT_HAS_NODE = 0x20;  // the entry is a FIFO or a device node
inline constexpr ULONG CVEXT_HAS_HARDLINK = 0x40;  // a later link of the file entry `first_link`
inline constexpr ULONG CVEXT_HAS_SPARSE = 0x80;    // the file had holes

// Kinds of a NODE record.
inline constexpr BYTE CVEXT_NODE_FIFO = 1;
inline constexpr BYTE CVEXT_NODE_CHAR = 2;   // character device
inline constexpr BYTE CVEXT_NODE_BLOCK = 3;  // block device

struct CVEXT_OWNER {
    ULONG uid = 0, gid = 0;
    std::string user, group;  // empty when the number had no name
    bool operator==(const CVEXT_OWNER&) const = default;
};

// The facts of one entry (or, for the set's defaults, of the set).
struct CVEXT_META {
    ULONG present = 0;  // CVEXT_HAS_*
    USHORT mode = 0;    // permission bits 07777
    CVEXT_OWNER owner;
    std::int64_t mtime = 0, atime = 0;  // seconds since the epoch
    ULONG mtime_ns = 0, atime_ns = 0;
    std::array<BYTE, CVEXT_CHECKSUM_SIZE> checksum{};
    std::string link;  // the link's target, as it was read (never resolved)
    BYTE node = 0;     // CVEXT_NODE_*
    ULONG major = 0, minor = 0;  // a device's numbers
    ULONG first_link = 0;  // the entry of the same file's first link (below this entry's number)
    BOOL refused = FALSE;  // a critical record of a kind this reader does not know
};

// A decoded extension.
struct CVEXT_SET {
    BOOL present = FALSE;  // the set has an extension (decoded in part when `damaged`)
    ULONG entrycount = 0;  // entry records of the index when it was written (header)
    CVEXT_META defaults;   // set-wide records (the owner most entries share)
    std::unordered_map<ULONG, CVEXT_META> entries;  // by entry number
    ULONG unknown = 0;  // records of kinds this reader does not know, skipped
    ULONG damaged = 0;  // records left out as malformed (a cut-off tail counts as one)
};

// Builds the bytes of an extension. Entries are described in rising order of their numbers.
class CVEXT_WRITER {
  public:
    CVEXT_WRITER();
    // The owner most entries share; an entry's owner is written only when it differs. Called
    // before the first entry.
    void set_default_owner(const CVEXT_OWNER& owner);
    // Starts the records of entry `number` (greater than the last one's).
    void entry(ULONG number);
    void mode(USHORT bits);
    // Written only when it differs from the default owner.
    void owner(const CVEXT_OWNER& owner);
    void times(std::int64_t mtime, ULONG mtime_ns, std::int64_t atime, ULONG atime_ns);
    void checksum(const std::array<BYTE, CVEXT_CHECKSUM_SIZE>& digest);
    // The entry is a symbolic link to `target` (1 to CVEXT_LINK_MAX bytes).
    void link(const std::string& target);
    // The entry is a FIFO or device node of kind `node` (CVEXT_NODE_*).
    void node(BYTE node, ULONG major, ULONG minor);
    // The entry is a later link of the file whose first link is entry `first` (a smaller
    // number); its data is still written whole.
    void hardlink(ULONG first);
    // The file had holes: its blocks of zeros may be left as holes.
    void sparse();
    // A record of any kind (for tests of readers: future kinds).
    void record(BYTE kind, const BYTE* data, USHORT length);
    // The finished bytes, with the index's entry count (the extension entry included) in the
    // header.
    const std::vector<BYTE>& finish(ULONG entrycount);
    bool has_entries() const { return last_ != 0; }

  private:
    std::vector<BYTE> bytes_;
    CVEXT_OWNER default_owner_;
    ULONG last_ = 0;
};

// Decodes `length` bytes at `data` into `out` (emptied first). A wrong magic leaves `present`
// FALSE; everything else is decoded as far as it can be.
void cvext_decode(const BYTE* data, std::size_t length, CVEXT_SET& out);

// Whether `entry` (the first entry record of an index) is an extension entry.
bool cvext_is_extension_entry(const FDLOGIC_VOLENTRY* entry);

// Reads and decodes the extension of the set open for reading in `vol` (the first entry, when
// it is an extension entry). 2 also when the set has none (`out.present` FALSE); 9 the block
// needed is on another disk (`disknum`); 12 unreadable; 7 no memory; 21 the extension entry
// claims more than CVEXT_MAX_SIZE bytes (nothing decoded).
ULONG cvext_read(FDLOGIC_HVOLUME vol, CVEXT_SET& out, PULONG disknum);

// Puts the last entry of the writing volume's list (the extension entry just closed) at its
// head, where readers look for it. The entry ends the root listing (0x40) when it is alone.
void cvext_move_first(FDLOGIC_HVOLUME vol);

// The 128-bit XXH3 digest of a stream of bytes, in the canonical (big-endian) byte order.
class CVEXT_HASHER {
  public:
    CVEXT_HASHER();
    ~CVEXT_HASHER();
    CVEXT_HASHER(const CVEXT_HASHER&) = delete;
    CVEXT_HASHER& operator=(const CVEXT_HASHER&) = delete;
    void reset();
    void update(const BYTE* data, std::size_t length);
    std::array<BYTE, CVEXT_CHECKSUM_SIZE> digest() const;

  private:
    void* state_;
};
