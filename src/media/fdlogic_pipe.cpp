#include "media/fdlogic_pipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/lzs.h"

namespace fdlogic_detail {

// The block writer's steps on a layout position (media/fdlogic_write.cpp).
ULONG complete_block(FDLOGIC_FILE& h);
ULONG complete_pending_disk(FDLOGIC_FILE& h);
bool pending_disk(const FDLOGIC_FILE& h);
void note_stream_pending(ULONG slot, ULONG bytes);

}  // namespace fdlogic_detail

namespace {

using namespace fdlogic_detail;

std::atomic<ULONG> configured_threads{0};

// How far back a string may reach: the history window less one.
constexpr ULONG kHistoryReach = 2047;

// Code bits a block's unit may take: the rest of the data area keeps the end marker.
constexpr ULONG kUnitBits = (FDLOGIC_DATA_AREA - LZS_DEST_RESERVE) * 8;

enum : int { kQueued = 0, kCoding = 1, kCoded = 2 };

struct Segment {
    std::uint64_t offset = 0;  // stream position of raw[0]
    std::vector<BYTE> raw;
    std::vector<BYTE> bits;  // codes of raw[done..]
    ULONG nbits = 0;
    ULONG done = 0;  // bytes of raw laid out already
    std::atomic<int> state{kQueued};
};
using SegmentPtr = std::shared_ptr<Segment>;

// What a mark fills in: the start fields of a record, or its end.
struct Mark {
    std::uint64_t offset = 0;
    bool start = true;
    ULONG* blockid = nullptr;
    ULONG* blockoffset = nullptr;
    ULONG* uncompressedblockoffset = nullptr;
    ULONG* diskseqid = nullptr;
    ULONG* comprcount = nullptr;
    ULONG* startblockid = nullptr;
    ULONG* endblockid = nullptr;
};

template <class Record>
Mark mark_of(Record* r, std::uint64_t offset, bool start) {
    return {offset,           start,          &r->blockid,     &r->blockoffset,
            &r->uncompressedblockoffset, &r->diskseqid, &r->comprcount, &r->startblockid,
            &r->endblockid};
}

struct WorkArea {
    std::unique_ptr<BYTE[]> bytes{new BYTE[LZS_WORKSIZE]};
    WorkArea() { LZS_InitHistory(bytes.get()); }
};

void code(Segment& s, WorkArea& w) {
    const ULONG n = static_cast<ULONG>(s.raw.size()) - s.done;
    s.nbits = LZS_EncodeSegment(s.raw.data() + s.done, n, s.bits.data(), w.bytes.get());
}

class Pipeline {
  public:
    Pipeline(const FDLOGIC_VOLUME& v, ULONG threads) {
        L_.drive = v.drive;
        L_.mediaid = v.mediaid;
        L_.comprid = v.comprid;
        L_.mediabuffer = v.mediabuffer;
        L_.mediabuffsize = v.mediabuffsize;
        L_.maxblockid = v.maxblockid;
        L_.curblockid = static_cast<ULONG>(v.blockid);
        L_.startblockid = v.startblockid;
        L_.endblockid = v.endblockid;
        L_.curdiskseqid = v.diskseqid;
        L_.blockstart = v.blockstart;
        L_.blockpos = v.blockpos;
        L_.blockend = v.blockend;
        limit_ = std::max<std::size_t>(2, kSegmentsPerThread * std::size_t(threads));
        if (threads > 1) {
            for (ULONG i = 0; i < threads; ++i) workers_.emplace_back([this] { serve(); });
        }
    }

    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : workers_) t.join();
    }

    void mark(const Mark& m) { marks_.push_back(m); }

    std::uint64_t accepted() const { return accepted_; }

    ULONG write(const BYTE* buf, ULONG buflen, PULONG disknum, PULONG writecount) {
        ULONG taken = 0;
        ULONG rc = FDLOGIC_RC_OK;
        if (buflen != 0 && pending_disk(L_)) {
            // A disk whose write failed is written before anything else lands behind it.
            rc = complete_pending_disk(L_);
            if (rc == FDLOGIC_RC_OK) rc = FDLOGIC_RC_DISK_FULL;
            buflen = 0;
        }
        while (taken < buflen) {
            if (!filling_) filling_ = new_segment();
            Segment& s = *filling_;
            const ULONG k = std::min<ULONG>(buflen - taken, kSegment - ULONG(s.raw.size()));
            s.raw.insert(s.raw.end(), buf + taken, buf + taken + k);
            taken += k;
            accepted_ += k;
            if (s.raw.size() == kSegment) submit();
            if (queue_.size() >= limit_) {
                rc = lay_out(1);
                if (rc != FDLOGIC_RC_OK) break;
            }
        }
        if (rc == FDLOGIC_RC_OK) rc = lay_out(0);
        if (writecount) *writecount = taken;
        if (disknum) *disknum = L_.curdiskseqid;
        return rc;
    }

    ULONG rewrite(PULONG disknum) {
        const ULONG rc = pending_disk(L_) ? complete_pending_disk(L_) : FDLOGIC_RC_OK;
        if (disknum) *disknum = L_.curdiskseqid;
        return rc;
    }

    ULONG drain() {
        if (filling_) submit();
        if (pending_disk(L_)) {
            const ULONG rc = complete_pending_disk(L_);
            return rc == FDLOGIC_RC_OK ? FDLOGIC_RC_DISK_FULL : rc;
        }
        if (const ULONG rc = lay_out(queue_.size()); rc != FDLOGIC_RC_OK) return rc;
        // Records at the very end of the stream begin where a next byte would go.
        resolve_marks(~std::uint64_t{0}, accepted_);
        return FDLOGIC_RC_OK;
    }

    void position(FDLOGIC_VOLUME& v) const {
        v.blockid = static_cast<LONG>(L_.curblockid);
        v.startblockid = L_.startblockid;
        v.endblockid = L_.endblockid;
        v.diskseqid = L_.curdiskseqid;
        v.blockstart = L_.blockstart;
        v.blockend = L_.blockend;
        v.blockpos = pending_disk(L_) ? L_.blockstart : L_.blockstart + (bitpos_ + 7) / 8;
        v.blockoffset = static_cast<LONG>((bitpos_ + 7) / 8);
        v.uncompressedblockoffset = L_.uncompressedblockoffset;
    }

    void end_unit(FDLOGIC_VOLUME& v) {
        const ULONG bytes = LZS_EndUnitAt(L_.blockstart, bitpos_);
        std::memset(L_.blockstart + bytes, 0, FDLOGIC_DATA_AREA - bytes);
        v.blockpos = L_.blockstart + bytes;
    }

    std::uint64_t peak() const { return peak_; }

  private:
    SegmentPtr new_segment() {
        auto s = std::make_shared<Segment>();
        s->offset = accepted_;
        s->raw.reserve(kSegment);
        s->bits.resize(LZS_SegmentRoom(kSegment));
        return s;
    }

    void submit() {
        queue_.push_back(filling_);
        held_ += filling_->raw.capacity() + filling_->bits.size();
        peak_ = std::max(peak_, held_);
        if (!workers_.empty()) {
            {
                std::lock_guard lock(mutex_);
                todo_.push_back(filling_);
            }
            work_cv_.notify_one();
        }
        filling_.reset();
    }

    void serve() {
        WorkArea w;
        for (;;) {
            SegmentPtr s;
            {
                std::unique_lock lock(mutex_);
                work_cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
                if (stop_) return;
                s = std::move(todo_.front());
                todo_.pop_front();
            }
            int expected = kQueued;
            if (!s->state.compare_exchange_strong(expected, kCoding)) continue;
            code(*s, w);
            {
                std::lock_guard lock(mutex_);
                s->state.store(kCoded);
            }
            done_cv_.notify_all();
        }
    }

    // The segment's codes, made here when no worker has begun them.
    void settle(Segment& s) {
        int expected = kQueued;
        if (s.state.compare_exchange_strong(expected, kCoding)) {
            code(s, own_);
            s.state.store(kCoded);
            return;
        }
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [&] { return s.state.load() == kCoded; });
    }

    // Lays out at least `at_least` segments from the front of the queue (waiting for their codes),
    // then those already coded.
    ULONG lay_out(std::size_t at_least) {
        // Nothing lands behind a completed disk whose write failed: it is written first.
        while (!queue_.empty() && !pending_disk(L_)) {
            Segment& s = *queue_.front();
            if (at_least == 0 && s.state.load() != kCoded) break;
            settle(s);
            const ULONG rc = place(s);
            if (s.done == s.raw.size()) {
                held_ -= s.raw.capacity() + s.bits.size();
                queue_.pop_front();
                if (at_least > 0) --at_least;
            }
            if (rc != FDLOGIC_RC_OK) return rc;
        }
        return FDLOGIC_RC_OK;
    }

    // Fills the records whose position lies before stream position `end`, `next_here` being
    // the stream position of the block's next uncompressed byte.
    void resolve_marks(std::uint64_t end, std::uint64_t next_here) {
        const bool pending = pending_disk(L_);
        while (!marks_.empty() && marks_.front().offset < end) {
            const Mark& m = marks_.front();
            const std::uint64_t compressed = stream_bytes_ * 8 + bitpos_;
            if (m.start) {
                const ULONG into = static_cast<ULONG>(m.offset - std::min(m.offset, next_here));
                // A completed disk not yet written: the next byte goes to the next disk.
                *m.blockid = pending ? L_.curblockid + 1 : L_.curblockid;
                *m.diskseqid = pending ? L_.curdiskseqid + 1 : L_.curdiskseqid;
                *m.uncompressedblockoffset = pending ? 0 : L_.uncompressedblockoffset + into;
                *m.blockoffset = pending ? 0 : bitpos_ / 8;
                *m.comprcount = static_cast<ULONG>(compressed / 8);
            } else {
                *m.comprcount = static_cast<ULONG>(compressed / 8) - *m.comprcount;
                *m.startblockid = L_.startblockid;
                *m.endblockid = L_.endblockid;
            }
            marks_.pop_front();
        }
    }

    // Lays out the rest of segment `s` from the block being filled on; 2 when all of it is laid
    // out, else the status of the disk completed (or failed) on the way.
    ULONG place(Segment& s) {
        for (;;) {
            const std::uint64_t here = s.offset + s.done;
            const ULONG rest = static_cast<ULONG>(s.raw.size()) - s.done;
            const ULONG room_bits = kUnitBits - bitpos_;
            const ULONG room_bytes = L_.mediabuffsize - std::min(L_.mediabuffsize,
                                                                 L_.uncompressedblockoffset);
            if (s.nbits <= room_bits && rest <= room_bytes) {
                append(s.bits.data(), s.nbits, rest, here);
                s.done += rest;
                return FDLOGIC_RC_OK;
            }
            // Where the bound on a block's bytes ends it, the bytes up to the bound are coded
            // on their own: a long string of the segment would else end the block early.
            const BYTE* codes = s.bits.data();
            ULONG nbits = s.nbits;
            if (rest > room_bytes && room_bytes > 0) {
                head_.resize(LZS_SegmentRoom(room_bytes));
                nbits = LZS_EncodeSegment(s.raw.data() + s.done, room_bytes, head_.data(),
                                          own_.bytes.get());
                codes = head_.data();
            }
            ULONG bits = 0, bytes = 0;
            LZS_SegmentPrefix(codes, nbits, room_bits, room_bytes, &bits, &bytes);
            append(codes, bits, bytes, here);
            // The unit ends here; the block is complete.
            const ULONG used = LZS_EndUnitAt(L_.blockstart, bitpos_);
            std::memset(L_.blockstart + used, 0, FDLOGIC_DATA_AREA - used);
            stream_bytes_ += used;
            bitpos_ = 0;
            L_.blockpos = L_.blockstart + used;
            L_.curblockoffset = used;
            const ULONG rc = complete_block(L_);
            if (bytes > 0) {
                s.done += bytes;
                if (s.done < s.raw.size()) recode_rest(s, bytes);
            }
            if (rc != FDLOGIC_RC_OK) return rc;
        }
    }

    // The segment's codes for its first `cutbytes` bytes (from where they were coded) went to
    // the block before: its rest starts the next block with an empty history. Codes that lie a whole
    // window past the cut reach back no further than the cut, so only the bytes up to the first
    // code boundary a window on are coded afresh, and the segment's own codes follow them.
    void recode_rest(Segment& s, ULONG cutbytes) {
        ULONG atbits = 0, atbytes = 0;
        if (!LZS_SegmentBoundary(s.bits.data(), s.nbits, cutbytes + kHistoryReach, &atbits,
                                 &atbytes)) {
            code(s, own_);
            return;
        }
        head_.resize(s.bits.size());
        const ULONG headbits = LZS_EncodeSegment(s.raw.data() + s.done, atbytes - cutbytes,
                                                 head_.data(), own_.bytes.get());
        tail_.resize(s.bits.size());
        const ULONG tailbits = s.nbits - atbits;
        LZS_CopyBits(tail_.data(), s.bits.data(), atbits, tailbits);
        LZS_AppendBits(head_.data(), headbits, tail_.data(), tailbits);
        std::swap(s.bits, head_);
        s.nbits = headbits + tailbits;
    }

    void append(const BYTE* bits, ULONG nbits, ULONG bytes, std::uint64_t here) {
        resolve_marks(here + bytes, here);
        LZS_AppendBits(L_.blockstart, bitpos_, bits, nbits);
        bitpos_ += nbits;
        L_.blockpos = L_.blockstart + bitpos_ / 8;
        L_.curblockoffset = (bitpos_ + 7) / 8;
        L_.uncompressedblockoffset += bytes;
        note_stream_pending(L_.curblockid - L_.startblockid, bytes);
    }

    FDLOGIC_FILE L_;  // the layout position: block being filled, disk, media buffer
    ULONG bitpos_ = 0;  // code bits in the block being filled
    std::uint64_t stream_bytes_ = 0;  // bytes of the units of the blocks completed
    std::uint64_t accepted_ = 0;      // stream bytes taken in
    std::deque<SegmentPtr> queue_;    // segments handed in, not yet laid out, in stream order
    SegmentPtr filling_;              // the segment still taking bytes
    std::deque<Mark> marks_;
    std::size_t limit_ = 2;
    std::uint64_t held_ = 0, peak_ = 0;
    WorkArea own_;
    std::vector<BYTE> head_;  // codes of a segment's head coded afresh
    std::vector<BYTE> tail_;  // a segment's own codes after such a head

    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<SegmentPtr> todo_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

