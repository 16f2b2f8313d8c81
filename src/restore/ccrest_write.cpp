// The thread that writes a file's data behind the reads: while it writes one piece of the
// current file, the engine reads and expands the next piece from the media, so that on a
// machine with a second processor the writes cost the restore no time of its own.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "restore/ccrest_private.h"

struct CCREST_WRITER {
    std::mutex mutex;
    std::condition_variable changed;
    // One piece at a time: queued by the engine, taken and written by the thread.
    HFILE file = 0;
    const BYTE* data = nullptr;
    ULONG length = 0;
    bool queued = false;
    bool done = false;
    bool quit = false;
    ULONG written = 0;
    APIRET rc = NO_ERROR;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return queued || quit; });
            if (quit) return;
            queued = false;
            const HFILE hf = file;
            const BYTE* at = data;
            const ULONG left = length;
            lock.unlock();
            ULONG total = 0;
            const APIRET status = ccrest_detail::write_whole(hf, at, left, &total);
            lock.lock();
            written = total;
            rc = status;
            done = true;
            changed.notify_all();
        }
    }
};

namespace ccrest_detail {

APIRET write_whole(HFILE file, const BYTE* data, ULONG length, ULONG* written) {
    *written = 0;
    while (length > 0) {
        ULONG put = 0;
        APIRET rc = DosWrite(file, data, length, &put);
        put = std::min(put, length);
        *written += put;
        data += put;
        length -= put;
        if (rc == NO_ERROR && put == 0) rc = ERROR_DISK_FULL;  // nothing fitted
        if (rc != NO_ERROR) return rc;
    }
    return NO_ERROR;
}

bool start_background_write(CCREST_HREST h, const BYTE* data, ULONG length) {
    if (h->Writer == nullptr) {
        auto* writer = new CCREST_WRITER;
        try {
            writer->thread = std::thread([writer] { writer->run(); });
        } catch (const std::system_error&) {
            delete writer;  // no thread to be had: the engine writes itself
            return false;
        }
        h->Writer = writer;
    }
    CCREST_WRITER& w = *h->Writer;
    std::lock_guard lock(w.mutex);
    w.file = h->FileHandle;
    w.data = data;
    w.length = length;
    w.done = false;
    w.queued = true;
    w.changed.notify_all();
    return true;
}

APIRET wait_background_write(CCREST_HREST h, ULONG* written) {
    CCREST_WRITER& w = *h->Writer;
    std::unique_lock lock(w.mutex);
    w.changed.wait(lock, [&w] { return w.done; });
    w.done = false;
    *written = w.written;
    return w.rc;
}

void release_writer(CCREST_HREST h) {
    CCREST_WRITER* w = h->Writer;
    if (w == nullptr) return;
    {
        std::lock_guard lock(w->mutex);
        w->quit = true;
        w->changed.notify_all();
    }
    w->thread.join();
    delete w;
    h->Writer = nullptr;
}

}  // namespace ccrest_detail
