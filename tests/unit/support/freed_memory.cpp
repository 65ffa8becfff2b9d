// Replaces the allocation functions of the test program, so that a case can look at memory as it is freed.

#include "tests/unit/support/freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZOVA_TEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOVA_TEST_OWN_ALLOCATOR 0
#endif
#endif
#ifndef ZOVA_TEST_OWN_ALLOCATOR
#define ZOVA_TEST_OWN_ALLOCATOR 1
#endif

namespace zova {
namespace {

// No allocation may happen inside the hooks, so the pattern lives in a fixed buffer.
constinit char watched[64];
constinit size_t watched_len = 0;
constinit std::atomic<bool> watching = false;
constinit std::atomic<size_t> watched_hits = 0;

[[maybe_unused]] void look_at_freed(void* block) {
    if (!block || !watching.load(std::memory_order_acquire)) {
        return;
    }
    const size_t size = malloc_usable_size(block);
    if (memmem(block, size, watched, watched_len)) {
        watched_hits.fetch_add(1);
    }
}

// A block that malloc hands out again may still hold what a plain free() left in it, libraries' copies of a
// password among them. Cleared as it is handed out, a block holds at its operator delete only what was written in it
// since.
[[maybe_unused]] void* cleared(void* block) {
    if (block) {
        memset(block, 0, malloc_usable_size(block));
    }
    return block;
}

[[maybe_unused]] void* allocate(size_t size) {
    void* block = cleared(malloc(size ? size : 1));
    if (!block) {
        std::__throw_bad_alloc();
    }
    return block;
}

[[maybe_unused]] void release(void* block) {
    look_at_freed(block);
    free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string_view pattern) {
    assert(!watching.load() && !pattern.empty() && pattern.size() <= sizeof(watched));
    memcpy(watched, pattern.data(), pattern.size());
    watched_len = pattern.size();
    watched_hits = 0;
    watching.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { watching = false; }

size_t FreedMemoryWatch::hits() const { return watched_hits.load(); }

bool FreedMemoryWatch::available() { return ZOVA_TEST_OWN_ALLOCATOR; }

}  // namespace zova

#if ZOVA_TEST_OWN_ALLOCATOR
void* operator new(size_t size) { return zova::allocate(size); }
void* operator new[](size_t size) { return zova::allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return zova::cleared(malloc(size ? size : 1)); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return zova::cleared(malloc(size ? size : 1)); }
void operator delete(void* block) noexcept { zova::release(block); }
void operator delete[](void* block) noexcept { zova::release(block); }
void operator delete(void* block, size_t) noexcept { zova::release(block); }
void operator delete[](void* block, size_t) noexcept { zova::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { zova::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { zova::release(block); }
#endif
