// The list of RAM blocks: placing, resizing, naming and finding them.

#include "machine/memory/ram_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/never_destroyed.h"
#include "base/util/numbers.h"
#include "base/util/units.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/device.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/ram_list.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Keeps the list of RAM blocks and gives each block its range of RAM addresses. The allocators
// fill in a block and pass it to ram_block_add, which gets host memory if there is none yet,
// places the block, extends the dirty bitmaps and publishes a new list. Readers use the list under
// RCU, while writers hold the mutex, change a copy and free the old version after a grace period;
// a released block goes the same way. Lookups by RAM address, host pointer and id share one
// search, and notifiers hear of blocks that are added, resized or removed.
ZOVA_TRACE_EVENT(find_ram_offset, "size: 0x%lx @ 0x%lx");
ZOVA_TRACE_EVENT(find_ram_offset_loop, "trying size: 0x%lx @ 0x%lx, offset: 0x%lx next: 0x%lx mingap: 0x%lx");

/// Far beyond any host's address space, and so small that sums of RAM addresses cannot wrap.
constexpr uint64_t MAX_BLOCK_SIZE = 64 * PiB;
/// The migration stream gives an id's length in one byte.
constexpr size_t MAX_ID_LENGTH = 255;

/// One version of the list. It is replaced whole, so its hint cannot outlive a block.
struct RamBlockList {
    // Sorted by max_length with the largest first, so a search meets the blocks that cover most
    // memory early.
    std::vector<RAMBlock*> blocks;
    // Goes up by one with each change, so a holder of an older number can tell that the list was
    // replaced.
    uint32_t version = 0;
    // Readers write this in a list that is otherwise constant, so it is mutable and atomic.
    mutable std::atomic<RAMBlock*> last_hit = nullptr;
};

constinit ZovaMutex list_mutex;
constinit RcuPtr<RamBlockList> published_list;
constinit NeverDestroyed<std::vector<RAMBlockNotifier*>> notifiers;

/// Under the list's mutex.
template <class Change>
void change_list(Change change) {
    // Needs no RCU guard: the mutex keeps others from replacing the list meanwhile.
    const auto blocks = ram_blocks();
    auto* next = new RamBlockList{{blocks.begin(), blocks.end()}, ram_block_list_version() + 1};
    change(next->blocks);
    // Readers may still be walking the old version, so it goes after a grace period.
    rcu_delete(published_list.publish(next));
}

template <class Predicate>
RAMBlock* find_block(Predicate matches, bool remember) {
    const RamBlockList* list = published_list.get();
    if (!list) {
        return nullptr;
    }
    // The hint has to pass the caller's own test, so one that does not fit costs a comparison and
    // nothing else. Relaxed order will do, because the blocks were complete before their list was
    // published.
    if (RAMBlock* hint = list->last_hit.load(std::memory_order_relaxed); hint && matches(hint)) {
        return hint;
    }
    const auto found = std::ranges::find_if(list->blocks, matches);
    if (found == list->blocks.end()) {
        return nullptr;
    }
    if (remember) {
        list->last_hit.store(*found, std::memory_order_relaxed);
    }
    return *found;
}

/// The smallest gap behind a block that has room for `size`; the one behind the highest has, short of the top.
ram_addr_t find_ram_offset(uint64_t size) {
    if (ram_blocks().empty()) {
        return 0;
    }
    ram_addr_t best = RAM_ADDR_INVALID;
    uint64_t best_gap = UINT64_MAX;
    for (const RAMBlock* block : ram_blocks()) {
        // Rounds up to the memory that one bitmap word covers, 256 KiB with 4 KiB target pages and
        // 64-bit words, so that no two blocks share a word of the dirty bitmaps.
        const ram_addr_t candidate = align_up(block->offset + block->max_length, BITS_PER_WORD << TARGET_PAGE_BITS);
        ram_addr_t next = RAM_ADDR_INVALID;
        // Finds the nearest block at or above the candidate. If there is none, `next` stays at the
        // top of the address space and the gap is huge, so the end is used only when no hole
        // between blocks fits.
        for (const RAMBlock* other : ram_blocks()) {
            if (other->offset >= candidate) {
                next = std::min(next, other->offset);
            }
        }
        // With blocks of 1 MiB at 0, 2 MiB and 8 MiB, a request for 1 MiB sees gaps of 1 MiB, 5
        // MiB and the open end, and takes the first, at 1 MiB.
        if (next - candidate >= size && next - candidate < best_gap) {
            best = candidate;
            best_gap = next - candidate;
        }
        trace_find_ram_offset_loop(size, candidate, best, next, best_gap);
    }
    if (best == RAM_ADDR_INVALID) {
        // Only a size near the whole address space gets here, and the blocks cannot be laid out without it.
        fprintf(stderr, "Failed to find gap of requested size: %lu\n", size);
        abort();
    }
    trace_find_ram_offset(size, best);
    return best;
}

