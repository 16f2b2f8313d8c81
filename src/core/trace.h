// The optional trace log "CVTRACE.LOG" of the user-interface layer: one line per step, switched
// on from the command line with a mask (bit 0 is the one the modules test; bits 1 and 2 also
// switch tracing on). Every trace point opens, appends and closes the file, so the log is
// complete even when the program ends abnormally.
//
// Threads: any; lines from several threads may interleave, as they are not locked.
#pragma once

#include <atomic>

#include "platform/basetypes.h"

inline constexpr ULONG TRACE_MAX_PATH = 200;  // a path this long or longer is refused

// The trace mask; 0 = tracing off. Read by every module.
extern std::atomic<ULONG> trace_traceid;

// Sets up the trace log in the folder `path` (which ends with a separator). 0 on success;
// 1 when none of bits 0-2 of `traceid` is set (tracing off); 2 when `path` has 200 or more
// characters (nothing changes); 3 when the file cannot be created (the mask stays set, so later
// trace points are attempted and silently fail).
ULONG init_trace(const char* path, ULONG traceid);

// Appends `msg` and a newline. 1 when tracing is off (nothing written), else 0 (also when the
// file cannot be opened).
ULONG log_trace_point(const char* msg);