std::unique_ptr<Pipeline> pipeline;
std::uint64_t last_peak = 0;

}  // namespace

void set_fdlogic_threads(ULONG threads) { configured_threads.store(threads); }

ULONG query_fdlogic_threads() {
    const ULONG n = configured_threads.load();
    if (n != 0) return n;
    return std::max(1U, std::thread::hardware_concurrency());
}

namespace fdlogic_detail {

bool pipe_active() { return pipeline != nullptr; }

void pipe_open(const FDLOGIC_VOLUME& v) {
    pipeline.reset();
    pipeline = std::make_unique<Pipeline>(v, query_fdlogic_threads());
}

void pipe_close() {
    if (pipeline) last_peak = pipeline->peak();
    pipeline.reset();
}

void pipe_mark_start(FDLOGIC_VOLENTRY* e) {
    pipeline->mark(mark_of(e, pipeline->accepted(), true));
}
void pipe_mark_start(FDLOGIC_EAENTRY* e) {
    pipeline->mark(mark_of(e, pipeline->accepted(), true));
}
void pipe_mark_end(FDLOGIC_VOLENTRY* e) {
    pipeline->mark(mark_of(e, pipeline->accepted(), false));
}
void pipe_mark_end(FDLOGIC_EAENTRY* e) {
    pipeline->mark(mark_of(e, pipeline->accepted(), false));
}

ULONG pipe_write(const BYTE* buf, ULONG buflen, PULONG disknum, PULONG writecount) {
    return pipeline->write(buf, buflen, disknum, writecount);
}

ULONG pipe_rewrite(PULONG disknum) { return pipeline->rewrite(disknum); }

ULONG pipe_drain() { return pipeline->drain(); }

void pipe_position(FDLOGIC_VOLUME& v) { pipeline->position(v); }

void pipe_end_unit(FDLOGIC_VOLUME& v) { pipeline->end_unit(v); }

std::uint64_t pipe_peak_bytes() { return pipeline ? pipeline->peak() : last_peak; }

}  // namespace fdlogic_detail
