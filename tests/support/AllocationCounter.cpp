/*
 * Replaces the global operator new and delete family so that every allocation and free a thread
 * makes while a ScopedAllocationCounter is open bumps that thread's counts. On glibc builds
 * without sanitizers it also replaces malloc, calloc, realloc and free. The thread_local depth
 * switches counting on, and each counter reports the difference from the counts it saw at
 * construction. Where malloc itself is counted, allocate and release skip counting, so one
 * operator new is not counted twice.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <cstring>
#include <new>

// JUCE's own containers (HeapBlock, AudioBuffer, Array) allocate with malloc and realloc, not
// operator new, so those are counted too. Sanitizer builds bring their own malloc: there only
// operator new is counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
# define KV_COUNT_MALLOC 0
#elif defined(__has_feature)
# if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#  define KV_COUNT_MALLOC 0
# endif
#endif
#if ! defined(KV_COUNT_MALLOC) && defined(__GLIBC__)
// glibc exposes the __libc_ entry points that the malloc replacements below forward to.
# define KV_COUNT_MALLOC 1
#endif
#ifndef KV_COUNT_MALLOC
# define KV_COUNT_MALLOC 0
#endif

namespace
{
// Nested scopes each add one, and counting runs while any scope is open.
thread_local int countingDepth = 0;
thread_local kvelisto::kvtest::AllocationCounts counts;

void* allocate (std::size_t size)
{
    // With malloc counted, the std::malloc call below already counts this allocation.
    if (! KV_COUNT_MALLOC && countingDepth > 0)
        ++counts.allocations;
    // Requesting one byte gives a zero-size new a distinct non-null pointer.
    if (size == 0)
        size = 1;
    if (void* p = std::malloc (size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (countingDepth > 0) // aligned_alloc does not go through malloc
        ++counts.allocations;
    const auto a = static_cast<std::size_t> (alignment);
    // aligned_alloc wants a size that is a multiple of the alignment: 40 bytes at alignment 32
    // becomes 64.
    size = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc (a, size == 0 ? a : size))
        return p;
    throw std::bad_alloc();
}

void release (void* p) noexcept
{
    if (! KV_COUNT_MALLOC && p != nullptr && countingDepth > 0)
        ++counts.frees;
    std::free (p);
}
} // namespace

namespace kvelisto::kvtest
{
// The snapshot lets a nested counter report only what happened since it opened.
ScopedAllocationCounter::ScopedAllocationCounter() : before (counts) { ++countingDepth; }
ScopedAllocationCounter::~ScopedAllocationCounter() { --countingDepth; }
std::size_t ScopedAllocationCounter::allocations() const { return counts.allocations - before.allocations; }
std::size_t ScopedAllocationCounter::frees() const { return counts.frees - before.frees; }
} // namespace kvelisto::kvtest

#if KV_COUNT_MALLOC
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void __libc_free (void*);

    void* malloc (std::size_t size)
    {
        if (countingDepth > 0)
            ++counts.allocations;
        return __libc_malloc (size);
    }

    void* calloc (std::size_t n, std::size_t size)
    {
        if (countingDepth > 0)
            ++counts.allocations;
        return __libc_calloc (n, size);
    }

    void* realloc (void* p, std::size_t size)
    {
        // Each realloc counts as one allocation, and the old block it may release is not counted
        // as a free.
        if (countingDepth > 0)
            ++counts.allocations;
        return __libc_realloc (p, size);
    }

    void free (void* p)
    {
        // Freeing null is not counted, as in release.
        if (p != nullptr && countingDepth > 0)
            ++counts.frees;
        __libc_free (p);
    }
}
#endif

void* operator new (std::size_t size)
{
    return allocate (size);
}
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms turn a bad_alloc from allocate into a null return.
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
// Aligned blocks come from aligned_alloc, so free releases them too.
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
