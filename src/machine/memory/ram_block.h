// RAM blocks: the host allocations behind guest RAM and ROM, each with its range of RAM addresses.
//
// Blocks are made, resized and named under the global lock. Lookups run in an RCU read section, and
// what they find stays valid until it ends.

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/memory/memory_region.h"

namespace zova {

struct Device;
struct ZovaMutex;

enum RAMFlags : uint32_t {
    RAM_PREALLOC = 0x1,  ///< The memory is the caller's.
    RAM_SHARED = 0x2,
    RAM_RESIZEABLE = 0x4,
    RAM_UF_ZEROABLE = 0x8,  ///< Userfaultfd can place zero pages in it.
    RAM_MIGRATABLE = 0x10,
    RAM_PMEM = 0x20,
    RAM_UF_WRITEPROTECT = 0x40,  ///< Writes are being tracked through userfaultfd.
    RAM_NORESERVE = 0x80,
    RAM_PROTECTED = 0x100,
};

struct RAMBlock {
    RAMBlock() = default;
    RAMBlock(const RAMBlock&) = delete;
    ~RAMBlock();

    MemoryRegion* mr = nullptr;
    uint8_t* host = nullptr;
    ram_addr_t offset = 0;  ///< A multiple of 64 target pages: one word of a dirty bitmap.
    uint64_t used_length = 0;
    uint64_t max_length = 0;
    RAMResizeNotify resize_notify = nullptr;
    uint32_t flags = 0;
    std::string idstr;  ///< Matches the block across migration; empty until it is registered.
    int fd = -1;
    uint64_t fd_offset = 0;
    size_t page_size = 0;  ///< Of the host memory, which may be huge pages.
    /// A discard failed and that was told of: a balloon discards page after page, so a failure is told of once
    /// until a discard succeeds.
    bool discard_failure_reported = false;

    // Migration's own.
    uint8_t* colo_cache = nullptr;
    std::vector<uint64_t> dirty_map;
    std::vector<uint64_t> receivedmap;
    std::vector<uint64_t> clear_map;
    uint8_t clear_shift = 0;
    uint64_t postcopy_len = 0;
};

inline bool ram_block_is_shared(const RAMBlock* block) { return block->flags & RAM_SHARED; }
inline bool ram_block_is_noreserve(const RAMBlock* block) { return block->flags & RAM_NORESERVE; }
inline bool ram_block_is_pmem(const RAMBlock* block) { return block->flags & RAM_PMEM; }
inline bool ram_block_is_uf_zeroable(const RAMBlock* block) { return block->flags & RAM_UF_ZEROABLE; }
inline bool ram_block_is_migratable(const RAMBlock* block) { return block->flags & RAM_MIGRATABLE; }
inline void ram_block_set_uf_zeroable(RAMBlock* block) { block->flags |= RAM_UF_ZEROABLE; }
inline void ram_block_set_migratable(RAMBlock* block) { block->flags |= RAM_MIGRATABLE; }
inline void ram_block_unset_migratable(RAMBlock* block) { block->flags &= ~RAM_MIGRATABLE; }
inline size_t zova_ram_pagesize(const RAMBlock* block) { return block->page_size; }

// ---- Making and ending blocks; regions do this for their users ----

RAMBlock* zova_ram_alloc(uint64_t size, uint32_t flags, MemoryRegion* mr, Error** errp);
RAMBlock* zova_ram_alloc_with_max(uint64_t size, uint64_t max_size, RAMResizeNotify resized, MemoryRegion* mr,
                                  Error** errp);
RAMBlock* zova_ram_alloc_from_host(uint64_t size, void* host, MemoryRegion* mr, Error** errp);
/// Takes over `fd` on success only.
RAMBlock* zova_ram_alloc_from_fd(uint64_t size, MemoryRegion* mr, uint32_t flags, int fd, uint64_t file_offset,
                                 bool read_only, Error** errp);
/// A missing file is created; a directory gets a nameless file inside it.
RAMBlock* zova_ram_alloc_from_path(uint64_t size, MemoryRegion* mr, uint32_t flags, const char* path, bool read_only,
                                   Error** errp);
/// The memory goes after a grace period. Accepts null.
void zova_ram_release(RAMBlock* block);

/// 0 or -EINVAL.
int zova_ram_resize(RAMBlock* block, uint64_t size, Error** errp);
void zova_ram_set_idstr(RAMBlock* block, std::string_view name, Device* dev);
void ram_block_clear_idstr(RAMBlock* block);

// ---- The list ----

/// All blocks, largest first.
std::span<RAMBlock* const> ram_blocks();
/// Changes whenever a block comes or goes.
uint32_t ram_block_list_version();
/// Holding it keeps blocks from coming and going.
ZovaMutex& ram_block_list_mutex();

/// Aborts when no block holds the address.
RAMBlock* zova_get_ram_block(ram_addr_t addr);
RAMBlock* ram_block_find_by_id(std::string_view id);

// With a null block, `offset` is a RAM address.
uint8_t* ram_block_host_ptr(RAMBlock* block, ram_addr_t offset);
/// At most `length` bytes: fewer where the block ends first.
std::span<uint8_t> ram_block_ptr_clamped(RAMBlock* block, ram_addr_t offset, uint64_t length);

/// Null when `host` is not guest RAM. Takes its own read section.
RAMBlock* ram_block_from_host_ptr(const void* host, bool page_align, ram_addr_t* offset);
/// RAM_ADDR_INVALID when `host` is not guest RAM.
ram_addr_t ram_addr_from_host(const void* host);
ram_addr_t ram_addr_from_host_or_abort(const void* host);
ram_addr_t zova_ram_block_host_offset(const RAMBlock* block, const void* host);

size_t ram_block_pagesize_largest();
/// The table of "info ramblock".
std::string ram_block_list_format();

/// Hears of host memory that becomes or stops being guest RAM, under the global lock.
struct RAMBlockNotifier {
    void (*ram_block_added)(RAMBlockNotifier*, void* host, size_t size, size_t max_size) = nullptr;
    void (*ram_block_removed)(RAMBlockNotifier*, void* host, size_t size, size_t max_size) = nullptr;
    void (*ram_block_resized)(RAMBlockNotifier*, void* host, size_t old_size, size_t new_size) = nullptr;
};

/// The notifier is told at once of the blocks that exist.
void ram_block_notifier_add(RAMBlockNotifier* notifier);
void ram_block_notifier_remove(RAMBlockNotifier* notifier);

// ---- The backing of a block ----

/// Gives pages back to the host. 0; -1 for a bad range or when there is no way to; or a negative errno.
int ram_block_discard_range(RAMBlock* block, uint64_t offset, size_t length);
void zova_ram_msync(RAMBlock* block, uint64_t offset, uint64_t length);
/// Replaces the mapping of a range with fresh memory.
void zova_ram_remap_range(ram_addr_t addr, uint64_t length);

// Those who pin guest RAM disable discarding; those who depend on it require it. `true` asks, and
// gives -EBUSY when the other side came first; `false` gives back an earlier `true`. Coordinated
// discards are those that go through a RAM discard manager.
int ram_block_discard_set_disabled(bool disabled);
int ram_block_uncoordinated_discard_set_disabled(bool disabled);
int ram_block_discard_set_required(bool required);
int ram_block_coordinated_discard_set_required(bool required);
bool ram_block_discard_disabled_any();
bool ram_block_discard_required_any();

}  // namespace zova
