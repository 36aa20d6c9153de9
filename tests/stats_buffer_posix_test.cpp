// On POSIX a host gives the statistics buffer back with free(). glibc's
// free() takes memory from new[] too, so a buffer from the wrong allocator
// would pass unseen: in the address-sanitizer build its allocator-mismatch
// report aborts the test, and in the other builds this binary's operator new
// lists every live block of the buffer's size, so that such a buffer is
// recognised here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "spine_support.h"

#if !defined(__SANITIZE_ADDRESS__)

namespace {

// Before every block of operator new: its size and whether it is listed,
// 16 bytes, which keeps the block aligned as malloc's.
struct NewHeader {
    size_t size;
    size_t listed;
};
static_assert(sizeof(NewHeader) == 16, "the header keeps malloc's alignment");

// The live blocks of JOB_TEXT_SIZE bytes, each in a slot of its own. A block
// is listed from its hashed slot on and unlisted by a search from there, so
// that neither reads a byte outside the blocks it owns.
const size_t LIST_SLOTS = 8192;
std::atomic<const void *> g_listed[LIST_SLOTS];

size_t SlotOf(const void *block) { return (reinterpret_cast<uintptr_t>(block) >> 4) % LIST_SLOTS; }

bool List(const void *block)
{
    for (size_t i = 0, at = SlotOf(block); i < LIST_SLOTS; ++i, at = (at + 1) % LIST_SLOTS) {
        const void *empty = nullptr;
        if (g_listed[at].compare_exchange_strong(empty, block)) return true;
    }
    return false;  // full: this block goes unlisted
}

void Unlist(const void *block)
{
    for (size_t i = 0, at = SlotOf(block); i < LIST_SLOTS; ++i, at = (at + 1) % LIST_SLOTS) {
        const void *listed = block;
        if (g_listed[at].compare_exchange_strong(listed, nullptr)) return;
    }
}

bool FromOperatorNew(const void *block)
{
    for (const std::atomic<const void *> &slot : g_listed)
        if (slot.load() == block) return true;
    return false;
}

}  // namespace

// Every form, and visible to the shared libraries as well, so that no block
// is made by one allocator and freed by the other.
#define REPLACED __attribute__((visibility("default")))

REPLACED void *operator new(size_t size)
{
    void *memory = size <= SIZE_MAX - sizeof(NewHeader) ? std::malloc(sizeof(NewHeader) + size) : nullptr;
    if (!memory) throw std::bad_alloc();
    NewHeader *header = static_cast<NewHeader *>(memory);
    void *block = header + 1;
    header->size = size;
    header->listed = size == JOB_TEXT_SIZE && List(block);
    return block;
}

REPLACED void operator delete(void *block) noexcept
{
    if (!block) return;
    NewHeader *header = static_cast<NewHeader *>(block) - 1;
    if (header->listed) Unlist(block);
    std::free(header);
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
REPLACED void operator delete[](void *block) noexcept { operator delete(block); }
REPLACED void operator delete(void *block, size_t) noexcept { operator delete(block); }
REPLACED void operator delete[](void *block, size_t) noexcept { operator delete(block); }
REPLACED void operator delete(void *block, const std::nothrow_t &) noexcept { operator delete(block); }
REPLACED void operator delete[](void *block, const std::nothrow_t &) noexcept { operator delete(block); }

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
