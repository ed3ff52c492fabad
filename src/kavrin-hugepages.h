// Storage for large tables that are read at random.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

// An allocator that asks for 2 MiB pages for blocks of at least that size:
// a lookup in a table of tens of megabytes lands on a random place, and with
// small pages most lookups would also miss the address translation cache.
// The request is only advice; where the system declines it nothing changes.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr size_t HUGE_PAGE = size_t(2) << 20;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    // Small blocks keep the alignment of T (a cache line for some tables).
    static constexpr size_t SMALL_ALIGN = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__
                                              ? alignof(T)
                                              : __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < HUGE_PAGE)
            return static_cast<T*>(::operator new(bytes, std::align_val_t(SMALL_ALIGN)));
        void* p = ::operator new(bytes, std::align_val_t(HUGE_PAGE));
        madvise(p, bytes & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        ::operator delete(p, std::align_val_t(n * sizeof(T) < HUGE_PAGE ? SMALL_ALIGN : HUGE_PAGE));
    }
    bool operator==(const HugePageAllocator&) const { return true; }
};
