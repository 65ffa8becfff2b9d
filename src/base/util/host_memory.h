// Memory from the host: guest RAM, stacks, shared memory and aligned buffers.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zova {

struct Error;
struct ThreadContext;

/// The host is x86-64.
constexpr size_t zova_real_host_page_size() { return 4096; }
constexpr uintptr_t zova_real_host_page_mask() { return ~uintptr_t{zova_real_host_page_size() - 1}; }

/// The page size of the memory behind `fd`, which may be -1.
size_t fd_page_size(int fd);
/// In bytes; 0 if the host does not say.
size_t host_physical_memory_size();

/// The host's level-1 cache lines, known before main().
extern int icache_line_size, icache_line_size_log2;
extern int dcache_line_size, dcache_line_size_log2;

enum RamMapFlags : uint32_t {
    RAM_MAP_READONLY = 1,
    RAM_MAP_SHARED = 2,
    RAM_MAP_SYNC = 4,  ///< Has no effect.
    RAM_MAP_NORESERVE = 8,
};

/// The alignment of anonymous guest RAM, which lets the host use huge pages for it.
inline constexpr size_t ANON_RAM_ALIGN = 0x200000;

/// Maps `fd`, or anonymous memory for -1, with a guard page behind it. Returns MAP_FAILED with errno on failure.
void* zova_ram_mmap(int fd, size_t size, size_t align, uint32_t flags, off_t offset);
void zova_ram_unmap(int fd, void* address, size_t size);

/// Null on failure. `align` may be null.
void* zova_anon_ram_alloc(size_t size, uint64_t* align, bool shared, bool noreserve);
void zova_anon_ram_free(void* address, size_t size);

/// Faults in every page of `area`, keeping its contents. The threads come from `context` if that is not null.
bool zova_prealloc_mem(int fd, void* area, size_t size, int max_threads, ThreadContext* context, Error** errp);

/// Zeroed memory of whole pages, which the host backs only where it is written. Aborts on failure.
void* zova_zero_pages_alloc(size_t size);

/// A stack of at least `*size` bytes above a guard page. Returns its lowest address and sets `*size` to the total.
void* stack_alloc_guarded(size_t* size);
void stack_free_guarded(void* base, size_t size);

/// Whether the file behind `fd` holds the `length` bytes at `offset`. Shared memory mapped past the end of its file
/// faults the process on its first touch, so a mapping from a descriptor that another process sent is checked
/// first. Only a regular file (a memfd, a file in a memory file system) has a size to compare: anything else holds.
bool fd_holds_range(int fd, uint64_t offset, uint64_t length);

/// A new memfd, or -1. A `huge_page_size` of 0 is the host's default.
int zova_memfd_create(const char* name, size_t size, bool huge_pages, uint64_t huge_page_size, unsigned seals,
                      Error** errp);
/// Mapped shared memory and its descriptor, sealed where the host allows. Null on failure.
void* zova_memfd_alloc(const char* name, size_t size, unsigned seals, int* fd, Error** errp);
void zova_memfd_unmap_close(void* address, size_t size, int fd);
bool zova_memfd_usable();
bool zova_memfd_flags_supported(unsigned flags);

/// Heap blocks, which go back through zova_vfree(). The first returns null on failure; the second aborts.
[[nodiscard]] void* zova_try_memalign(size_t alignment, size_t size);
[[nodiscard]] void* zova_memalign(size_t alignment, size_t size);
void zova_vfree(void* block);

struct AlignedFree {
    void operator()(void* block) const { zova_vfree(block); }
};
/// Owns such a block.
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedFree>;

/// For whole host pages. They report a failure themselves and return -1.
int zova_mprotect_rw(void* address, size_t size);
int zova_mprotect_rwx(void* address, size_t size);
int zova_mprotect_none(void* address, size_t size);

/// Advice that this host lacks; zova_madvise() answers it with EINVAL.
inline constexpr int MADVISE_UNAVAILABLE = -1;
int zova_madvise(void* address, size_t length, int advice);
/// Writes back the host pages that the range touches.
int zova_msync_range(void* address, size_t length);

}  // namespace zova
