#pragma once
// Per-thread free lists of small and medium heap blocks, behind the value
// objects and the slot lists of the containers (see rdPool.cpp). The common
// case, a block of a size class whose list is not empty, is inline.
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define RD_POOL_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RD_POOL_CHECKED 1
#endif
#endif

namespace rdpool {
namespace detail {
// Classes: 16 to 128 bytes in steps of 16, then powers of two up to 64 KB.
constexpr std::size_t SmallClasses = 8;
constexpr std::size_t Classes = SmallClasses + 9;
constexpr std::size_t SmallestMedium = 256;
constexpr std::size_t LargestBlock = 64 * 1024;

struct Block {
    Block *next;
};

// Plain data, so that it needs no construction and stays usable while the
// thread's other objects are destroyed.
struct Lists {
    Block *head[Classes];
    std::uint32_t count[Classes];
    std::uint32_t room[Classes];  // blocks the list may still take
    bool armed;                   // the lists are set up and may take blocks
    bool closed;                  // the thread is ending: blocks go to the heap
};
extern __thread Lists tlLists;

void *allocateSlow(std::size_t bytes);
void releaseSlow(void *p, std::size_t bytes) noexcept;
}  // namespace detail

inline void *allocate(std::size_t bytes)
{
#ifndef RD_POOL_CHECKED
    if (bytes - 1 < 128) {
        detail::Lists &l = detail::tlLists;
        const std::size_t c = (bytes - 1) >> 4;
        if (detail::Block *b = l.head[c]) {
            l.head[c] = b->next;
            ++l.room[c];
            return b;
        }
    }
#endif
    return detail::allocateSlow(bytes);
}

inline void release(void *p, std::size_t bytes) noexcept
{
#ifndef RD_POOL_CHECKED
    if (bytes - 1 < 128) {
        detail::Lists &l = detail::tlLists;
        const std::size_t c = (bytes - 1) >> 4;
        if (l.room[c]) {
            auto *b = static_cast<detail::Block *>(p);
            b->next = l.head[c];
            l.head[c] = b;
            --l.room[c];
            return;
        }
    }
#endif
    detail::releaseSlow(p, bytes);
}
}  // namespace rdpool
