/*
 * Keeps the trace mask in an atomic and the log file name in a mutex-guarded string. init_trace
 * sets both and then truncates the file. Each trace point reads the mask, copies the name under
 * the lock, and reopens the file by that name.
 */
#include "core/trace.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

std::atomic<ULONG> trace_traceid{0};

namespace {
std::mutex path_mutex;
std::string trace_pathname;  // the log file's full name

std::string current_path() {
    std::lock_guard lock(path_mutex);
    return trace_pathname;
}
}  // namespace

ULONG init_trace(const char* path, ULONG traceid) {
    // A mask with only higher bits set, such as 8, also switches tracing off.
    if ((traceid & 0x7) == 0) {
        trace_traceid = 0;
        return 1;
    }
    // The length is checked before the name or the mask changes, so a refused path leaves the
    // earlier setting in force.
    if (std::strlen(path) >= TRACE_MAX_PATH) return 2;
    const std::string name = std::string(path) + "CVTRACE.LOG";
    {
        std::lock_guard lock(path_mutex);
        trace_pathname = name;
    }
    trace_traceid = traceid;
    std::FILE* file = std::fopen(name.c_str(), "w+");
    if (file == nullptr) return 3;
    std::fputs("Log File Opened\n", file);
    std::fclose(file);
    return 0;
}

ULONG log_trace_point(const char* msg) {
    if (trace_traceid == 0) return 1;
    std::FILE* file = std::fopen(current_path().c_str(), "a+");
    if (file == nullptr) return 0;
    std::fprintf(file, "%s\n", msg);
    std::fclose(file);
    return 0;
}
