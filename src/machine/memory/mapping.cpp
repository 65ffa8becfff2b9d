// Host pointers into guest memory, with the bounce buffer that stands in for whatever is not RAM.

#include <algorithm>
#include <cstring>

#include "base/async/bottom_half.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/util/host_memory.h"
#include "base/util/never_destroyed.h"
#include "machine/memory/access.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// Whoever sets `in_use` owns the fields before it until they unmap.
struct BounceBuffer {
    std::atomic<uint8_t*> data = nullptr;
    hwaddr addr = 0;
    hwaddr length = 0;
    MemTxAttrs attrs;
    MemoryRegion* mr = nullptr;

    std::atomic<bool> in_use = false;
    ZovaMutex clients_lock;
    std::vector<BottomHalf*> clients;
};

constinit NeverDestroyed<BounceBuffer> bounce;

void notify_clients_locked() {
    for (; !bounce->clients.empty(); bounce->clients.pop_back()) {
        bh_schedule(bounce->clients.back());
    }
}

std::span<uint8_t> bounce_map(FlatView* view, hwaddr addr, const RegionSlice& slice, bool is_write, MemTxAttrs attrs) {
    if (bounce->in_use.exchange(true)) {
        return {};
    }
    const hwaddr length = std::min(slice.length, TARGET_PAGE_SIZE);
    const std::span buffer(static_cast<uint8_t*>(zova_memalign(TARGET_PAGE_SIZE, length)), length);
    // What the mapper leaves unwritten reaches the guest too.
    std::ranges::fill(buffer, 0);

    bounce->data = buffer.data();
    bounce->addr = addr;
    bounce->length = length;
    bounce->attrs = attrs;
    bounce->mr = slice.mr;
    memory_region_ref_owner(slice.mr);
    if (!is_write) {
        flatview_read_range(view, addr, attrs, buffer);
    }
    return buffer;
}

void bounce_unmap(AddressSpace* as, bool is_write, hwaddr access_length) {
    const AlignedBuffer buffer(bounce->data.exchange(nullptr));
    if (is_write) {
        address_space_write(as, bounce->addr, bounce->attrs, {buffer.get(), std::min(access_length, bounce->length)});
    }
    memory_region_unref_owner(bounce->mr);
    bounce->in_use = false;

    LockGuard guard(bounce->clients_lock);
    notify_clients_locked();
}

}  // namespace

std::span<uint8_t> address_space_map_range(AddressSpace* as, hwaddr addr, hwaddr length, bool is_write,
                                           MemTxAttrs attrs) {
    if (length == 0) {
        return {};
    }
    RcuReadGuard rcu;
    FlatView* view = address_space_to_flatview(as);
    const RegionSlice first = flatview_resolve_address(view, addr, length, is_write, attrs);
    if (!memory_access_is_direct(first.mr, is_write)) {
        return bounce_map(view, addr, first, is_write, attrs);
    }
    memory_region_ref_owner(first.mr);
    return flatview_contiguous_ram(view, addr, length, first, is_write, attrs);
}

void address_space_unmap(AddressSpace* as, void* host, bool is_write, hwaddr access_length) {
    assert(host);
    if (host == bounce->data) {
        bounce_unmap(as, is_write, access_length);
        return;
    }
    ram_addr_t offset;
    MemoryRegion* mr = memory_region_from_host_ptr(host, &offset);
    assert(mr);
    if (is_write) {
        invalidate_and_set_dirty(mr, offset, access_length);
    }
    memory_region_unref_owner(mr);
}

std::span<uint8_t> system_memory_map(hwaddr addr, hwaddr length, bool is_write) {
    return address_space_map_range(&system_address_space, addr, length, is_write, MEMTXATTRS_UNSPECIFIED);
}

void system_memory_unmap(void* host, bool is_write, hwaddr access_length) {
    address_space_unmap(&system_address_space, host, is_write, access_length);
}

void map_client_register(BottomHalf* bh) {
    LockGuard guard(bounce->clients_lock);
    bounce->clients.push_back(bh);
    if (!bounce->in_use) {
        notify_clients_locked();
    }
}

void map_client_unregister(BottomHalf* bh) {
    LockGuard guard(bounce->clients_lock);
    if (auto found = std::ranges::find(bounce->clients, bh); found != bounce->clients.end()) {
        bounce->clients.erase(found);
    }
}

}  // namespace zova
