#include "core/ccqueue.h"

#include <cstring>

#include "core/memmgr.h"

namespace {
MEMMGR_HEAP CCQUEUE_HEAP;
BOOL CcqueueInitCalled = FALSE;

CCQUEUE_RET heap_result(ULONG rc) { return rc == MEMMGR_OK ? CCQUEUE_OK : CCQUEUE_HEAP_ERROR; }
}  // namespace

CCQUEUE_RET init_ccqueue(ULONG heapsize) {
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
    void* block = nullptr;
    if (alloc_memmgr(&block, sizeof(QueueHandleType), &CCQUEUE_HEAP) != MEMMGR_OK) {
        return CCQUEUE_HEAP_ERROR;
    }
    auto* queue = static_cast<CCQUEUE_HANDLE>(block);
    queue->head = nullptr;
    queue->tail = nullptr;
    *queue_handle = queue;
    return CCQUEUE_OK;
}

CCQUEUE_RET ccqueue_enqueue(CCQUEUE_HANDLE queue_handle, const void* data, ULONG data_length) {
    if (!CcqueueInitCalled) return CCQUEUE_NOT_INITIALISED;
    void* node_block = nullptr;
    if (alloc_memmgr(&node_block, sizeof(QueueNodeType), &CCQUEUE_HEAP) != MEMMGR_OK) {
        return CCQUEUE_HEAP_ERROR;
    }
    void* copy = nullptr;
    // The copy is allocated before the element is linked in, so a failure leaves the queue as
    // it was.
    if (data_length > 0 && alloc_memmgr(&copy, data_length, &CCQUEUE_HEAP) != MEMMGR_OK) {
        free_memmgr(node_block, sizeof(QueueNodeType), &CCQUEUE_HEAP);
        return CCQUEUE_HEAP_ERROR;
    }
    if (data_length > 0) std::memcpy(copy, data, data_length);
    auto* node = static_cast<CCQUEUE_NODE>(node_block);
    node->next = nullptr;
    node->data = static_cast<PBYTE>(copy);
    node->data_length = data_length;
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
    queue_handle->head = node->next;
    CCQUEUE_RET rc = CCQUEUE_OK;
    if (node->data_length > 0) {
        rc = heap_result(free_memmgr(node->data, node->data_length, &CCQUEUE_HEAP));
    }
    if (free_memmgr(node, sizeof(QueueNodeType), &CCQUEUE_HEAP) != MEMMGR_OK) {
        rc = CCQUEUE_HEAP_ERROR;
    }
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
        if (node->data_length > 0 &&
            free_memmgr(node->data, node->data_length, &CCQUEUE_HEAP) != MEMMGR_OK) {
            rc = CCQUEUE_HEAP_ERROR;
        }
        CCQUEUE_NODE next = node->next;
        if (free_memmgr(node, sizeof(QueueNodeType), &CCQUEUE_HEAP) != MEMMGR_OK) {
            return CCQUEUE_HEAP_ERROR;
        }
        queue_handle->head = next;
    }
    if (free_memmgr(queue_handle, sizeof(QueueHandleType), &CCQUEUE_HEAP) != MEMMGR_OK) {
        return CCQUEUE_HEAP_ERROR;
    }
    return rc;
}
