// Module heaps. Every module that allocates dynamic memory does so from a heap of its own: a
// region of address space reserved once (pages are committed by the system on first touch),
// carved into blocks by a sub-allocator with size-segregated free lists. Each call costs
// constant time; the region size is the heap's ceiling; releasing the heap releases every block
// at once.
//
// The caller passes the block size again when freeing. Blocks are 8-byte aligned.
//
// Records, byte blocks and names are allocated through the typed helpers at the end of this
// header, so that every module keeps the size of what it frees the same way.
//
// Threads: a heap is not serialised; one thread at a time uses it unless its owner adds a lock.
#pragma once

#include <new>
#include <type_traits>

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

// Typed helpers over the calls above. Each allocates from and returns to the heap it is given;
// a failed allocation stores nothing and leaves the heap's statistics as they were.

// A value-initialised (zeroed, for plain records) T, or null when the heap is not initialised or
// used up.
template <class T>
T* memmgr_new(PMEMMGR_HEAP heap) {
    static_assert(alignof(T) <= 8, "heap blocks are 8-byte aligned");
    PVOID block = nullptr;
    if (alloc_memmgr(&block, sizeof(T), heap) != MEMMGR_OK) return nullptr;
    return ::new (block) T{};
}

// Destroys a record from memmgr_new and returns its block. A null record is nothing to do (0);
// otherwise the free_memmgr result.
template <class T>
ULONG memmgr_delete(T* record, PMEMMGR_HEAP heap) {
    if (record == nullptr) return MEMMGR_OK;
    record->~T();
    return free_memmgr(const_cast<std::remove_cv_t<T>*>(record), sizeof(T), heap);
}

// `size` bytes, not cleared, or null (also for a size of 0).
PBYTE memmgr_bytes(ULONG size, PMEMMGR_HEAP heap);

// A copy of `size` bytes of `data` (zeros for null data), or null (also for a size of 0).
PBYTE memmgr_copy_bytes(const void* data, ULONG size, PMEMMGR_HEAP heap);

// Returns a block of memmgr_bytes or memmgr_copy_bytes; `size` as allocated. A null block or a
// size of 0 is nothing to do (0); otherwise the free_memmgr result.
ULONG memmgr_free_bytes(PVOID block, ULONG size, PMEMMGR_HEAP heap);

// A copy of the `size` bytes of `text` with a terminating zero after them (size + 1 bytes; a
// null text copies as zeros), or null. The size is the caller's, not the text's length, so a
// name read from media keeps its stored size even when it holds a zero.
PSZ memmgr_copy_name(const char* text, ULONG size, PMEMMGR_HEAP heap);

// Returns a name of memmgr_copy_name; `size` as passed there. Null is nothing to do (0).
ULONG memmgr_free_name(PSZ name, ULONG size, PMEMMGR_HEAP heap);