/// Newest notifier first. One may remove itself.
template <class Slot>
void announce(Slot RAMBlockNotifier::*slot, void* host, size_t first_size, size_t second_size) {
    // The loop runs over a copy, so a notifier that removes itself does not disturb it.
    for (RAMBlockNotifier* notifier : std::vector(notifiers->rbegin(), notifiers->rend())) {
        if (notifier->*slot) {
            (notifier->*slot)(notifier, host, first_size, second_size);
        }
    }
}

template <class Slot>
void replay_blocks(RAMBlockNotifier* notifier, Slot slot) {
    RcuReadGuard rcu;
    // A notifier without this callback gets an empty walk.
    for (const RAMBlock* block : slot ? ram_blocks() : std::span<RAMBlock* const>{}) {
        slot(notifier, block->host, block->used_length, block->max_length);
    }
}

// Lengths are whole pages for both host and guest, so the larger of the two sizes counts.
uint64_t ram_page_size() { return std::max<uint64_t>(zova_real_host_page_size(), TARGET_PAGE_SIZE); }

RAMBlock* zova_ram_alloc_internal(uint64_t size, uint64_t max_size, RAMResizeNotify resized, void* host, uint32_t flags,
                                  MemoryRegion* mr, Error** errp) {
    assert(max_size >= size);
    const std::optional<uint64_t> max_length = ram_size_round_up(max_size, ram_page_size(), mr, errp);
    if (!max_length) {
        return nullptr;
    }
    auto block = std::make_unique<RAMBlock>();
    block->mr = mr;
    block->host = static_cast<uint8_t*>(host);
    // Both lengths are rounded to the same unit, so the used length stays within the maximum: with
    // 4 KiB pages, 5000 bytes become 8192.
    block->used_length = align_up(size, ram_page_size());
    block->max_length = *max_length;
    block->resize_notify = resized;
    block->flags = flags;
    block->page_size = zova_real_host_page_size();
    return ram_block_add(std::move(block), errp);
}

}  // namespace

RAMBlock::~RAMBlock() {
    // The file comes first because its mapping is undone in its own page size, which can be larger
    // than the host's. Memory that was lent, marked RAM_PREALLOC, is left to its owner.
    if (fd >= 0) {
        zova_ram_unmap(fd, host, align_up(max_length, page_size));
        close(fd);
    } else if (host && !(flags & RAM_PREALLOC)) {
        zova_anon_ram_free(host, max_length);
    }
}

std::optional<uint64_t> ram_size_round_up(uint64_t size, uint64_t page_size, const MemoryRegion* mr, Error** errp) {
    // The upper limit also keeps the rounding below from wrapping. Zero gives EINVAL and too much
    // gives ENOMEM.
    if (size == 0 || size > MAX_BLOCK_SIZE) {
        error_set_errno_msg(errp, size ? ENOMEM : EINVAL, "cannot set up guest memory '%s'",
                            memory_region_get_name(mr));
        return std::nullopt;
    }
    return align_up(size, page_size);
}

void ram_advise_mergeable(void* host, size_t length) {
    if (current_machine && current_machine->mem_merge) {
        zova_madvise(host, length, MADV_MERGEABLE);
    }
}

void ram_advise_dump(void* host, size_t length) {
    // A failure is reported but not passed on: the guest runs the same, only its memory may end up
    // in a core dump.
    if (current_machine && !current_machine->dump_guest_core && zova_madvise(host, length, MADV_DONTDUMP) != 0) {
        perror("zova_madvise");
        fputs("madvise doesn't support MADV_DONTDUMP, but dump_guest_core=off specified\n", stderr);
    }
}

