#include "core/memmgr.h"

#include <sys/mman.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Size classes: multiples of 8 up to 256 bytes (exact fit for the many small records), then
// four classes per power of two (at most 25 % slack for large blocks).
constexpr ULONG kGranule = 8;
constexpr ULONG kSmallLimit = 256;
constexpr ULONG kSmallClasses = kSmallLimit / kGranule;  // classes 0..31 hold 8..256 bytes
constexpr ULONG kSubBits = 2;
constexpr ULONG kClassCount = kSmallClasses + (32 - 8) * (1u << kSubBits) + 1;

// The sub-allocator's bookkeeping lives at the start of the region itself, as a system
// sub-allocator keeps its own: the heap record stays as small as the interface describes it.
struct FreeBlock {
    FreeBlock* next;
};
struct Control {
    std::uintptr_t bump;  // next never-used byte
    std::uintptr_t end;   // end of the region
    FreeBlock* free[kClassCount];
};

// Class index and the rounded size of that class, in constant time.
ULONG size_class(ULONG size, std::uint64_t* rounded) {
    if (size <= kSmallLimit) {
        ULONG index = (size + kGranule - 1) / kGranule;
        *rounded = index * kGranule;
        return index - 1;
    }
    const ULONG top = 31 - std::countl_zero(size - 1);  // size - 1 < 2^(top + 1)
    const ULONG shift = top - kSubBits;
    const ULONG sub = ((size - 1) >> shift) & ((1u << kSubBits) - 1);
    *rounded = std::uint64_t((1u << kSubBits) + sub + 1) << shift;
    return kSmallClasses + (top - 8) * (1u << kSubBits) + sub;
}

Control* control_of(PMEMMGR_HEAP heap) { return reinterpret_cast<Control*>(heap->heap); }

}  // namespace

ULONG init_memmgr(ULONG heapsize, PMEMMGR_HEAP heap) {
    if (heap == nullptr || heap->InitCalled == TRUE) return MEMMGR_FAILED;
    heap->AllocCount = 0;
    heap->FreeCount = 0;
    if (heapsize < sizeof(Control) + kGranule) return MEMMGR_FAILED;
    // MAP_NORESERVE: the region is address space only; the system commits a page when a block
    // on it is first touched.
    void* base = mmap(nullptr, heapsize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return errno == ENOMEM ? MEMMGR_NO_MEMORY : MEMMGR_FAILED;
    heap->heap = static_cast<PBYTE>(base);
    heap->heapsize = heapsize;
    Control* control = control_of(heap);
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    control->bump = (start + sizeof(Control) + kGranule - 1) & ~std::uintptr_t(kGranule - 1);
    control->end = start + heapsize;
    heap->InitCalled = TRUE;
    return MEMMGR_OK;
}

ULONG alloc_memmgr(PVOID* block, ULONG blocksize, PMEMMGR_HEAP heap) {
    if (heap == nullptr || heap->InitCalled != TRUE) return MEMMGR_NOT_INITIALISED;
    if (blocksize == 0 || block == nullptr) return MEMMGR_FAILED;
    if (blocksize > heap->heapsize) return MEMMGR_NO_MEMORY;
    std::uint64_t rounded = 0;
    const ULONG index = size_class(blocksize, &rounded);
    Control* control = control_of(heap);
    void* result = nullptr;
    if (FreeBlock* reused = control->free[index]; reused != nullptr) {
        control->free[index] = reused->next;
        result = reused;
    } else {
        if (control->end - control->bump < rounded) return MEMMGR_NO_MEMORY;
        result = reinterpret_cast<void*>(control->bump);
        control->bump += rounded;
    }
    *block = result;
    heap->AllocCount += blocksize;
    return MEMMGR_OK;
}

ULONG free_memmgr(PVOID block, ULONG blocksize, PMEMMGR_HEAP heap) {
    if (heap == nullptr || heap->InitCalled != TRUE) return MEMMGR_NOT_INITIALISED;
    if (blocksize == 0 || block == nullptr) return MEMMGR_FAILED;
    Control* control = control_of(heap);
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    std::uint64_t rounded = 0;
    const ULONG index = size_class(blocksize, &rounded);
    const auto first = reinterpret_cast<std::uintptr_t>(heap->heap) + sizeof(Control);
    if (address < first || address % kGranule != 0 || address + rounded > control->bump) {
        return MEMMGR_FAILED;
    }
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = control->free[index];
    control->free[index] = freed;
    heap->FreeCount += blocksize;
    return MEMMGR_OK;
}

ULONG deinit_memmgr(PMEMMGR_HEAP heap) {
    if (heap == nullptr || heap->InitCalled != TRUE) return MEMMGR_NOT_INITIALISED;
    if (munmap(heap->heap, heap->heapsize) != 0) return MEMMGR_FAILED;
    heap->heap = nullptr;
    heap->heapsize = 0;
    heap->InitCalled = FALSE;
    heap->AllocCount = 0;
    heap->FreeCount = 0;
    return MEMMGR_OK;
}

ULONG get_memmgr_stats(PULONG alloccount, PULONG freecount, PMEMMGR_HEAP heap) {
    if (heap == nullptr || heap->InitCalled != TRUE) return MEMMGR_NOT_INITIALISED;
    *alloccount = heap->AllocCount;
    *freecount = heap->FreeCount;
    return MEMMGR_OK;
}

PBYTE memmgr_bytes(ULONG size, PMEMMGR_HEAP heap) {
    PVOID block = nullptr;
    if (size == 0 || alloc_memmgr(&block, size, heap) != MEMMGR_OK) return nullptr;
    return static_cast<PBYTE>(block);
}

PBYTE memmgr_copy_bytes(const void* data, ULONG size, PMEMMGR_HEAP heap) {
    PBYTE copy = memmgr_bytes(size, heap);
    if (copy == nullptr) return nullptr;
    if (data != nullptr) {
        std::memcpy(copy, data, size);
    } else {
        std::memset(copy, 0, size);
    }
    return copy;
}

ULONG memmgr_free_bytes(PVOID block, ULONG size, PMEMMGR_HEAP heap) {
    if (block == nullptr || size == 0) return MEMMGR_OK;
    return free_memmgr(block, size, heap);
}

PSZ memmgr_copy_name(const char* text, ULONG size, PMEMMGR_HEAP heap) {
    if (size == 0xFFFFFFFFu) return nullptr;  // the terminator would not fit the size field
    PSZ name = reinterpret_cast<PSZ>(memmgr_bytes(size + 1, heap));
    if (name == nullptr) return nullptr;
    if (text != nullptr && size != 0) {
        std::memcpy(name, text, size);
    } else {
        std::memset(name, 0, size);
    }
    name[size] = '\0';
    return name;
}

ULONG memmgr_free_name(PSZ name, ULONG size, PMEMMGR_HEAP heap) {
    return memmgr_free_bytes(name, size + 1, heap);
}
