#pragma once
// Heap traffic of this process, counted by the allocator entry points that this binary
// defines in place of the C library's (alloc_counter.cpp). Shared libraries that the
// binary loads (jsoncpp, yaml-cpp, libstdc++, the host runtime) allocate through the
// same entry points, so their allocations are counted too.

#include <cstddef>
#include <cstdint>

namespace bench {

struct HeapCounts {
    std::uint64_t allocations = 0;  // malloc, calloc, realloc, aligned allocations, operator new
    std::uint64_t frees = 0;
    std::uint64_t allocated_bytes = 0;  // usable bytes handed out, summed
    std::int64_t live_bytes = 0;        // usable bytes handed out and not yet freed
    std::int64_t live_blocks = 0;
};

HeapCounts heap_counts();

// Whether the entry points of this binary are the ones in use; false means the counts
// are meaningless (for instance under a tool that replaces the allocator itself).
bool heap_counting_works();

// The difference of two snapshots: what happened between them.
inline HeapCounts operator-(const HeapCounts& after, const HeapCounts& before) {
    HeapCounts d;
    d.allocations = after.allocations - before.allocations;
    d.frees = after.frees - before.frees;
    d.allocated_bytes = after.allocated_bytes - before.allocated_bytes;
    d.live_bytes = after.live_bytes - before.live_bytes;
    d.live_blocks = after.live_blocks - before.live_blocks;
    return d;
}

}  // namespace bench