RAMBlock* ram_block_add(std::unique_ptr<RAMBlock> fresh, Error** errp) {
    // A block that comes with memory, whether lent or mapped from a file, keeps it.
    if (!fresh->host) {
        fresh->host = static_cast<uint8_t*>(zova_anon_ram_alloc(fresh->max_length, &fresh->mr->alignment,
                                                                ram_block_is_shared(fresh.get()),
                                                                ram_block_is_noreserve(fresh.get())));
        if (!fresh->host) {
            error_set_errno_msg(errp, errno, "cannot set up guest memory '%s'", memory_region_get_name(fresh->mr));
            return nullptr;
        }
        ram_advise_mergeable(fresh->host, fresh->max_length);
    }

    // From here on the list holds the block, and zova_ram_release ends its life.
    RAMBlock* block = fresh.release();
    {
        LockGuard guard(list_mutex);
        // Choosing the place and publishing the block share one hold of the mutex, or two blocks
        // added at once could get the same addresses.
        block->offset = find_ram_offset(block->max_length);
        // Comes before the block is published, so that whoever finds it in the list also finds
        // bitmap space for it.
        ram_dirty_bitmaps_extend(block->offset + block->max_length);
        change_list([&](std::vector<RAMBlock*>& blocks) {
            // Keeps the order by size; a block goes behind those of equal size.
            blocks.insert(std::ranges::upper_bound(blocks, block->max_length, std::greater{}, &RAMBlock::max_length),
                          block);
        });
    }
    // New memory starts out dirty for every client, so each treats all of it as changed.
    ram_dirty_range_set(block->offset, block->used_length, DIRTY_CLIENTS_ALL);

    ram_advise_dump(block->host, block->max_length);
    // A block that holds less than a huge page, such as a table that the firmware reads, would take a whole one at
    // its first write.
    if (block->used_length >= ANON_RAM_ALIGN) {
        zova_madvise(block->host, block->max_length, MADV_HUGEPAGE);
    }
    // A fuzzer that drives the test protocol forks, and its children need the guest's memory.
    if (!ztest_enabled()) {
        zova_madvise(block->host, block->max_length, MADV_DONTFORK);
    }
    announce(&RAMBlockNotifier::ram_block_added, block->host, block->used_length, block->max_length);
    return block;
}

RAMBlock* zova_ram_alloc(uint64_t size, uint32_t flags, MemoryRegion* mr, Error** errp) {
    // Other flags imply a set-up that this way of allocating does not do.
    assert(!(flags & ~(RAM_SHARED | RAM_NORESERVE)));
    return zova_ram_alloc_internal(size, size, nullptr, nullptr, flags, mr, errp);
}

RAMBlock* zova_ram_alloc_with_max(uint64_t size, uint64_t max_size, RAMResizeNotify resized, MemoryRegion* mr,
                                  Error** errp) {
    return zova_ram_alloc_internal(size, max_size, resized, nullptr, RAM_RESIZEABLE, mr, errp);
}

RAMBlock* zova_ram_alloc_from_host(uint64_t size, void* host, MemoryRegion* mr, Error** errp) {
    assert(host);
    return zova_ram_alloc_internal(size, size, nullptr, host, RAM_PREALLOC, mr, errp);
}

void zova_ram_release(RAMBlock* block) {
    if (!block) {
        return;
    }
    // Notifiers are told while the block is still listed and its memory still mapped, so they can
    // undo what they did with it.
    announce(&RAMBlockNotifier::ram_block_removed, block->host, block->used_length, block->max_length);
    // The next block to get these RAM addresses must not inherit the code translated from this one.
    if (translated_code_hooks.invalidate_ram_range &&
        ram_dirty_range_has_clean(block->offset, block->used_length, dirty_client_bit(DIRTY_MEMORY_CODE))) {
        translated_code_hooks.invalidate_ram_range(block->offset, block->offset + block->used_length);
    }
    // Memory the caller lent goes back as it came: its pages may return to the heap, and a child forked after
    // that must still have them.
    if (block->flags & RAM_PREALLOC) {
        zova_madvise(block->host, block->max_length, MADV_DOFORK);
    }
    LockGuard guard(list_mutex);
    change_list([&](std::vector<RAMBlock*>& blocks) { std::erase(blocks, block); });
    // Readers that found the block before may still use it, so its destructor, which frees the
    // memory, runs after a grace period.
    rcu_delete(block);
}

