// Write tracking of guest RAM for background snapshots, through write-protect faults of a userfault descriptor.

#include "migration/ram_write_tracking.h"

#include <array>

#include "base/async/rcu.h"
#include "base/async/userfaultfd.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/ram_discard_manager.h"
#include "migration/migration.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(ram_write_tracking_ramblock_start, "%s: page_size: %zu addr: %p length: %zu");
ZOVA_TRACE_EVENT(ram_write_tracking_ramblock_stop, "%s: page_size: %zu addr: %p length: %zu");

constexpr uint64_t WP_IOCTL = uint64_t{1} << _UFFDIO_WRITEPROTECT;

/// The descriptor while tracking is on. Never closed at exit: the fault thread may still read it.
UniqueFd& wp_fd() {
    static constinit NeverDestroyed<UniqueFd> value;
    return *value;
}

/// Not ignored, and neither read-only nor a ROM device: the guest can write it.
bool ram_block_is_writable(const RAMBlock* block) {
    return !ram_block_is_ignored(block) && block->mr && !block->mr->read_only && !block->mr->is_rom_device;
}

/// Lifts the protection of a block and gives up its registration. Under RCU.
void ram_block_untrack(int uffd, RAMBlock* block) {
    uffd_change_protection(uffd, block->host, block->max_length, false, false);
    uffd_unregister_memory(uffd, block->host, block->max_length);
    block->flags &= ~RAM_UF_WRITEPROTECT;
    memory_region_unref_owner(block->mr);
}

/// Reads one byte of every host page of [start, start + length) of the block, so that each page exists.
void ram_block_populate_range(const RAMBlock* block, uint64_t start, uint64_t length) {
    const size_t step = zova_ram_pagesize(block);
    for (uint64_t offset = start; offset < start + length && offset < block->used_length; offset += step) {
        // The read must happen, though its value is not used.
        [[maybe_unused]] const uint8_t value = *static_cast<volatile const uint8_t*>(block->host + offset);
    }
}

}  // namespace

bool ram_write_tracking_supported() {
    uint64_t features = 0;
    return uffd_query_features(&features) == 0 && (features & UFFD_FEATURE_PAGEFAULT_FLAG_WP);
}

bool ram_write_tracking_usable() {
    const UniqueFd uffd = uffd_create_fd(UFFD_FEATURE_PAGEFAULT_FLAG_WP, false);
    if (!uffd) {
        return false;
    }
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_writable(block)) {
            continue;
        }
        uint64_t ioctls = 0;
        if (uffd_register_memory(uffd.get(), block->host, block->max_length, UFFDIO_REGISTER_MODE_WP, &ioctls) ||
            !(ioctls & WP_IOCTL)) {
            return false;
        }
    }
    // Closing the descriptor drops the registrations.
    return true;
}

void ram_write_tracking_populate() {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_writable(block)) {
            continue;
        }
        Object* manager = memory_region_discard_manager(block->mr);
        if (!manager) {
            ram_block_populate_range(block, 0, block->used_length);
            continue;
        }
        // Of a region that is only partly populated, only what is there can be protected and saved.
        const MemoryRegionSection section{.size = block->mr->size, .mr = block->mr};
        ram_discard_manager_replay_populated(manager, section, [block](const MemoryRegionSection& part) {
            ram_block_populate_range(block, part.offset_within_region, uint64_t(part.size));
            return 0;
        });
    }
}

int ram_write_tracking_start() {
    UniqueFd uffd = uffd_create_fd(UFFD_FEATURE_PAGEFAULT_FLAG_WP, true);
    if (!uffd) {
        return -1;
    }
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_writable(block)) {
            continue;
        }
        if (uffd_register_memory(uffd.get(), block->host, block->max_length, UFFDIO_REGISTER_MODE_WP, nullptr) ||
            uffd_change_protection(uffd.get(), block->host, block->max_length, true, false)) {
            error_report_msg("ram_write_tracking_start() failed: restoring initial memory state");
            for (RAMBlock* done : ram_blocks()) {
                if (done->flags & RAM_UF_WRITEPROTECT) {
                    ram_block_untrack(uffd.get(), done);
                }
            }
            return -1;
        }
        block->flags |= RAM_UF_WRITEPROTECT;
        memory_region_ref_owner(block->mr);
        trace_ram_write_tracking_ramblock_start(block->idstr, zova_ram_pagesize(block), block->host, block->max_length);
    }
    wp_fd() = std::move(uffd);
    return 0;
}

void ram_write_tracking_stop() {
    if (!wp_fd()) {
        return;
    }
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (ram_block_is_ignored(block) || !(block->flags & RAM_UF_WRITEPROTECT)) {
                continue;
            }
            ram_block_untrack(wp_fd().get(), block);
            trace_ram_write_tracking_ramblock_stop(block->idstr, zova_ram_pagesize(block), block->host,
                                                   block->max_length);
        }
    }
    wp_fd().reset();
}

bool ram_write_tracking_poll_fault(RAMBlock** block, uint64_t* offset) {
    if (!wp_fd()) {
        return false;
    }
    std::array<uffd_msg, 1> events{};
    if (uffd_read_events(wp_fd().get(), events) <= 0 || events[0].event != UFFD_EVENT_PAGEFAULT) {
        return false;
    }
    const auto* address = reinterpret_cast<const void*>(uintptr_t(events[0].arg.pagefault.address));
    ram_addr_t in_block = 0;
    RAMBlock* found = ram_block_from_host_ptr(address, false, &in_block);
    if (!found || !(found->flags & RAM_UF_WRITEPROTECT)) {
        return false;
    }
    *block = found;
    *offset = in_block;
    return true;
}

int ram_write_tracking_unprotect(RAMBlock* block, uint64_t offset, uint64_t length) {
    if (!wp_fd()) {
        return 0;
    }
    return uffd_change_protection(wp_fd().get(), block->host + offset, length, false, false);
}

}  // namespace zova
