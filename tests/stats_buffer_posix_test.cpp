// On POSIX a host gives the statistics buffer back with free(). glibc's
// free() takes memory from new[] too, so a buffer from the wrong allocator
// would pass unseen: in the sanitizer build the allocator-mismatch report
// aborts the test, and in the other builds this binary's operator new marks
// every block it hands out, so that such a buffer is recognised here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "spine_support.h"

#if !defined(__SANITIZE_ADDRESS__)

namespace {

// Before every block of operator new: the mark, then padding that keeps the
// block aligned as malloc's.
const uint64_t NEW_BLOCK_MARK = 0x9E3779B97F4A7C15ull;
const size_t NEW_BLOCK_HEADER = 16;

bool FromOperatorNew(const void *block)
{
    uint64_t mark;
    std::memcpy(&mark, static_cast<const char *>(block) - NEW_BLOCK_HEADER, sizeof mark);
    return mark == NEW_BLOCK_MARK;
}

}  // namespace

// Every form, and visible to the shared libraries as well, so that no block
// is made by one allocator and freed by the other.
#define REPLACED __attribute__((visibility("default")))

REPLACED void *operator new(size_t size)
{
    void *block = size <= SIZE_MAX - NEW_BLOCK_HEADER ? std::malloc(size + NEW_BLOCK_HEADER) : nullptr;
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &NEW_BLOCK_MARK, sizeof NEW_BLOCK_MARK);
    return static_cast<char *>(block) + NEW_BLOCK_HEADER;
}

REPLACED void operator delete(void *memory) noexcept
{
    if (!memory) return;
    char *block = static_cast<char *>(memory) - NEW_BLOCK_HEADER;
    std::memset(block, 0, sizeof NEW_BLOCK_MARK);  // cleared: memory malloc reuses shows no mark
    std::free(block);
}

REPLACED void *operator new[](size_t size) { return operator new(size); }
REPLACED void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
REPLACED void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
REPLACED void operator delete[](void *memory) noexcept { operator delete(memory); }
REPLACED void operator delete(void *memory, size_t) noexcept { operator delete(memory); }
REPLACED void operator delete[](void *memory, size_t) noexcept { operator delete(memory); }
REPLACED void operator delete(void *memory, const std::nothrow_t &) noexcept { operator delete(memory); }
REPLACED void operator delete[](void *memory, const std::nothrow_t &) noexcept { operator delete(memory); }

#endif

namespace test {

void ReleaseStatsBuffer(char *buffer)
{
#if !defined(__SANITIZE_ADDRESS__)
    if (buffer && FromOperatorNew(buffer)) {
        ADD_FAILURE() << "the statistics buffer came from new, which the host's free() does not take";
        delete[] buffer;
        return;
    }
#endif
    std::free(buffer);
}

}  // namespace test
