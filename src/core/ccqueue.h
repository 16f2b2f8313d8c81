// First-in-first-out queues of copied byte blocks, all in one module heap (CCQUEUE_HEAP). The
// file-set tree and the restore tree builder use them for breadth-first work lists.
//
// Results (CCQUEUE_RET): 0 success, 1 a heap operation failed, 2 the module is not
// initialised, 3 the caller's buffer is smaller than the first element, 4 the queue is empty.
//
// Threads: not serialised; the module is used by one thread at a time.
#pragma once

#include "platform/basetypes.h"

using CCQUEUE_RET = ULONG;
inline constexpr CCQUEUE_RET CCQUEUE_OK = 0;
inline constexpr CCQUEUE_RET CCQUEUE_HEAP_ERROR = 1;
inline constexpr CCQUEUE_RET CCQUEUE_NOT_INITIALISED = 2;
inline constexpr CCQUEUE_RET CCQUEUE_BUFFER_TOO_SMALL = 3;
inline constexpr CCQUEUE_RET CCQUEUE_EMPTY = 4;

struct QueueNodeType {
    QueueNodeType* next;  // null at the tail
    PBYTE data;           // private copy of the enqueued bytes
    ULONG data_length;
};
using CCQUEUE_NODE = QueueNodeType*;

struct QueueHandleType {
    CCQUEUE_NODE head;  // oldest element, null when empty
    CCQUEUE_NODE tail;  // newest element; meaningful only while head is not null
};
using CCQUEUE_HANDLE = QueueHandleType*;

// Creates the queue heap. 0, or 1 if it could not be created (or already exists).
CCQUEUE_RET init_ccqueue(ULONG heapsize);
// Releases the heap and every queue in it. 0; 2 not initialised; 1 the heap was not released.
CCQUEUE_RET deinit_ccqueue();

// Stores a new empty queue through `queue_handle`. 0, 1 or 2.
CCQUEUE_RET ccqueue_create_queue(CCQUEUE_HANDLE* queue_handle);
// Appends a copy of `data_length` bytes; the caller keeps its bytes. 0, 1 or 2. When the copy
// cannot be allocated the queue is left as it was.
CCQUEUE_RET ccqueue_enqueue(CCQUEUE_HANDLE queue_handle, const void* data, ULONG data_length);
// Copies the first element into `data` and removes it. 0; 4 empty; 3 the element is longer than
// `data_buffer_size` (it stays first); 1 the element could not be released after the copy; 2.
CCQUEUE_RET ccqueue_dequeue(CCQUEUE_HANDLE queue_handle, void* data, ULONG data_buffer_size);
// Sets *isnext to TRUE when the queue holds an element. 0 or 2.
CCQUEUE_RET ccqueue_peek_next(CCQUEUE_HANDLE queue_handle, PBOOL isnext);
// Releases every element from head to tail, then the queue head. 0, 1 or 2. An element that
// cannot be released stops the walk (1, the head is kept); a copy that cannot be released is
// left behind and the walk goes on (1 at the end).
CCQUEUE_RET ccqueue_destroy_queue(CCQUEUE_HANDLE queue_handle);