int zova_ram_resize(RAMBlock* block, uint64_t size, Error** errp) {
    // A size above the limit is left unrounded, since rounding a value near 2^64 would wrap to 0.
    // It then fails the checks below.
    const uint64_t length = size > MAX_BLOCK_SIZE ? size : align_up(size, ram_page_size());
    if (length != block->used_length) {
        if (!(block->flags & RAM_RESIZEABLE)) {
            error_set_errno_msg(errp, EINVAL, "Size mismatch: %s: 0x%lx != 0x%lx", block->idstr.c_str(), length,
                                block->used_length);
            return -EINVAL;
        }
        if (length > block->max_length) {
            error_set_errno_msg(errp, EINVAL, "Size too large: %s: 0x%lx > 0x%lx", block->idstr.c_str(), length,
                                block->max_length);
            return -EINVAL;
        }
        // Sent before the length changes, with the old and the new length.
        announce(&RAMBlockNotifier::ram_block_resized, block->host, block->used_length, length);
        for (DirtyClient client : {DIRTY_MEMORY_MIGRATION, DIRTY_MEMORY_VGA, DIRTY_MEMORY_CODE}) {
            // The whole old range is cleared before the new one is set, so that after shrinking no
            // dirty bits remain beyond the end.
            dirty_range_test_and_clear(block->offset, block->used_length, client);
        }
        block->used_length = length;
        // The contents count as new for every client, including the part that was in use before.
        ram_dirty_range_set(block->offset, length, DIRTY_CLIENTS_ALL);
    } else if (size == memory_region_size(block->mr)) {
        return 0;
    }

    // The region takes the exact size and the block the rounded one. With 4 KiB pages, going from
    // 0x800 to 0x900 leaves the block at 0x1000 but still changes the region and calls the
    // callback.
    memory_region_change_size(block->mr, size);
    if (block->resize_notify) {
        block->resize_notify(block->idstr.c_str(), size, block->host);
    }
    return 0;
}

void zova_ram_set_idstr(RAMBlock* block, std::string_view name, Device* dev) {
    assert(block && block->idstr.empty());
    std::string id = dev ? zdev_get_dev_path(dev) : "";
    // The cut comes before the search for duplicates, so two long names that agree in their first
    // 255 bytes count as the same.
    id = (id.empty() ? "" : id + "/").append(name).substr(0, MAX_ID_LENGTH);

    RcuReadGuard rcu;
    // Ids have to be unique, because lookup by id returns the first match.
    if (ram_block_find_by_id(id)) {
        fprintf(stderr, "RAMBlock \"%s\" already registered, abort!\n", id.c_str());
        abort();
    }
    block->idstr = std::move(id);
}

void ram_block_clear_idstr(RAMBlock* block) {
    if (block) {
        block->idstr.clear();
    }
}

std::span<RAMBlock* const> ram_blocks() {
    // The span points into the published version, so the caller needs an RCU guard or the list's
    // mutex for as long as it uses it.
    const RamBlockList* list = published_list.get();
    return list ? list->blocks : std::span<RAMBlock* const>{};
}

uint32_t ram_block_list_version() {
    RcuReadGuard rcu;
    const RamBlockList* list = published_list.get();
    return list ? list->version : 0;
}

ZovaMutex& ram_block_list_mutex() { return list_mutex; }

RAMBlock* zova_get_ram_block(ram_addr_t addr) {
    // The unsigned difference checks both ends: an address below the block wraps to a huge value.
    // The hit is remembered, as the next address often falls in the same block.
    RAMBlock* block = find_block([&](const RAMBlock* other) { return addr - other->offset < other->max_length; }, true);
    if (!block) {
        fprintf(stderr, "Bad ram offset %lx\n", addr);
        abort();
    }
    return block;
}

