// Per-thread free lists behind the value objects and the slot lists of the
// containers. Reading a message makes thousands of small objects and its
// destruction frees them again; recycling the blocks per thread skips most
// heap calls, and keeping the medium blocks (a large array's slots) out of
// the heap keeps their release from merging the heap's small free chunks.
//
// Blocks are ordinary heap blocks of their class size, so a block made on
// one thread may be released on another (it joins that thread's list). The
// lists are bounded; what does not fit goes back to the heap, and a thread's
// lists are emptied when it ends. Fuzzing builds use the heap directly, so
// that the sanitizer sees every use after free; other sanitizer builds keep
// the lists but mark the blocks in them as unusable.
#include "rd/rdPool.h"

#include <array>
#include <bit>
#include <new>

#ifdef RD_POOL_CHECKED
#include <sanitizer/asan_interface.h>
#endif

namespace rdpool::detail {

__thread Lists tlLists;

namespace {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr bool PoolOn = false;
#else
constexpr bool PoolOn = true;
#endif

constexpr std::size_t KeepSmall = 128 * 1024;  // bytes kept per class and thread
constexpr std::size_t KeepMedium = 64 * 1024;

constexpr std::size_t classBytes(std::size_t c)
{
    return c < SmallClasses ? (c + 1) * 16 : SmallestMedium << (c - SmallClasses);
}

inline std::size_t classOf(std::size_t bytes)
{
    if (bytes <= 128)
        return (bytes - 1) / 16;
    return SmallClasses + std::size_t(std::bit_width(bytes - 1)) - 8;
}

constexpr auto Keep = [] {
    std::array<std::uint32_t, Classes> k{};
    for (std::size_t c = 0; c < Classes; ++c)
        k[c] = std::uint32_t((c < SmallClasses ? KeepSmall : KeepMedium) / classBytes(c));
    return k;
}();

inline void poison([[maybe_unused]] void *p, [[maybe_unused]] std::size_t n)
{
#ifdef RD_POOL_CHECKED
    ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

inline void unpoison([[maybe_unused]] void *p, [[maybe_unused]] std::size_t n)
{
#ifdef RD_POOL_CHECKED
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

// Empties the thread's lists when it ends.
struct Closer {
    ~Closer()
    {
        Lists &l = tlLists;
        l.closed = true;
        for (std::size_t c = 0; c < Classes; ++c) {
            l.room[c] = 0;
            const std::size_t bytes = classBytes(c);
            while (Block *b = l.head[c]) {
                unpoison(b, bytes);
                l.head[c] = b->next;
                ::operator delete(b);
            }
        }
    }
};

void arm(Lists &l)
{
    static thread_local Closer closer;
    (void)closer;
    for (std::size_t c = 0; c < Classes; ++c)
        l.room[c] = Keep[c];
    l.armed = true;
}
}  // namespace

void *allocateSlow(std::size_t bytes)
{
    if (!PoolOn || bytes == 0 || bytes > LargestBlock)
        return ::operator new(bytes);
    const std::size_t c = classOf(bytes);
    Lists &l = tlLists;
    if (Block *b = l.head[c]) {
        unpoison(b, classBytes(c));
        l.head[c] = b->next;
        ++l.room[c];
        return b;
    }
    return ::operator new(classBytes(c));
}

void releaseSlow(void *p, std::size_t bytes) noexcept
{
    if (!PoolOn || bytes == 0 || bytes > LargestBlock) {
        ::operator delete(p);
        return;
    }
    const std::size_t c = classOf(bytes);
    Lists &l = tlLists;
    if (!l.armed && !l.closed)
        arm(l);
    if (l.room[c] == 0) {
        ::operator delete(p);
        return;
    }
    auto *b = static_cast<Block *>(p);
    b->next = l.head[c];
    l.head[c] = b;
    --l.room[c];
    poison(b, classBytes(c));
}

}  // namespace rdpool::detail
