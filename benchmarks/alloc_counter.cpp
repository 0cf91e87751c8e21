// Replaces the allocator's entry points for the whole process: the binary exports these
// definitions, so the shared libraries it loads bind to them as well. Each forwards to
// the C library's own allocator and counts the call; sizes are the allocator's usable
// sizes, so a block is counted with the same size when it is freed.

#include "alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// The C library's own names for its allocator. The definitions below must forward to these:
// calling plain malloc or free from them would come straight back here and recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* ptr);
}

namespace {

// Constant-initialised, so the counters are ready even for allocations made before this file's
// dynamic initialisers would run. Updates are relaxed: each counter loses no update, but nothing
// orders one counter against another.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<std::uint64_t> g_allocated_bytes{0};
// Signed, because the difference of two snapshots is negative when more was freed than allocated
// between them.
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_live_blocks{0};

// Runs after the allocation succeeded; a null result counts as nothing. The usable size can exceed
// the request: on 64-bit glibc a 1-byte malloc typically counts 24 bytes. Nothing in here may
// allocate, or it would re-enter itself through malloc.
void note_allocation(void* p) {
    if (p == nullptr) return;
    const std::size_t size = malloc_usable_size(p);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    g_live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
}

// Must run before the block is released, since the size is read from the block itself. A null
// pointer counts as nothing, so free(nullptr) leaves frees unchanged.
void note_free(void* p) {
    if (p == nullptr) return;
    const std::size_t size = malloc_usable_size(p);
    g_frees.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

void* aligned(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    note_allocation(p);
    return p;
}

// Does no counting of its own, because std::malloc resolves to the counted malloc below; a note
// here would count the block twice. A zero size becomes 1, as malloc(0) may return null, which
// would look like a failure.
void* new_or_throw(std::size_t size) {
    if (size == 0) size = 1;
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Counts through aligned(), which calls the C library directly and so notes the block once.
void* aligned_new_or_throw(std::size_t size, std::align_val_t alignment) {
    if (size == 0) size = 1;
    void* p = aligned(static_cast<std::size_t>(alignment), size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    void* p = __libc_malloc(size);
    note_allocation(p);
    return p;
}

// The product of count and size is left to the C library, which returns null on overflow;
// note_allocation then counts nothing.
void* calloc(std::size_t count, std::size_t size) noexcept {
    void* p = __libc_calloc(count, size);
    note_allocation(p);
    return p;
}

// A realloc counts as one allocation (and, when it had a block, one free): it is one
// trip into the allocator either way.
void* realloc(void* ptr, std::size_t size) noexcept {
    // Read before the call, because afterwards ptr may no longer be a valid block.
    const std::size_t old_size = ptr != nullptr ? malloc_usable_size(ptr) : 0;
    void* p = __libc_realloc(ptr, size);
    // The old block is gone if a new one came back, or if size was 0, where glibc frees it and
    // returns null. A null result for a non-zero size is a failure that leaves the old block live,
    // so no free is counted. Growing from 24 to 1032 usable bytes adds 1 allocation, 1 free and
    // 1008 live bytes, with live blocks unchanged.
    if (ptr != nullptr && (p != nullptr || size == 0)) {
        g_frees.fetch_add(1, std::memory_order_relaxed);
        g_live_bytes.fetch_sub(static_cast<std::int64_t>(old_size), std::memory_order_relaxed);
        g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    }
    note_allocation(p);
    return p;
}

void free(void* ptr) noexcept {
    note_free(ptr);
    __libc_free(ptr);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return aligned(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return aligned(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    // The second test clears the lowest set bit, so a multiple of the pointer size with several
    // bits set is refused: 24 & 23 is 16, hence EINVAL.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = aligned(alignment, size);
    // Failure is reported by the return value alone; the caller's pointer is left as it was.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    void* p = __libc_valloc(size);
    note_allocation(p);
    return p;
}

void* pvalloc(std::size_t size) noexcept {
    void* p = __libc_pvalloc(size);
    note_allocation(p);
    return p;
}

}  // extern "C"

// operator new and delete go through the counted malloc and free, once each.
void* operator new(std::size_t size) { return new_or_throw(size); }
void* operator new[](std::size_t size) { return new_or_throw(size); }
// The nothrow forms hand malloc's null to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

// Every form ends in the counted free, aligned blocks included, since glibc releases memalign
// blocks with free. The size and alignment arguments are ignored: note_free asks the allocator for
// the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace bench {

// Five separate loads, not one atomic snapshot: if other threads allocate meanwhile, the fields
// may belong to slightly different moments.
HeapCounts heap_counts() {
    HeapCounts c;
    c.allocations = g_allocations.load(std::memory_order_relaxed);
    c.frees = g_frees.load(std::memory_order_relaxed);
    c.allocated_bytes = g_allocated_bytes.load(std::memory_order_relaxed);
    c.live_bytes = g_live_bytes.load(std::memory_order_relaxed);
    c.live_blocks = g_live_blocks.load(std::memory_order_relaxed);
    return c;
}

}  // namespace bench

namespace bench {

bool heap_counting_works() {
    // strdup allocates inside the C library: counted only if the library binds to us.
    const HeapCounts before = heap_counts();
    // The volatile pointer forces a real store and load, so the compiler cannot drop the
    // allocation together with its free.
    char* volatile copy = ::strdup("counted");
    std::free(copy);
    const HeapCounts d = heap_counts() - before;
    // Exact equality: another thread allocating in between also gives false.
    return d.allocations == 1 && d.frees == 1 && d.live_bytes == 0;
}

}  // namespace bench
