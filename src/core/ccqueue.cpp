/*
 * Keeps first-in-first-out queues of byte copies, with every queue head, node and copy allocated
 * from the one CCQUEUE_HEAP. init_ccqueue must run first; until then, and after deinit_ccqueue,
 * every call returns CCQUEUE_NOT_INITIALISED. Enqueue links a node holding a private copy at the
 * tail. Dequeue copies the head's bytes out, unlinks the node and frees both blocks with the
 * length stored in the node.
 */
#include "core/ccqueue.h"

#include <cstring>

#include "core/memmgr.h"

namespace {
MEMMGR_HEAP CCQUEUE_HEAP;
// Set only once the heap exists and cleared only once it is released, so a failed deinit leaves
// the module usable.
BOOL CcqueueInitCalled = FALSE;

CCQUEUE_RET heap_result(ULONG rc) { return rc == MEMMGR_OK ? CCQUEUE_OK : CCQUEUE_HEAP_ERROR; }
}  // namespace

CCQUEUE_RET init_ccqueue(ULONG heapsize) {
    // A second init is refused, so a new region is never reserved over the live heap record.
    if (CcqueueInitCalled) return CCQUEUE_HEAP_ERROR;
    if (init_memmgr(heapsize, &CCQUEUE_HEAP) != MEMMGR_OK) return CCQUEUE_HEAP_ERROR;
    CcqueueInitCalled = TRUE;
    return CCQUEUE_OK;
}

CCQUEUE_RET deinit_ccqueue() {
    if (!CcqueueInitCalled) return CCQUEUE_NOT_INITIALISED;
    if (deinit_memmgr(&CCQUEUE_HEAP) != MEMMGR_OK) return CCQUEUE_HEAP_ERROR;
    CcqueueInitCalled = FALSE;
    return CCQUEUE_OK;
}

CCQUEUE_RET ccqueue_create_queue(CCQUEUE_HANDLE* queue_handle) {
    if (!CcqueueInitCalled) return CCQUEUE_NOT_INITIALISED;
    CCQUEUE_HANDLE queue = memmgr_new<QueueHandleType>(&CCQUEUE_HEAP);
    if (queue == nullptr) return CCQUEUE_HEAP_ERROR;
    *queue_handle = queue;
    return CCQUEUE_OK;
}

CCQUEUE_RET ccqueue_enqueue(CCQUEUE_HANDLE queue_handle, const void* data, ULONG data_length) {
    if (!CcqueueInitCalled) return CCQUEUE_NOT_INITIALISED;
    // memmgr_new value-initialises the node, so next starts null, and a zero-length element keeps
    // null data and length 0.
    CCQUEUE_NODE node = memmgr_new<QueueNodeType>(&CCQUEUE_HEAP);
    if (node == nullptr) return CCQUEUE_HEAP_ERROR;
    // The copy is made before the element is linked in, so a failure leaves the queue as it was.
    if (data_length > 0) {
        node->data = memmgr_copy_bytes(data, data_length, &CCQUEUE_HEAP);
        if (node->data == nullptr) {
            memmgr_delete(node, &CCQUEUE_HEAP);
            return CCQUEUE_HEAP_ERROR;
        }
        node->data_length = data_length;
    }
    // An empty queue is recognised by its head; the tail may be stale then.
    if (queue_handle->head == nullptr) {
        queue_handle->head = node;
    } else {
        queue_handle->tail->next = node;
    }
    queue_handle->tail = node;
    return CCQUEUE_OK;
}

CCQUEUE_RET ccqueue_dequeue(CCQUEUE_HANDLE queue_handle, void* data, ULONG data_buffer_size) {
    if (!CcqueueInitCalled) return CCQUEUE_NOT_INITIALISED;
    CCQUEUE_NODE node = queue_handle->head;
    if (node == nullptr) return CCQUEUE_EMPTY;
    if (node->data_length > data_buffer_size) return CCQUEUE_BUFFER_TOO_SMALL;
    if (node->data_length > 0) std::memcpy(data, node->data, node->data_length);
    // The head moves on before the blocks are released, so the element leaves the queue even when
    // a release then fails and 1 is returned.
    queue_handle->head = node->next;
    // For a zero-length element this is memmgr_free_bytes(null, 0), which does nothing and gives
    // 0.
    CCQUEUE_RET rc = heap_result(memmgr_free_bytes(node->data, node->data_length, &CCQUEUE_HEAP));
    if (memmgr_delete(node, &CCQUEUE_HEAP) != MEMMGR_OK) rc = CCQUEUE_HEAP_ERROR;
    return rc;
}

CCQUEUE_RET ccqueue_peek_next(CCQUEUE_HANDLE queue_handle, PBOOL isnext) {
    if (!CcqueueInitCalled) return CCQUEUE_NOT_INITIALISED;
    *isnext = queue_handle->head != nullptr ? TRUE : FALSE;
    return CCQUEUE_OK;
}

CCQUEUE_RET ccqueue_destroy_queue(CCQUEUE_HANDLE queue_handle) {
    if (!CcqueueInitCalled) return CCQUEUE_NOT_INITIALISED;
    CCQUEUE_RET rc = CCQUEUE_OK;
    while (queue_handle->head != nullptr) {
        CCQUEUE_NODE node = queue_handle->head;
        if (memmgr_free_bytes(node->data, node->data_length, &CCQUEUE_HEAP) != MEMMGR_OK) {
            rc = CCQUEUE_HEAP_ERROR;
        }
        // next is read before the node is freed, because freeing writes the free-list link into
        // the block's first word.
        CCQUEUE_NODE next = node->next;
        if (memmgr_delete(node, &CCQUEUE_HEAP) != MEMMGR_OK) return CCQUEUE_HEAP_ERROR;
        queue_handle->head = next;
    }
    if (memmgr_delete(queue_handle, &CCQUEUE_HEAP) != MEMMGR_OK) return CCQUEUE_HEAP_ERROR;
    return rc;
}
