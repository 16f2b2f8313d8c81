// The run lock of a floppy binding: what one run (a backup, a restore, a list, a check, a format)
// writes or reads, held for the whole run, so that two runs never work on the same set at once
// (two scheduled jobs, a console run beside the desktop program). Readers share the lock with
// each other; a run that writes (a backup, a format) has it alone.
//
// The lock is an open-file-description lock, so it is released when the run's process ends,
// however it ends, and two runs in one process exclude each other as two processes do. It lies
// on the image file itself, on the device, or on the file ".corvane-lock" in an image-set folder,
// at offsets far beyond any disk's bytes (FLOPPY_RUN_LOCK_BASE), where the image's own format
// lock never reaches. Each holder also marks its process id there (a shared mark at
// FLOPPY_RUN_LOCK_BASE + 1 + pid), so that a run that finds the lock taken can name the other.
//
// Nothing is locked where there is nothing to run on: an image file or device that is not there,
// an image-set folder without the lock file when it is only read (reading writes nothing; every
// backup and format there leaves the file). A binding that can only be read
// (no write permission) is locked shared even for a writer: the writer cannot write there anyway.
//
// Threads: any thread; one lock object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The byte the run lock takes; the process marks follow it.
inline constexpr std::int64_t FLOPPY_RUN_LOCK_BASE = std::int64_t{1} << 40;

enum class FloppyLockKind {
    kShared,     // restore, list, verify: beside other readers
    kExclusive,  // backup, format: alone
};

class FloppyRunLock {
  public:
    FloppyRunLock() = default;
    ~FloppyRunLock() { release(); }
    FloppyRunLock(FloppyRunLock&& other) noexcept;
    FloppyRunLock& operator=(FloppyRunLock&& other) noexcept;
    FloppyRunLock(const FloppyRunLock&) = delete;
    FloppyRunLock& operator=(const FloppyRunLock&) = delete;

    // Whether a lock is held (false also when there was nothing to lock).
    bool held() const { return fd_ >= 0; }
    void release();

  private:
    friend long take_floppy_run_lock(char, FloppyLockKind, FloppyRunLock&);
    int fd_ = -1;
};

// What a floppy drive's run lock lies on, for messages: the image file, the device or the
// image-set folder; empty when `letter` is not a bound floppy drive.
std::string floppy_lock_place(char letter);

// "A: (/tmp/set) is in use by another run of Corvane (process 1234)", for a run that found the
// lock of `letter` held by `holder` (take_floppy_run_lock's answer).
std::string describe_floppy_lock_holder(char letter, long holder);

// Tries once to take the run lock of floppy drive `letter` (A: or B: of the drive table) into
// `lock`, without waiting. 0 when taken or when there is nothing to lock; otherwise another run
// holds it: the process id of one run that holds it, or -1 when that cannot be told.
long take_floppy_run_lock(char letter, FloppyLockKind kind, FloppyRunLock& lock);

// Takes the lock, waiting for the runs that hold it: tries every 100 ms until it is taken or
// `give_up` answers true (asked before each pause). `on_wait` is told the holder found at the
// first try that failed. True when taken.
bool wait_floppy_run_lock(char letter, FloppyLockKind kind, FloppyRunLock& lock,
                          const std::function<void(long holder)>& on_wait,
                          const std::function<bool()>& give_up);

}  // namespace platform
