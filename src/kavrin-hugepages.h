// Storage for large tables that are read at random.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The huge page of x86-64 and of aarch64 with 4 KiB base pages: 2 MiB.
inline constexpr size_t HUGE_PAGE = size_t(2) << 20;

// The floor for tables read at random for every term and only about a
// megabyte large (one thread's word memory, a term cache's index): worth
// a huge page each.
inline constexpr size_t HOT_TABLE_BYTES = size_t(1) << 20;

// An allocator that asks for 2 MiB pages for blocks of at least FROM bytes:
// a lookup in a table of megabytes lands on a random place, and with small
// pages most lookups would also miss the address translation cache, which
// under a hypervisor costs a walk of two sets of page tables. The whole
// huge pages inside a block are asked for; a FROM below HUGE_PAGE makes a
// block from FROM up at least one huge page, trading the memory up to it
// for the speed. The request is only advice; where the system declines it
// nothing changes.
template <class T, size_t FROM = HUGE_PAGE>
struct HugePageAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = HugePageAllocator<U, FROM>;
    };
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U, FROM>&) {}
    // Small blocks keep the alignment of T (a cache line for some tables).
    static constexpr size_t SMALL_ALIGN = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__
                                              ? alignof(T)
                                              : __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    static bool huge(size_t n) { return n * sizeof(T) >= FROM; }
    T* allocate(size_t n) {
        if (!huge(n))
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(SMALL_ALIGN)));
        const size_t bytes = std::max(n * sizeof(T), HUGE_PAGE);
        void* p = ::operator new(bytes, std::align_val_t(HUGE_PAGE));
        madvise(p, bytes & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        ::operator delete(p, std::align_val_t(huge(n) ? HUGE_PAGE : SMALL_ALIGN));
    }
    bool operator==(const HugePageAllocator&) const { return true; }
};

// Zero-filled storage of a fixed size for a table that fills as it is used:
// the system takes its pages only when they are first written, so a table
// sized for the largest collection costs a small one little. `data` is null
// when the memory could not be had.
struct ZeroedPages {
    void* data = nullptr;
    size_t bytes = 0;
    explicit ZeroedPages(size_t n) : bytes(n) {
        void* p = n ? mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : MAP_FAILED;
        if (p == MAP_FAILED) return;
        data = p;
        madvise(p, n, MADV_HUGEPAGE);
    }
    ~ZeroedPages() {
        if (data) munmap(data, bytes);
    }
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;
};

// malloc that never returns nullptr for a successful empty request. Large
// blocks (tables, records) are read at random, so they ask for huge pages
// where the system has them, to spare the TLB.
template <typename T>
inline T* TryAllocLarge(uint64_t count) {
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    const size_t bytes = size_t(count * sizeof(T));
#ifdef MADV_HUGEPAGE
    if (bytes >= 2 * HUGE_PAGE) {
        void* p = nullptr;
        if (posix_memalign(&p, HUGE_PAGE, bytes) != 0) return nullptr;
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
#endif
    return static_cast<T*>(malloc(bytes ? bytes : 1));
}

// Frees what TryAllocLarge (or malloc) gave.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
