#include "media/lzs.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr u32 kWindow = 2048;
constexpr u32 kMaxOffset = kWindow - 1;
constexpr u32 kShortOffsetLimit = 128;

// Source bytes taken into the encoder's buffer at a time, behind the history.
constexpr u32 kChunk = 1U << 16;
// A string reaching the end of the source is kept unwritten while it is this short (its code
// then costs at most 21 bits); a longer one is written up to its last length nibble.
constexpr u32 kMaxHeldString = 22;
// Room for the history, the held bytes and one chunk; the margin lets hashing read a whole
// word at the last positions.
constexpr u32 kBufSize = kWindow + kMaxHeldString + kChunk + 64;

// Many more buckets than window positions: most stale entries then fail the distance test
// before any byte is compared.
constexpr int kHashBits = 15;
constexpr u32 kHashSize = 1U << kHashBits;

// Match search: candidates examined per position, and the length at which a match is taken
// without looking further. The lazy parse tries the next position only after a match shorter
// than kLazyBelow, with a shallower search: a string of 4 or more bytes seldom loses to the
// next position's, and trying it costs more time than the rare win saves bits.
constexpr u32 kSearchDepth = 16;
constexpr u32 kNiceLength = 48;
constexpr u32 kLazyBelow = 4;
constexpr u32 kLazyDepth = 4;

// After kSkipAfter positions in a row without a string, every search is followed by
// ((run - kSkipAfter) >> kSkipShift) literals, at most kSkipMax, that are not searched: data
// that does not compress goes about four times as fast, at some 1 % more bits for it.
constexpr u32 kSkipAfter = 16;
constexpr u32 kSkipShift = 4;
constexpr u32 kSkipMax = 32;

// Positions are counted from here, so that an empty table entry (0) is never within reach.
constexpr u64 kFirstPosition = u64{1} << 20;

// Encoder state. Stream positions are absolute byte counts (64 bits never wrap); the hash
// tables keep their low 32 (head, prev) or 16 (head2) bits, and every candidate taken from them
// is checked against the window and compared byte by byte, so a stale entry costs a comparison,
// never a wrong string.
struct Encoder {
    u32 unit_bound;  // uncompressed bytes per unit, 0 = none
    u32 greedy;
    u32 tables_ready;
    u64 buf_base;      // position of buf[0]
    u64 buf_end;       // position after the last byte in buf
    u64 parse;         // first byte not yet covered by a written code
    u64 consumed;      // bytes taken from callers end here; parse..consumed is the held tail
    u64 ins;           // next position to enter into the hash tables
    u64 window_start;  // strings may reach back to here (start of the unit or of the history)
    u64 unit_begin;    // start of the current unit's bytes, for the bound
    u32 tail_off;      // offset at which the held tail repeats earlier bytes, 0 = none
    u32 unit_empty;    // no bit of the current unit is written yet
    u32 open;          // a string whose header is written still grows at `parse`
    u32 open_off;
    u32 open_rem;  // its length beyond the nibbles written, 0..14
    u64 acc;       // pending output bits, the last `nbits` of them
    u32 nbits;
    u64 segment_base;  // position at which the next segment starts (LZS_EncodeSegment)
    u32 head[kHashSize];  // latest position of each 3-byte hash
    u32 prev[kWindow];    // previous position with the same hash, by position mod window
    u16 head2[1U << 16];  // latest position of each 2-byte value
    u8 buf[kBufSize];
};

struct Decoder {
    u64 acc;  // unread bits, left-aligned; bits below the `nbits` valid ones are 0
    u32 nbits;
    u32 copy_off;
    u64 copy_left;     // bytes of the current string still to be written
    u32 more_nibbles;  // the current string's length code goes on
    u64 unit_out;      // bytes produced in the unit (or since the reset, keeping history)
    u32 damaged;
    u32 hist_len;
    u8 hist[kWindow];  // the last hist_len bytes produced before this call, at the end
};

struct alignas(64) Work {
    Encoder enc;
    Decoder dec;
};

static_assert(std::is_trivially_default_constructible_v<Work>);
static_assert(sizeof(Work) + alignof(Work) <= LZS_WORKSIZE, "LZS_WORKSIZE too small");

Work* work_of(PVOID scratch) {
    auto p = reinterpret_cast<std::uintptr_t>(scratch);
    p = (p + alignof(Work) - 1) & ~static_cast<std::uintptr_t>(alignof(Work) - 1);
    return std::launder(reinterpret_cast<Work*>(p));
}

inline u16 load16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

inline u32 load32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

inline u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

