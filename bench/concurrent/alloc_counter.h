// Counts the heap allocations of the whole benchmark process (operator new is replaced in
// alloc_counter.cpp), so a benchmark can report allocations per operation.
#pragma once

#include <cstdint>

namespace bench {

std::uint64_t AllocationCount();

}  // namespace bench
