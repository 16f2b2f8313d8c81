// Blocks read ahead: the next blocks of an entry decoded on threads of their own while the
// reader uses the block before them.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/cvcompr.h"
#include "media/fdlogic_private.h"

namespace {

using namespace fdlogic_detail;

// A place goes kFree, then kFilling while the submitter reads its block with the lock released,
// then kQueued, then kDecoding while a worker or a taker decodes it unlocked, then kDecoded, and
// back to kFree once taken or forgotten.
enum class State { kFree, kFilling, kQueued, kDecoding, kDecoded };

struct Place {
    State state = State::kFree;
    char drive = 0;
    ULONG blockid = 0, comprid = 0, outsize = 0;
    std::array<BYTE, FDLOGIC_BLOCK_SIZE> block{};
    // Left uninitialised: the pages a block never decodes into are never touched.
    std::unique_ptr<BYTE[]> out;
    // Capacity of out, which only grows: after 8192, a later outsize of 4096 reuses the buffer,
    // while 4096 then 8192 reallocates.
    ULONG outroom = 0;
    // Scratch space for each place, so that several places can be decoded at once.
    std::unique_ptr<BYTE[]> work{new BYTE[CVCOMPR_WORKSIZE]};
    DecodedBlock result;
};

class ReadAhead {
  public:
    ReadAhead() {
        // hardware_concurrency may report 0; max turns that into 1.
        const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
        // With one core, 1 - 1 = 0 is clamped up to 1 worker.
        const unsigned workers = std::clamp(cores - 1, 1U, kReadAheadBlocks - 1);
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { serve(); });
    }

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that a worker waiting in serve sees it in its predicate; a
            // decode already under way finishes before its thread is joined.
            stop_ = true;
        }
        queued_cv_.notify_all();
        for (auto& t : workers_) t.join();
    }

    bool submit(char drive, ULONG blockid, ULONG comprid, ULONG outsize, const BlockReader& read) {
        std::unique_lock lock(mutex_);
        auto free = std::find_if(places_.begin(), places_.end(),
                                 [](const Place& p) { return p.state == State::kFree; });
        if (free == places_.end()) return false;
        Place& p = *free;
        // Only this thread fills places: the lock is not needed while the block is read.
        p.state = State::kFilling;
        // A kFilling place still counts in find and last, so its old id is cleared to keep it from
        // matching a request.
        p.blockid = 0;
        lock.unlock();
        const bool ok = read(p.block);
        // No other thread touches a kFilling place, so its buffer is replaced without the lock.
        if (ok && p.outroom < outsize) {
            p.out.reset(new BYTE[outsize]);
            p.outroom = outsize;
        }
        lock.lock();
        // A failed read frees the place and leaves nothing queued.
        if (!ok) {
            p.state = State::kFree;
            return false;
        }
        p.drive = drive;
        p.blockid = blockid;
        p.comprid = comprid;
        p.outsize = outsize;
        p.state = State::kQueued;
        lock.unlock();
        queued_cv_.notify_one();
        return true;
    }

    // Highest block id held in any place that is not free, 0 when none is held; places still
    // filling count as 0.
    ULONG last() {
        std::lock_guard lock(mutex_);
        ULONG id = 0;
        for (const Place& p : places_) {
            if (p.state != State::kFree) id = std::max(id, p.blockid);
        }
        return id;
    }

    std::optional<DecodedBlock> take(char drive, ULONG blockid, ULONG comprid, ULONG outsize,
                                     PBYTE out) {
        std::unique_lock lock(mutex_);
        Place* p = find(blockid);
        // A place held for other parameters gives nullopt but stays occupied until taken or
        // forgotten.
        if (p == nullptr || p->drive != drive || p->comprid != comprid || p->outsize != outsize) {
            return std::nullopt;
        }
        while (p->state != State::kDecoded) {
            // Waiting would leave a core idle: the block itself, or another one handed in,
            // is decoded here meanwhile.
            Place* q = p->state == State::kQueued ? p : next_queued();
            if (q != nullptr) {
                decode(*q, lock);
            } else {
                // Only reached while another thread decodes the block; decode notifies decoded_cv_
                // when it is done.
                decoded_cv_.wait(lock);
            }
        }
        // result.count bytes of the decoded output go to the caller's buffer before the place is
        // reused.
        std::memcpy(out, p->out.get(), p->result.count);
        p->state = State::kFree;
        return p->result;
    }

    // Waits until no decode is running, since a decoding thread writes into its place once it
    // relocks; then every place is freed, queued ones included.
    void forget() {
        std::unique_lock lock(mutex_);
        decoded_cv_.wait(lock, [&] {
            return std::none_of(places_.begin(), places_.end(),
                                [](const Place& p) { return p.state == State::kDecoding; });
        });
        for (Place& p : places_) p.state = State::kFree;
    }

  private:
    Place* find(ULONG blockid) {
        for (Place& p : places_) {
            if (p.state != State::kFree && p.blockid == blockid) return &p;
        }
        return nullptr;
    }

    // The block handed in first of those waiting: the reader needs them in order.
    Place* next_queued() {
        Place* best = nullptr;
        for (Place& p : places_) {
            if (p.state == State::kQueued && (best == nullptr || p.blockid < best->blockid)) {
                best = &p;
            }
        }
        return best;
    }

    // Decodes place `p` with the lock released meanwhile.
    void decode(Place& p, std::unique_lock<std::mutex>& lock) {
        p.state = State::kDecoding;
        lock.unlock();
        const DecodedBlock d =
            decode_block(p.block, LostRows{}, p.comprid, p.out.get(), p.outsize, p.work.get());
        lock.lock();
        p.result = d;
        p.state = State::kDecoded;
        // Wakes both the takers waiting for a block and forget, which waits for decodes to end.
        decoded_cv_.notify_all();
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_cv_.wait(lock, [&] { return stop_ || next_queued() != nullptr; });
            // Stop wins over queued places: they are left undecoded.
            if (stop_) return;
            decode(*next_queued(), lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_cv_, decoded_cv_;
    std::array<Place, kReadAheadBlocks> places_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// Created by the first submit; read_ahead_stop destroys it, joining the workers.
std::unique_ptr<ReadAhead> ahead;

}  // namespace

namespace fdlogic_detail {

bool read_ahead_submit(char drive, ULONG blockid, ULONG comprid, ULONG outsize,
                       const BlockReader& read) {
    if (!ahead) ahead = std::make_unique<ReadAhead>();
    return ahead->submit(drive, blockid, comprid, outsize, read);
}

ULONG read_ahead_last() { return ahead ? ahead->last() : 0; }

std::optional<DecodedBlock> read_ahead_take(char drive, ULONG blockid, ULONG comprid,
                                            ULONG outsize, PBYTE out) {
    // With nothing ever submitted, no block can be held.
    if (!ahead) return std::nullopt;
    return ahead->take(drive, blockid, comprid, outsize, out);
}

void read_ahead_forget() {
    if (ahead) ahead->forget();
}

void read_ahead_stop() { ahead.reset(); }

}  // namespace fdlogic_detail
