// Module heaps. Every module that allocates dynamic memory does so from a heap of its own: a
// region of address space reserved once (pages are committed by the system on first touch),
// carved into blocks by a sub-allocator with size-segregated free lists. Each call costs
// constant time; the region size is the heap's ceiling; releasing the heap releases every block
// at once.
//
// The caller passes the block size again when freeing. Blocks are 8-byte aligned.
//
// Threads: a heap is not serialised; one thread at a time uses it unless its owner adds a lock.
#pragma once

#include "platform/basetypes.h"

// Results of the heap calls.
inline constexpr ULONG MEMMGR_OK = 0;
inline constexpr ULONG MEMMGR_FAILED = 1;
inline constexpr ULONG MEMMGR_NO_MEMORY = 4;
inline constexpr ULONG MEMMGR_NOT_INITIALISED = 5;

// Ceilings of the program's heaps, in bytes.
inline constexpr ULONG PMIFC_HEAP_SIZE = 50000000;
inline constexpr ULONG CCFILSET_HEAP_SIZE = 50000000;
inline constexpr ULONG CCQUEUE_HEAP_SIZE = 4000000;
inline constexpr ULONG RSLTMGR_HEAP_SIZE = 1000000;
inline constexpr ULONG CCBACK_HEAP_SIZE = 10000000;
inline constexpr ULONG CCREST_HEAP_SIZE = 10000000;
inline constexpr ULONG CCEA_HEAP_SIZE = 10000000;
inline constexpr ULONG FDLOGIC_HEAP_SIZE = 10000000;

struct MEMMGR_HEAP_TYPE {
    PBYTE heap = nullptr;  // base of the reserved region; valid while InitCalled is 1
    ULONG AllocCount = 0;  // bytes handed out since init_memmgr (sum of the sizes asked for)
    ULONG FreeCount = 0;   // bytes returned through free_memmgr since init_memmgr
    BOOL InitCalled = FALSE;
    ULONG heapsize = 0;  // size of the reserved region
};
using MEMMGR_HEAP = MEMMGR_HEAP_TYPE;
using PMEMMGR_HEAP = MEMMGR_HEAP_TYPE*;

// Reserves `heapsize` bytes and prepares them for sub-allocation. 0; 4 when the system has no
// address space for the reservation; 1 for any other failure (also a region too small to hold
// the sub-allocator's own bookkeeping, or a heap already initialised).
ULONG init_memmgr(ULONG heapsize, PMEMMGR_HEAP heap);

// Hands out `blocksize` bytes through `block`. 0; 5 not initialised; 4 the region is used up;
// 1 a size of 0. Nothing is stored through `block` on failure.
ULONG alloc_memmgr(PVOID* block, ULONG blocksize, PMEMMGR_HEAP heap);

// Returns a block; `blocksize` must be the size it was allocated with. 0; 5 not initialised;
// 1 a block outside the region or a size of 0.
ULONG free_memmgr(PVOID block, ULONG blocksize, PMEMMGR_HEAP heap);

// Releases the region and every block in it; clears the statistics. 0; 5 not initialised;
// 1 when the system refuses (the heap stays usable and initialised).
ULONG deinit_memmgr(PMEMMGR_HEAP heap);

// Stores AllocCount and FreeCount. 0; 5 not initialised.
ULONG get_memmgr_stats(PULONG alloccount, PULONG freecount, PMEMMGR_HEAP heap);
