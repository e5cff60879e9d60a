#pragma once

#include <cstddef>

// Counts heap allocations and frees made by the current thread while a scope is open.
// The replaced global operator new/delete are linked into every in-process test binary;
// outside a scope they only pass through.
namespace kvelisto::kvtest
{
struct AllocationCounts
{
    std::size_t allocations = 0;
    std::size_t frees = 0;
};

class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    std::size_t allocations() const;
    std::size_t frees() const;

    ScopedAllocationCounter (const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator= (const ScopedAllocationCounter&) = delete;

private:
    AllocationCounts before;
};
} // namespace kvelisto::kvtest
