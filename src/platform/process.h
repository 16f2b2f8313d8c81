// Process-wide settings that both front ends make first thing in main, before any file is
// written.
//
// Threads: call once, on the main thread, before other threads start.
#pragma once

namespace platform {

// A write past the process's file-size limit fails with "File too large", which the drives and
// files report like a full disk, instead of killing the program with SIGXFSZ half-way through a
// disk. A write to a pipe nobody reads any more fails with EPIPE instead of killing the program
// with SIGPIPE (a backup piped into `head` still writes its index).
void prepare_process();

}  // namespace platform