inline u64 load64_be(const u8* p) {
    u64 v = load64(p);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline void store64_be(u8* p, u64 v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline void store32_be(u8* p, u32 v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Number of equal bytes at a and b, at most maxlen. a may overlap b from below.
inline u32 match_length(const u8* a, const u8* b, u32 maxlen) {
    u32 len = 0;
    while (len + 8 <= maxlen) {
        const u64 x = load64(a + len) ^ load64(b + len);
        if (x != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return len + static_cast<u32>(std::countr_zero(x)) / 8;
            } else {
                return len + static_cast<u32>(std::countl_zero(x)) / 8;
            }
        }
        len += 8;
    }
    while (len < maxlen && a[len] == b[len]) ++len;
    return len;
}

inline u32 hash3(const u8* p) {
    return ((load32(p) & 0xFFFFFFU) * 2654435761U) >> (32 - kHashBits);
}

constexpr u32 length_bits(u32 len) {
    if (len <= 4) return 2;
    if (len <= 7) return 4;
    return 8 + 4 * ((len - 8) / 15);
}

constexpr u32 offset_bits(u32 off) { return off < kShortOffsetLimit ? 9 : 13; }

constexpr u32 string_bits(u32 len, u32 off) { return offset_bits(off) + length_bits(len); }

// Longest string length whose code fits into `bits` with this offset; below 2 when none does.
constexpr u32 longest_fitting(i64 bits, u32 off) {
    const i64 for_length = bits - offset_bits(off);
    if (for_length < 2) return 0;
    if (for_length < 4) return 4;
    if (for_length < 8) return 7;
    return 22 + 15 * static_cast<u32>((for_length - 8) / 4);
}

struct Match {
    u32 len = 0;
    u32 off = 0;
};

// Bits a string saves over coding its bytes as literals.
inline i64 gain(const Match& m) {
    return m.len < 2 ? 0 : 9 * static_cast<i64>(m.len) - string_bits(m.len, m.off);
}

// The output side of one LZS_Compress call: pending bits, write position, and the bits that
// ordinary codes may still use before the reserve. Codes the unit already owes (the held
// tail, the last nibble of an open string, the end marker) may take `budget` below 0: they
// always fit into the reserve. The parse loop keeps a copy by value, so that the compiler can
// hold it in registers across the byte stores.
struct Sink {
    u64 acc;
    u32 nbits;
    u8* out;
    i64 budget;
};

[[gnu::always_inline]] inline void put(Sink& s, u32 value, u32 n) {
    s.acc = (s.acc << n) | value;
    s.nbits += n;
    s.budget -= n;
    if (s.nbits >= 32) {
        s.nbits -= 32;
        store32_be(s.out, static_cast<u32>(s.acc >> s.nbits));
        s.out += 4;
    }
}

[[gnu::always_inline]] inline void put_literal(Sink& s, u8 b) { put(s, b, 9); }

inline void put_string_head(Sink& s, u32 off) {
    if (off < kShortOffsetLimit) {
        put(s, 0x180 | off, 9);
    } else {
        put(s, 0x1000 | off, 13);
    }
}

// Nibbles of 1111, each adding 15 to a long string's length.
inline void put_groups(Sink& s, u32 count) {
    for (; count >= 8; count -= 8) put(s, 0xFFFFFFFFU, 32);
    if (count > 0) put(s, (1U << (4 * count)) - 1, 4 * count);
}

inline void put_string(Sink& s, u32 len, u32 off) {
    put_string_head(s, off);
    if (len <= 4) {
        put(s, len - 2, 2);
    } else if (len <= 7) {
        put(s, 0xC + len - 5, 4);
    } else {
        put(s, 0xF, 4);
        put_groups(s, (len - 8) / 15);
        put(s, (len - 8) % 15, 4);
    }
}

// Writes as much of string m as the budget allows; returns the length written (0 or >= 2).
inline u32 put_string_in_budget(Sink& s, const Match& m) {
    u32 len = m.len;
    if (static_cast<i64>(string_bits(len, m.off)) > s.budget) {
        len = std::min(len, longest_fitting(s.budget, m.off));
        if (len < 2) return 0;
    }
    put_string(s, len, m.off);
    return len;
}

// The match finder's view of the encoder during one pass over the buffer, in locals.
struct Finder {
    const u8* buf;
    u64 base;   // position of buf[0]
    u64 end;    // position after the last byte
    u64 floor;  // no string reaches below this (unit or history start, buffer start)
    u64 ins;    // next position to enter into the tables
    u32* head;
    u32* prev;
    u16* head2;
    u32 depth;
};

[[gnu::always_inline]] inline void enter(Finder& f, u64 q, const u8* p) {
    const u32 h = hash3(p);
    // Entering a position twice (after a destination filled up) links it to itself; the
    // search stops at such a link.
    f.prev[q & (kWindow - 1)] = f.head[h];
    f.head[h] = static_cast<u32>(q);
    f.head2[load16(p)] = static_cast<u16>(q);
}

// Longest string at `pos` within the window (the nearest of equal ones); enters the positions
// up to `pos` into the tables. Positions need three bytes to be hashed; positions more than a
// window back can no longer be reached, so after a long string only the last window's worth
// is entered.
[[gnu::always_inline]] inline Match find(Finder& f, u64 pos) {
    const u64 hashable_end = f.end - 2;
    const u64 reach = pos - kMaxOffset;
    if (f.ins < pos) {
        u64 q = std::max(f.ins, reach);
        const u64 stop = std::min(pos, hashable_end);
        for (; q < stop; ++q) enter(f, q, f.buf + (q - f.base));
        f.ins = std::max(f.ins, stop);
    }
    const u32 maxdist = static_cast<u32>(pos - std::max(f.floor, reach));
    const u32 maxlen = static_cast<u32>(f.end - pos);
    const u8* cur = f.buf + (pos - f.base);
    const u32 pos32 = static_cast<u32>(pos);
    Match best;
    if (maxlen < 2) return best;
    const u32 key2 = load16(cur);
    bool entered = false;
    if (maxlen >= 3) {
        const u32 h = hash3(cur);
        u32 dist = pos32 - f.head[h];
        // The position itself is in the table when it is searched a second time.
        if (dist == 0) dist = pos32 - f.prev[pos & (kWindow - 1)];
        for (u32 depth = f.depth; dist - 1 < maxdist && depth > 0; --depth) {
            const u8* cand = cur - dist;
            if (cand[best.len] == cur[best.len]) {
                const u32 len = match_length(cand, cur, maxlen);
                if (len > best.len) {
                    best = {len, dist};
                    if (len >= kNiceLength || len == maxlen) break;
                }
            }
            const u32 next = pos32 - f.prev[(pos - dist) & (kWindow - 1)];
            if (next <= dist) break;
            dist = next;
        }
        if (f.ins == pos && pos < hashable_end) {
            f.prev[pos & (kWindow - 1)] = f.head[h];
            f.head[h] = pos32;
            f.ins = pos + 1;
            entered = true;  // head2 follows once it has been read
        }
    }
    if (best.len < 3) {
        const u32 dist = static_cast<u16>(static_cast<u16>(pos) - f.head2[key2]);
        if (dist - 1 < maxdist && cur[-static_cast<std::ptrdiff_t>(dist)] == cur[0]) {
            const u32 len = match_length(cur - dist, cur, maxlen);
            if (len >= 2 && len > best.len) best = {len, dist};
        }
    }
    if (entered) f.head2[key2] = static_cast<u16>(pos);
    return best;
}

// One LZS_Compress call: the encoder state and this call's output.
class Compressor {
  public:
    Compressor(Encoder& e, u8* out, ULONG room, u32 depth)
        : e_(e),
          start_(out),
          sink_{e.acc, e.nbits, out, static_cast<i64>(room - LZS_DEST_RESERVE) * 8 - e.nbits},
          depth_(depth),
          empty_at_entry_(e.unit_empty != 0),
          budget_at_entry_(sink_.budget) {}

    i64 budget() const { return sink_.budget; }

    // Takes in the bytes from e.consumed to e.buf_end. Returns false when the destination is
    // used up; the bytes from e.parse on are then not consumed, except the held tail of an
    // earlier chunk (or call), which stays held.
    bool take_in() {
        if (e_.open != 0 && !extend_open()) return false;
        if (e_.open != 0) return true;
        return parse_run();
    }

    // Writes what the unit still holds and the end marker, pads to a byte, and starts the
    // next unit.
    void end_unit(bool keep_history) {
        if (e_.open != 0) {
            put(sink_, e_.open_rem, 4);
            e_.open = 0;
        } else if (e_.parse < e_.consumed) {
            write_tail();
        }
        put(sink_, 0x180, 9);
        if ((sink_.nbits & 7) != 0) put(sink_, 0, 8 - (sink_.nbits & 7));
        ended_ = true;
        e_.parse = e_.consumed;
        e_.tail_off = 0;
        e_.unit_begin = e_.consumed;
        if (!keep_history) {
            e_.window_start = e_.consumed;
            e_.ins = std::max(e_.ins, e_.consumed);
        }
    }

    // Writes what the encoder still holds (a held tail, the last nibble of an open string),
    // without an end marker: the codes so far stand as a run of their own.
    void end_codes() {
        if (e_.open != 0) {
            put(sink_, e_.open_rem, 4);
            e_.open = 0;
        } else if (e_.parse < e_.consumed) {
            write_tail();
        }
        e_.parse = e_.consumed;
        e_.tail_off = 0;
    }

    // Writes the whole bytes of the pending bits and keeps the rest in the encoder; returns
    // the bytes produced by this call.
    ULONG finish() {
        while (sink_.nbits >= 8) {
            *sink_.out++ = static_cast<u8>(sink_.acc >> (sink_.nbits - 8));
            sink_.nbits -= 8;
        }
        e_.acc = sink_.acc & ((u64{1} << sink_.nbits) - 1);
        e_.nbits = sink_.nbits;
        e_.unit_empty = ended_ || unit_empty(sink_) ? 1 : 0;
        return static_cast<ULONG>(sink_.out - start_);
    }

  private:
    // Every code takes bits from the budget, so an untouched budget means nothing is written.
    bool unit_empty(const Sink& s) const { return empty_at_entry_ && s.budget == budget_at_entry_; }

    const u8* at(u64 pos) const { return e_.buf + (pos - e_.buf_base); }

    // Parses e.parse..e.buf_end into codes; stops early, keeping the last bytes back, where a
    // string may still grow with the next bytes.
    bool parse_run() {
        Sink s = sink_;
        const bool ok = parse_into(s);
        sink_ = s;
        return ok;
    }

    bool parse_into(Sink& s) {
        Finder f{e_.buf, e_.buf_base, e_.buf_end, std::max(e_.window_start, e_.buf_base),
                 e_.ins, e_.head,     e_.prev,    e_.head2,
                 depth_};
        const bool ok = parse_with(s, f);
        e_.ins = f.ins;
        return ok;
    }

    bool parse_with(Sink& s, Finder& f) {
        // Locals only in the loop: every byte written may alias the encoder's fields.
        const u64 end = f.end;
        const bool greedy = e_.greedy != 0;
        const bool empty_at_entry = empty_at_entry_;
        const i64 budget_at_entry = budget_at_entry_;
        const auto unit_empty = [&](const Sink& x) {
            return empty_at_entry && x.budget == budget_at_entry;
        };
        const auto byte = [&](u64 pos) { return f.buf[pos - f.base]; };
        u64 i = e_.parse;
        u32 misses = 0;  // positions searched in a row without a string
        Match m;
        bool have = false;
        while (i < end) {
            const u64 n = end - i;
            // Bytes are held back only behind at least one written code: a block writer tells
            // whether a block holds data by its write position, which must then have moved.
            if (!have) {
                if (n < 3 && !unit_empty(s)) return hold(i, 0);
                m = n < 3 ? Match{} : find(f, i);
                have = true;
            }
            if (m.len >= 2 && i + m.len == end) {
                if (m.len <= kMaxHeldString && !unit_empty(s)) return hold(i, m.off);
                if (m.len > kMaxHeldString && open_bits(m) <= s.budget) {
                    open_string(s, m);
                    return true;
                }
                // Too long for the room left: written below as far as it fits.
            }
            if (m.len < 2) {
                if (s.budget < 9) return stop_at(i);
                put_literal(s, byte(i));
                ++i;
                have = false;
                if (++misses > kSkipAfter) {
                    // A long run without strings (compressed or random bytes): the next bytes
                    // go out as literals without a search, more of them the longer the run
                    // lasts, and stay out of the tables. The last bytes are always searched.
                    u64 extra = std::min<u64>((misses - kSkipAfter) >> kSkipShift, kSkipMax);
                    extra = std::min<u64>(extra, end - i > 3 ? end - i - 3 : 0);
                    for (; extra > 0; --extra) {
                        if (s.budget < 9) return stop_at(i);
                        put_literal(s, byte(i));
                        ++i;
                    }
                    f.ins = std::max(f.ins, i);
                }
                continue;
            }
            misses = 0;
            if (!greedy && m.len < kLazyBelow && n >= 4) {
                f.depth = std::min(kLazyDepth, depth_);
                const Match next = find(f, i + 1);
                f.depth = depth_;
                if (gain(next) > gain(m)) {
                    if (s.budget < 9) return stop_at(i);
                    put_literal(s, byte(i));
                    ++i;
                    m = next;
                    continue;
                }
            }
            const u32 written = put_string_in_budget(s, m);
            if (written == 0 && s.budget >= 9) {
                // No string fits any more, but a literal does.
                put_literal(s, byte(i));
                ++i;
                have = false;
                continue;
            }
            if (written < m.len) return stop_at(i + written);
            i += m.len;
            have = false;
        }
        return hold(end, 0);
    }

    bool hold(u64 pos, u32 off) {
        e_.parse = pos;
        e_.tail_off = off;
        return true;
    }

    bool stop_at(u64 pos) {
        // A suffix of the held tail still repeats at the same offset, so tail_off stays valid.
        e_.parse = pos;
        return false;
    }

    // A string of more than kMaxHeldString bytes reaches the end of the source: its header
    // and whole nibbles are written now, and it stays open for the next bytes.
    static i64 open_bits(const Match& m) {
        return offset_bits(m.off) + 4 + 4 * static_cast<i64>((m.len - 8) / 15);
    }

    void open_string(Sink& s, const Match& m) {
        put_string_head(s, m.off);
        put(s, 0xF, 4);
        put_groups(s, (m.len - 8) / 15);
        e_.open = 1;
        e_.open_off = m.off;
        e_.open_rem = (m.len - 8) % 15;
        e_.parse = e_.buf_end;
        e_.tail_off = 0;
    }

    // Lets the open string grow over the new bytes; closes it at the first byte that differs.
    bool extend_open() {
        const u64 end = e_.buf_end;
        u64 c = e_.parse;
        const u32 run = match_length(at(c) - e_.open_off, at(c), static_cast<u32>(end - c));
        const u64 total = e_.open_rem + static_cast<u64>(run);
        u64 groups = total / 15;
        const u64 affordable = sink_.budget > 0 ? static_cast<u64>(sink_.budget) / 4 : 0;
        if (groups > affordable) {
            // Grow only as far as the budget carries the nibbles; the last nibble is owed.
            groups = affordable;
            put_groups(sink_, static_cast<u32>(groups));
            c += groups * 15 + 14 - e_.open_rem;
            e_.open_rem = 14;
            e_.parse = c;
            return false;
        }
        put_groups(sink_, static_cast<u32>(groups));
        e_.open_rem = static_cast<u32>(total - groups * 15);
        c += run;
        e_.parse = c;
        if (c < end) {
            put(sink_, e_.open_rem, 4);
            e_.open = 0;
            e_.tail_off = 0;
        }
        return true;
    }

    // Codes the held tail (at most kMaxHeldString bytes repeating at tail_off, or at most two
    // bytes without one): at most 21 bits.
    void write_tail() {
        const u64 pos = e_.parse;
        const u32 n = static_cast<u32>(e_.consumed - pos);
        if (n >= 2 && e_.tail_off != 0) {
            put_string(sink_, n, e_.tail_off);
            return;
        }
        if (n == 2) {
            const u64 lowest = std::max({e_.window_start, e_.buf_base, pos - kMaxOffset});
            const u32 dist = static_cast<u16>(static_cast<u16>(pos) - e_.head2[load16(at(pos))]);
            if (dist != 0 && dist <= pos - lowest &&
                match_length(at(pos) - dist, at(pos), 2) == 2) {
                put_string(sink_, 2, dist);
                return;
            }
        }
        for (u32 k = 0; k < n; ++k) put_literal(sink_, *at(pos + k));
    }

    Encoder& e_;
    u8* const start_;
    Sink sink_;
    const u32 depth_;
    const bool empty_at_entry_;
    const i64 budget_at_entry_;
    bool ended_ = false;
};

// Makes room in the buffer for `take` more bytes, keeping the window behind the parse point.
void make_room(Encoder& e, u64 take) {
    if (e.buf_end - e.buf_base + take <= kBufSize - 8) return;
    const u64 keep_from = std::max(e.buf_base, e.parse - kMaxOffset);
    const u64 keep = e.buf_end - keep_from;
    std::memmove(e.buf, e.buf + (keep_from - e.buf_base), keep);
    e.buf_base = keep_from;
    e.ins = std::max(e.ins, keep_from);
}

void reset_encoder(Encoder& e) {
    e.unit_bound = 0;
    e.greedy = 0;
    e.tables_ready = 0;
    e.buf_base = e.buf_end = e.parse = e.consumed = e.ins = kFirstPosition;
    e.window_start = e.unit_begin = kFirstPosition;
    e.tail_off = 0;
    e.unit_empty = 1;
    e.open = e.open_off = e.open_rem = 0;
    e.acc = 0;
    e.nbits = 0;
    e.segment_base = kFirstPosition;
}

void reset_decoder(Decoder& d) {
    d.acc = 0;
    d.nbits = 0;
    d.copy_off = 0;
    d.copy_left = 0;
    d.more_nibbles = 0;
    d.unit_out = 0;
    d.damaged = 0;
    d.hist_len = 0;
}

// The length code at the top of a byte: its length and bits. 1111 1111 stands for 23 bytes and
// at least one more nibble (kLengthGoesOn).
constexpr u32 kLengthGoesOn = 23;
struct LengthCode {
    u8 len;
    u8 bits;
};
struct LengthTable {
    LengthCode at[256];
};
constexpr LengthTable make_length_table() {
    LengthTable t{};
    for (u32 v = 0; v < 256; ++v) {
        if ((v >> 6) < 3) {
            t.at[v] = {static_cast<u8>((v >> 6) + 2), 2};
        } else if ((v >> 4) < 15) {
            t.at[v] = {static_cast<u8>((v >> 4) - 7), 4};
        } else {
            t.at[v] = {static_cast<u8>(8 + (v & 0xF)), 8};
        }
    }
    return t;
}
constexpr LengthTable kLengthCodes = make_length_table();

// One LZS_Decompress call.
class Expander {
  public:
    Expander(Decoder& d, const u8* src, ULONG srclen, u8* out, ULONG room, bool keep_history)
        : d_(d),
          s_(src),
          s_start_(src),
          s_end_(src + srclen),
          o_(out),
          o_end_(out + room),
          hist_base_(out),
          keep_history_(keep_history),
          acc_(d.acc),
          nbits_(d.nbits),
          copy_off_(d.copy_off),
          copy_left_(d.copy_left),
          more_nibbles_(d.more_nibbles),
          unit_out_(d.unit_out) {}

    USHORT run() {
        for (;;) {
            if (copy_left_ != 0) {
                copy();
                if (copy_left_ != 0) return stop(0, true);
            }
            refill();
            if (more_nibbles_ == 0 && o_end_ - o_ >= kFastRoom && s_end_ - s_ >= 8) {
                fast();
                refill();
            }
            if (more_nibbles_ != 0) {
                if (nbits_ < 4) return stop(0, false);
                const u32 nib = take(4);
                copy_left_ = nib;
                more_nibbles_ = nib == 15;
                continue;
            }
            const u64 a = acc_;
            if ((a >> 63) == 0) {
                if (nbits_ < 9) return stop(0, false);
                if (o_ == o_end_) return stop(0, true);
                *o_++ = static_cast<u8>(a >> 55);
                acc_ <<= 9;
                nbits_ -= 9;
                ++unit_out_;
                continue;
            }
            u32 off, pos;
            if (((a >> 62) & 1) != 0) {
                if (nbits_ < 9) return stop(0, false);
                off = static_cast<u32>(a >> 55) & 0x7F;
                pos = 9;
                if (off == 0) {
                    take(9);
                    return end_of_unit();
                }
            } else {
                if (nbits_ < 13) return stop(0, false);
                off = static_cast<u32>(a >> 51) & 0x7FF;
                pos = 13;
                if (off == 0) return damaged();
            }
            // Damage is reported as soon as the offset is known.
            if (off > unit_out_) return damaged();
            const LengthCode lc = kLengthCodes.at[(a << pos) >> 56];
            const u32 len = lc.len;
            const u32 used = pos + lc.bits;
            if (nbits_ < used) return stop(0, false);
            if (o_ == o_end_) return stop(0, true);
            take(used);
            copy_off_ = off;
            copy_left_ = len;
            more_nibbles_ = len == kLengthGoesOn;
        }
    }

    const u8* source() const { return s_; }
    u8* dest() const { return o_; }

  private:
    // Destination room below which the fast loop stops: one refill's codes (at most seven)
    // and the whole words a string's copy may write past its end.
    static constexpr std::ptrdiff_t kFastRoom = 256;

    // The common codes decoded with fewer checks, while at least 8 source bytes and kFastRoom
    // destination bytes are left: literals and strings of up to 22 bytes whose bytes lie in
    // this call's output. Anything else (the end marker, a long string, damage, a string
    // reaching into the bytes of an earlier call, the end of the source) is left, not
    // consumed, to the general loop. Strings are copied a whole word at a time, so room after
    // the bytes produced may be written over.
    void fast() {
        u64 a = acc_;
        u32 nb = nbits_;
        const u8* s = s_;
        u8* o = o_;
        u8* const o_entry = o_;
        while (o_end_ - o >= kFastRoom && s_end_ - s >= 8) {
            a |= load64_be(s) >> nb;
            const u32 k = (63 - nb) >> 3;
            s += k;
            nb += 8 * k;
            // At least 56 bits: the longest code taken here has 21.
            while (nb >= 21) {
                if ((a >> 63) == 0) {
                    *o++ = static_cast<u8>(a >> 55);
                    a <<= 9;
                    nb -= 9;
                    continue;
                }
                const bool short_form = ((a >> 62) & 1) != 0;
                const u32 off = short_form ? static_cast<u32>(a >> 55) & 0x7F
                                           : static_cast<u32>(a >> 51) & 0x7FF;
                const u32 pos = short_form ? 9 : 13;
                const u64 here = static_cast<u64>(o - hist_base_);
                const LengthCode lc = kLengthCodes.at[(a << pos) >> 56];
                if (off - 1 >= here || lc.len == kLengthGoesOn ||
                    off > unit_out_ + static_cast<u64>(o - o_entry)) {
                    goto out;
                }
                const u32 len = lc.len;
                const u32 used = pos + lc.bits;
                const u8* from = o - off;
                if (off >= 8) {
                    std::memcpy(o, from, 8);
                    std::memcpy(o + 8, from + 8, 8);
                    std::memcpy(o + 16, from + 16, 8);
                } else if (off == 1) {
                    std::memset(o, o[-1], 24);
                } else {
                    for (u32 j = 0; j < len; ++j) o[j] = from[j];
                }
                o += len;
                a <<= used;
                nb -= used;
            }
        }
    out:
        unit_out_ += static_cast<u64>(o - o_entry);
        acc_ = a;
        nbits_ = nb;
        s_ = s;
        o_ = o;
    }

    void refill() {
        if (s_end_ - s_ >= 8) {
            // Eight bytes at once; bits past the counted whole bytes are the next bytes' own,
            // so a later refill ORs the same values over them.
            acc_ |= load64_be(s_) >> nbits_;
            const u32 k = (63 - nbits_) >> 3;
            s_ += k;
            nbits_ += 8 * k;
        } else {
            while (nbits_ <= 56 && s_ < s_end_) {
                acc_ |= static_cast<u64>(*s_++) << (56 - nbits_);
                nbits_ += 8;
            }
        }
    }

    u32 take(u32 n) {
        if (n == 0) return 0;
        const u32 v = static_cast<u32>(acc_ >> (64 - n));
        acc_ <<= n;
        nbits_ -= n;
        return v;
    }

    void copy() {
        const u64 n = std::min<u64>(copy_left_, static_cast<u64>(o_end_ - o_));
        const u32 off = copy_off_;
        const u64 here = static_cast<u64>(o_ - hist_base_);
        if (off <= here) {
            const u8* from = o_ - off;
            if (off >= 8 && n + 8 <= static_cast<u64>(o_end_ - o_)) {
                for (u64 k = 0; k < n; k += 8) std::memcpy(o_ + k, from + k, 8);
            } else if (off == 1) {
                std::memset(o_, o_[-1], n);
            } else {
                for (u64 k = 0; k < n; ++k) o_[k] = from[k];
            }
        } else {
            for (u64 k = 0; k < n; ++k) {
                const i64 f = static_cast<i64>(here + k) - off;
                o_[k] = f < 0 ? d_.hist[kWindow + f] : hist_base_[f];
            }
        }
        o_ += n;
        copy_left_ -= n;
        unit_out_ += n;
    }

    // Hands back the whole bytes read ahead in this call, when asked, and keeps the history.
    USHORT stop(USHORT result, bool give_back) {
        if (give_back) {
            const u32 k = std::min<u32>(nbits_ / 8, static_cast<u32>(s_ - s_start_));
            s_ -= k;
            nbits_ -= 8 * k;
        }
        acc_ &= nbits_ == 0 ? 0 : ~u64{0} << (64 - nbits_);
        save_history();
        d_.acc = acc_;
        d_.nbits = nbits_;
        d_.copy_off = copy_off_;
        d_.copy_left = copy_left_;
        d_.more_nibbles = more_nibbles_;
        d_.unit_out = unit_out_;
        return result;
    }

    USHORT end_of_unit() {
        take(nbits_ & 7);
        if (!keep_history_) {
            unit_out_ = 0;
            d_.hist_len = 0;
            hist_base_ = o_;
        }
        return stop(LZS_UNIT_ENDED, true);
    }

    USHORT damaged() {
        d_.damaged = 1;
        return stop(LZS_UNIT_DAMAGED, true);
    }

    void save_history() {
        const u64 fresh = static_cast<u64>(o_ - hist_base_);
        if (fresh >= kWindow) {
            std::memcpy(d_.hist, o_ - kWindow, kWindow);
            d_.hist_len = kWindow;
        } else {
            const u32 nb = static_cast<u32>(fresh);
            const u32 keep = std::min(d_.hist_len, kWindow - nb);
            std::memmove(d_.hist + kWindow - nb - keep, d_.hist + kWindow - keep, keep);
            std::memcpy(d_.hist + kWindow - nb, hist_base_, nb);
            d_.hist_len = keep + nb;
        }
        hist_base_ = o_;
    }

    Decoder& d_;
    const u8* s_;
    const u8* const s_start_;
    const u8* const s_end_;
    u8* o_;
    u8* const o_end_;
    u8* hist_base_;  // first byte of this call's output that is not yet in d_.hist
    const bool keep_history_;
    // The decoder's state in locals for the length of the call (every way out goes through
    // stop(), which stores them back): kept in the Decoder, each output byte written through a
    // byte pointer could alias them and force a reload.
    u64 acc_;
    u32 nbits_;
    u32 copy_off_;
    u64 copy_left_;
    u32 more_nibbles_;
    u64 unit_out_;
};

}  // namespace

void LZS_InitHistory(PVOID scratch) {
    auto* w = ::new (reinterpret_cast<void*>(work_of(scratch))) Work;
    reset_encoder(w->enc);
    reset_decoder(w->dec);
}

void LZS_SetUnitBound(PVOID scratch, ULONG bound) { work_of(scratch)->enc.unit_bound = bound; }

void LZS_SetGreedy(PVOID scratch, BOOL greedy) { work_of(scratch)->enc.greedy = greedy != 0; }

USHORT LZS_Compress(const UCHAR** sourceHandle, PUCHAR* destHandle, PULONG sourceCount,
                    PULONG destCount, PVOID scratch, USHORT flags) {
    if (*destCount <= LZS_DEST_RESERVE) return 0;
    Encoder& e = work_of(scratch)->enc;
    if (e.tables_ready == 0) {
        std::memset(e.head, 0, sizeof e.head);
        std::memset(e.prev, 0, sizeof e.prev);
        std::memset(e.head2, 0, sizeof e.head2);
        e.tables_ready = 1;
    }
    Compressor c(e, *destHandle, *destCount, (flags & LZS_FIRST_CANDIDATE) != 0 ? 1 : kSearchDepth);
    const UCHAR* src = *sourceHandle;
    u64 left = *sourceCount;
    bool dest_used_up = false;
    for (;;) {
        if (left == 0) break;
        const u64 in_unit = e.buf_end - e.unit_begin;
        const u64 unit_room = e.unit_bound == 0         ? ~u64{0}
                              : in_unit >= e.unit_bound ? 0
                                                        : e.unit_bound - in_unit;
        if (unit_room == 0) break;
        const u64 take = std::min({left, u64{kChunk}, unit_room});
        make_room(e, take);
        std::memcpy(e.buf + (e.buf_end - e.buf_base), src, take);
        const u64 before = e.consumed;
        e.buf_end += take;
        if (!c.take_in()) {
            const u64 taken = std::max(e.parse, before);
            e.buf_end = e.consumed = taken;
            e.ins = std::min(e.ins, taken);
            src += taken - before;
            left -= taken - before;
            dest_used_up = true;
            break;
        }
        e.consumed = e.buf_end;
        src += take;
        left -= take;
    }
    if (e.unit_bound != 0 && e.consumed - e.unit_begin >= e.unit_bound) dest_used_up = true;
    const bool source_used_up = left == 0;
    bool end = (dest_used_up && (flags & LZS_END_AT_DEST_END) != 0) ||
               (source_used_up && (flags & LZS_END_AT_SOURCE_END) != 0);
    // A caller told that the destination is not used up must find more than the reserve left.
    if (!end && !dest_used_up && c.budget() < 9) {
        dest_used_up = true;
        end = (flags & LZS_END_AT_DEST_END) != 0;
    }
    if (end) c.end_unit((flags & LZS_KEEP_HISTORY) != 0);
    const ULONG produced = c.finish();
    *destHandle += produced;
    *destCount -= produced;
    *sourceHandle = src;
    *sourceCount = static_cast<ULONG>(left);
    return static_cast<USHORT>((source_used_up ? LZS_SOURCE_USED_UP : 0) |
                               (dest_used_up ? LZS_DEST_USED_UP : 0));
}

USHORT LZS_Decompress(const UCHAR** sourceHandle, PUCHAR* destHandle, PULONG sourceCount,
                      PULONG destCount, PVOID scratch, USHORT flags) {
    Decoder& d = work_of(scratch)->dec;
    if ((flags & LZS_RESET_DECODER) != 0) reset_decoder(d);
    if (d.damaged != 0) return LZS_UNIT_DAMAGED;
    Expander x(d, *sourceHandle, *sourceCount, *destHandle, *destCount,
               (flags & LZS_KEEP_HISTORY) != 0);
    const USHORT result = x.run();
    *sourceCount -= static_cast<ULONG>(x.source() - *sourceHandle);
    *destCount -= static_cast<ULONG>(x.dest() - *destHandle);
    *sourceHandle = x.source();
    *destHandle = x.dest();
    return result;
}

// Segments of one work area start a segment stride apart, so that what the tables hold of the
// segments before is out of reach.
constexpr u64 kSegmentStride = u64{1} << 17;
// Positions stay below 2^31, so that a 32-bit table entry never aliases a position in reach.
constexpr u64 kSegmentBaseLimit = u64{1} << 31;

ULONG LZS_EncodeSegment(const UCHAR* source, ULONG count, PUCHAR out, PVOID scratch) {
    Encoder& e = work_of(scratch)->enc;
    // Every segment is coded as a fresh work area would code it. Its positions start at a
    // multiple of 2^16 past every position coded before in the area: an entry of `head` or
    // `prev` left by an earlier segment then lies out of reach (as an empty entry does), and
    // the 16-bit `head2`, which could alias, is emptied.
    u64 base = e.segment_base;
    if (e.tables_ready == 0 || base + kSegmentStride > kSegmentBaseLimit) {
        std::memset(e.head, 0, sizeof e.head);
        std::memset(e.prev, 0, sizeof e.prev);
        base = kFirstPosition;
    }
    std::memset(e.head2, 0, sizeof e.head2);
    reset_encoder(e);
    e.tables_ready = 1;
    e.buf_base = e.buf_end = e.parse = e.consumed = e.ins = base;
    e.window_start = e.unit_begin = base;
    e.segment_base = base + kSegmentStride;
    if (count == 0) return 0;
    count = std::min<ULONG>(count, LZS_MAX_SEGMENT);
    Compressor c(e, out, LZS_SegmentRoom(count) + LZS_DEST_RESERVE, kSearchDepth);
    std::memcpy(e.buf, source, count);
    e.buf_end += count;
    c.take_in();
    e.consumed = e.buf_end;
    c.end_codes();
    ULONG bits = c.finish() * 8;
    if (e.nbits != 0) {
        out[bits / 8] = static_cast<u8>(e.acc << (8 - e.nbits));
        bits += e.nbits;
    }
    return bits;
}

namespace {

// Steps through the codes of a segment: each step reads one code and answers the bytes it
// stands for.
class CodeWalker {
  public:
    explicit CodeWalker(const UCHAR* bits) : bits_(bits) {}
    u64 pos() const { return pos_; }
    u64 step() {
        if (take(1) == 0) {
            pos_ += 8;
            return 1;
        }
        pos_ += take(1) != 0 ? 7 : 11;
        const u32 two = take(2);
        if (two < 3) return 2 + two;
        const u32 more = take(2);
        if (more < 3) return 5 + more;
        u64 len = 8;
        for (u32 nib = 15; nib == 15;) {
            nib = take(4);
            len += nib;
        }
        return len;
    }

  private:
    // The next n bits (n <= 24); the bytes read may run 3 past the codes, within the room.
    u32 take(u32 n) {
        u32 word;
        std::memcpy(&word, bits_ + (pos_ >> 3), 4);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
        const u32 v = (word << (pos_ & 7)) >> (32 - n);
        pos_ += n;
        return v;
    }
    const UCHAR* bits_;
    u64 pos_ = 0;
};

}  // namespace

void LZS_SegmentPrefix(const UCHAR* bits, ULONG nbits, ULONG maxbits, ULONG maxsource,
                       PULONG prefixbits, PULONG prefixsource) {
    CodeWalker w(bits);
    u64 source = 0;
    *prefixbits = 0;
    *prefixsource = 0;
    while (w.pos() < nbits) {
        source += w.step();
        if (w.pos() > maxbits || source > maxsource) return;
        *prefixbits = static_cast<ULONG>(w.pos());
        *prefixsource = static_cast<ULONG>(source);
    }
}

BOOL LZS_SegmentBoundary(const UCHAR* bits, ULONG nbits, ULONG minsource, PULONG atbits,
                         PULONG atsource) {
    CodeWalker w(bits);
    u64 source = 0;
    while (w.pos() < nbits && source < minsource) source += w.step();
    if (source < minsource || w.pos() >= nbits) return FALSE;
    *atbits = static_cast<ULONG>(w.pos());
    *atsource = static_cast<ULONG>(source);
    return TRUE;
}

void LZS_CopyBits(PUCHAR dest, const UCHAR* bits, ULONG frombit, ULONG nbits) {
    const UCHAR* src = bits + frombit / 8;
    const u32 shift = frombit & 7;
    const ULONG nbytes = (nbits + 7) / 8;
    if (shift == 0) {
        std::memcpy(dest, src, nbytes);
    } else {
        ULONG i = 0;
        for (; i + 8 <= nbytes; i += 8) {
            store64_be(dest + i, (load64_be(src + i) << shift) | (src[i + 8] >> (8 - shift)));
        }
        for (; i < nbytes; ++i) {
            // The byte after the last one holding bits may be read: a segment's room ends
            // well behind its codes.
            dest[i] = static_cast<u8>((src[i] << shift) | (src[i + 1] >> (8 - shift)));
        }
    }
    if ((nbits & 7) != 0) dest[nbits / 8] &= static_cast<u8>(0xFFU << (8 - (nbits & 7)));
}

void LZS_AppendBits(PUCHAR dest, ULONG bitpos, const UCHAR* bits, ULONG nbits) {
    if (nbits == 0) return;
    u8* d = dest + bitpos / 8;
    const u32 shift = bitpos & 7;
    const ULONG nbytes = (nbits + 7) / 8;
    if (shift == 0) {
        std::memcpy(d, bits, nbytes);
    } else {
        u32 carry = d[0] & (0xFFU << (8 - shift));
        ULONG i = 0;
        for (; i + 8 <= nbytes; i += 8) {
            const u64 w = load64_be(bits + i);
            store64_be(d + i, (u64{carry} << 56) | (w >> shift));
            carry = static_cast<u32>(w << (8 - shift)) & 0xFFU;
        }
        for (; i < nbytes; ++i) {
            d[i] = static_cast<u8>(carry | (bits[i] >> shift));
            carry = (bits[i] << (8 - shift)) & 0xFFU;
        }
        if ((bitpos + nbits + 7) / 8 > bitpos / 8 + nbytes) d[nbytes] = static_cast<u8>(carry);
    }
    const ULONG end = bitpos + nbits;
    if ((end & 7) != 0) dest[end / 8] &= static_cast<u8>(0xFFU << (8 - (end & 7)));
}

ULONG LZS_EndUnitAt(PUCHAR dest, ULONG bitpos) {
    static constexpr UCHAR kEnd[2] = {0xC0, 0x00};  // 1 1 0000000
    LZS_AppendBits(dest, bitpos, kEnd, 9);
    return (bitpos + 9 + 7) / 8;
}