RAMBlock* ram_block_find_by_id(std::string_view id) {
    // Blocks without a name have an empty id, so an empty search must not match them.
    return find_block([&](const RAMBlock* block) { return !id.empty() && block->idstr == id; }, false);
}

std::span<uint8_t> ram_block_ptr_clamped(RAMBlock* block, ram_addr_t offset, uint64_t length) {
    // Returns before any lookup, so the offset may be anything when the length is 0.
    if (length == 0) {
        return {};
    }
    // Without a block, `offset` is a RAM address; it picks the block and is then made relative to
    // it.
    if (!block) {
        block = zova_get_ram_block(offset);
        offset -= block->offset;
    }
    // Not used_length: a reader's flat view may date from before the block shrank.
    assert(offset < block->max_length);
    // The span ends with the block: in a block of 0x10000 bytes, 0x2000 bytes at 0xf000 give a
    // span of 0x1000, so the caller has to check how much it got.
    return {block->host + offset, std::min(length, block->max_length - offset)};
}

uint8_t* ram_block_host_ptr(RAMBlock* block, ram_addr_t offset) {
    return ram_block_ptr_clamped(block, offset, 1).data();
}

RAMBlock* ram_block_from_host_ptr(const void* host, bool page_align, ram_addr_t* offset) {
    auto offset_in = [&](const RAMBlock* block) {
        return reinterpret_cast<uintptr_t>(host) - reinterpret_cast<uintptr_t>(block->host);
    };
    // Covers only the search. A caller that goes on using the block needs a guard of its own.
    RcuReadGuard rcu;
    RAMBlock* block = find_block([&](const RAMBlock* other) { return offset_in(other) < other->max_length; }, false);
    // `*offset` is written only when a block was found.
    if (block) {
        *offset = page_align ? offset_in(block) & TARGET_PAGE_MASK : offset_in(block);
    }
    return block;
}

ram_addr_t ram_addr_from_host(const void* host) {
    // Held beyond the inner call, because the block is read afterwards.
    RcuReadGuard rcu;
    ram_addr_t offset;
    const RAMBlock* block = ram_block_from_host_ptr(host, false, &offset);
    return block ? block->offset + offset : RAM_ADDR_INVALID;
}

ram_addr_t ram_addr_from_host_or_abort(const void* host) {
    const ram_addr_t addr = ram_addr_from_host(host);
    if (addr == RAM_ADDR_INVALID) {
        error_report_msg("Bad ram pointer %p", host);
        abort();
    }
    return addr;
}

ram_addr_t zova_ram_block_host_offset(const RAMBlock* block, const void* host) {
    const ram_addr_t offset = static_cast<const uint8_t*>(host) - block->host;
    // A pointer below the block turns into a huge unsigned offset and fails here as well.
    assert(offset < block->max_length);
    return offset;
}

size_t ram_block_pagesize_largest() {
    RcuReadGuard rcu;
    // Stays 0 if there are no blocks.
    size_t largest = 0;
    for (const RAMBlock* block : ram_blocks()) {
        largest = std::max(largest, block->page_size);
    }
    return largest;
}

std::string ram_block_list_format() {
    RcuReadGuard rcu;
    std::string table = string_printf("%24s %8s  %18s %18s %18s\n", "Block Name", "PSize", "Offset", "Used", "Total");
    for (const RAMBlock* block : ram_blocks()) {
        string_append_printf(table, "%24s %8s  0x%016lx 0x%016lx 0x%016lx\n", block->idstr.c_str(),
                             format_size_iec(block->page_size).c_str(), block->offset, block->used_length,
                             block->max_length);
    }
    return table;
}

void ram_block_notifier_add(RAMBlockNotifier* notifier) {
    notifiers->push_back(notifier);
    // A late notifier hears of the existing blocks too, as if it had been there when they were
    // added.
    replay_blocks(notifier, notifier->ram_block_added);
}

void ram_block_notifier_remove(RAMBlockNotifier* notifier) {
    std::erase(*notifiers, notifier);
    // The notifier is told that each remaining block is gone, so it can drop what it set up for
    // them.
    replay_blocks(notifier, notifier->ram_block_removed);
}

}  // namespace zova
